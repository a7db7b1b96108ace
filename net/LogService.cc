#include "net/LogService.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "index/Env.h"

namespace net {
namespace {

// The temporary file of one upload; removed unless committed.
class TempFile final : public ByteSink {
 public:
  // Nothing is created until the first bytes arrive (or the commit of an
  // empty block), so an idle upload connection leaves no file behind.
  explicit TempFile(std::function<std::string()> nextName) : nextName_(std::move(nextName)) {}
  ~TempFile() override {
    if (created_ && !committed_) {
      fd_.Reset();
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(const char* data, size_t size) override {
    Create();
    while (size > 0) {
      const ssize_t w = ::write(fd_.Get(), data, size);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw idx::PosixError("Cannot write file \"" + path_ + "\"", errno);
      }
      data += w;
      size -= static_cast<size_t>(w);
    }
  }

  // Closes the file and gives it its final name, replacing any file of
  // that name.
  void CommitAs(const std::string& finalPath) {
    Create();
    if (::close(fd_.Get()) != 0) {
      const int err = errno;
      (void)fd_.Release();
      throw idx::PosixError("Cannot write file \"" + path_ + "\"", err);
    }
    (void)fd_.Release();
    if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
      throw idx::PosixError("Cannot create file \"" + finalPath + "\"", errno);
    }
    committed_ = true;
  }

 private:
  void Create() {
    if (created_) return;
    // A name may be taken by a file an earlier, killed server left behind:
    // then the next name is tried.
    for (int attempt = 0;; ++attempt) {
      path_ = nextName_();
      fd_ = idx::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd_.Valid()) break;
      if (errno != EEXIST || attempt >= 1000)
        throw idx::PosixError("Cannot create file \"" + path_ + "\"", errno);
    }
    created_ = true;
  }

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

LogService::LogService(std::string logDir) : logDir_(std::move(logDir)) {}

void LogService::Serve(Connection& connection) {
  TempFile file([this] {
    return logDir_ + "/.upload-" + std::to_string(::getpid()) + "-" + std::to_string(uploads_.fetch_add(1)) +
           ".part";
  });
  connection.ReadByteBlock(file);

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  file.CommitAs(logDir_ + "/" + LogTimeStamp(local, millis) + connection.PeerAddress() + "].log");
}

}  // namespace net
