// Fuzzes the log upload service's framing and handler over a socket pair:
// the bytes are what a client sends on one connection (then it shuts its
// side down); the server runs LogService::Serve until a run fails or the
// client has gone, into a temporary Log folder. Nothing may crash or hang;
// the server sends nothing, each run stores one file at most, a failed run
// leaves nothing behind and no more bytes are stored than were sent.
//
// Input: byte 0 is the size of the pieces the client sends (0: all at
// once); the rest goes on the wire.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/LogService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  static const fuzz::TempDir logDir("log-fuzz");
  // A clock a millisecond further at every reading: uploads pipelined on one
  // connection never wait for the wall clock to move past a taken name.
  static std::atomic<int64_t> ticks{0};
  static net::LogService service(logDir.Path(), net::UploadLimits{}, idx::Env::Default(), [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(++ticks));
  });
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fuzz::Exchange exchange =
      fuzz::ServeOverSocketPair(wire, data[0], [](net::Connection& c) { service.Serve(c); });
  FUZZ_CHECK(exchange.sent.empty(), "the log service sends nothing");
  int files = 0;
  uintmax_t stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logDir.Path())) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name[0] != '.', name);
    FUZZ_CHECK(name.find("[127.0.0.1].log") == 13, name);
    stored += entry.file_size();
    ++files;
  }
  // Every stored upload keeps a file of its own: a log is never replaced.
  FUZZ_CHECK(files == exchange.runs, "one file per stored upload");
  FUZZ_CHECK(stored <= wire.size(), "no more bytes stored than sent");
  logDir.Clear();
  return 0;
}
