// Fuzzes the query service's framing and handler over a socket pair: the
// bytes are what a client sends on one connection (then it shuts its side
// down); the server runs QueryService::Serve until a run fails or the
// client has gone, against the example catalogs. Nothing may crash or hang,
// and what the server sends must be whole replies, one per run.
//
// Input: byte 0 is the size of the pieces the client sends (0: all at
// once); the rest goes on the wire.
#include <string>

#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "index/TextRules.h"
#include "net/QueryService.h"

namespace {

class NullConsole final : public net::ConsoleSink {
 public:
  void Append(const idx::TextList&) override {}
};

struct Server {
  idx::CodePage ansi{"GBK"};
  idx::Catalogs catalogs;
  NullConsole console;
  idx::StatFileSizer sizer;
  net::QueryService service{catalogs, console, ansi, INDEXSERVER_EXAMPLES_DIR "/packages", sizer};
  Server() { catalogs.LoadAll(INDEXSERVER_EXAMPLES_DIR, ansi); }
};

// Counts the replies in `sent`: each a decimal count line ended by CR LF,
// then that many bytes. -1 when `sent` is not a sequence of whole replies.
int CountReplies(std::string_view sent) {
  int replies = 0;
  while (!sent.empty()) {
    const size_t eol = sent.find("\r\n");
    if (eol == std::string_view::npos) return -1;
    int32_t length = -1;
    try {
      length = idx::StrToInt(std::u16string(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(eol)));
    } catch (const idx::Error&) {
      return -1;
    }
    if (length < 0 || sent.size() - eol - 2 < static_cast<size_t>(length)) return -1;
    sent.remove_prefix(eol + 2 + static_cast<size_t>(length));
    ++replies;
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  static Server server;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fuzz::Exchange exchange =
      fuzz::ServeOverSocketPair(wire, data[0], [](net::Connection& c) { server.service.Serve(c); });
  FUZZ_CHECK(CountReplies(exchange.sent) == exchange.runs, "one whole reply per run, nothing else");
  return 0;
}
