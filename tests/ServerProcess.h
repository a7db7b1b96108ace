// Helpers of the end-to-end tests: temporary folders and files, child
// programs with their output read as it arrives (and, as a service manager
// would, listening sockets handed over to them), loopback clients and the
// server program started on free ports.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/SocketEnv.h"
#include "tools/IndexClient.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits that only end a test that hangs; a healthy run takes a fraction.
inline constexpr auto kStartLimit = 60s;
inline constexpr auto kExitLimit = 30s;
inline constexpr int kSocketTimeoutSeconds = 30;

inline const char* const kReady = "启动侦听...\n";

// ---------------------------------------------------------------------------
// Files and directories

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "indexserver-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Lines joined, each followed by `end`.
inline std::string Joined(const std::vector<std::string>& lines, std::string_view end) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Child processes

struct ChildOptions {
  std::string stdinPath = "/dev/null";
  std::vector<std::string> env;  // "NAME=value": replaces or adds to the test's environment
  enum class Stdout {
    kRead,    // read into memory as it arrives
    kUnread,  // a pipe that only the test reads, through StdoutFd, if at all
    kFull,    // the same, but full before the program starts
  } out = Stdout::kRead;
  // Listening sockets (descriptor, name) handed over as a service manager
  // does: as descriptors 3, 4, ... in order, with LISTEN_FDS, LISTEN_FDNAMES
  // and LISTEN_PID set. The descriptors stay the caller's.
  std::vector<std::pair<int, std::string>> listenFds;
};

// A child program with its standard output and error read into memory as
// they arrive. Killed and reaped on destruction if it is still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd, const ChildOptions& options = {}) {
    const std::vector<std::string>& env = options.env;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view name(*e, std::strcspn(*e, "="));
      const auto replaced = [&](const std::string& entry) {
        return entry.starts_with(std::string(name) + "=");
      };
      if (std::none_of(env.begin(), env.end(), replaced)) envp.push_back(*e);
    }
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // Copies far above 3, 4, ..., where the child moves them; the child
    // writes its own process id into listenPid.
    std::vector<net::UniqueSocket> listen;
    std::string listenFds = "LISTEN_FDS=" + std::to_string(options.listenFds.size());
    std::string listenNames = "LISTEN_FDNAMES=";
    std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
    for (const auto& [fd, name] : options.listenFds) {
      listen.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
      if (!listen.back().Valid()) throw std::runtime_error("cannot copy a listening socket");
      listenNames += (listen.size() > 1 ? ":" : "") + name;
    }
    if (!listen.empty()) {
      for (std::string* e : {&listenFds, &listenNames, &listenPid}) envp.push_back(e->data());
    }
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const int in = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + options.stdinPath);
    if (options.out == ChildOptions::Stdout::kFull) {
      const std::string fill(4096, 'x');
      ::fcntl(out[1], F_SETFL, O_NONBLOCK);
      while (::write(out[1], fill.data(), fill.size()) > 0) {
      }
      ::fcntl(out[1], F_SETFL, 0);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (size_t i = 0; i < listen.size(); ++i) ::dup2(listen[i].Get(), 3 + static_cast<int>(i));
      if (!listen.empty()) {
        char digits[20];
        int n = 0;
        for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
        char* at = listenPid.data() + std::strlen("LISTEN_PID=");
        while (n > 0) *at++ = digits[--n];
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    if (options.out == ChildOptions::Stdout::kRead) {
      readers_[0] = std::thread([this, fd = out[0]] { Drain(fd, out_); });
    } else {
      unreadStdout_ = idx::UniqueFd(out[0]);
    }
    readers_[1] = std::thread([this, fd = err[0]] { Drain(fd, err_); });
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once standard output (error) holds `text`; false when the limit
  // passes or the output ends without it. The two are read apart: what the
  // program wrote to one before the other may arrive after it.
  bool WaitForStdout(std::string_view text, std::chrono::seconds limit) { return WaitFor(out_, text, limit); }
  bool WaitForStderr(std::string_view text, std::chrono::seconds limit) { return WaitFor(err_, text, limit); }

  // The wait status once the child has ended (its output read to the end),
  // or nothing when the limit passes first.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    return status_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  int StdoutFd() const { return unreadStdout_.Get(); }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  bool WaitFor(const std::string& output, std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return output.find(text) != std::string::npos || ended_ == 2;
    }) && output.find(text) != std::string::npos;
  }

  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(r));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ++ended_;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread readers_[2];
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  int ended_ = 0;    // guarded by mu_: readers that reached the end
  idx::UniqueFd unreadStdout_;
};

inline std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// A port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreePort() {
  net::UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  return ntohs(addr.sin_port);
}

inline bool Refused(uint16_t port) {
  try {
    client::Connect("127.0.0.1", port);
    return false;
  } catch (const idx::Error&) {
    return true;
  }
}

// A connection with a receive limit, so a test fails instead of hanging.
inline net::UniqueSocket Dial(uint16_t port) {
  net::UniqueSocket s = client::Connect("127.0.0.1", port);
  const timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline void SendRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(w, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

// What the server sends until it closes the connection; `closed` tells
// whether it did so within the receive limit.
inline std::string ReadUntilClosed(int fd, bool& closed) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
  }
}

inline std::string BigEndian32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

inline std::string Payload(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

inline bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Reads `fd` until what was read holds `text`; false when the limit passes
// or the output ends first.
inline bool ReadUntil(int fd, std::string_view text, std::string& read, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (read.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    read.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Whether process `pid` has `path` open.
inline bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The server

struct Ports {
  uint16_t query = 0;
  uint16_t log = 0;
};

// A running server program, started on free ports (new ones again when
// another program took them in the meantime) and ready once its console
// shows the start line. `args` gives its command line for a pair of ports.
class ServerProcess {
 public:
  using Args = std::function<std::vector<std::string>(Ports)>;

  ServerProcess(const std::string& dir, const Args& args, const ChildOptions& options = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ports_ = {FreePort(), FreePort()};
      if (ports_.query == ports_.log) continue;
      child_ = std::make_unique<Child>(args(ports_), dir, options);
      if (child_->WaitForStdout(kReady, kStartLimit)) return;
      const auto status = child_->WaitExit(kExitLimit);
      if (child_->Stderr().find("Could not bind socket") == std::string::npos) {
        throw std::runtime_error("the server did not start (" + Describe(status) + "): " + child_->Stderr());
      }
    }
    throw std::runtime_error("no free ports for the server");
  }

  Ports GetPorts() const { return ports_; }
  Child& Process() { return *child_; }

  // Stops the server by `signal` and returns its wait status.
  std::optional<int> Stop(int signal = SIGTERM) {
    child_->Signal(signal);
    return child_->WaitExit(kExitLimit);
  }

 private:
  Ports ports_;
  std::unique_ptr<Child> child_;
};

}  // namespace e2e
