#include "net/LogService.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "index/Error.h"

namespace net {
namespace {

// The temporary file of one upload; removed unless committed.
class TempFile final : public ByteSink {
 public:
  // Nothing is created until the first bytes arrive (or the commit of an
  // empty block), so an idle upload connection leaves no file behind.
  TempFile(idx::Env& env, std::function<std::string()> nextName)
      : env_(env), nextName_(std::move(nextName)) {}
  ~TempFile() override {
    if (created_ && !committed_) {
      if (fd_.Valid()) env_.Close(fd_.Release());
      env_.Unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(const char* data, size_t size) override {
    Create();
    while (size > 0) {
      const ssize_t w = env_.Write(fd_.Get(), data, size);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw idx::PosixError("Cannot write file \"" + path_ + "\"", errno);
      }
      data += w;
      size -= static_cast<size_t>(w);
    }
  }

  // Closes the file; a write-back error shows here.
  void Finish() {
    Create();
    if (env_.Close(fd_.Release()) != 0) throw idx::PosixError("Cannot write file \"" + path_ + "\"", errno);
  }

  // REQUIRES: Finish() has returned. Gives the file the name `finalPath`
  // unless a file of that name exists: then false, and nothing changes.
  bool TryCommitAs(const std::string& finalPath) {
    if (env_.RenameNoReplace(path_.c_str(), finalPath.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw idx::PosixError("Cannot create file \"" + finalPath + "\"", errno);
    }
    committed_ = true;
    return true;
  }

 private:
  void Create() {
    if (created_) return;
    // A name may be taken by a file an earlier, killed server left behind:
    // then the next name is tried.
    for (int attempt = 0;; ++attempt) {
      path_ = nextName_();
      fd_ = idx::UniqueFd(env_.Open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
      if (fd_.Valid()) break;
      if (errno != EEXIST || attempt >= 1000) {
        throw idx::PosixError("Cannot create file \"" + path_ + "\"", errno);
      }
    }
    created_ = true;
  }

  idx::Env& env_;
  std::function<std::string()> nextName_;
  std::string path_;
  idx::UniqueFd fd_;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace

std::string LogTimeStamp(const std::tm& local, int millis) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%03d[", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

std::string LogTimeStamp(std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return LogTimeStamp(local, static_cast<int>((millis.time_since_epoch() % std::chrono::seconds(1)).count()));
}

LogService::LogService(std::string logDir, idx::Env& env, Clock clock)
    : logDir_(std::move(logDir)), env_(env), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void LogService::Serve(Connection& connection) {
  TempFile file(env_, [this] {
    return logDir_ + "/.upload-" + std::to_string(::getpid()) + "-" + std::to_string(uploads_.fetch_add(1)) +
           ".part";
  });
  connection.ReadByteBlock(file);
  file.Finish();

  // A log is never replaced, whoever wrote it (this server, another one
  // sharing the folder, or one before a restart): when the name is taken,
  // the clock is asked again until it shows a different millisecond, and
  // that name is tried. Every name keeps the one format.
  using std::chrono::milliseconds;
  auto now = clock_();
  while (!file.TryCommitAs(logDir_ + "/" + LogTimeStamp(now) + connection.PeerAddress() + "].log")) {
    const auto taken = std::chrono::floor<milliseconds>(now);
    for (now = clock_(); std::chrono::floor<milliseconds>(now) == taken; now = clock_()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

}  // namespace net
