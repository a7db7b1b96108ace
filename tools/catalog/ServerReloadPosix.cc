/*
 * Gives Linux two ways to reach the server: SystemdReload asks systemctl for the unit's MainPID
 * and runs systemctl reload, and SignalReload reads a pid file, checks that the process can be
 * signalled, and later sends it SIGHUP. The external programs run through Run, and both pid
 * sources go through ParsePid. MakeServerReload picks one by the method's name and returns null
 * for "none". A SignalReload needs ServerPid called before Request, since Request signals the pid
 * that ServerPid stored.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/Env.h"
#include "base/Error.h"
#include "tools/catalog/ServerReload.h"

// The process's environment, handed unchanged to every spawned program.
extern char** environ;

namespace catalog {
namespace {

// `text` as a process id: decimal digits, surrounding white space allowed.
// Nothing for anything else.
std::optional<uint64_t> ParsePid(std::string text) {
  // White space at either end is trimmed; text with nothing but white space has no pid.
  const size_t begin = text.find_first_not_of(" \t\r\n");
  const size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(begin, end - begin + 1);
  uint64_t pid = 0;
  const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole trimmed text must be digits: " 1234\n" gives 1234, while "12ab", "-5" or a number
  // beyond 64 bits give nothing; "0" parses as 0 and the callers judge it.
  if (error != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// Joins the arguments with single spaces, for messages: {"systemctl", "reload", "indexserver"}
// gives "systemctl reload indexserver".
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Runs `argv` (found on PATH), its standard error the operator's, and
// returns its exit status; its standard output goes to `out` when given,
// else to ours. Throws idx::Error when it cannot be started.
int Run(const std::vector<std::string>& argv, std::string* out) {
  // The pipe is made only when output is captured; otherwise both ends stay -1 and no redirection
  // is added.
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw idx::PosixError("pipe", errno);
  idx::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; O_CLOEXEC closes the original pipe
  // descriptors in the child.
  if (out != nullptr) posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp searches PATH for args[0]; the argument vector must end with a null pointer,
  // pushed above.
  const int rc = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports its error as its return value, not through errno.
  if (rc != 0) throw idx::PosixError("Cannot run " + argv[0], rc);
  // The parent's copy of the write end is closed, so the read below sees end of file once the
  // child and its descendants close theirs.
  writeEnd.Reset();
  if (out != nullptr) {
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd.Get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      // Reading stops at end of file or at any error other than an interruption; what was read so
      // far is kept.
      if (n <= 0) break;
      out->append(block, static_cast<size_t>(n));
    }
  }
  int status = 0;
  // Waits for the child even after a read error, so no child is left unreaped.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw idx::PosixError("waitpid for " + argv[0], errno);
  }
  // A normal exit gives its status; death by a signal gives 128 plus the signal number, as a shell
  // reports it (SIGTERM gives 143).
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class SystemdReload final : public ServerReload {
 public:
  explicit SystemdReload(std::string unit) : unit_(std::move(unit)) {}

  uint64_t ServerPid() override {
    // --value prints the bare MainPID number, which ParsePid reads.
    const std::vector<std::string> show = {"systemctl", "show", "-p", "MainPID", "--value", unit_};
    std::string out;
    const int status = Run(show, &out);
    if (status != 0) throw idx::Error(CommandText(show) + " exited with status " + std::to_string(status));
    const std::optional<uint64_t> pid = ParsePid(out);
    // Output that is not a number at all is quoted in the message.
    if (!pid) throw idx::Error(CommandText(show) + " said '" + out + "', not a process id");
    // systemd reports MainPID 0 for a unit with no running main process.
    if (*pid == 0) throw idx::Error("the unit " + unit_ + " is not running (its MainPID is 0)");
    return *pid;
  }

  void Request() override {
    const std::vector<std::string> reload = {"systemctl", "reload", unit_};
    const int status = Run(reload, nullptr);
    if (status != 0) {
      throw idx::Error(CommandText(reload) + " exited with status " + std::to_string(status) +
                       " (journalctl -u " + unit_ + " says why)");
    }
  }

  std::string Describe() const override { return "systemctl reload " + unit_; }

 private:
  std::string unit_;
};

class SignalReload final : public ServerReload {
 public:
  explicit SignalReload(std::string pidFile) : pidFile_(std::move(pidFile)) {}

  uint64_t ServerPid() override {
    std::ifstream in(pidFile_);
    if (!in) throw idx::Error("Cannot read the pid file \"" + pidFile_ + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    const std::optional<uint64_t> pid = ParsePid(text.str());
    // The pid must fit in pid_t, and 0 is refused, since kill with pid 0 addresses the whole
    // process group.
    if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) {
      throw idx::Error(pidFile_ + " holds no process id");
    }
    // Signal 0 sends nothing; it only checks that the process exists and that this process may
    // signal it.
    if (::kill(static_cast<pid_t>(*pid), 0) != 0) {
      throw idx::PosixError(
          "the server of " + pidFile_ + ", pid " + std::to_string(*pid) + ", cannot be signalled", errno);
    }
    // Stored for Request and Describe; before ServerPid succeeds it is 0.
    pid_ = *pid;
    return pid_;
  }

  // Signals the pid stored by ServerPid, without reading the pid file again.
  void Request() override {
    if (::kill(static_cast<pid_t>(pid_), SIGHUP) != 0) throw idx::PosixError(Describe(), errno);
  }

  std::string Describe() const override { return "SIGHUP to pid " + std::to_string(pid_); }

 private:
  std::string pidFile_;
  uint64_t pid_ = 0;
};

}  // namespace

// The order is the one the --reload choice lists; "none" comes last, as the header requires.
std::vector<std::string> ReloadMethods() { return {"systemd", "pid", "none"}; }

std::string DefaultReloadMethod() { return "systemd"; }

std::unique_ptr<ServerReload> MakeServerReload(const ReloadOptions& options) {
  if (options.method == "none") return nullptr;
  if (options.method == "systemd") return std::make_unique<SystemdReload>(options.unit);
  if (options.method == "pid") {
    // The pid file is checked here as well as on the command line, for callers that build
    // ReloadOptions themselves.
    if (options.pidFile.empty()) throw idx::Error("--reload pid needs --pid-file FILE");
    return std::make_unique<SignalReload>(options.pidFile);
  }
  throw idx::Error("--reload " + options.method + " is not available on this host");
}

}  // namespace catalog
