// The metrics endpoint's HTTP: request heads fed in any pieces, the answer
// each gets, and whether the connection closes after it.
#include "net/HttpEndpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using net::Buffer;
using net::ParseStatus;

// The handler the endpoint calls: an exact comparison against "/metrics" gives 200 with the
// four-byte body "m 1\n", and any other path gives 404.
net::HttpResponse Handle(std::string_view path) {
  if (path == "/metrics") return {200, "text/plain", "m 1\n"};
  return {404, "text/plain", "no\n"};
}

// What one session made of one request. `status` is the last Feed's result, `reply` holds every
// byte the session wrote, and `close` is only set when the status is kDone.
struct Fed {
  ParseStatus status = ParseStatus::kNeedMore;
  std::string reply;
  bool close = false;
  std::string left;  // input bytes after the request
};

// Feeds `bytes` in two pieces, cut at `split`.
Fed FeedSplit(const net::HttpEndpoint& endpoint, const std::string& bytes, size_t split) {
  // Each call opens its own session, so no state from an earlier feed leaks into this one.
  const std::unique_ptr<net::RequestSession> session = endpoint.NewSession();
  Buffer input;
  Fed fed;
  // The first Feed sees bytes [0, split). When split is 0 it runs on an empty buffer, and when
  // split equals the size the second piece is empty.
  input.Append(std::string_view(bytes).substr(0, split));
  fed.status = session->Feed(input, fed.reply);
  input.Append(std::string_view(bytes).substr(split));
  // A session that already answered is not fed again, so bytes after the request (a pipelined
  // "GET") stay in `input` and show up in `left`.
  if (fed.status == ParseStatus::kNeedMore) fed.status = session->Feed(input, fed.reply);
  // CloseAfterReply is asked only of a finished session; a session still needing more keeps
  // `close` false.
  fed.close = fed.status == ParseStatus::kDone && session->CloseAfterReply();
  // Whatever the session did not consume from the buffer.
  fed.left = std::string(input.View());
  return fed;
}

// Feeds `bytes` one at a time, as a client that trickles its head.
Fed FeedBytewise(const net::HttpEndpoint& endpoint, const std::string& bytes) {
  const std::unique_ptr<net::RequestSession> session = endpoint.NewSession();
  Buffer input;
  Fed fed;
  // Each byte is appended and fed at once while the head is incomplete. After kDone, later bytes
  // only pile up in `input`.
  for (const char c : bytes) {
    input.Append(std::string_view(&c, 1));
    if (fed.status == ParseStatus::kNeedMore) fed.status = session->Feed(input, fed.reply);
  }
  fed.close = fed.status == ParseStatus::kDone && session->CloseAfterReply();
  fed.left = std::string(input.View());
  return fed;
}

// Every request is cut at each split from 0 to its size, then fed a byte at a time. The answer
// must not depend on where the reads break.
TEST(HttpEndpoint, AnswersEachRequestHeadFedInAnyTwoPieces) {
  static const struct {
    const char* request;
    const char* statusLine;  // empty: needs more
    bool close;
    const char* left;
  } kCases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\nGET", "HTTP/1.1 200 OK", false, "GET"},  // the next request stays
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true, ""},
      {"GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
      {"GET /metrics HTTP/1.1\r\nconnection: TE, close\r\n\r\n", "HTTP/1.1 200 OK", true, ""},
      {"GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK", false, ""},  // bare line feeds
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false, ""},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false, ""},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      // Shapes two readers may take for different requests: the body would
      // be answered as the next request by a reader that skips the field.
      {"GET /metrics HTTP/1.1\r\nContent-Length : 40\r\n\r\nGET /metrics HTTP/1.1\r\nX: 0123456\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n Content-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request",
       true, ""},
      {"GET /metrics HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\n Host: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", true,
       ""},
      {"GET /metrics HTTP/1.1\r\nHo(st): x\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\nH\xc3\xb6st: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"GET /metrics HTTP/1.1\r\n: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      // What stays well formed: blanks around a value, a tab within it,
      // bytes past ASCII in it, the marks a token may hold.
      {"GET /metrics HTTP/1.1\r\nX-Odd_Name.~!: \t a\tb \xe2\x82\xac \r\n\r\n", "HTTP/1.1 200 OK", false, ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "", false, ""},
  };
  const net::HttpEndpoint endpoint(Handle);
  for (const auto& c : kCases) {
    const std::string request = c.request;
    // The split runs to size + 1; that last value selects the bytewise round, so FeedSplit never
    // gets a split past the end.
    for (size_t split = 0; split <= request.size() + 1; ++split) {
      // The last round feeds one byte at a time.
      const bool bytewise = split > request.size();
      SCOPED_TRACE(request + (bytewise ? " fed a byte at a time" : " cut at " + std::to_string(split)));
      const Fed fed = bytewise ? FeedBytewise(endpoint, request) : FeedSplit(endpoint, request, split);
      // An empty status line marks a head without its blank line, which must still need more at
      // every cut.
      if (*c.statusLine == '\0') {
        EXPECT_EQ(fed.status, ParseStatus::kNeedMore);
        continue;
      }
      ASSERT_EQ(fed.status, ParseStatus::kDone);
      // The text before the first CRLF is the reply's status line.
      EXPECT_EQ(fed.reply.substr(0, fed.reply.find("\r\n")), c.statusLine);
      EXPECT_EQ(fed.close, c.close);
      // A reply carries "Connection: close" exactly when the session says it will close.
      EXPECT_EQ(fed.reply.find("Connection: close") != std::string::npos, c.close);
      // Leftover input is checked only on kept connections; after a close it is never read.
      if (!c.close) {
        EXPECT_EQ(fed.left, c.left);
      }
    }
  }
}

TEST(HttpEndpoint, TheReplyCarriesTheBodyWithItsLengthAndHeadOnlyTheHeader) {
  const net::HttpEndpoint endpoint(Handle);
  // With split 0 the whole request arrives in the second Feed.
  const Fed get = FeedSplit(endpoint, "GET /metrics HTTP/1.1\r\n\r\n", 0);
  // Content-Length 4 is the size of "m 1\n"; the reply has no Connection header, since an HTTP/1.1
  // request stays open.
  EXPECT_EQ(get.reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nm 1\n");
  const Fed head = FeedSplit(endpoint, "HEAD /metrics HTTP/1.1\r\n\r\n", 0);
  // HEAD gets the same header, with the GET body's length, and no body.
  EXPECT_EQ(head.reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n");
  const Fed post = FeedSplit(endpoint, "POST / HTTP/1.1\r\n\r\n", 0);
  // The Allow header naming GET and HEAD appears even for a path the handler does not know.
  EXPECT_NE(post.reply.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

TEST(HttpEndpoint, AHeadPastItsLimitIsAnsweredAndClosedWithoutWaitingForItsEnd) {
  const net::HttpEndpoint endpoint(Handle);
  const std::unique_ptr<net::RequestSession> session = endpoint.NewSession();
  Buffer input;
  std::string reply;
  input.Append("GET /metrics HTTP/1.1\r\nX: ");
  EXPECT_EQ(session->Feed(input, reply), ParseStatus::kNeedMore);
  // Past kMaxHeadBytes with no end of head in sight, Feed finishes at once instead of waiting for
  // more.
  input.Append(std::string(net::HttpEndpoint::kMaxHeadBytes, 'a'));
  ASSERT_EQ(session->Feed(input, reply), ParseStatus::kDone);
  // The 431 reply comes with a promise to close, since the rest of the oversized head is never
  // read.
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(session->CloseAfterReply());
  // A client that closes within a head gets nothing more.
  const std::unique_ptr<net::RequestSession> cut = endpoint.NewSession();
  Buffer part;
  part.Append("GET /met");
  std::string none;
  EXPECT_EQ(cut->Feed(part, none), ParseStatus::kNeedMore);
  // Finish on a partial head reports kInvalid and writes no reply at all.
  EXPECT_EQ(cut->Finish(none), ParseStatus::kInvalid);
  EXPECT_EQ(none, "");
}

}  // namespace
