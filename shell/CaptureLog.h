// CaptureLog: the query capture (--capture): one query in `every`, counted
// in the order the queries arrive, written to a file in the capture format
// (idx::QueryCaptureReader: a header line with the UTC hour, the key and the
// count, then the device lines as received) by a thread of its own
// (AsyncFileWriter), so that a sampled query costs its loop only the copy of
// its text. Nothing else is kept: no finer time, no client address.
// The file never passes half of `maxBytes`: it is then renamed to <file>.1,
// replacing the one before, and begun anew, so the two hold at most
// `maxBytes`. Reopen (on SIGUSR1) opens the file by its name again, as log
// rotation expects. Queries dropped because the writer fell behind are
// counted and told to the operator once it catches up.
// Thread safety: Query, Reopen, Flush and Dropped may be called from any
// thread; construction and destruction on one controlling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/Env.h"
#include "net/CaptureSink.h"
#include "shell/AsyncFileWriter.h"

namespace shell {

class CaptureLog final : public net::CaptureSink {
 public:
  // A typical query is about 14 KB in the capture (100 device groups, as
  // bench/ generates them; examples/devices_7x64.txt is 0.75 KB): at 1000
  // queries a second, one in 10000 is about 5 MB an hour.
  static constexpr uint64_t kDefaultEvery = 10000;
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;
  // The least --capture-max-bytes: room for a few queries in each file.
  static constexpr uint64_t kMinMaxBytes = uint64_t{64} << 10;
  static constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

  // Opens `path` for appending, creating it (mode 0640) if missing. Throws
  // idx::Error "Cannot open the query capture \"<path>\": <reason>".
  // REQUIRES: every >= 1, maxBytes >= 2. `env` must outlive the capture.
  CaptureLog(std::string path, uint64_t every, uint64_t maxBytes, idx::Env& env = idx::Env::Default());
  // Writes what is queued, then ends the writer.
  ~CaptureLog() override = default;
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  void Query(const idx::TextList& request) noexcept override;
  void Reopen() { file_.Reopen(); }
  // Returns once every query queued before the call is written (or lost).
  void Flush() { file_.Flush(); }
  // Sampled queries dropped since construction. Any thread.
  uint64_t Dropped() const { return file_.Dropped(); }

 private:
  const uint64_t every_;
  std::atomic<uint64_t> seen_{0};  // queries shown so far
  AsyncFileWriter file_;
};

}  // namespace shell
