#include "net/QueryService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "index/CodePage.h"
#include "index/PlatformCatalog.h"
#include "net/TcpServer.h"
#include "tests/Gate.h"

namespace net {
namespace {

using net::UniqueSocket;
using nettest::ClosedWithoutBytes;
using nettest::ConnectLoopback;
using nettest::RecvExact;
using nettest::RecvUntilClose;
using nettest::SendAll;
using Lines = std::vector<std::u16string>;

TEST(SelectCatalog, FirstPositionInTheDispatchText) {
  static const struct {
    std::u16string_view key;
    int position;
  } cases[] = {
      {u"5x86", 0},
      {u"5", 0},
      {u"5x8", 0},
      {u"5x", 0},
      {u"7x86", 1},
      {u"7", 1},
      {u"7x", 1},
      {u"7x8", 1},
      {u"7x6", 2},
      {u"7x64", 2},
      {u"8x", 3},
      {u"8x86", 3},
      {u"8x8", 3},
      {u"8x6", 4},
      {u"8x64", 4},
      {u"8", -1},
      {u"x86", -1},
      {u"6", -1},
      {u"64", -1},
      {u"5X86", -1},
      {u"7X64", -1},
      {u"", -1},
      {u"9x99", -1},
      {u"5x86 ", -1},
      {u" 5x86", -1},
      {u"5x867x86", 0},
      {u"867x", -1},
      {u"5x867x867x648x868x64", 0},
      {u"5x867x867x648x868x645", -1},
      {u"7x648", 2},
      {u"x648x8", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectCatalog(c.key), c.position)
        << "key \"" << std::string(c.key.begin(), c.key.end()) << "\"";
  }
}

// Shows nothing; keeps every block for the test to look at.
class RecordingConsole final : public ConsoleSink {
 public:
  void Append(const idx::TextList& lines) override {
    std::lock_guard lock(mu_);
    blocks_.push_back(lines.Lines());
  }
  std::vector<Lines> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(blocks_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Lines> blocks_;
};

// One archive with a known size; every other path is missing.
class FakeSizer final : public idx::FileSizer {
 public:
  int64_t SizeOf(const std::string& path) const override {
    return path == "/srv/packages/Drivers/7x64/net/intel.7z" ? 12345 : -1;
  }
};

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";
// "Intel network driver" in Chinese, as UTF-8 in the catalog file, as UTF-16
// on the console and as GBK on the wire.
constexpr char16_t kDescription[] = u"\u82f1\u7279\u5c14\u7f51\u5361\u9a71\u52a8";
constexpr char kDescriptionUtf8[] =
    "\xe8\x8b\xb1\xe7\x89\xb9\xe5\xb0\x94\xe7\xbd\x91\xe5\x8d\xa1\xe9\xa9\xb1\xe5\x8a\xa8";
constexpr char kDescriptionGbk[] = "\xd3\xa2\xcc\xd8\xb6\xfb\xcd\xf8\xbf\xa8\xc7\xfd\xb6\xaf";

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::string Request(const std::vector<std::string>& lines) {
  std::string wire = std::to_string(lines.size()) + "\r\n";
  for (const std::string& l : lines) wire += l + "\r\n";
  return wire;
}

std::string Reply(const std::string& body) { return std::to_string(body.size()) + "\r\n" + body; }

class QueryServiceTest : public ::testing::Test {
 protected:
  // Writes the five catalogs (only 7x64 has content), loads them in the code
  // page and serves queries on a loopback port.
  void Start(const char* codePage, size_t maxQueryBytes = QueryService::kDefaultMaxQueryBytes,
             size_t maxRequestMemory = QueryService::kDefaultMaxRequestMemory) {
    ASSERT_FALSE(dir_.Path().empty());
    for (const char* key : idx::kPlatformKeys) {
      Write(idx::PackageListFile(key), "");
      Write(idx::IndexListFile(key), "");
    }
    Write("HwidsList_7x64.txt", std::string(kUtf8Mark) +
                                    "Drivers\\Files\\net\\intel\\e1000.inf\r\n"
                                    "l1\r\nl2\r\nl3\r\n" +
                                    kDescriptionUtf8 +
                                    "\r\n"
                                    "l5\r\nl6\r\nl7\r\n"
                                    "PCI\\VEN_8086&DEV_100E=e1000 entry\r\n"
                                    "PCI\\VEN_8086&DEV_100F=second entry\r\n");
    Write("IndexList_7x64.txt",
          "PCI\\VEN_8086&DEV_100E=2020,0,0\r\n"
          "PCI\\VEN_8086&DEV_100F=2020,0,1\r\n"
          "BROKEN\\NUMBER=2020,zero,0\r\n"
          "BROKEN\\SHORT=2020,0\r\n"
          "BROKEN\\LINE=2020,900,0\r\n");
    ansi_ = std::make_unique<idx::CodePage>(codePage);
    catalogs_.LoadAll(dir_.Path(), *ansi_);
    service_ = std::make_unique<QueryService>(catalogs_, console_, *ansi_, "/srv/packages", sizer_,
                                              maxQueryBytes, maxRequestMemory);
    server_.Start("127.0.0.1", 0, [this](Connection& c) { service_->Serve(c); });
    ASSERT_TRUE(server_.Listening());
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.Path() + "/" + name, std::ios::binary) << bytes;
  }

  // Sends `wire`, half-closes and returns everything until the server closes.
  std::string QueryAndClose(const std::string& wire) {
    UniqueSocket client = ConnectLoopback(server_.Port());
    EXPECT_TRUE(SendAll(client.Get(), wire));
    nettest::ShutdownSend(client.Get());
    return RecvUntilClose(client.Get());
  }

  nettest::TempDir dir_;
  idx::Catalogs catalogs_;
  std::unique_ptr<idx::CodePage> ansi_;
  RecordingConsole console_;
  FakeSizer sizer_;
  std::unique_ptr<QueryService> service_;
  TcpServer server_;  // last: stops before the rest goes
};

const std::string kIntelLine =
    std::string("Intel NIC=PCI\\VEN_8086&DEV_100E~Drivers\\7x64\\net\\intel\\e1000.inf~") + kDescriptionGbk +
    "~e1000 entry~12345\r\n";
const std::u16string kIntelText = u"Intel NIC=PCI\\VEN_8086&DEV_100E~Drivers\\7x64\\net\\intel\\e1000.inf~" +
                                  std::u16string(kDescription) + u"~e1000 entry~12345";

TEST_F(QueryServiceTest, Answers) {
  Start("GBK");
  const std::string secondLine =
      std::string("Intel NIC=pci\\ven_8086&dev_100f~Drivers\\7x64\\net\\intel\\e1000.inf~") +
      kDescriptionGbk + "~second entry~12345\r\n";
  const std::u16string secondText =
      u"Intel NIC=pci\\ven_8086&dev_100f~Drivers\\7x64\\net\\intel\\e1000.inf~" +
      std::u16string(kDescription) + u"~second entry~12345";
  const struct {
    const char* label;
    std::vector<std::string> request;
    std::string body;  // the reply's bytes after the count line
    Lines answer;      // as shown on the console
  } cases[] = {
      {"unknown key: empty reply", {"9x99", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"}, "", {}},
      {"key in the wrong case", {"7X64", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"}, "", {}},
      {"empty key", {"", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"}, "", {}},
      {"known key without devices", {"5x86"}, "None\r\n", {u"None"}},
      {"known key, nothing in its catalog",
       {"5x86", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"},
       "None\r\n",
       {u"None"}},
      {"update line in the code page",
       {"7x64", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"},
       kIntelLine,
       {kIntelText}},
      {"a key prefix selects the catalog, whose own key goes into the path",
       {"7x6", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"},
       kIntelLine,
       {kIntelText}},
      {"hardware ID matched in any case, repeated as sent",
       {"7x64", "Intel NIC=2019", "pci\\ven_8086&dev_100f"},
       secondLine,
       {secondText}},
      {"equal driver value is no update",
       {"7x64", "Intel NIC=2020", "PCI\\VEN_8086&DEV_100E"},
       "None\r\n",
       {u"None"}},
      {"two groups, the second inheriting the header",
       {"7x64", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E", "", "pci\\ven_8086&dev_100f"},
       kIntelLine + secondLine,
       {kIntelText, secondText}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryAndClose(Request(c.request)), Reply(c.body)) << c.label;
    Lines request;
    for (const std::string& l : c.request) request.push_back(Ascii(l));
    // The key line is shown with the devices, then the answer.
    EXPECT_EQ(console_.Take(), (std::vector<Lines>{request, c.answer})) << c.label;
  }
}

TEST_F(QueryServiceTest, QueriesOnOneConnectionAreAnsweredInOrder) {
  Start("GBK");
  const std::string first = Request({"9x99"});
  const std::string second = Request({"7x64", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"});
  const std::string third = Request({"8x64"});
  const std::string want = Reply("") + Reply(kIntelLine) + Reply("None\r\n");
  UniqueSocket client = ConnectLoopback(server_.Port());
  // The first two in one packet, the third after the first answers.
  ASSERT_TRUE(SendAll(client.Get(), first + second));
  const std::string got = RecvExact(client.Get(), Reply("").size() + Reply(kIntelLine).size());
  ASSERT_TRUE(SendAll(client.Get(), third));
  EXPECT_EQ(got + RecvExact(client.Get(), Reply("None\r\n").size()), want);
  EXPECT_EQ(console_.Take(), (std::vector<Lines>{{u"9x99"},
                                                 {},
                                                 {u"7x64", u"Intel NIC=2019", u"PCI\\VEN_8086&DEV_100E"},
                                                 {kIntelText},
                                                 {u"8x64"},
                                                 {u"None"}}));
}

TEST_F(QueryServiceTest, FailedQueriesCloseWithoutAReply) {
  Start("GBK");
  const struct {
    const char* label;
    std::string wire;
    std::vector<Lines> shown;  // non-empty console blocks: never an answer
  } cases[] = {
      {"record field 1 not an integer",
       Request({"7x64", "dev=1", "BROKEN\\NUMBER"}),
       {{u"7x64", u"dev=1", u"BROKEN\\NUMBER"}}},
      {"record with too few fields",
       Request({"7x64", "dev=1", "BROKEN\\SHORT"}),
       {{u"7x64", u"dev=1", u"BROKEN\\SHORT"}}},
      {"package line past the list",
       Request({"7x64", "dev=1", "BROKEN\\LINE"}),
       {{u"7x64", u"dev=1", u"BROKEN\\LINE"}}},
      {"zero lines: no key", "0\r\n", {}},
      {"raw count of zero lines", "-1\r\n" + nettest::Be32(0), {}},
      {"count not an integer", "two\r\n7x64\r\n5x86\r\n", {}},
      {"close before all lines", "3\r\n7x64\r\n", {}},
  };
  for (const auto& c : cases) {
    UniqueSocket client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), c.wire));
    nettest::ShutdownSend(client.Get());
    EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << c.label;
    std::vector<Lines> shown = console_.Take();
    std::erase_if(shown, [](const Lines& block) { return block.empty(); });
    EXPECT_EQ(shown, c.shown) << c.label;
  }
  // The server goes on serving.
  EXPECT_EQ(QueryAndClose(Request({"5x86"})), Reply("None\r\n"));
}

// Keeps what the service tells an access log or the metrics: "answered KEY"
// or "failed KEY" per query.
class RecordingSink final : public AccessSink {
 public:
  void Query(const QueryRecord& record) override { Add("answered ", record.key); }
  void Upload(const UploadRecord&) override {}
  void QueryFailed(const QueryRecord& record) override { Add("failed ", record.key); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  void Add(const char* what, std::u16string_view key) {
    std::lock_guard lock(mu_);
    records_.push_back(what + std::string(key.begin(), key.end()));
  }
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Each query is recorded once, a failed one with its key when its key line
// was read, wherever the bytes went wrong; the parser is never asked for a
// list it did not finish (an assertion in a build with them).
TEST_F(QueryServiceTest, FailedQueriesAreRecordedWithTheKeyReadSoFar) {
  Start("GBK");
  RecordingSink sink;
  service_->SetAccessLog(&sink);
  const struct {
    const char* label;
    std::string wire;
    std::vector<std::string> records;
  } cases[] = {
      {"count not an integer", "two\r\n7x64\r\n", {"failed "}},
      {"cut within the count line", "3", {"failed "}},
      {"cut within the key line", "3\r\n7x6", {"failed "}},
      {"cut after the key line", "3\r\n7x64\r\n", {"failed 7x64"}},
      {"raw count cut short", "-1\r\n" + nettest::Be32(2).substr(0, 2), {"failed "}},
      {"line too long after the key",
       "2\r\n7x64\r\n" + std::string(Connection::kMaxLineBytes + 1, 'a'),
       {"failed 7x64"}},
      {"zero lines: no key", "0\r\n", {"failed "}},
      {"a record the query needs is broken", Request({"7x64", "dev=1", "BROKEN\\NUMBER"}), {"failed 7x64"}},
      {"answered, then the next cut short",
       Request({"5x86"}) + "2\r\n8x64\r\n",
       {"answered 5x86", "failed 8x64"}},
      {"answered, then a close between queries", Request({"5x86"}), {"answered 5x86"}},
  };
  for (const auto& c : cases) {
    QueryAndClose(c.wire);
    EXPECT_EQ(sink.Take(), c.records) << c.label;
  }
  service_->SetAccessLog(nullptr);
}

// Keeps the device count of each answered query.
class DeviceCountSink final : public AccessSink {
 public:
  void Query(const QueryRecord& record) override {
    std::lock_guard lock(mu_);
    counts_.push_back(record.devices);
  }
  void Upload(const UploadRecord&) override {}
  std::vector<size_t> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(counts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<size_t> counts_;
};

// The access log counts devices as the matcher sees them (a group of lines
// between empty lines, named by its `name=value` header), not lines.
TEST_F(QueryServiceTest, TheRecordCountsDevicesNotLines) {
  Start("GBK");
  DeviceCountSink sink;
  service_->SetAccessLog(&sink);
  const struct {
    const char* label;
    std::vector<std::string> devices;
    size_t count;
  } cases[] = {
      {"no list", {}, 0},
      {"one device, three IDs",
       {"nic=2018/03/01", "PCI\\VEN_1&DEV_2&REV_1", "PCI\\VEN_1&DEV_2", "PCI\\VEN_1"},
       1},
      {"two devices, a final empty line",
       {"nic=2018/03/01", "PCI\\VEN_1&DEV_2", "", "gpu=2019/01/01", "PCI\\VEN_3&DEV_4", ""},
       2},
      {"empty lines in a row and around", {"", "", "a=1", "X", "", "", "b=2", "Y", ""}, 2},
      {"IDs without a header are no device", {"PCI\\VEN_1", "", "a=1", "X"}, 1},
      {"a second header in one group names the same device", {"a=1", "X", "b=2", "Y"}, 1},
      {"headers only", {"a=1", "", "b=2", "", "c=3"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"7x64"};
    lines.insert(lines.end(), c.devices.begin(), c.devices.end());
    QueryAndClose(Request(lines));
    EXPECT_EQ(sink.Take(), std::vector<size_t>{c.count}) << c.label;
  }
}

// What the service tells of each query's outcome: "answered KEY update",
// "answered KEY none", "abandoned KEY <kind> devices=N: <error>".
class OutcomeSink final : public AccessSink {
 public:
  void Query(const QueryRecord& r) override {
    Add("answered " + Utf8(r.key) + (r.updates ? " update" : " none"));
  }
  void Upload(const UploadRecord&) override {}
  void QueryFailed(const QueryRecord& r) override {
    Add("abandoned " + Utf8(r.key) + " " + std::string(r.abandoned) +
        " devices=" + std::to_string(r.devices) + ": " + std::string(r.error));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  static std::string Utf8(std::u16string_view key) { return std::string(key.begin(), key.end()); }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> records_;
};

// A query abandoned on a broken record says which kind, to the access log
// and the metrics, and to the operator at most once a second per kind;
// answers say whether they had update lines.
TEST_F(QueryServiceTest, AbandonedQueriesSayWhyAndAnswersSayWhetherTheyUpdate) {
  Start("GBK");
  OutcomeSink sink;
  service_->SetAccessLog(&sink);
  // Shared with the log, which tells the repeat's count as the service goes.
  struct ToldLines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  const auto told = std::make_shared<ToldLines>();
  service_->SetAbandonLog([told](const std::string& line) {
    std::lock_guard lock(told->mu);
    told->lines.push_back(line);
  });
  const struct {
    const char* label;
    std::vector<std::string> query;
    std::string record;
  } cases[] = {
      {"an update", {"7x64", "dev=1", "PCI\\VEN_8086&DEV_100E"}, "answered 7x64 update"},
      {"no update", {"7x64", "dev=1", "PCI\\VEN_1234&DEV_0000"}, "answered 7x64 none"},
      {"no such key", {"9x99", "dev=1"}, "answered 9x99 none"},
      {"fewer than three fields",
       {"7x64", "dev=1", "BROKEN\\SHORT"},
       "abandoned 7x64 bad_record devices=1: List index out of bounds (2)"},
      {"not an integer",
       {"7x64", "dev=1", "BROKEN\\NUMBER"},
       "abandoned 7x64 not_an_integer devices=1: 'zero' is not a valid integer value"},
      {"outside the package list",
       {"7x64", "dev=1", "BROKEN\\LINE"},
       "abandoned 7x64 outside_package_list devices=1: List index out of bounds (900)"},
      {"the same kind again within the second",
       {"7x64", "dev=2", "BROKEN\\LINE"},
       "abandoned 7x64 outside_package_list devices=1: List index out of bounds (900)"},
  };
  for (const auto& c : cases) {
    QueryAndClose(Request(c.query));
    EXPECT_EQ(sink.Take(), std::vector<std::string>{c.record}) << c.label;
  }
  std::lock_guard lock(told->mu);
  const std::vector<std::string>& lines = told->lines;
  ASSERT_EQ(lines.size(), 3u) << "one line per kind; the repeat is counted for the next";
  const std::string want =
      "query abandoned: a catalog record points outside the package list (outside_package_list) (7x64 record "
      "of BROKEN\\LINE for 127.0.0.1: List index out of bounds (900)): 1 query since ";
  EXPECT_EQ(lines[2].substr(0, want.size()), want);
  EXPECT_EQ(lines[2].size(), want.size() + 8) << lines[2] << ": the time is hh:mm:ss";
  service_->SetAccessLog(nullptr);
}

TEST_F(QueryServiceTest, AQueryHoldingTooMuchMemoryIsClosedWithoutAReply) {
  // Lines are held as UTF-16: 11 MB on the wire would hold over 22 MB, more
  // than one query may hold by default, though well under the wire size
  // the old cap counted.
  Start("GBK");
  std::vector<std::string> lines{"7x64"};
  for (int i = 0; i < 700; ++i) lines.push_back("dev" + std::to_string(i) + "=" + std::string(16000, 'a'));
  UniqueSocket client = ConnectLoopback(server_.Port());
  // The server may close before it has read everything; the send then fails.
  SendAll(client.Get(), Request(lines));
  nettest::ShutdownSend(client.Get());
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  // Nothing was shown: the query failed before it was complete.
  EXPECT_TRUE(console_.Take().empty());
  // A query just under the cap is served.
  lines.resize(1 + 400);
  EXPECT_EQ(QueryAndClose(Request(lines)), Reply("None\r\n"));
}

TEST_F(QueryServiceTest, QueriesInFlightShareOneMemoryBudget) {
  // Room for one query of 64 device lines and a part of another, not for two.
  const std::string device = "dev=" + std::string(1000, 'a');
  std::vector<std::string> lines{"5x86"};
  lines.insert(lines.end(), 64, device);
  const size_t headHeld = Connection::LineMemory(4) + 40 * Connection::LineMemory(device.size());
  const size_t queryHeld = Connection::LineMemory(4) + 64 * Connection::LineMemory(device.size());
  Start("GBK", queryHeld, queryHeld * 3 / 2);
  const std::string wire = Request(lines);
  const size_t headBytes = 4 + 6 + 40 * (device.size() + 2);  // count, key, 40 devices

  // The first client sends part of its query, which the server holds.
  UniqueSocket first = ConnectLoopback(server_.Port());
  ASSERT_TRUE(SendAll(first.Get(), wire.substr(0, headBytes)));
  ASSERT_TRUE(nettest::WaitUntil([&] { return service_->RequestMemoryInUse() == headHeld; }));

  // A whole query on top of it would pass the budget: closed without a
  // reply, and what it had taken is given back.
  UniqueSocket second = ConnectLoopback(server_.Port());
  SendAll(second.Get(), wire);
  EXPECT_TRUE(ClosedWithoutBytes(second.Get()));
  EXPECT_TRUE(nettest::WaitUntil([&] { return service_->RequestMemoryInUse() == headHeld; }));

  // A small one still fits, and the first completes.
  EXPECT_EQ(QueryAndClose(Request({"5x86"})), Reply("None\r\n"));
  ASSERT_TRUE(SendAll(first.Get(), wire.substr(headBytes)));
  EXPECT_EQ(RecvExact(first.Get(), Reply("None\r\n").size()), Reply("None\r\n"));

  // Once the first run has ended, the whole query fits again.
  EXPECT_TRUE(nettest::WaitUntil([&] { return service_->RequestMemoryInUse() == 0; }));
  EXPECT_EQ(QueryAndClose(wire), Reply("None\r\n"));
}

TEST_F(QueryServiceTest, NonAsciiRequestBytes) {
  Start("CP1252");
  const std::string wire = Request({"7x64", "Caf\xe9 NIC=2019", "PCI\\VEN_8086&DEV_100E"});
  // The description has no CP1252 form either: every character becomes "?".
  EXPECT_EQ(QueryAndClose(wire),
            Reply("Caf? NIC=PCI\\VEN_8086&DEV_100E~Drivers\\7x64\\net\\intel\\e1000.inf~???????~e1000 "
                  "entry~12345\r\n"));
  const std::u16string name = u"Caf\uFFFD NIC";
  EXPECT_EQ(console_.Take(),
            (std::vector<Lines>{{u"7x64", name + u"=2019", u"PCI\\VEN_8086&DEV_100E"},
                                {name + u"=PCI\\VEN_8086&DEV_100E~Drivers\\7x64\\net\\intel\\e1000.inf~" +
                                 std::u16string(kDescription) + u"~e1000 entry~12345"}}));
}

TEST_F(QueryServiceTest, ConcurrentClients) {
  Start("GBK");
  constexpr int kClients = 8;
  constexpr int kQueries = 20;
  const std::string match = Request({"7x64", "Intel NIC=2019", "PCI\\VEN_8086&DEV_100E"});
  const std::string none = Request({"5x86"});
  std::vector<int> good(kClients, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      UniqueSocket client = ConnectLoopback(server_.Port());
      for (int q = 0; q < kQueries; ++q) {
        const bool even = (q + t) % 2 == 0;
        const std::string want = even ? Reply(kIntelLine) : Reply("None\r\n");
        SendAll(client.Get(), even ? match : none);
        if (RecvExact(client.Get(), want.size()) == want) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(good[t], kQueries) << "client " << t;
  // Each block arrived whole: a request block starts with its key.
  const std::vector<Lines> blocks = console_.Take();
  ASSERT_EQ(blocks.size(), 2u * kClients * kQueries);
  int requests = 0;
  for (const Lines& b : blocks) {
    ASSERT_FALSE(b.empty());
    if (b[0] == u"7x64") {
      EXPECT_EQ(b.size(), 3u);
      ++requests;
    } else if (b[0] == u"5x86") {
      EXPECT_EQ(b.size(), 1u);
      ++requests;
    } else {
      EXPECT_TRUE(b == Lines{u"None"} || b == Lines{kIntelText});
    }
  }
  EXPECT_EQ(requests, kClients * kQueries);
}

// ---------------------------------------------------------------------------
// The catalog swap: a reload replaces the set while queries are answered.

using testing_support::Gate;

class NoConsole final : public net::ConsoleSink {
 public:
  void Append(const idx::TextList&) override {}
};

// Every archive is 7 bytes; the first size query waits at the gate, so the
// query asking it is held in the middle of its answer.
class GatedSizer final : public idx::FileSizer {
 public:
  explicit GatedSizer(Gate& gate) : gate_(gate) {}
  int64_t SizeOf(const std::string&) const override {
    if (!first_.exchange(true)) gate_.Wait();
    return 7;
  }

 private:
  Gate& gate_;
  mutable std::atomic<bool> first_{false};
};

// A set whose one 7x64 package is described as `name`.
std::shared_ptr<const idx::Catalogs> CatalogSet(const std::string& name, const idx::CodePage& ansi) {
  nettest::TempDir dir;
  for (const char* key : idx::kPlatformKeys) {
    std::ofstream(dir.Path() + "/" + idx::PackageListFile(key));
    std::ofstream(dir.Path() + "/" + idx::IndexListFile(key));
  }
  // Binary, so the CRLF line ends are written as given on every host.
  std::ofstream(dir.Path() + "/HwidsList_7x64.txt", std::ios::binary)
      << "Drivers\\Files\\x.inf\r\n1\r\n2020\r\nv\r\n"
      << name << "\r\nc\r\ng\r\n1\r\nPCI\\X=" << name << " entry\r\n";
  std::ofstream(dir.Path() + "/IndexList_7x64.txt", std::ios::binary) << "PCI\\X=2020,0,0\r\n";
  auto set = std::make_shared<idx::Catalogs>();
  set->LoadAll(dir.Path(), ansi);
  return set;
}

std::string Query(uint16_t port) {
  net::UniqueSocket s = nettest::ConnectLoopback(port);
  EXPECT_TRUE(nettest::SendAll(s.Get(), "3\r\n7x64\r\ndev=2000\r\nPCI\\X\r\n"));
  return nettest::RecvExact(s.Get(), 50);
}

std::string Answer(const std::string& name) {
  return Reply("dev=PCI\\X~Drivers\\7x64\\x.inf~" + name + "~" + name + " entry~7\r\n");
}

TEST(CatalogSwap, AQueryFinishesOnTheSetItBeganOnWhichGoesWithItsLastQuery) {
  const idx::CodePage ansi("GBK");
  std::shared_ptr<const idx::Catalogs> old = CatalogSet("old", ansi);
  const std::weak_ptr<const idx::Catalogs> oldSet = old;
  Gate gate;
  GatedSizer sizer(gate);
  NoConsole console;
  net::QueryService service(std::move(old), console, ansi, "/srv", sizer);
  net::TcpServer server;
  server.Start("127.0.0.1", 0, [&](net::Connection& c) { service.Serve(c); });

  std::string inProgress;
  std::thread first([&] { inProgress = Query(server.Port()); });
  gate.AwaitArrivals(1);  // the first query is being answered from the old set
  service.ReplaceCatalogs(CatalogSet("new", ansi));
  EXPECT_FALSE(oldSet.expired());
  EXPECT_EQ(Query(server.Port()), Answer("new"));
  gate.Open();
  first.join();
  EXPECT_EQ(inProgress, Answer("old"));
  EXPECT_TRUE(nettest::WaitUntil([&] { return oldSet.expired(); }));
  EXPECT_EQ(Query(server.Port()), Answer("new"));
  server.Stop();
}

}  // namespace
}  // namespace net
