#include "shell/AccessLog.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/Error.h"
#include "base/LocalTime.h"
#include "base/Unicode.h"
#include "shell/OperatorLog.h"

namespace shell {
namespace {

// "2026-03-01T10:42:00.123+0100": ISO 8601, local time, milliseconds.
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  const std::tm local = idx::LocalTime(seconds);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%s", date,
                static_cast<int>((millis.time_since_epoch() % std::chrono::seconds(1)).count()), zone);
  return text;
}

// What a client sent, made safe for one field of a line: printable ASCII
// without blanks, quotes or backslashes as it is, anything else as '?', at
// most 64 characters.
std::string Field(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text.substr(0, 64)) {
    out += (c > u' ' && c < 0x7F && c != u'"' && c != u'\\') ? static_cast<char>(c) : '?';
  }
  return out.empty() ? "-" : out;
}

// Our own text (a refusal) in quotes, with no quote or line end inside.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += (c == '"' || c == '\n' || c == '\r') ? '\'' : c;
  return out + "\"";
}

}  // namespace

AccessLog::AccessLog(std::string path, idx::Env& env) : path_(std::move(path)), env_(env) {
  fd_ = idx::UniqueFd(env_.Open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | idx::kOpenNoInherit, 0640));
  if (!fd_.Valid()) throw idx::PosixError("Cannot open the access log \"" + path_ + "\"", errno);
  writer_ = std::thread([this] { Run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void AccessLog::Query(const net::QueryRecord& r) {
  Queue(TimeStamp() + " query " + std::string(r.client.empty() ? "-" : r.client) + " key=" + Field(r.key) +
        " devices=" + std::to_string(r.devices) + " answers=" + std::to_string(r.answers) +
        " bytes=" + std::to_string(r.replyBytes) + " us=" + std::to_string(r.micros) + "\n");
}

void AccessLog::QueryFailed(const net::QueryRecord& r) {
  if (r.abandoned.empty()) return;
  Queue(TimeStamp() + " query " + std::string(r.client.empty() ? "-" : r.client) + " key=" + Field(r.key) +
        " devices=" + std::to_string(r.devices) + " answers=0 bytes=0 us=" + std::to_string(r.micros) +
        " abandoned=" + std::string(r.abandoned) + " error=" + Quoted(r.error) + "\n");
}

void AccessLog::Upload(const net::UploadRecord& r) {
  const std::string outcome =
      r.refusal.empty() ? "stored=" + std::string(r.stored) : "refused=" + Quoted(r.refusal);
  Queue(TimeStamp() + " upload " + std::string(r.client.empty() ? "-" : r.client) + " " + outcome +
        " bytes=" + std::to_string(r.bytes) + " us=" + std::to_string(r.micros) + "\n");
}

void AccessLog::Reopen() {
  {
    std::lock_guard lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queuedLines_;
  wake_.notify_one();
  written_.wait(lock, [&] { return doneLines_ >= target; });
}

void AccessLog::Queue(const std::string& line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (queue_.size() + line.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    wake = queue_.empty();  // a writer with work already takes this line unasked
    queue_ += line;
    ++queuedLines_;
  }
  if (wake) wake_.notify_one();
}

void AccessLog::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || reopen_ || closing_ || dropped_ != 0; });
    if (!closing_ && !reopen_) {
      // Lines that follow within a few milliseconds go out in the same write.
      wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return closing_ || reopen_; });
    }
    if (queue_.empty() && !reopen_ && dropped_ == 0 && closing_) break;
    batch.swap(queue_);
    const bool reopen = std::exchange(reopen_, false);
    const uint64_t dropped = std::exchange(dropped_, 0);
    const uint64_t batchEnd = queuedLines_;
    lock.unlock();
    if (dropped != 0) {
      batch.insert(0,
                   TimeStamp() + " access log fell behind: " + std::to_string(dropped) + " lines dropped\n");
    }
    Write(batch, reopen);
    batch.clear();
    lock.lock();
    doneLines_ = batchEnd;
    written_.notify_all();
  }
}

void AccessLog::Write(const std::string& bytes, bool reopen) {
  if (reopen) {
    idx::UniqueFd fresh(env_.Open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | idx::kOpenNoInherit, 0640));
    if (fresh.Valid()) {
      if (fd_.Valid()) env_.Close(fd_.Release());
      fd_ = std::move(fresh);
      TellOperator(OperatorSeverity::kInfo, "access log reopened: " + path_);
    } else {
      TellOperator(OperatorSeverity::kError,
                   idx::PosixError("Cannot reopen the access log \"" + path_ + "\"", errno).what());
    }
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0 && fd_.Valid()) {
    const ssize_t w = env_.Write(fd_.Get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (!failing_) {
        TellOperator(OperatorSeverity::kError,
                     idx::PosixError("Cannot write the access log \"" + path_ + "\"", errno).what());
      }
      failing_ = true;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  failing_ = false;
}

}  // namespace shell
