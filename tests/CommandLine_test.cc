// The programs' one option parser: the rule of each value kind, the command
// line grammar around getopt_long, and the three programs' answers to a bad
// command line, --help and --version.
#include "base/CommandLine.h"
#include "index/CodePage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Declared so that RunProgram can hand its own environment to each spawned program through
// posix_spawn.
extern char** environ;

namespace idx {
namespace {

using Args = std::vector<std::string>;
// In the value tables, this marks a text that the parse must refuse with a UsageError. Try turns
// that throw into an empty optional, so accepted values and refusals compare alike.
constexpr std::nullopt_t kRejected = std::nullopt;

// Runs one parse and maps a UsageError to nullopt, so a single EXPECT_EQ checks both the accepted
// number and a refusal. Any other exception still escapes and fails the test.
template <typename Parse>
std::optional<uint64_t> Try(Parse parse) {
  try {
    return parse();
  } catch (const UsageError&) {
    return std::nullopt;
  }
}

// The message of the UsageError `call` throws, or "" when it throws none.
template <typename Call>
std::string UsageMessage(Call call) {
  try {
    call();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

// Each row is one text and each column is one number kind. "0" is a port to listen on but not one
// to connect to. "65536" passes counts but neither port kind. Only byte counts take the K/M/G or
// KiB/MiB/GiB units. No kind takes blanks, signs, hex, exponents, fractions, lowercase units or
// doubled units. Worked number: 17179869183G is 17179869183 × 2^30 = 2^64 − 2^30, the largest
// whole count of G that fits. One more G reaches 2^64 and is refused.
TEST(ValueKinds, EachNumberKindHasOneRule) {
  static const struct {
    std::string text;
    std::optional<uint64_t> listenPort, connectPort, count, bytes;
  } cases[] = {
      {"0", 0, kRejected, 0, 0},
      {"1", 1, 1, 1, 1},
      {"007", 7, 7, 7, 7},
      {"65535", 65535, 65535, 65535, 65535},
      {"65536", kRejected, kRejected, 65536, 65536},
      {"2K", kRejected, kRejected, kRejected, 2048},
      {"2KiB", kRejected, kRejected, kRejected, 2048},
      {"3M", kRejected, kRejected, kRejected, 3 * kMiB},
      {"3MiB", kRejected, kRejected, kRejected, 3 * kMiB},
      {"1G", kRejected, kRejected, kRejected, kGiB},
      {"1GiB", kRejected, kRejected, kRejected, kGiB},
      {"17179869183G", kRejected, kRejected, kRejected, kNoLimit - kGiB + 1},
      {"17179869184G", kRejected, kRejected, kRejected, kRejected},  // 2^64
      {"18446744073709551615", kRejected, kRejected, kNoLimit, kNoLimit},
      {"18446744073709551616", kRejected, kRejected, kRejected, kRejected},
      {"", kRejected, kRejected, kRejected, kRejected},
      {" 1", kRejected, kRejected, kRejected, kRejected},
      {"1 ", kRejected, kRejected, kRejected, kRejected},
      {"+1", kRejected, kRejected, kRejected, kRejected},
      {"-1", kRejected, kRejected, kRejected, kRejected},
      {"0x10", kRejected, kRejected, kRejected, kRejected},
      {"1e3", kRejected, kRejected, kRejected, kRejected},
      {"1.5M", kRejected, kRejected, kRejected, kRejected},
      {"1k", kRejected, kRejected, kRejected, kRejected},
      {"1KB", kRejected, kRejected, kRejected, kRejected},
      {"1B", kRejected, kRejected, kRejected, kRejected},
      {"1 K", kRejected, kRejected, kRejected, kRejected},
      {"1KK", kRejected, kRejected, kRejected, kRejected},
      {"K", kRejected, kRejected, kRejected, kRejected},
  };
  for (const auto& c : cases) {
    // The quotes make an empty text or a text with blanks visible in a failure.
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(Try([&] { return ParseListenPort("--p", c.text); }), c.listenPort);
    EXPECT_EQ(Try([&] { return ParseConnectPort("--p", c.text); }), c.connectPort);
    // Every kind gets the full range 0..kNoLimit, so only the text rule decides acceptance.
    EXPECT_EQ(Try([&] { return ParseCount("--n", c.text, 0, kNoLimit); }), c.count);
    EXPECT_EQ(Try([&] { return ParseByteCount("--b", c.text, 0, kNoLimit); }), c.bytes);
  }
}

// The wording of a bounds message follows which bound is set. A minimum alone gives "at least", a
// maximum alone gives "at most", and both give "from … to". A byte count over its bound quotes the
// text as typed ("2K"). An unknown unit ("P") is not a byte count, while an overflowing product is
// "too large". Empty text kinds say what they need and quote nothing.
TEST(ValueKinds, MessagesNameTheOptionAndQuoteTheText) {
  static const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[] { ParseListenPort("--query-port", "x"); }, "--query-port: not a port number: 'x'"},
      {[] { ParseConnectPort("--log-port", "0"); }, "--log-port: not a port to connect to: '0'"},
      {[] { ParseCount("--n", "0", 1, kNoLimit); }, "--n: must be at least 1: '0'"},
      {[] { ParseCount("--n", "11", 0, 10); }, "--n: must be at most 10: '11'"},
      {[] { ParseCount("--n", "1", 2, 10); }, "--n: must be from 2 to 10: '1'"},
      {[] { ParseCount("--n", "-1", 0, 10); }, "--n: not a number: '-1'"},
      {[] { ParseCount("--n", "99999999999999999999", 1, kNoLimit); },
       "--n: too large: '99999999999999999999'"},
      {[] { ParseByteCount("--b", "2K", 0, 1024); }, "--b: must be at most 1024: '2K'"},
      {[] { ParseByteCount("--b", "1KB", 0, kNoLimit); }, "--b: not a byte count: '1KB'"},
      {[] { ParseByteCount("--b", "16384P", 0, kNoLimit); }, "--b: not a byte count: '16384P'"},
      {[] { ParseByteCount("--b", "20000000000G", 0, kNoLimit); }, "--b: too large: '20000000000G'"},
      {[] { ParseDirectory("--package-root", ""); }, "--package-root needs a directory"},
      {[] { ParseCodePageName("--codepage", "", CheckCodePageName); }, "--codepage needs a code page name"},
      {[] { ParseCodePageName("--codepage", "NO-SUCH-PAGE", CheckCodePageName); },
       "--codepage: Unknown code page \"NO-SUCH-PAGE\""},
      {[] { ParseAddress("--host", ""); }, "--host needs an address"},
  };
  // A call that throws nothing yields "", so a wrongly accepted value fails as a message mismatch.
  for (const auto& c : cases) EXPECT_EQ(UsageMessage(c.call), c.message);
}

// Trailing slashes go, but a path of only slashes keeps "/". An address is taken as given, even
// one that looks like an option.
TEST(ValueKinds, TextKinds) {
  EXPECT_EQ(ParseDirectory("--d", "/srv/pkg//"), "/srv/pkg");
  EXPECT_EQ(ParseDirectory("--d", "//"), "/");
  EXPECT_EQ(ParseDirectory("--d", "rel/dir/"), "rel/dir");
  EXPECT_EQ(ParseCodePageName("--c", "GBK", CheckCodePageName), "GBK");
  EXPECT_EQ(ParseAddress("--a", "--x"), "--x");
}

// The expected texts use the largest binary unit that divides exactly, else plain digits. 1536 is
// no whole KiB, and 3 GiB + 1 MiB is 3073 MiB. Each text must parse back to the same count.
TEST(ValueKinds, FormattedByteCountsReadBack) {
  static const struct {
    uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1000, "1000"},
      {1024, "1KiB"},
      {1536, "1536"},
      {16 * kMiB, "16MiB"},
      {kGiB, "1GiB"},
      {3 * kGiB + kMiB, "3073MiB"},
      {kNoLimit, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteCount(c.bytes), c.text);
    EXPECT_EQ(ParseByteCount("--b", c.text, 0, kNoLimit), c.bytes) << c.text;
  }
}

// A small program's options and what a parse left in them.
struct Sample {
  // The defaults differ from every value the cases set, so Parsed shows which fields a parse
  // wrote.
  bool verbose = false;
  std::string host = "h0";
  uint16_t port = 1;
  uint64_t limit = 5;
  std::string log = "-";
  uint16_t logPort = 2;
  std::vector<std::string> operands;

  // Binds each option to a field of this object; Parse writes the values there, and Parsed reads
  // them back from the same object.
  CommandLine Declare() {
    CommandLine cl;
    cl.Flag("verbose", verbose, "more output", 'v');
    cl.Address("host", host, "server");
    cl.ConnectPort("port", port, "port");
    cl.ByteCount("limit", limit, 1, kNoLimit, "limit");
    cl.Directory("log", log, "log folder");
    cl.ListenPort("log-port", logPort, "log port");
    return cl;
  }

  // Renders every field and the operands as one line, so a table row checks the whole outcome at
  // once: "v" or "-" for the flag, and operands bracketed in order.
  static std::string Parsed(const Args& args) {
    Sample s;
    s.operands = s.Declare().Parse(args);
    std::string shown = std::string(s.verbose ? "v" : "-") + " host=" + s.host +
                        " port=" + std::to_string(s.port) + " limit=" + std::to_string(s.limit) +
                        " log=" + s.log + " log-port=" + std::to_string(s.logPort);
    for (const std::string& o : s.operands) shown += " [" + o + "]";
    return shown;
  }
};

// Brackets each argument so that empty strings and blanks show in a failure message.
std::string Shown(const Args& args) {
  std::string shown;
  for (const auto& a : args) shown += "[" + a + "]";
  return shown;
}

// Operands may sit among options. A value-taking option consumes the next argument even when it
// looks like an option ("--host --port"). "=" splits at its first occurrence. A repeated option
// keeps the last value. A lone "-" is an operand, and "--" makes every later argument an operand.
TEST(CommandLineParse, OptionsAndOperandsInEveryForm) {
  static const struct {
    Args args;
    std::string parsed;
  } cases[] = {
      {{}, "- host=h0 port=1 limit=5 log=- log-port=2"},
      {{"--host", "a", "--port=7", "--limit", "2K"}, "- host=a port=7 limit=2048 log=- log-port=2"},
      {{"x", "--verbose", "y", "-v", "z"}, "v host=h0 port=1 limit=5 log=- log-port=2 [x] [y] [z]"},
      {{"--host", "--port"}, "- host=--port port=1 limit=5 log=- log-port=2"},
      {{"--host=a=b"}, "- host=a=b port=1 limit=5 log=- log-port=2"},
      {{"--port=3", "--port", "4"}, "- host=h0 port=4 limit=5 log=- log-port=2"},
      {{"--log", "d/", "--log-port", "0"}, "- host=h0 port=1 limit=5 log=d log-port=0"},
      {{"-", "--", "--verbose", "-x"}, "- host=h0 port=1 limit=5 log=- log-port=2 [-] [--verbose] [-x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sample::Parsed(c.args), c.parsed) << Shown(c.args);
}

// Prefixes are never matched to longer names. In "-vx", v is taken and x is refused. A value error
// from a kind comes through unchanged, and an empty value after "=" gets that kind's "needs"
// message.
TEST(CommandLineParse, UnusableCommandLines) {
  static const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown option '--nope'"},
      {{"--nope=1"}, "unknown option '--nope'"},
      {{"--verb"}, "unknown option '--verb'"},  // abbreviations are not taken
      {{"--lo", "d"}, "unknown option '--lo'"},
      {{"--ho=a"}, "unknown option '--ho'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-vx"}, "unknown option '-x'"},
      {{"--verbose=yes"}, "--verbose takes no value"},
      {{"--port"}, "--port needs a value"},
      {{"a", "--limit"}, "--limit needs a value"},
      {{"--port", "0"}, "--port: not a port to connect to: '0'"},
      {{"--limit=0"}, "--limit: must be at least 1: '0'"},
      {{"--host="}, "--host needs an address"},
      {{"--log="}, "--log needs a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageMessage([&] { Sample::Parsed(c.args); }), c.message) << Shown(c.args);
  }
}

TEST(CommandLineParse, EachParseStartsAfresh) {
  // The first parse stops inside "-xv", where getopt keeps its place.
  EXPECT_EQ(UsageMessage([] { Sample::Parsed({"-xv", "--port=9"}); }), "unknown option '-x'");
  // Would show a wrong result if the position getopt kept inside "-xv" carried into this parse, so
  // each Parse must reset that state first.
  EXPECT_EQ(Sample::Parsed({"--port=8"}), "- host=h0 port=8 limit=5 log=- log-port=2");
  EXPECT_EQ(Sample::Parsed({"-v"}), "v host=h0 port=1 limit=5 log=- log-port=2");
}

// getopt_long keeps its state in globals. Four threads, each parsing 200 times with its own port,
// check that concurrent parses never see each other's state.
TEST(CommandLineParse, ThreadsMayParseAtOnce) {
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string port = std::to_string(100 + t);
      const std::string expected = "v host=h0 port=" + port + " limit=1024 log=- log-port=2 [op]";
      for (int i = 0; i < 200; ++i) {
        if (Sample::Parsed({"op", "--port", port, "-v", "--limit=1K"}) != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Comparing the whole vector shows in a failure which thread went wrong and how often.
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Descriptions start in one column, two spaces past the longest option form: "  -v, --verbose" is
// 15 characters, so the column is 17. Continuation lines are indented to that column. Here, with a
// byte count declared, a note on SIZE follows the list.
TEST(CommandLineHelp, OneColumnForEveryDescription) {
  Sample s;
  CommandLine cl;
  cl.Flag("verbose", s.verbose, "more output,\nand more", 'v');
  cl.ByteCount("limit", s.limit, 1, kNoLimit, "largest block");
  cl.ListenPort("port", s.port, "port");
  EXPECT_EQ(cl.Help(),
            "  -v, --verbose  more output,\n"
            "                 and more\n"
            "  --limit SIZE   largest block\n"
            "  --port N       port\n"
            "\n"
            "SIZE is a number of bytes, optionally followed by K, M or G (or KiB, MiB,\n"
            "GiB) for units of 1024, 1024^2 or 1024^3 bytes: 16M is 16777216.\n");
}

// The programs' own command lines, run as processes (on Linux; the Windows
// programs are run under Wine by the end-to-end check).
#ifndef _WIN32
struct ProgramRun {
  // Stays -1 when the spawn failed or the program ended by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, retrying reads interrupted by signals. Any other read error ends the
// loop with the bytes received so far.
std::string ReadAll(int fd) {
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// Runs `program` with `args` and no standard input; both outputs must fit a
// pipe's buffer, as usage texts do.
ProgramRun RunProgram(const std::string& program, const Args& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a program that reads input sees its end at once
  // instead of blocking.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The file actions run in order, so the dup2 calls have already placed the pipes on 1 and 2.
  // Closing the four originals leaves the child only those two descriptors.
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  // argv points into these strings, so they must outlive the posix_spawn call.
  std::vector<std::string> strings = {program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number, not -1 with errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun r;
  if (rc == 0) {
    // Standard output is read to its end before standard error. A child that filled the error pipe
    // first would block, hence the size precondition above.
    r.out = ReadAll(out[0]);
    r.err = ReadAll(err[0]);
    int status = 0;
    // Retries only when interrupted by a signal; any other failure leaves status 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

TEST(ProgramCommandLine, BadLinesExitTwoWithUsageHelpAndVersionExitZero) {
  const std::string server = INDEXSERVER_BINARY;
  const std::string client = INDEXCLIENT_BINARY;
  const std::string check = CATALOGCHECK_BINARY;
  // Each --version line is the program's name, a blank, the version and a newline.
  const std::string version = std::string(" ") + ProgramVersion() + "\n";
  const struct Case {
    std::string program;
    Args args;
    // The server's messages and its usage line carry its full path as given in argv[0], while the
    // client and the checker print bare names.
    std::string message;  // the first line on standard error; empty: exit 0
    std::string out;      // the start of standard output
  } cases[] = {
      {server, {"--help"}, "", "Usage: " + server + " [options]\n"},
      {server, {"-h"}, "", "Usage: "},
      {server, {"--version"}, "", "indexserver" + version},
      {server, {"--query-port", "x"}, server + ": --query-port: not a port number: 'x'", ""},
      {server, {"--max-upload-bytes=1T"}, server + ": --max-upload-bytes: not a byte count: '1T'", ""},
      {server,
       {"--codepage", "NO-SUCH-PAGE"},
       server + ": --codepage: Unknown code page \"NO-SUCH-PAGE\"",
       ""},
      {server, {"stray"}, server + ": unexpected argument 'stray'", ""},
      {client, {"--help"}, "", "Usage: indexclient [options] query KEY [FILE]\n"},
      {client, {"--version"}, "", "indexclient" + version},
      {client,
       {"--query-port=0", "query", "7x64"},
       "indexclient: --query-port: not a port to connect to: '0'",
       ""},
      {client, {"upload", "--log-port"}, "indexclient: --log-port needs a value", ""},
      {client, {"--hos", "a", "upload", "f"}, "indexclient: unknown option '--hos'", ""},
      {client, {"fetch"}, "indexclient: unknown command 'fetch'", ""},
      {check, {"--help"}, "", "Usage: catalogcheck [options] [DIR]\n"},
      {check, {"--version"}, "", "catalogcheck" + version},
      {check, {"a", "b"}, "catalogcheck: only one catalog directory may be given", ""},
      {check, {"--package-root="}, "catalogcheck: --package-root needs a directory", ""},
      {check, {""}, "catalogcheck: DIR needs a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + Shown(c.args));
    const ProgramRun r = RunProgram(c.program, c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    } else {
      // A bad command line must exit with 2, print nothing on standard output, and put the message
      // on the first line of standard error.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.message + "\n")) << r.err;
      // "sage: " matches both "Usage: " and "usage: ".
      EXPECT_NE(r.err.find("sage: "), std::string::npos) << r.err;  // the usage follows
    }
  }
}

// The daemon never has a window: its usage offers no --headless, while a
// command line written for the window program, --headless and all, still
// runs it.
TEST(ProgramCommandLine, OnlyAProgramWithAWindowOffersHeadless) {
  const struct {
    std::string program;
    bool offers;
  } cases[] = {
      {INDEXSERVERD_BINARY, false},
      {INDEXSERVER_BINARY, INDEXSERVER_HAS_WINDOW != 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const ProgramRun help = RunProgram(c.program, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("--headless") != std::string::npos, c.offers) << help.out;
    // An unknown option prints the usage on standard error, so the --headless check repeats there.
    const ProgramRun bad = RunProgram(c.program, {"--no-such-option"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.find("--headless") != std::string::npos, c.offers) << bad.err;
    // Both programs accept --headless with --version, even the one whose usage does not list it.
    EXPECT_EQ(RunProgram(c.program, {"--headless", "--version"}).status, 0);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace idx
