// indexclient: sends one driver-update query to an index server and prints
// its answer, or uploads a log file to it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/CommandLine.h"
#include "base/Env.h"
#include "base/Error.h"
#include "base/FilePath.h"
#include "index/CodePage.h"
#include "tools/IndexClient.h"

namespace {

constexpr int kUsageStatus = 2;

using idx::UsageError;

struct Args {
  std::string host = "127.0.0.1";
  uint16_t queryPort = 6319;
  uint16_t logPort = 6318;
  std::string codepage;     // empty: the host's ANSI code page
  std::string proxyHeader;  // the client a PROXY header names; empty: none sent
  uint64_t timeout = 10;    // seconds of waiting for the server; 0: no limit
  bool help = false;
  bool version = false;
  std::vector<std::string> words;  // the command and its operands
};

// The client's options, bound to the fields of `a`.
idx::CommandLine ClientCommandLine(Args& a) {
  idx::CommandLine cl;
  cl.Address("host", a.host, "server name, IPv4 or IPv6 address\n(default 127.0.0.1)");
  cl.ConnectPort("query-port", a.queryPort, "query service port (default 6319)");
  cl.ConnectPort("log-port", a.logPort, "log upload service port (default 6318)");
  cl.CodePageName("codepage", a.codepage,
                  "code page the server answers in, an iconv name such as\n"
                  "GBK or CP1252 or a Windows code page number; give the\n"
                  "server's --codepage (default, as the server's own: the\n"
                  "host's ANSI code page, the Windows code page of the\n"
                  "locale's language, here " +
                      idx::HostAnsiCodePageName() + ")",
                  idx::CheckCodePageName);
  cl.Text("proxy-header", a.proxyHeader, "ADDR",
          "begin the connection with a PROXY protocol version 1\n"
          "header naming the IPv4 or IPv6 address ADDR as the\n"
          "client, as a load balancer does: to ask an instance\n"
          "run with --proxy-protocol directly",
          [](const std::string& text) { client::ProxyV1Header(text, 1); });
  // A day is far beyond any wait a script means, and keeps the
  // milliseconds a poll takes within its range.
  cl.Count("timeout", a.timeout, 0, 86400,
           "seconds to wait for the server to accept the\n"
           "connection, take bytes sent or send the next ones;\n"
           "then the client gives up (0: no limit; default 10)");
  cl.Flag("help", a.help, "this text", 'h');
  cl.Flag("version", a.version, "the program's version");
  return cl;
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  // argv + 1 skips the program name; Parse hands back the words that are not options, which become
  // the command and its operands.
  a.words = ClientCommandLine(a).Parse(std::vector<std::string>(argv + 1, argv + argc));
  return a;
}

std::string UsageText() {
  // These fields are never read; they exist only so the options have something to bind to while
  // Help() builds its text.
  Args unused;
  // The layout help2man reads a manual page from: "or:" continues the
  // synopsis, and each command's text stays in its column.
  return "Usage: indexclient [options] query KEY [FILE]\n"
         "  or:  indexclient [options] upload FILE\n"
         "\n"
         "  query KEY [FILE]  sends the platform key KEY and the device list in FILE\n"
         "                    (standard input when FILE is missing or \"-\"), one\n"
         "                    line per line of the file, and prints the server's\n"
         "                    answer lines in UTF-8\n"
         "  upload FILE       uploads FILE as one log\n"
         "\n" +
         ClientCommandLine(unused).Help() +
         "\n"
         "Exit status: 0 on success, 1 when the server cannot be reached, gives no\n"
         "answer or keeps the client waiting past --timeout, 2 for a bad command line.\n";
}

// Reads in 64 KiB chunks until read returns 0, which is end of file. An empty file or stream
// therefore gives an empty string.
std::string ReadAll(int fd, const std::string& name) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t r = idx::Env::Default().Read(fd, buf, sizeof buf);
    if (r == 0) return bytes;
    if (r < 0) {
      // A read interrupted by a signal is retried rather than reported. Any other failure throws
      // with the errno of that read.
      if (errno == EINTR) continue;
      throw idx::PosixError("cannot read " + name, errno);
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
}

idx::UniqueFd OpenFile(const std::string& path) {
  idx::UniqueFd fd(idx::Env::Default().Open(path.c_str(), O_RDONLY));
  if (!fd.Valid()) throw idx::PosixError("cannot open " + path, errno);
  return fd;
}

// The --timeout seconds become milliseconds. For example, the default 10 gives 10000 ms, and the
// 86400 upper bound gives 86400000 ms.
std::chrono::milliseconds Timeout(const Args& a) { return std::chrono::seconds(a.timeout); }

// With --proxy-header, the header goes before the query or upload.
void SendProxyHeader(const Args& a, uint16_t port, client::IndexClient& c) {
  if (!a.proxyHeader.empty()) c.Send(client::ProxyV1Header(a.proxyHeader, port));
}

int RunQuery(const Args& a) {
  if (a.words.size() < 2 || a.words.size() > 3) throw UsageError("query needs KEY and at most one FILE");
  // The code page is settled before any input is read or any connection opens. An empty --codepage
  // falls back to the host's ANSI code page, the same default the server uses.
  const idx::CodePage ansi(a.codepage.empty() ? idx::HostAnsiCodePageName() : a.codepage);
  // Only a third word names a file; with just KEY, or with an explicit "-", the list comes from
  // standard input.
  const std::string file = a.words.size() == 3 ? a.words[2] : "-";
  std::string bytes;
  if (file == "-") {
    idx::SetBinaryMode(0);  // the device list's bytes as they are, CR LF included
    bytes = ReadAll(0, "standard input");
  } else {
    const idx::UniqueFd fd = OpenFile(file);
    bytes = ReadAll(fd.Get(), file);
  }
  // All input is read and split into device lines before connecting, so no connection is held open
  // while the input is read.
  const std::vector<std::string> devices = client::SplitDeviceLines(bytes);
  // One timeout covers both the connect and every later wait on the same connection.
  client::IndexClient c(client::Connect(a.host, a.queryPort, Timeout(a)), Timeout(a));
  // The header has to be the first bytes on the connection, ahead of the query. It names the query
  // port as the destination.
  SendProxyHeader(a, a.queryPort, c);
  const std::string answer = c.Query(a.words[1], devices);
  std::string out;
  // Each answer line is decoded from the code page into UTF-8 and ended with a newline. A line
  // count of zero prints nothing and still exits 0.
  for (const std::string& line : client::AnswerLines(answer, ansi)) {
    out += line;
    out += '\n';
  }
  // The fflush result is checked as well as fwrite, so a failure left in stdout's buffer is still
  // reported instead of being lost at exit.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    throw idx::PosixError("cannot write the answer", errno);
  }
  return 0;
}

int RunUpload(const Args& a) {
  if (a.words.size() != 2) throw UsageError("upload needs exactly one FILE");
  const std::string& file = a.words[1];
  const idx::UniqueFd fd = OpenFile(file);
  struct stat st {};
  if (idx::Env::Default().Fstat(fd.Get(), &st) != 0) throw idx::PosixError("cannot read " + file, errno);
  // A regular file's size is known from fstat, so the descriptor and that size go to Upload as
  // they are. Pipes and other non-regular files have no reliable size, so they are read into
  // memory first and then uploaded whole.
  if (S_ISREG(st.st_mode)) {
    client::IndexClient c(client::Connect(a.host, a.logPort, Timeout(a)), Timeout(a));
    SendProxyHeader(a, a.logPort, c);
    c.Upload(fd.Get(), static_cast<uint64_t>(st.st_size));
  } else {
    const std::string bytes = ReadAll(fd.Get(), file);
    client::IndexClient c(client::Connect(a.host, a.logPort, Timeout(a)), Timeout(a));
    SendProxyHeader(a, a.logPort, c);
    c.Upload(bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args a = ParseArgs(argc, argv);
    // --help is checked before --version and before any command, so it wins even when a command is
    // also given.
    if (a.help) {
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    }
    if (a.version) {
      std::printf("indexclient %s\n", idx::ProgramVersion());
      return 0;
    }
    if (a.words.empty()) throw UsageError("no command given");
    if (a.words[0] == "query") return RunQuery(a);
    if (a.words[0] == "upload") return RunUpload(a);
    throw UsageError("unknown command '" + a.words[0] + "'");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "indexclient: %s\n%s", e.what(), UsageText().c_str());
    return kUsageStatus;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "indexclient: %s\n", e.what());
    return 1;
  }
}
