// End-to-end: the real indexserver program, started headless in a fresh
// working directory on free loopback ports, driven over TCP and through the
// indexclient program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "index/CodePage.h"
#include "index/QueryCaptureReader.h"
#include "index/TextRules.h"
#include "net/SocketEnv.h"
#include "tools/IndexClient.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

std::string Gbk(const std::string& utf8) {
  static const idx::CodePage gbk("GBK");
  std::string out;
  gbk.Encode(idx::FromUtf8(utf8), out);
  return out;
}

// ---------------------------------------------------------------------------
// The catalogs

// A 7x64 catalog of two packages (one archive present, one missing) and a
// broken record; the other platforms have empty catalogs.
const char* const kPackages7x64[] = {
    "Drivers\\Files\\Net\\Intel\\e1d.inf",  // 0
    "12.18.9.10",
    "2019/05/21",
    "Intel",
    "英特尔网卡驱动",  // 4: the descriptive field
    "Net",
    "{4d36e972-e325-11ce-bfc1-08002be10318}",
    "2",
    "PCI\\VEN_8086&DEV_15B8=Intel I219-V",  // 8
    "PCI\\VEN_8086&DEV_15B7=Intel I219-LM",
    "Drivers\\Files\\Audio\\Realtek\\hdx.inf",  // 10
    "6.0.1.8703",
    "2019/07/04",
    "Realtek",
    "Realtek Audio",  // 14
    "MEDIA",
    "{4d36e96c-e325-11ce-bfc1-08002be10318}",
    "1",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892=Realtek ALC892",  // 18
};
const char* const kIndex7x64[] = {
    "PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0",
    "PCI\\VEN_8086&DEV_15B7=2019/05/21,0,1",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892=2019/07/04,10,0",
    "BROKEN\\ID=2099/01/01,notanumber,0",
};
constexpr size_t kIntelArchiveBytes = 1234;

const std::vector<std::string> kDevices = {
    "NIC ä=2018/01/01",                 // non-ASCII bytes arrive as U+FFFD
    "PCI\\VEN_8086&DEV_15B8&SUBSYS_1",  // not in the index
    "pci\\ven_8086&dev_15b8",           // found whatever its case
    "PCI\\VEN_8086&DEV_15B7",           // the group has its update already
    "",
    "Audio=2019/08/01",  // newer than the catalog's
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892",
    "",
    "Audio2=2019/01/01",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892",  // its archive is missing
};
// The answer as the server's text, in UTF-8. It leaves in GBK, the code page
// of every run here, where U+FFFD has no character and becomes "?".
const std::vector<std::string> kAnswer = {
    "NIC \ufffd\ufffd=pci\\ven_8086&dev_15b8~Drivers\\7x64\\Net\\Intel\\e1d.inf~英特尔网卡驱动~Intel "
    "I219-V~1234",
    "Audio2=HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892~Drivers\\7x64\\Audio\\Realtek\\hdx.inf~Realtek Audio~Realtek "
    "ALC892~-1",
};

void WriteCatalogs(const TempDir& dir) {
  for (const char* key : {"5x86", "7x86", "7x64", "8x86", "8x64"}) {
    const std::string k = key;
    std::string packages;
    std::string index;
    if (k == "7x64") {
      packages = "\xEF\xBB\xBF" +
                 Joined(std::vector<std::string>(std::begin(kPackages7x64), std::end(kPackages7x64)), "\r\n");
      index = Joined(std::vector<std::string>(std::begin(kIndex7x64), std::end(kIndex7x64)), "\r\n");
    }
    WriteFile(dir / ("HwidsList_" + k + ".txt"), packages);
    WriteFile(dir / ("IndexList_" + k + ".txt"), index);
  }
  WriteFile(dir / "pkg/Drivers/7x64/Net/Intel.7z", std::string(kIntelArchiveBytes, 'z'));
}

// ---------------------------------------------------------------------------
// The server

std::vector<std::string> ServerArgs(const std::string& dir, Ports ports,
                                    const std::string& packageRoot = "") {
  return {INDEXSERVER_BINARY, "--headless",
          "--bind",           "127.0.0.1",
          "--query-port",     std::to_string(ports.query),
          "--log-port",       std::to_string(ports.log),
          "--package-root",   packageRoot.empty() ? dir + "/pkg" : packageRoot,
          "--codepage",       "GBK"};
}

// The headless server on the catalogs in `dir`, with `extra` options.
class Server : public ServerProcess {
 public:
  explicit Server(const std::string& dir, const std::string& packageRoot = "",
                  const std::vector<std::string>& extra = {})
      : ServerProcess(dir, [&](Ports ports) {
          std::vector<std::string> args = ServerArgs(dir, ports, packageRoot);
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }) {}
};

struct ClientRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

ClientRun IndexClientRun(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& stdinPath = "/dev/null",
                         const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {INDEXCLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.stdinPath = stdinPath;
  options.env = env;
  Child c(argv, cwd, options);
  ClientRun r;
  r.status = c.WaitExit(kExitLimit);
  r.out = c.Stdout();
  r.err = c.Stderr();
  return r;
}

// ---------------------------------------------------------------------------

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { WriteCatalogs(dir_); }
  TempDir dir_;
};

TEST_F(ServerE2E, QueriesAreAnsweredAndShownOnTheConsole) {
  Server server(dir_.Path());
  client::IndexClient c(Dial(server.GetPorts().query));

  // Several queries on one connection, each with its own reply.
  const std::string answer = c.Query("7x64", kDevices);
  EXPECT_EQ(answer, Gbk(Joined(kAnswer, "\r\n")));
  EXPECT_TRUE(answer.starts_with("NIC ?\?=pci\\ven_8086&dev_15b8~")) << answer;
  EXPECT_EQ(c.Query("8x64", {}), "None\r\n");
  EXPECT_EQ(c.Query("7x6", {"dev=1", "PCI\\VEN_8086&DEV_15B8"}),
            Gbk("dev=PCI\\VEN_8086&DEV_15B8~Drivers\\7x64\\Net\\Intel\\e1d.inf~英特尔网卡驱动~Intel "
                "I219-V~1234\r\n"));
  EXPECT_EQ(c.Query("zz", kDevices), "");

  // A count line and its lines in separate packets, then two queries in one.
  c.Send("2\r\n");
  c.Send("5x86\r\n");
  c.Send("x\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");
  c.Send("1\r\n8x86\r\n-1\r\n" + BigEndian32(1) + "7x64\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");

  // The console shows each query block followed by its answer block. The
  // answer is sent after the console has it, but the pipe may lag behind.
  std::vector<std::string> shownDevices = kDevices;
  shownDevices[0] = "NIC \ufffd\ufffd=2018/01/01";
  for (const std::string& blocks : {"\n7x64\n" + Joined(shownDevices, "\n") + Joined(kAnswer, "\n"),
                                    "\n8x64\nNone\n"s, "\n8x86\nNone\n7x64\nNone\n"s}) {
    EXPECT_TRUE(server.Process().WaitForStdout(blocks, kExitLimit)) << server.Process().Stdout();
  }
  EXPECT_TRUE(server.Process().Stdout().starts_with(kReady));
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

TEST_F(ServerE2E, ABrokenRecordClosesTheConnectionWithoutAnAnswer) {
  Server server(dir_.Path());
  net::UniqueSocket s = Dial(server.GetPorts().query);
  SendRaw(s.Get(), "3\r\n7x64\r\ndev=1\r\nBROKEN\\ID\r\n");
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");
  EXPECT_TRUE(closed);
  // The server goes on serving others.
  client::IndexClient c(Dial(server.GetPorts().query));
  EXPECT_EQ(c.Query("7x64", {}), "None\r\n");
}

// Served all the same: a broken record abandons only the query that picks
// it. Standard error names each, up to a cap; the console never does.
TEST_F(ServerE2E, StartUpServesWhatTheCheckFaultsAndSaysWhere) {
  std::string index;
  for (int i = 0; i < 25; ++i) index += "ID" + std::to_string(i) + "=2019/01/01,99,0\r\n";
  WriteFile(dir_ / "IndexList_8x64.txt", index);
  Server server(dir_.Path());
  client::IndexClient c(Dial(server.GetPorts().query));
  EXPECT_THROW(c.Query("8x64", {"dev=1", "ID3"}), idx::Error);  // closed without an answer
  EXPECT_EQ(client::IndexClient(Dial(server.GetPorts().query)).Query("7x64", {}), "None\r\n");
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));

  std::vector<std::string> shown;
  std::istringstream lines(server.Process().Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("catalog check: ")) shown.push_back(line.substr(15));
  }
  ASSERT_EQ(shown.size(), 21u) << server.Process().Stderr();  // 1 + 25 findings: 20, then the count
  EXPECT_EQ(shown[0],
            dir_ / "IndexList_7x64.txt:4: error: block start: 'notanumber' is not a valid integer value");
  EXPECT_EQ(shown[1],
            dir_ / "IndexList_8x64.txt:1: error: block start 99 is outside the package list (0 lines)");
  EXPECT_EQ(shown[20], "6 more findings; --check lists them all");
  EXPECT_EQ(server.Process().Stdout().find("catalog check"), std::string::npos);
}

// --check looks at what a start would use and listens on no port.
TEST_F(ServerE2E, CheckReportsWithoutServing) {
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = ServerArgs(dir_.Path(), ports);
  args.push_back("--check");
  {
    Child check(args, dir_.Path());
    EXPECT_TRUE(ExitedWith(check.WaitExit(kExitLimit), 1));
    const std::string out = check.Stdout();
    for (const std::string& line :
         {"7x64: " + (dir_ / "HwidsList_7x64.txt") + " 19 lines, " + (dir_ / "IndexList_7x64.txt") +
              " 4 lines\n",
          (dir_ / "IndexList_7x64.txt") +
              ":4: error: block start: 'notanumber' is not a valid integer value\n",
          (dir_ / "HwidsList_7x64.txt") + ":11: missing: archive " + (dir_ / "pkg") +
              "/Drivers/7x64/Audio/Realtek.7z of package \"Drivers\\Files\\Audio\\Realtek\\hdx.inf\" does "
              "not exist\n",
          (dir_ / "Log") +
              ": warning: does not exist: No such file or directory; uploads will be refused\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
    }
    EXPECT_TRUE(out.ends_with("\ncheck: 1 error, 1 warning, 1 missing archive\n")) << out;
    EXPECT_EQ(check.Stderr(), "");
    EXPECT_EQ(out.find("启动侦听"), std::string::npos);
  }
  // Mended, the check passes; nothing ever listened.
  WriteFile(dir_ / "IndexList_7x64.txt",
            Joined(std::vector<std::string>(std::begin(kIndex7x64), std::end(kIndex7x64) - 1), "\r\n"));
  fs::create_directory(dir_ / "Log");
  Child check(args, dir_.Path());
  EXPECT_TRUE(ExitedWith(check.WaitExit(kExitLimit), 0));
  EXPECT_TRUE(check.Stdout().ends_with("\ncheck: 0 errors, 0 warnings, 1 missing archive\n"))
      << check.Stdout();
  EXPECT_TRUE(Refused(ports.query));
  EXPECT_TRUE(Refused(ports.log));
}

TEST_F(ServerE2E, BundledExamplesAnswerWithTheirArchiveSizes) {
  const std::string examples = INDEXSERVER_EXAMPLES_DIR;
  if (!fs::exists(examples + "/devices_7x64.txt")) GTEST_SKIP() << "no bundled examples";
  TempDir dir;
  for (const char* key : {"5x86", "7x86", "7x64", "8x86", "8x64"}) {
    for (const std::string kind : {"HwidsList_", "IndexList_"}) {
      fs::copy_file(examples + "/" + kind + key + ".txt", dir / (kind + key + ".txt"));
    }
  }
  const std::string root = examples + "/packages";
  Server server(dir.Path(), root);
  const ClientRun r = IndexClientRun({"--query-port", std::to_string(server.GetPorts().query), "--codepage",
                                      "GBK", "query", "7x64", examples + "/devices_7x64.txt"},
                                     dir.Path());
  ASSERT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  int present = 0;
  int missing = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_NE(line, "None");
    // name=ID~rel~description~entry~size
    const size_t first = line.find('~');
    const size_t second = line.find('~', first + 1);
    const size_t last = line.rfind('~');
    ASSERT_TRUE(first != std::string::npos && second != std::string::npos && last > second) << line;
    std::string rel = line.substr(first + 1, second - first - 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string archive = root + "/" + rel.substr(0, rel.rfind('/')) + ".7z";
    const long long expected = fs::exists(archive) ? static_cast<long long>(fs::file_size(archive)) : -1;
    EXPECT_EQ(line.substr(last + 1), std::to_string(expected)) << line;
    ++(expected < 0 ? missing : present);
  }
  EXPECT_GT(present, 0) << r.out;
}

// An upload is sent, the sending side closed, and the server's close awaited.
struct UploadCase {
  const char* name;
  std::string wire;      // everything the client sends
  bool stored;           // whether a log must appear
  std::string contents;  // what it must hold
};

std::vector<UploadCase> UploadCases() {
  const std::string big = Payload(100000, 1);  // every byte value, CR and LF among them
  const std::string mid = Payload(70000, 2);
  const std::string small = Payload(5000, 3);
  return {
      {"positive count", "100000\r\n" + big, true, big},
      {"zero count", "0\r\n", true, ""},
      {"count -1 with a length", "-1\r\n" + BigEndian32(5000) + small, true, small},
      {"count -1 with length 0", "-1\r\n" + BigEndian32(0), true, ""},
      {"count -1 with a negative length", "-1\r\n" + BigEndian32(-1) + mid, true, mid},
      {"count -2 until close", "-2\r\n" + mid, true, mid},
      {"count -7 until close", "-7\n" + small, true, small},
      {"count -2 and nothing", "-2\r\n", true, ""},
      {"fewer bytes than counted", "100\r\n" + small.substr(0, 99), false, ""},
      {"length prefix cut short", "-1\r\n\0\0"s, false, ""},
      {"count that does not parse", "12a\r\n" + small, false, ""},
  };
}

TEST_F(ServerE2E, UploadsOfEveryCountFormLandInTheLogDirectory) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const std::regex name(R"((\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d\d)\[127\.0\.0\.1\]\.log)");
  for (const UploadCase& u : UploadCases()) {
    SCOPED_TRACE(u.name);
    net::UniqueSocket s = Dial(server.GetPorts().log);
    SendRaw(s.Get(), u.wire);
    ::shutdown(s.Get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");  // the service never answers
    EXPECT_TRUE(closed);
    const std::vector<std::string> names = FileNames(dir_ / "Log");
    if (!u.stored) {
      EXPECT_TRUE(names.empty()) << names.front();
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, name)) << names[0];
    EXPECT_TRUE(std::stoi(m[1]) >= 1 && std::stoi(m[1]) <= 12 && std::stoi(m[2]) >= 1 &&
                std::stoi(m[2]) <= 31 && std::stoi(m[3]) <= 23 && std::stoi(m[4]) <= 59 &&
                std::stoi(m[5]) <= 60)
        << names[0];
    const std::string path = dir_ / ("Log/" + names[0]);
    EXPECT_TRUE(ReadFile(path) == u.contents) << "stored " << fs::file_size(path) << " bytes";
    fs::remove(path);
  }
}

TEST_F(ServerE2E, ConnectionsPastTheDescriptorLimitLeaveUploadsAndReloadsWorking) {
  // Under a hard limit of 600 descriptors, connections may take all but a
  // reserve: an upload already connected still gets its file and a reload
  // its catalogs while idle connections hold every slot, and the server
  // says at start that the limit cannot fit its connections.
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  fs::create_directory(dir_ / "Log");
  ServerProcess server(dir_.Path(), [&](Ports ports) {
    std::vector<std::string> args = {"/usr/bin/prlimit", "--nofile=600:600", "--"};
    const std::vector<std::string> own = ServerArgs(dir_.Path(), ports);
    args.insert(args.end(), own.begin(), own.end());
    return args;
  });
  EXPECT_TRUE(server.Process().WaitForStderr("warning: the descriptor limit 600 cannot fit", kExitLimit))
      << server.Process().Stderr();
  const Ports ports = server.GetPorts();
  net::UniqueSocket upload = Dial(ports.log);
  client::IndexClient asking(Dial(ports.query));
  EXPECT_EQ(asking.Query("7x64", {}), "None\r\n");
  std::vector<net::UniqueSocket> idle;
  for (int i = 0; i < 700; ++i) idle.push_back(Dial(ports.query));
  // Past the slots, new connections are closed at once; those held stay.
  bool refused = false;
  EXPECT_EQ(ReadUntilClosed(idle.back().Get(), refused), "");
  EXPECT_TRUE(refused);
  EXPECT_EQ(asking.Query("7x64", {}), "None\r\n");

  SendRaw(upload.Get(), "5\r\nhello");
  ::shutdown(upload.Get(), SHUT_WR);
  bool closed = false;
  ReadUntilClosed(upload.Get(), closed);
  EXPECT_EQ(FileNames(dir_ / "Log").size(), 1u);
  // A reload refuses the fixture's broken line; this one is about
  // descriptors, so it reloads a set without it.
  WriteFile(dir_ / "IndexList_7x64.txt",
            Joined(std::vector<std::string>(std::begin(kIndex7x64), std::end(kIndex7x64) - 1), "\r\n"));
  server.Process().Signal(SIGHUP);
  EXPECT_TRUE(server.Process().WaitForStderr("catalogs reloaded: ", kExitLimit)) << server.Process().Stderr();
  idle.clear();
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

TEST_F(ServerE2E, TheAccessLogTakesTheRequestsAndIsReopenedOnSigusr1) {
  fs::create_directory(dir_ / "Log");
  const std::string path = dir_ / "access.log";
  Server server(dir_.Path(), "", {"--access-log", path, "--console", "none"});
  client::IndexClient c(Dial(server.GetPorts().query));
  EXPECT_EQ(c.Query("7x64", {}), "None\r\n");
  net::UniqueSocket upload = Dial(server.GetPorts().log);
  SendRaw(upload.Get(), "5\r\nhello");
  ::shutdown(upload.Get(), SHUT_WR);
  bool closed = false;
  ReadUntilClosed(upload.Get(), closed);
  const auto logged = [&](const std::string& file, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(logged(path, " query 127.0.0.1 key=7x64 devices=0 answers=1 bytes=9 us=")) << ReadFile(path);
  EXPECT_TRUE(logged(path, "[127.0.0.1].log bytes=5 us=")) << ReadFile(path);
  // As logrotate does it: rename, then SIGUSR1; the next lines go to a new
  // file at the path.
  fs::rename(path, path + ".1");
  server.Process().Signal(SIGUSR1);
  EXPECT_TRUE(logged(path + ".1", " query 127.0.0.1"));
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    EXPECT_EQ(c.Query("8x86", {}), "None\r\n");
    reopened = logged(path, " key=8x86 ");
  }
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
  // With --console none the console keeps its start line and nothing of the
  // queries.
  EXPECT_EQ(server.Process().Stdout().find("7x64"), std::string::npos) << server.Process().Stdout();
}

TEST_F(ServerE2E, TheCaptureKeepsOneQueryInNAsReceivedAndIsReopenedOnSigusr1) {
  const std::string path = dir_ / "capture.txt";
  Server server(dir_.Path(), "", {"--capture", path, "--capture-every", "2", "--console", "none"});
  client::IndexClient c(Dial(server.GetPorts().query));
  // The 1st and 3rd are kept: the device list with its empty lines and its
  // non-ASCII bytes as the matcher got them, and a key no catalog has.
  c.Query("7x64", kDevices);
  c.Query("8x86", {"skipped"});
  c.Query("nokey 1", {"", "x"});
  c.Query("8x86", {"skipped"});
  const auto keys = [](const std::string& file) {
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    idx::QueryCaptureReader reader({file});
    idx::CapturedQuery q;
    while (reader.Next(q)) out.push_back(idx::ToUtf8(q.key));
    return out;
  };
  const auto captured = [&](const std::string& file, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (keys(file).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(captured(path, 2)) << ReadFile(path);
  // As logrotate does it: rename, then SIGUSR1; the next queries go to a new
  // file at the path.
  const std::string rotated = path + "-20260301";
  fs::rename(path, rotated);
  server.Process().Signal(SIGUSR1);
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    c.Query("5x86", {"after"});
    reopened = captured(path, 1);
  }
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));

  idx::QueryCaptureReader reader({rotated, path});
  idx::CapturedQuery q;
  ASSERT_TRUE(reader.Next(q));
  EXPECT_TRUE(std::regex_match(q.hour, std::regex(R"(\d{4}-\d\d-\d\dT\d\d)"))) << q.hour;
  EXPECT_EQ(idx::ToUtf8(q.key), "7x64");
  std::vector<std::string> devices;
  for (const std::u16string& line : q.devices.Lines()) devices.push_back(idx::ToUtf8(line));
  std::vector<std::string> sent = kDevices;
  sent[0] = "NIC \ufffd\ufffd=2018/01/01";  // as the wire decodes it
  EXPECT_EQ(devices, sent);
  ASSERT_TRUE(reader.Next(q));
  EXPECT_EQ(q.key, u"nokey 1");
  EXPECT_EQ(q.devices.Lines(), (std::vector<std::u16string>{u"", u"x"}));
  EXPECT_EQ(q.line, 1 + 1 + static_cast<int64_t>(kDevices.size()));
  while (reader.Next(q)) EXPECT_EQ(q.key, u"5x86");
  EXPECT_EQ(reader.Warnings(), std::vector<std::string>{});
  // The start says what is kept, and where.
  EXPECT_NE(server.Process().Stderr().find("started: capturing one query in 2 to " + path), std::string::npos)
      << server.Process().Stderr();
}

// --bind takes IPv6 addresses too: `bind` answers a query from `host` and
// names `host`'s upload `named`.
void ExpectServedOn(const TempDir& dir, const std::string& bind, const std::string& host,
                    const std::string& named) {
  fs::create_directory(dir / "Log");
  Server server(dir.Path(), "", {"--bind", bind});
  const std::string devices = dir / "devices.txt";
  WriteFile(devices, Joined(kDevices, "\r\n"));
  ClientRun r = IndexClientRun({"--host", host, "--query-port", std::to_string(server.GetPorts().query),
                                "--codepage", "GBK", "query", "7x64", devices},
                               dir.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, ReplaceAll(Joined(kAnswer, "\n"), "\ufffd", "?"));
  WriteFile(dir / "client.log", "a log");
  r = IndexClientRun(
      {"--host", host, "--log-port", std::to_string(server.GetPorts().log), "upload", dir / "client.log"},
      dir.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  const std::vector<std::string> stored = FileNames(dir / "Log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].ends_with("[" + named + "].log")) << stored[0];
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

// Whether this machine has an IPv6 loopback address to listen on.
bool HaveIpv6Loopback() {
  net::UniqueSocket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return s.Valid() && ::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST_F(ServerE2E, BoundToTheIpv6LoopbackItServesClientsThere) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
  ExpectServedOn(dir_, "::1", "::1", "--1");
}

// "::" is every address of both families: IPv4 clients reach it and are
// named in their IPv4 form, not as IPv4 addresses mapped into IPv6.
TEST_F(ServerE2E, BoundToEveryAddressItServesIpv4ClientsByTheirIpv4Address) {
  if (!net::UniqueSocket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).Valid()) {
    GTEST_SKIP() << "no IPv6 sockets";
  }
  ExpectServedOn(dir_, "::", "127.0.0.1", "127.0.0.1");
}

// Said at the start, and again in the refusals, naming the folder.
TEST_F(ServerE2E, WithoutALogDirectoryNothingIsStored) {
  Server server(dir_.Path());
  const std::string missing = (dir_ / "Log") + " does not exist: No such file or directory";
  EXPECT_TRUE(
      server.Process().WaitForStderr("warning: " + missing + "; uploads will be refused\n", kExitLimit))
      << server.Process().Stderr();
  const std::vector<std::string> before = FileNames(dir_.Path());
  for (const std::string& wire : {"5\r\nhello"s, "-2\r\nhello"s, "0\r\n"s}) {
    net::UniqueSocket s = Dial(server.GetPorts().log);
    SendRaw(s.Get(), wire);
    ::shutdown(s.Get(), SHUT_WR);
    bool closed = false;
    ReadUntilClosed(s.Get(), closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(FileNames(dir_.Path()), before);
  EXPECT_TRUE(server.Process().WaitForStderr(
      "log upload refused: could not be stored in Log (" + missing + "): 1 upload since ", kExitLimit))
      << server.Process().Stderr();
}

// The start-up error is the message as ever; malformed text, whose message
// names no file, is located on the line before it.
TEST_F(ServerE2E, ACatalogThatCannotBeLoadedStopsTheStartUp) {
  const std::string noMapping =
      "No mapping for the Unicode character exists in the target multi-byte code page";
  static const struct {
    const char* name;
    void (*damage)(const TempDir&);
    std::vector<std::string> extra;
    std::string stderrText;  // "%s": the folder
  } cases[] = {
      {"missing file",
       [](const TempDir& dir) { fs::remove(dir / "IndexList_7x64.txt"); },
       {},
       "Cannot open file \"%s/IndexList_7x64.txt\". No such file or directory\n"},
      {"malformed UTF-8",
       [](const TempDir& dir) { WriteFile(dir / "HwidsList_8x86.txt", "\xEF\xBB\xBFok\r\n\xFF\xFE\r\n"); },
       {},
       noMapping + " (file \"%s/HwidsList_8x86.txt\", line 2)\n" + noMapping + "\n"},
      {"larger than --max-catalog-bytes",
       [](const TempDir& dir) { WriteFile(dir / "HwidsList_5x86.txt", std::string(101, 'x')); },
       {"--max-catalog-bytes", "100"},
       "Cannot open file \"%s/HwidsList_5x86.txt\". File too large (101, more than the limit of 100 for a "
       "catalog)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteCatalogs(dir);
    c.damage(dir);
    const Ports ports{FreePort(), FreePort()};
    std::vector<std::string> args = ServerArgs(dir.Path(), ports);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Child server(args, dir.Path());
    const auto status = server.WaitExit(kExitLimit);
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    EXPECT_EQ(server.Stderr(), ReplaceAll(c.stderrText, "%s", dir.Path()));
    EXPECT_EQ(server.Stdout().find("启动侦听"), std::string::npos);
    EXPECT_TRUE(Refused(ports.query));
    EXPECT_TRUE(Refused(ports.log));
  }
}

TEST_F(ServerE2E, ASecondInstanceOnTheSamePortsFailsToBind) {
  Server first(dir_.Path());
  TempDir other;
  WriteCatalogs(other);
  // Both ports taken; then only the log port, so the second instance's query
  // server starts and must be stopped again.
  const Ports taken = first.GetPorts();
  for (const Ports ports : {taken, Ports{FreePort(), taken.log}}) {
    Child second(ServerArgs(other.Path(), ports), other.Path());
    const auto status = second.WaitExit(kExitLimit);
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    // The message as ever, then which service could not have which port and
    // why.
    const std::string service = ports.query == taken.query ? "query" : "log";
    EXPECT_NE(second.Stderr().find("Could not bind socket. Address and port are already in use.\n" + service +
                                   " service: cannot listen on 127.0.0.1:" +
                                   std::to_string(service == "query" ? ports.query : ports.log) +
                                   ": Address already in use\n"),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.Stdout().find("启动侦听"), std::string::npos);
    if (ports.query != taken.query) {
      EXPECT_TRUE(Refused(ports.query));
    }
  }
  // The first instance still serves.
  client::IndexClient c(Dial(taken.query));
  EXPECT_EQ(c.Query("7x64", {}), "None\r\n");
}

TEST_F(ServerE2E, AnAddressOfNoInterfaceHereIsNamedWithTheReason) {
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = ServerArgs(dir_.Path(), ports);
  args.insert(args.end(), {"--bind", "192.0.2.1"});  // a documentation address, on no host
  Child server(args, dir_.Path());
  EXPECT_TRUE(ExitedWith(server.WaitExit(kExitLimit), 1));
  EXPECT_NE(server.Stderr().find("Could not bind socket. Address and port are already in use.\n"
                                 "query service: cannot listen on 192.0.2.1:" +
                                 std::to_string(ports.query) + ": Cannot assign requested address\n"),
            std::string::npos)
      << server.Stderr();
}

class StopSignal : public ServerE2E, public ::testing::WithParamInterface<int> {};

// A query and an upload still unfinished when the stop's drain time is up
// are closed without a word, and nothing is stored.
TEST_P(StopSignal, EndsTheServerWithClientsConnected) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path(), "", {"--drain-seconds", "1"});
  const Ports ports = server.GetPorts();
  std::vector<net::UniqueSocket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Dial(ports.query));  // idle
  clients.push_back(Dial(ports.log));                                // idle
  clients.push_back(Dial(ports.query));
  SendRaw(clients.back().Get(), "5\r\n7x64\r\ndev=1\r\n");  // in the middle of a query
  clients.push_back(Dial(ports.log));
  SendRaw(clients.back().Get(), "1000\r\n0123456789");  // in the middle of an upload
  // A query answered on a later connection shows the earlier ones accepted.
  client::IndexClient answered(Dial(ports.query));
  EXPECT_EQ(answered.Query("7x64", {}), "None\r\n");

  const auto status = server.Stop(GetParam());
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Process().Stderr();
  for (const net::UniqueSocket& s : clients) {
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(FileNames(dir_ / "Log").empty());  // the unfinished upload is not stored
  EXPECT_TRUE(Refused(ports.query));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The catalogs of WriteCatalogs, but with a 5x86 index of about 24 MB, so
// that loading it takes a good while (a second or more).
void WriteSlowCatalogs(const TempDir& dir) {
  WriteCatalogs(dir);
  std::string index;
  char line[80];
  for (uint32_t i = 0; i < 450000; ++i) {
    std::snprintf(line, sizeof line, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X=2019/05/21,0,0\r\n", i & 0xFFFF,
                  i >> 16, i * 2654435761u);
    index += line;
  }
  WriteFile(dir / "IndexList_5x86.txt", index);
}

struct LoadStop {
  int signal;
  bool window;  // the window run on Qt's offscreen platform (headless when built without it)
};

void PrintTo(const LoadStop& p, std::ostream* os) {
  *os << (p.window ? "window, " : "headless, ") << (p.signal == SIGTERM ? "SIGTERM" : "SIGINT");
}

class StopWhileLoading : public ServerE2E, public ::testing::WithParamInterface<LoadStop> {};

TEST_P(StopWhileLoading, EndsTheProgramAtOnceWithoutStartingTheServices) {
  const LoadStop param = GetParam();
  WriteSlowCatalogs(dir_);
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = ServerArgs(dir_.Path(), ports);
  std::vector<std::string> env;
  if (param.window) {
    args.erase(std::find(args.begin(), args.end(), "--headless"));
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env = {"QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY=",
           "TSAN_OPTIONS="s + (tsan ? tsan + ":"s : "") + "ignore_noninstrumented_modules=1"};
  }
  ChildOptions options;
  options.env = env;
  Child server(args, dir_.Path(), options);
  // The signal comes while the big index is being read.
  const std::string big = dir_ / "IndexList_5x86.txt";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!HasOpen(server.Pid(), big)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never opened " << big;
    ASSERT_FALSE(server.WaitExit(0s).has_value())
        << "the server ended before loading " << big << ": " << server.Stderr();
    std::this_thread::sleep_for(1ms);
  }
  server.Signal(param.signal);
  const auto status = server.WaitExit(kExitLimit);
  // 128 + the signal: ended by the signal while loading, not stopped after
  // starting the services (which gives 0).
  EXPECT_TRUE(ExitedWith(status, 128 + param.signal)) << Describe(status) << server.Stderr();
  EXPECT_EQ(server.Stdout().find("启动侦听"), std::string::npos);
  EXPECT_TRUE(Refused(ports.query));
  EXPECT_TRUE(Refused(ports.log));
}

INSTANTIATE_TEST_SUITE_P(Runs, StopWhileLoading,
                         ::testing::Values(LoadStop{SIGTERM, false}, LoadStop{SIGINT, false},
                                           LoadStop{SIGTERM, true}, LoadStop{SIGINT, true}),
                         [](const auto& p) {
                           return std::string(p.param.window ? "Window" : "Headless") +
                                  (p.param.signal == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(ServerE2E, StopEndsTheServerWhileNobodyReadsTheConsole) {
  const Ports ports{FreePort(), FreePort()};
  ChildOptions options;
  options.out = ChildOptions::Stdout::kUnread;
  std::vector<std::string> args = ServerArgs(dir_.Path(), ports);
  args.insert(args.end(), {"--drain-seconds", "1"});  // the queries never finish
  Child server(args, dir_.Path(), options);
  const int console = server.StdoutFd();
  std::string shown;
  ASSERT_TRUE(ReadUntil(console, kReady, shown, kStartLimit)) << shown << server.Stderr();
  ASSERT_EQ(shown, kReady);

  // From here on nobody reads the console. A query whose block is bigger
  // than the pipe holds stalls in the middle of it ...
  std::vector<std::string> query = {"7x64"};
  for (int i = 0; query.size() < 4000; ++i) query.push_back("Device " + std::to_string(i) + "=2000/01/01");
  net::UniqueSocket big = Dial(ports.query);
  SendRaw(big.Get(), std::to_string(query.size()) + "\r\n" + Joined(query, "\r\n"));
  const int capacity = ::fcntl(console, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (int queued = 0; queued < capacity - 4096;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the console holds only " << queued << " bytes";
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::ioctl(console, FIONREAD, &queued), 0);
  }
  // ... and other queries wait for the console behind it.
  std::vector<net::UniqueSocket> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(Dial(ports.query));
    SendRaw(behind.back().Get(), "2\r\n8x64\r\nROOT\\" + std::to_string(i) + "\r\n");
  }

  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Stderr();
  // The console holds the start of the big query's block, unbroken.
  std::string rest;
  char buf[4096];
  for (ssize_t r; (r = ::read(console, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(r));
  EXPECT_GE(rest.size(), static_cast<size_t>(capacity - 4096));
  EXPECT_TRUE(Joined(query, "\n").starts_with(rest));
}

TEST_F(ServerE2E, StopEndsTheServerWhoseStartLineCannotBeWritten) {
  const Ports ports{FreePort(), FreePort()};
  ChildOptions options;
  options.out = ChildOptions::Stdout::kFull;
  Child server(ServerArgs(dir_.Path(), ports), dir_.Path(), options);
  // The services are up; the start line waits for room in the console.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (Refused(ports.log)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Stderr();
    ASSERT_FALSE(server.WaitExit(0s).has_value()) << server.Stderr();
    std::this_thread::sleep_for(1ms);
  }
  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  // The start-up sequence did not end: a start-up error.
  EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Console output abandoned"), std::string::npos) << server.Stderr();
}

TEST_F(ServerE2E, IndexClientQueriesAndUploads) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const std::string query = std::to_string(server.GetPorts().query);
  const std::string log = std::to_string(server.GetPorts().log);
  const std::string devices = dir_ / "devices.txt";
  WriteFile(devices, "\xEF\xBB\xBF" + Joined(kDevices, "\r\n"));  // a mark and no final line end
  const std::string expected = ReplaceAll(Joined(kAnswer, "\n"), "\ufffd", "?");

  ClientRun r =
      IndexClientRun({"--query-port", query, "--codepage", "GBK", "query", "7x64", devices}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  r = IndexClientRun({"query", "--query-port=" + query, "--codepage=GBK", "7x64"}, dir_.Path(), devices);
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, expected);

  r = IndexClientRun({"--query-port", query, "query", "no-such-key", devices}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, "");

  WriteFile(dir_ / "broken.txt", "dev=1\nBROKEN\\ID\n");
  r = IndexClientRun({"--query-port", query, "query", "7x64", dir_ / "broken.txt"}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status);
  EXPECT_EQ(r.err, "indexclient: the server closed the connection without an answer\n");
  EXPECT_EQ(r.out, "");

  const std::string logBytes = Payload(300000, 7);
  WriteFile(dir_ / "client.log", logBytes);
  r = IndexClientRun({"--log-port", log, "upload", dir_ / "client.log"}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  const std::vector<std::string> stored = FileNames(dir_ / "Log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(ReadFile(dir_ / ("Log/" + stored[0])) == logBytes);
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

// Without --codepage the client decodes answers as a server without one
// encodes them: in the host's ANSI code page, the locale's language's (GBK
// for zh_CN, which the server here is given).
TEST_F(ServerE2E, IndexClientDecodesInTheLocalesCodePageByDefault) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const std::string devices = dir_ / "devices.txt";
  WriteFile(devices, Joined(kDevices, "\r\n"));
  const ClientRun r =
      IndexClientRun({"--query-port", std::to_string(server.GetPorts().query), "query", "7x64", devices},
                     dir_.Path(), "/dev/null", {"LC_ALL=zh_CN.UTF-8"});
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, ReplaceAll(Joined(kAnswer, "\n"), "\ufffd", "?"));
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

// --proxy-header asks an instance behind a balancer directly: its header
// names the client, in the logs too; without it the instance answers
// nothing.
TEST_F(ServerE2E, IndexClientSendsAProxyHeader) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path(), "", {"--proxy-protocol"});
  const std::string query = std::to_string(server.GetPorts().query);
  const std::string log = std::to_string(server.GetPorts().log);
  const std::string devices = dir_ / "devices.txt";
  WriteFile(devices, Joined(kDevices, "\r\n"));
  ClientRun r = IndexClientRun(
      {"--query-port", query, "--codepage", "GBK", "--proxy-header", "2001:db8::7", "query", "7x64", devices},
      dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, ReplaceAll(Joined(kAnswer, "\n"), "\ufffd", "?"));
  r = IndexClientRun({"--query-port", query, "--codepage", "GBK", "query", "7x64", devices}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status) << r.err;

  WriteFile(dir_ / "client.log", "a log");
  r = IndexClientRun({"--log-port", log, "--proxy-header=203.0.113.7", "upload", dir_ / "client.log"},
                     dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  const std::vector<std::string> stored = FileNames(dir_ / "Log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].ends_with("[203.0.113.7].log")) << stored[0];

  r = IndexClientRun({"--log-port", log, "--proxy-header", "balancer.example", "upload", dir_ / "client.log"},
                     dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 2)) << Describe(r.status) << r.err;
  EXPECT_NE(r.err.find("balancer.example"), std::string::npos) << r.err;
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

TEST(IndexClientProgram, FailsClearlyWithoutAServer) {
  TempDir dir;
  const uint16_t port = FreePort();
  WriteFile(dir / "x.txt", "x\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--query-port", std::to_string(port), "query", "7x64", dir / "x.txt"},
        std::vector<std::string>{"--log-port", std::to_string(port), "upload", dir / "x.txt"}}) {
    const ClientRun r = IndexClientRun(args, dir.Path());
    EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status);
    EXPECT_TRUE(r.err.starts_with("indexclient: cannot connect to 127.0.0.1:" + std::to_string(port) + ": "))
        << r.err;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"query"},
                                               {"upload"},
                                               {"fetch", "x"},
                                               {"--query-port", "0", "query", "7x64"},
                                               {"--bogus", "query", "7x64"},
                                               {"query", "7x64", "a", "b"}}) {
    const ClientRun r = IndexClientRun(args, dir.Path());
    EXPECT_TRUE(ExitedWith(r.status, 2)) << Describe(r.status) << r.err;
  }
  const ClientRun missing = IndexClientRun({"upload", dir / "no-such-file"}, dir.Path());
  EXPECT_TRUE(ExitedWith(missing.status, 1)) << Describe(missing.status);
  EXPECT_NE(missing.err.find("no-such-file"), std::string::npos) << missing.err;
}

// A server that never takes its connections: the listening socket of one
// that hangs. With `queueFull`, its queue is full as well, so that the
// system makes no new connection to it.
class UnansweredListener {
 public:
  explicit UnansweredListener(bool queueFull) {
    listener_ = net::UniqueSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.Get(), queueFull ? 0 : 16) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Connections begun and never accepted fill a queue of length 0, with
    // room to spare for a system that grants one more.
    for (int i = 0; queueFull && i < 8; ++i) {
      queued_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(queued_.back().Get(), reinterpret_cast<sockaddr*>(&addr), len);
    }
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  net::UniqueSocket listener_;
  uint16_t port_ = 0;
  std::vector<net::UniqueSocket> queued_;
};

TEST(IndexClientProgram, GivesUpOnAServerThatLeavesItWaiting) {
  TempDir dir;
  WriteFile(dir / "x.txt", "x\n");
  const UnansweredListener silent(false);
  const UnansweredListener full(true);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--query-port", silent.Port(), "query", "7x64", dir / "x.txt"},
       "indexclient: timed out after 1 s waiting for the server's answer\n"},
      {{"--log-port", silent.Port(), "upload", dir / "x.txt"},
       "indexclient: timed out after 1 s waiting for the server to close the connection\n"},
      {{"--query-port", full.Port(), "query", "7x64", dir / "x.txt"},
       "indexclient: cannot connect to 127.0.0.1:" + full.Port() + ": timed out after 1 s\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--timeout", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ClientRun r = IndexClientRun(args, dir.Path());
    EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
