// The client side of the framing: device files into request lines, replies
// read from a stream that arrives in pieces, answers decoded.
#include "tools/IndexClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "net/ProxyHeader.h"

namespace client {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitDeviceLines, KeepsEmptyLinesAndBytes) {
  static const struct {
    std::string file;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\xEF\xBB\xBF"
       "dev=1\r\nID\r\n",
       {"dev=1", "ID"}},
      {"a\rb\n", {"a\rb"}},  // only a CR directly before the LF goes
      {"a\r\r\n", {"a\r"}},
      {"Ger\xC3\xA4t=1\n", {"Ger\xC3\xA4t=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitDeviceLines(c.file), c.lines) << c.file;
}

TEST(QueryRequest, CountsTheKeyLine) {
  EXPECT_EQ(QueryRequest("7x64", {}), "1\r\n7x64\r\n");
  EXPECT_EQ(QueryRequest("7x64", {"dev=1", "", "ID"}), "4\r\n7x64\r\ndev=1\r\n\r\nID\r\n");
  EXPECT_NO_THROW(QueryRequest("7x64", {std::string(16383, 'x')}));
  EXPECT_THROW(QueryRequest("7x64", {std::string(16384, 'x')}), idx::Error);
  EXPECT_THROW(QueryRequest("7x\n64", {}), idx::Error);
}

// The header --proxy-header sends is one the server takes, naming the
// address given as the client, whole and with nothing after it.
TEST(ProxyV1Header, TheServerReadsTheAddressGivenAsTheClient) {
  static const struct {
    const char* address;
    const char* header;
    const char* client;  // as the server names it
  } cases[] = {
      {"203.0.113.7", "PROXY TCP4 203.0.113.7 0.0.0.0 0 6318\r\n", "203.0.113.7"},
      {"2001:db8::7", "PROXY TCP6 2001:db8::7 :: 0 6318\r\n", "2001-db8--7"},
      {"::ffff:10.1.2.3", "PROXY TCP6 ::ffff:10.1.2.3 :: 0 6318\r\n", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    const std::string header = ProxyV1Header(c.address, 6318);
    EXPECT_EQ(header, c.header);
    net::ProxyHeader parsed;
    ASSERT_EQ(net::ParseProxyHeader(header + "1\r\n", parsed), net::ProxyParse::kDone) << c.address;
    EXPECT_EQ(parsed.length, header.size()) << c.address;
    EXPECT_FALSE(parsed.local) << c.address;
    EXPECT_EQ(parsed.clientAddress, c.client);
  }
  for (const char* bad : {"", "localhost", "10.0.0.256", "fe80::1%eth0", "10.0.0.1 1", "10.0.0.1\r\n"}) {
    EXPECT_THROW(ProxyV1Header(bad, 6319), idx::Error) << bad;
  }
}

TEST(AnswerLines, DecodesTheCodePageAndCutsAtCrLfOnly) {
  const idx::CodePage gbk("GBK");
  EXPECT_EQ(AnswerLines("", gbk), Lines{});
  EXPECT_EQ(AnswerLines("None\r\n", gbk), Lines{"None"});
  EXPECT_EQ(AnswerLines("a~\xCD\xF8\xBF\xA8~1\r\nb\rc\r\n", gbk), (Lines{"a~网卡~1", "b\rc"}));
  const idx::CodePage utf8("UTF-8");
  EXPECT_EQ(AnswerLines("\xEF\xBB\xBF"
                        "a\r\n\xE7\xBD\x91\r\n",
                        utf8),
            (Lines{"a", "网"}));
}

// A client whose server side is the other end of a socket pair.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { Reconnect(std::chrono::milliseconds(0)); }
  // A fresh pair, the client with `timeout`.
  void Reconnect(std::chrono::milliseconds timeout) {
    auto [server, client] = nettest::SocketPair();
    ASSERT_TRUE(server.Valid() && client.Valid());
    client_ = std::make_unique<IndexClient>(std::move(client), timeout);
    server_ = std::move(server);
  }
  void ServerSends(std::string_view bytes) { ASSERT_TRUE(nettest::SendAll(server_.Get(), bytes)); }
  std::unique_ptr<IndexClient> client_;
  net::UniqueSocket server_;
};

TEST_F(ReplyTest, RepliesInPiecesAndBackToBack) {
  ServerSends("1");  // 13 bytes follow
  ServerSends("3\r");
  ServerSends("\nhello\r\nworld");
  ServerSends("!0\r\n6\r\nNone\r\n");
  EXPECT_EQ(client_->ReadReply(), "hello\r\nworld!");
  EXPECT_EQ(client_->ReadReply(), "");
  EXPECT_EQ(client_->ReadReply(), "None\r\n");
}

TEST_F(ReplyTest, CloseBeforeTheWholeReplyIsServerClosed) {
  for (const std::string sent : {"", "1", "12\r\n", "5\r\nabcd"}) {
    SetUp();
    ServerSends(sent);
    server_.Reset();
    EXPECT_THROW(client_->ReadReply(), ServerClosed) << sent;
  }
}

TEST_F(ReplyTest, MalformedCountLineIsAnError) {
  for (const std::string& sent : {std::string("x\r\n"), std::string("-1\r\n"), std::string(100, '1')}) {
    SetUp();
    ServerSends(sent);
    try {
      client_->ReadReply();
      ADD_FAILURE() << "accepted " << sent;
    } catch (const ServerClosed&) {
      ADD_FAILURE() << "taken for a close: " << sent;
    } catch (const idx::Error&) {
    }
  }
}

TEST_F(ReplyTest, UploadSendsACountedBlockAndWaitsForTheClose) {
  std::string got;
  std::thread server([&] {
    char buf[4096];
    ssize_t r;
    while ((r = net::SocketEnv::Default().Recv(server_.Get(), buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(r));
    server_.Reset();  // the client's close seen: the log is stored
  });
  client_->Upload(std::string_view("a\0b\r\n", 5), std::chrono::milliseconds(0));
  server.join();
  EXPECT_EQ(got, std::string("5\r\na\0b\r\n", 8));
}

TEST_F(ReplyTest, UploadClosedByTheServerFirstIsRefused) {
  // A server that cannot store the log closes without waiting for the
  // client's close; the long refusal wait ends as soon as it does.
  std::thread server([&] {
    char buf[16];
    size_t got = 0;
    ssize_t r;
    while (got < 6 && (r = net::SocketEnv::Default().Recv(server_.Get(), buf, sizeof buf, 0)) > 0)
      got += static_cast<size_t>(r);
    server_.Reset();
  });
  EXPECT_THROW(client_->Upload("abc", std::chrono::seconds(60)), ServerClosed);
  server.join();
  // Already closed before the client starts.
  SetUp();
  server_.Reset();
  EXPECT_THROW(client_->Upload("abc", std::chrono::seconds(60)), ServerClosed);
}

// A server that falls silent where the client waits for it: each wait gives
// up at the client's timeout and says what it was waiting for.
TEST_F(ReplyTest, EveryWaitForASilentServerEndsAtTheTimeout) {
  static const struct {
    const char* label;
    const char* sent;    // by the server before it falls silent
    size_t uploadBytes;  // 0: a query
    bool serverReads;    // the server takes every byte sent to it
    const char* waitedFor;
  } cases[] = {
      {"no answer", "", 0, true, "the server's answer"},
      {"half an answer", "5\r\nab", 0, true, "the server's answer"},
      // Far more than the socket buffers of both sides hold.
      {"upload not taken", "", 64u << 20, false, "the server to take the bytes sent"},
      {"no close after an upload", "", 5, true, "the server to close the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reconnect(std::chrono::milliseconds(200));
    ServerSends(c.sent);
    std::thread reader;
    if (c.serverReads) reader = std::thread([fd = server_.Get()] { nettest::RecvUntilClose(fd); });
    try {
      if (c.uploadBytes == 0) {
        client_->Query("7x64", {"dev=1"});
      } else {
        client_->Upload(std::string(c.uploadBytes, 'x'), std::chrono::milliseconds(0));
      }
      ADD_FAILURE() << "no timeout";
    } catch (const TimedOut& e) {
      EXPECT_EQ(std::string(e.what()), std::string("timed out after 200 ms waiting for ") + c.waitedFor);
    }
    client_.reset();  // the reader sees the close
    if (reader.joinable()) reader.join();
  }
}

}  // namespace
}  // namespace client
