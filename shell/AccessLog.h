// AccessLog: one line a request in a file of its own, for a daemon whose
// console would flood the journal: every answered query (time, client, key,
// devices, answer lines, reply bytes, microseconds) and every stored or
// refused upload (time, client, the log's name or why it was refused,
// bytes, microseconds), e.g.
//   2026-03-01T10:42:00.123+0100 query 10.0.0.7 key=7x64 devices=3 answers=1 bytes=120 us=85
//   2026-03-01T10:42:01.456+0100 upload 10.0.0.7 stored=0301104201456[10.0.0.7].log bytes=5120 us=900
//   2026-03-01T10:42:02.000+0100 upload 10.0.0.8 refused="Upload refused: ..." bytes=0 us=12
// and every query a broken catalog record abandoned, the query's fields
// (no answer, no reply) and why:
//   2026-03-01T10:42:03.000+0100 query 10.0.0.7 key=7x64 devices=3 answers=0 bytes=0 us=40
//   abandoned=outside_package_list error="List index out of bounds (1234)"
// Lines are queued and written by a thread of its own in batches
// (AsyncFileWriter), so a request never waits for the disk; past a bound,
// lines are dropped and a line says how many. Reopen (on SIGUSR1) makes the
// writer open the file by its name again before the next batch, as log
// rotation expects, and tell the operator "access log reopened: <path>" once
// it has.
// Thread safety: Query, Upload, Reopen and Flush may be called from any
// thread; construction and destruction on one controlling thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/Env.h"
#include "net/AccessSink.h"
#include "shell/AsyncFileWriter.h"

namespace shell {

class AccessLog final : public net::AccessSink {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

  // Opens `path` for appending, creating it (mode 0640) if missing. Throws
  // idx::Error "Cannot open the access log \"<path>\": <reason>". `env`
  // must outlive the log.
  explicit AccessLog(std::string path, idx::Env& env = idx::Env::Default());
  // Writes what is queued, then ends the writer.
  ~AccessLog() override = default;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Query(const net::QueryRecord& record) override;
  // Writes a line for an abandoned query only (record.abandoned set).
  void QueryFailed(const net::QueryRecord& record) override;
  void Upload(const net::UploadRecord& record) override;
  void Reopen() { file_.Reopen(); }
  // Returns once every line queued before the call is written (or failed).
  void Flush() { file_.Flush(); }

 private:
  AsyncFileWriter file_;
};

}  // namespace shell
