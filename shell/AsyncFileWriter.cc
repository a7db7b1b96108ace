/*
 * Appends text records to a file from a thread of its own. Append queues a record under mu_ within
 * a byte bound and wakes the writer. Run lets records gather for a moment, then takes the whole
 * queue and hands it to Write without the lock. Write carries out a pending reopen first, puts any
 * drop notice before the records, and rotates the file before a set size would be passed. Flush
 * waits on the count of records done.
 */
#include "shell/AsyncFileWriter.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <utility>

#include "base/Error.h"
#include "shell/OperatorLog.h"

namespace shell {
namespace {

// Every open, whether here, on Reopen or after Rotate, uses these flags and mode 0640, so a file
// that was moved away is created again.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | idx::kOpenNoInherit;

// How long the writer lets records gather after the first of a quiet spell.
constexpr std::chrono::milliseconds kGatherTime{10};

}  // namespace

AsyncFileWriter::AsyncFileWriter(std::string path, Settings settings, idx::Env& env)
    : path_(std::move(path)), settings_(std::move(settings)), env_(env) {
  fd_ = idx::UniqueFd(env_.Open(path_.c_str(), kAppendFlags, 0640));
  if (!fd_.Valid()) throw idx::PosixError("Cannot open the " + settings_.what + " \"" + path_ + "\"", errno);
  // size_ starts at what the file already holds, so rotation counts bytes from earlier runs.
  Opened();
  writer_ = std::thread([this] { Run(); });
}

AsyncFileWriter::~AsyncFileWriter() {
  {
    idx::MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (fd_.Valid()) env_.Close(fd_.Release());
}

bool AsyncFileWriter::Append(std::string record) {
  bool wake = false;
  {
    idx::MutexLock lock(mu_);
    if (closing_) return false;
    // Compared by subtraction so that no sum can overflow. With a bound of 100 and 90 queued, a
    // 20-byte record fails because 20 > 10.
    if (record.size() > settings_.maxQueuedBytes - queuedBytes_) {  // queuedBytes_ never passes the bound
      ++dropped_;
      ++droppedTotal_;
      return false;
    }
    wake = queue_.empty();  // a writer with work already takes this record unasked
    queuedBytes_ += record.size();
    queue_.push_back(std::move(record));
    ++queuedRecords_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void AsyncFileWriter::Reopen() {
  {
    idx::MutexLock lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AsyncFileWriter::Flush() {
  idx::MutexLock lock(mu_);
  const uint64_t target = queuedRecords_;
  wake_.notify_one();
  written_.wait(lock, [&]() REQUIRES(mu_) { return doneRecords_ >= target; });
}

uint64_t AsyncFileWriter::Dropped() const {
  idx::MutexLock lock(mu_);
  return droppedTotal_;
}

void AsyncFileWriter::Run() {
  std::vector<std::string> batch;
  idx::MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty() || reopen_ || closing_ || dropped_ != 0; });
    // Closing and a pending reopen skip the gathering, so they are not held back.
    if (!closing_ && !reopen_) {
      // Records that follow within a few milliseconds go out in the same write.
      wake_.wait_for(lock, kGatherTime, [&]() REQUIRES(mu_) { return closing_ || reopen_; });
    }
    // The loop ends only when closing with no record, reopen or drop notice left, so destruction
    // first writes everything queued.
    if (queue_.empty() && !reopen_ && dropped_ == 0 && closing_) break;
    batch.swap(queue_);
    // Bytes being written no longer count against the bound, so appends can refill the queue while
    // Write runs.
    queuedBytes_ = 0;
    const bool reopen = std::exchange(reopen_, false);
    const uint64_t dropped = std::exchange(dropped_, 0);
    const uint64_t batchEnd = queuedRecords_;
    lock.unlock();
    std::string notice;
    if (dropped != 0 && settings_.dropped) notice = settings_.dropped(dropped);
    Write(batch, notice, reopen);
    batch.clear();
    lock.lock();
    // Set even when the writes failed, so Flush never waits forever on a file that cannot be
    // written.
    doneRecords_ = batchEnd;
    written_.notify_all();
  }
}

void AsyncFileWriter::Write(std::vector<std::string>& records, const std::string& notice, bool reopen) {
  if (reopen) {
    idx::UniqueFd fresh(env_.Open(path_.c_str(), kAppendFlags, 0640));
    if (fresh.Valid()) {
      if (fd_.Valid()) env_.Close(fd_.Release());
      fd_ = std::move(fresh);
      Opened();
      TellOperator(OperatorSeverity::kInfo, settings_.what + " reopened: " + path_);
    } else {
      Fail("reopen", errno);
    }
  }
  const uint64_t limit = settings_.rotateBytes;
  uint64_t lost = 0;  // records that cannot be held under the rotation size
  out_.clear();
  const auto add = [&](const std::string& piece) {
    // With limit 1000, size_ 900, 50 bytes gathered and an 80-byte piece, the total passes the
    // limit. The 50 are written, making size_ 950; 950 + 80 still passes, so Rotate starts a new
    // file and the piece goes there.
    if (limit != 0 && size_ + out_.size() + piece.size() > limit) {
      if (piece.size() > limit) {
        ++lost;
        return;
      }
      if (!out_.empty()) {
        WriteOut(out_);
        out_.clear();
      }
      if (size_ + piece.size() > limit && !Rotate()) {
        ++lost;
        return;
      }
    }
    out_ += piece;
  };
  if (!notice.empty()) add(notice);
  for (const std::string& record : records) add(record);
  if (!out_.empty()) WriteOut(out_);
  if (lost != 0) {
    idx::MutexLock lock(mu_);
    // Records lost to the rotation size join the drop count, so a later batch begins with a notice
    // of them.
    dropped_ += lost;
    droppedTotal_ += lost;
  }
}

bool AsyncFileWriter::Rotate() {
  // Closed before it is renamed: Windows renames no open file. Its .1 goes
  // first, so that a failed rename leaves the file where it was.
  if (fd_.Valid()) env_.Close(fd_.Release());
  const std::string older = path_ + ".1";
  bool renamed = true;
  // ENOENT is no failure here: there is no .1 yet, or no file to move.
  if (env_.Unlink(older.c_str()) != 0 && errno != ENOENT) {
    Fail("rotate", errno);
    renamed = false;
  } else if (env_.RenameNoReplace(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) {
    Fail("rotate", errno);
    renamed = false;
  }
  // The file is reopened even after a failed rename, so writing goes on. The false return makes
  // the caller drop the piece rather than pass the limit.
  fd_ = idx::UniqueFd(env_.Open(path_.c_str(), kAppendFlags, 0640));
  if (!fd_.Valid()) {
    Fail("reopen", errno);
    return false;
  }
  Opened();
  return renamed;
}

bool AsyncFileWriter::WriteOut(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  if (!fd_.Valid()) return false;
  while (left > 0) {
    const ssize_t w = env_.Write(fd_.Get(), p, left);
    if (w < 0) {
      // A partial write advances p, and size_ counts every byte that reached the file, even if a
      // later write fails.
      if (errno == EINTR) continue;
      Fail("write", errno);
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
  // A complete write ends a run of failures, so Fail reports the next failure again.
  failing_ = false;
  return true;
}

void AsyncFileWriter::Opened() {
  struct stat st {};
  size_ = env_.Fstat(fd_.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void AsyncFileWriter::Fail(const std::string& doing, int err) {
  if (!failing_) {
    TellOperator(
        OperatorSeverity::kError,
        idx::PosixError("Cannot " + doing + " the " + settings_.what + " \"" + path_ + "\"", err).what());
  }
  failing_ = true;
}

}  // namespace shell
