#include "net/QueryService.h"

#include "index/MatchDrivers.h"

namespace net {

int SelectCatalog(std::u16string_view key) {
  if (key.empty()) return -1;  // the empty text occurs nowhere
  const size_t at = kDispatch.find(key);
  switch (at) {
    case 0:
      return 0;
    case 4:
      return 1;
    case 8:
      return 2;
    case 12:
      return 3;
    case 16:
      return 4;
    default:
      return -1;
  }
}

QueryService::QueryService(const idx::Catalogs& catalogs, ConsoleSink& console, const idx::CodePage& ansi,
                           std::string packageRoot, const idx::FileSizer& sizer, size_t maxQueryBytes,
                           size_t maxRequestMemory)
    // Borrowed: a set that never frees what it points to.
    : QueryService(std::shared_ptr<const idx::Catalogs>(std::shared_ptr<void>(), &catalogs), console, ansi,
                   std::move(packageRoot), sizer, maxQueryBytes, maxRequestMemory) {}

QueryService::QueryService(std::shared_ptr<const idx::Catalogs> catalogs, ConsoleSink& console,
                           const idx::CodePage& ansi, std::string packageRoot, const idx::FileSizer& sizer,
                           size_t maxQueryBytes, size_t maxRequestMemory)
    : catalogs_(std::move(catalogs)),
      console_(console),
      ansi_(ansi),
      packageRoot_(std::move(packageRoot)),
      sizer_(sizer),
      maxQueryBytes_(maxQueryBytes),
      requestMemory_(maxRequestMemory) {}

void QueryService::ReplaceCatalogs(std::shared_ptr<const idx::Catalogs> catalogs) {
  {
    idx::MutexLock lock(catalogsMu_);
    catalogs_.swap(catalogs);
  }
  // `catalogs` now holds the old set, released here, outside the lock:
  // freeing a big set takes a while, and queries must not wait for it.
}

std::shared_ptr<const idx::Catalogs> QueryService::CurrentCatalogs() const {
  idx::MutexLock lock(catalogsMu_);
  return catalogs_;
}

idx::TextList QueryService::Answer(idx::TextList& request) const {
  return Answer(request, *CurrentCatalogs());
}

idx::TextList QueryService::Answer(idx::TextList& request, const idx::Catalogs& catalogs) const {
  const std::u16string key = request.Get(0);
  request.Delete(0);
  idx::TextList answer;
  const int position = SelectCatalog(key);
  if (position >= 0) {
    const idx::PlatformCatalog& catalog = catalogs.At(position);
    answer = idx::MatchDrivers(request, catalog.packages, catalog.index, catalog.key, packageRoot_, sizer_);
  }
  return answer;
}

void QueryService::Serve(Connection& connection) {
  // Declared before the request, so it is given back only once the request's
  // memory is.
  RequestMemoryBudget::Reservation memory(requestMemory_, maxQueryBytes_);
  idx::TextList request;
  connection.ReadCountedLines(request, memory);
  // Held until the reply is sent: the set this query began on stays whole
  // under it, and should this be its last query, the set is freed only
  // after the client has its answer.
  std::shared_ptr<const idx::Catalogs> catalogs = CurrentCatalogs();
  console_.Append(request);
  const idx::TextList answer = Answer(request, *catalogs);
  // The answer holds its own text: the set is let go before the reply
  // waits for a client that may never read it, so that such a client
  // cannot keep a replaced set alive.
  catalogs.reset();
  console_.Append(answer);
  std::string bytes;
  answer.AppendTextBytes(ansi_, bytes);
  connection.Reply(bytes);
  answered_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace net
