#include "net/QueryService.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/Unicode.h"
#include "index/MatchDrivers.h"
#include "index/TextRules.h"
#include "net/CountedLinesParser.h"

namespace net {
namespace {

// The devices of a query's list, as the matcher sees them: groups of lines
// between empty lines, each named by its `name=value` header line and
// followed by its hardware IDs (which never hold "="). A group without a
// header is no device. Line 0, the key, is not part of the list.
size_t CountDevices(const idx::TextList& request) {
  const std::vector<std::u16string>& lines = request.Lines();
  size_t devices = 0;
  bool named = false;  // the current group has had its header
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      named = false;
    } else if (!named && idx::FindUnit(lines[i], u'=') != std::u16string::npos) {
      named = true;
      ++devices;
    }
  }
  return devices;
}

}  // namespace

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

namespace {

// What each idx::RecordFault, in its order, means to the operator.
std::vector<std::string> AbandonReasons() {
  return {"a catalog record has fewer than three fields (bad_record)",
          "a catalog record's block start or entry offset is no integer (not_an_integer)",
          "a catalog record points outside the package list (outside_package_list)"};
}

}  // namespace

void QueryService::SetAbandonLog(RefusalLog::LineSink sink) {
  abandons_ = std::make_unique<RefusalLog>(
      AbandonReasons(), [] { return std::chrono::system_clock::now(); }, std::move(sink),
      RefusalLog::Wording{"query abandoned: ", "query", "queries", std::chrono::seconds(1)});
}

class QueryService::Session final : public RequestSession {
 public:
  Session(QueryService& service, std::string peer)
      : service_(service), peer_(std::move(peer)), memoryHeld_(service.requestMemory_, peer_) {}

  ParseStatus Feed(Buffer& input, std::string& reply) override {
    if (!memory_) {
      // Between queries a session holds nothing, not even its reservation.
      if (input.ReadableBytes() == 0) return ParseStatus::kNeedMore;
      memory_.emplace(memoryHeld_, service_.maxQueryBytes_);
      if (service_.access_ != nullptr) began_ = std::chrono::steady_clock::now();
    }
    ParseStatus status;
    try {
      status = parser_.Feed(input, *memory_);
    } catch (const idx::Error&) {
      Failed();
      throw;
    }
    if (status == ParseStatus::kDone) Answer(reply);
    if (status == ParseStatus::kInvalid) Failed();
    return status;
  }

  ParseStatus Finish(std::string& reply) override {
    ParseStatus status;
    try {
      status = parser_.Finish();
    } catch (const idx::Error&) {
      Failed();
      throw;
    }
    if (status == ParseStatus::kDone) Answer(reply);
    // A close between queries fails none.
    if (status == ParseStatus::kInvalid && memory_) Failed();
    return status;
  }

  const std::string& Reason() const override { return parser_.Reason(); }

 private:
  void Answer(std::string& reply) {
    const size_t start = reply.size();
    QueryRecord record;
    // The key, for the record and an abandoned query's line: answering
    // takes it off the list.
    key_ = KeyOf(parser_.List());
    try {
      service_.AnswerInto(parser_.List(), reply, record);
    } catch (const idx::RecordError& e) {
      // A record the query needs is broken: the query is abandoned
      // unanswered, and the operator hears which record.
      if (service_.abandons_) {
        service_.abandons_->Refused(static_cast<size_t>(e.Fault()),
                                    idx::ToUtf8(key_) + " record of " + e.HardwareId() + " for " +
                                        (peer_.empty() ? "-" : peer_) + ": " + e.what());
      }
      Failed(key_, record.devices, idx::RecordFaultName(e.Fault()), e.what());
      throw;
    } catch (const idx::Error&) {
      Failed(key_);
      throw;
    }
    parser_.Reset();  // the list goes first, then the memory charged for it
    memory_.reset();
    if (service_.access_ != nullptr) {
      record.client = peer_;
      record.key = key_;
      record.replyBytes = reply.size() - start;
      record.micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_)
              .count();
      service_.access_->Query(record);
    }
  }

  // The query in progress got no answer (the connection closes after it),
  // with its key when the key line had been read. The parser may have
  // failed or been cut short anywhere: only the lines it has read so far are
  // asked for, never the list of a request it did not finish.
  void Failed() {
    if (service_.access_ != nullptr) Failed(KeyOf(parser_.LinesSoFar()));
  }

  void Failed(std::u16string_view key, size_t devices = 0, std::string_view abandoned = {},
              std::string_view error = {}) {
    if (service_.access_ == nullptr || !memory_) return;
    QueryRecord record;
    record.client = peer_;
    record.key = key;
    record.devices = devices;
    record.abandoned = abandoned;
    record.error = error;
    record.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_)
            .count();
    service_.access_->QueryFailed(record);
  }

  static std::u16string KeyOf(const idx::TextList& lines) { return lines.Count() > 0 ? lines.Get(0) : u""; }

  QueryService& service_;
  const std::string peer_;
  std::u16string key_;                           // the last query's
  std::chrono::steady_clock::time_point began_;  // the query's first byte, when there is an access log
  CountedLinesParser parser_;
  // What the session's queries hold, counted against the client's share.
  RequestMemoryBudget::Holding memoryHeld_;
  std::optional<RequestMemoryBudget::Reservation> memory_;  // from a query's first byte
};

std::unique_ptr<RequestSession> QueryService::NewSession(std::string peerAddress) {
  return std::make_unique<Session>(*this, std::move(peerAddress));
}

void QueryService::Serve(Connection& connection) { connection.Serve(*NewSession(connection.PeerAddress())); }

void QueryService::AnswerInto(idx::TextList& request, std::string& reply, QueryRecord& record) {
  // Held until the answer is built: the set this query began on stays
  // whole under it, and is let go before the reply waits for a client that
  // may never read it, so that such a client cannot keep a replaced set
  // alive.
  std::shared_ptr<const idx::Catalogs> catalogs = CurrentCatalogs();
  if (capture_ != nullptr) capture_->Query(request);  // before answering takes the key off
  console_.Append(request);
  if (access_ != nullptr) record.devices = CountDevices(request);
  const idx::TextList answer = Answer(request, *catalogs);
  catalogs.reset();
  console_.Append(answer);
  const size_t start = reply.size();
  answer.AppendTextBytes(ansi_, reply);
  reply.insert(start, std::to_string(reply.size() - start) + "\r\n");
  answered_.fetch_add(1, std::memory_order_relaxed);
  record.answers = static_cast<size_t>(answer.Count());
  record.updates = !answer.Empty() && !(answer.Count() == 1 && answer.Get(0) == u"None");
}

}  // namespace net
