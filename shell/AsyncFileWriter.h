// AsyncFileWriter: a file appended to by a thread of its own, so that the
// threads serving connections never wait for the disk: the access log and
// the query capture write through it. Append moves a record (one or more
// whole lines) into a queue under a short lock and returns; the writer
// thread takes the whole queue at once and writes it in one go, letting
// records that follow within a few milliseconds join the batch.
// What the queue holds is bounded: a record that would pass the bound is
// dropped and counted, and the writer tells the owner how many before its
// next batch (`dropped`), so a stalled disk costs records, never a request's
// time. Reopen (after a log rotation) makes the writer open the file by its
// name again before its next batch. With a rotation size, the file never
// grows past it: before a record would pass it, the file is renamed to
// <path>.1 (replacing that) and a new one begun, so the two together hold at
// most twice the size, and a record is never split between them.
// Failures to write, reopen or rotate are told to the operator once until a
// write works again; the records they concern are lost.
// Thread safety: Append, Reopen, Flush and Dropped may be called from any
// thread; construction and destruction on one controlling thread. mu_
// guards the queue, the counters and the requests; the file is the writer
// thread's alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Env.h"
#include "base/Mutex.h"

namespace shell {

class AsyncFileWriter {
 public:
  struct Settings {
    std::string what;  // how messages name the file: "access log", "query capture"
    size_t maxQueuedBytes = size_t{16} << 20;
    uint64_t rotateBytes = 0;  // the most the file holds before it is rotated; 0: never rotated
    // On the writer thread, before a batch, when records were dropped since
    // the last call: returns text to write before the batch (may be empty).
    std::function<std::string(uint64_t dropped)> dropped;
  };

  // Opens `path` for appending, creating it (mode 0640) if missing, and
  // starts the writer. Throws idx::Error "Cannot open the <what> \"<path>\":
  // <reason>". `env` must outlive the writer.
  AsyncFileWriter(std::string path, Settings settings, idx::Env& env = idx::Env::Default());
  // Writes what is queued, then ends the writer.
  ~AsyncFileWriter();
  AsyncFileWriter(const AsyncFileWriter&) = delete;
  AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

  // Queues `record` and returns at once. False when it was dropped: the
  // queue is full (counted), or the writer is closing.
  bool Append(std::string record);
  void Reopen();
  // Returns once every record queued before the call is written (or lost).
  void Flush();
  // Records dropped since construction: the queue was full, or a record
  // larger than the rotation size. Any thread.
  uint64_t Dropped() const;

 private:
  void Run();
  // Writes `records`, opening the file anew first when asked and rotating
  // it as the rotation size asks. Writer thread, without mu_ held.
  void Write(std::vector<std::string>& records, const std::string& notice, bool reopen);
  bool Rotate();
  // Writes out `bytes`; false (told) when the file fails.
  bool WriteOut(const std::string& bytes);
  void Opened();  // the new file's size, for the rotation
  void Fail(const std::string& doing, int err);

  const std::string path_;
  const Settings settings_;
  idx::Env& env_;
  idx::UniqueFd fd_;      // writer thread (and the constructor)
  uint64_t size_ = 0;     // writer thread: the file's bytes, as far as it knows
  bool failing_ = false;  // writer thread: a failure was told, no write has worked since
  std::string out_;       // writer thread: the bytes of a batch, kept for its capacity

  mutable idx::Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any written_;
  std::vector<std::string> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  uint64_t queuedRecords_ GUARDED_BY(mu_) = 0;  // accepted since construction
  uint64_t doneRecords_ GUARDED_BY(mu_) = 0;    // of those, written or lost
  uint64_t dropped_ GUARDED_BY(mu_) = 0;        // not yet told
  uint64_t droppedTotal_ GUARDED_BY(mu_) = 0;
  bool reopen_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace shell
