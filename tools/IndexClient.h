// IndexClient: the client side of the two services' framing. A query is a
// count line, the platform key line and the device list lines, each ended by
// CR LF; its reply is a count line with the answer's length in bytes, then
// the answer's bytes. An upload is a count line with the block's length,
// then the block's bytes; the log service sends nothing back.
// Every failure throws idx::Error; ServerClosed says the server ended the
// connection before a whole reply had arrived, TimedOut that it left the
// client waiting longer than the client's timeout.
// Thread safety: one IndexClient per thread; the free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "index/CodePage.h"
#include "net/SocketEnv.h"

namespace client {

class ServerClosed : public idx::Error {
 public:
  explicit ServerClosed(const std::string& message = "the server closed the connection without an answer")
      : idx::Error(message) {}
};

// The server made the client wait longer than its timeout: to connect, to
// take bytes sent, or to send the next bytes (or the close) expected.
class TimedOut : public idx::Error {
 public:
  using idx::Error::Error;
};

// The device list lines of a file's bytes: cut at LF, one CR directly before
// the LF dropped, a leading UTF-8 mark skipped. Empty lines stay (they end a
// device group); a final LF adds no empty line. Bytes are kept as they are.
std::vector<std::string> SplitDeviceLines(std::string_view bytes);

// The bytes of one query: the count line (1 + devices), the key, the devices.
// Throws when a line holds a LF or is longer than the server accepts.
std::string QueryRequest(std::string_view key, const std::vector<std::string>& devices);

// The lines of an answer's bytes, decoded in `ansi` (a UTF-8 mark skipped)
// and returned as UTF-8, without their CR LF.
std::vector<std::string> AnswerLines(std::string_view answer, const idx::CodePage& ansi);

// A PROXY protocol version 1 header naming `clientAddress` (an IPv4 or IPv6
// address in text form) as the client of a connection to `serverPort`, as a
// load balancer puts it before a connection's own bytes: "PROXY TCP4 <client>
// 0.0.0.0 0 <port>\r\n" (TCP6 and "::" for IPv6). The server reads only the
// client from it; the balancer's own address and the client's port, which
// the client does not know, are the unspecified address and 0. Throws
// idx::Error when `clientAddress` is not an IP address.
std::string ProxyV1Header(const std::string& clientAddress, uint16_t serverPort);

// A connected, blocking TCP socket to a host (an IPv4 or IPv6 address, or a
// name: each of its addresses is tried in turn) and port. Each address gets
// `timeout` to connect (zero: as long as the system tries); the name lookup
// takes as long as the system's resolver does. Throws "cannot connect to
// HOST:PORT: REASON", as TimedOut when the last address ran out of time.
net::UniqueSocket Connect(const std::string& host, uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

class IndexClient {
 public:
  // The longest block a count line can announce.
  static constexpr uint64_t kMaxBlockBytes = 2147483647u;

  // Takes over a connected socket and makes it non-blocking. Every wait
  // for the server (to take bytes sent, to send bytes or close) gives up
  // after `timeout` without progress and throws TimedOut; zero waits
  // without limit.
  explicit IndexClient(net::UniqueSocket socket,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Sends one query and returns the answer's bytes. May be called again for
  // further queries on the same connection.
  std::string Query(std::string_view key, const std::vector<std::string>& devices);

  // The log service sends no acknowledgement. It never closes a connection
  // on its own after a stored upload (it waits for the next one), but it
  // does close at once when it cannot store one (no Log folder). So after
  // the last byte the client waits this long for such a close before it
  // closes its own sending side.
  static constexpr std::chrono::milliseconds kRefusalWait{250};

  // Uploads `size` bytes read from the descriptor `fd` as one counted block,
  // watches for a refusal for `refusalWait`, closes the sending side and
  // waits for the server to close the connection. Throws ServerClosed when
  // the server closed or reset the connection first: the upload was refused.
  void Upload(int fd, uint64_t size, std::chrono::milliseconds refusalWait = kRefusalWait);
  void Upload(std::string_view bytes, std::chrono::milliseconds refusalWait = kRefusalWait);

  // The framing pieces, for clients that speak the protocol step by step.
  void Send(std::string_view bytes);
  // Reads a count line and that many bytes. Throws ServerClosed.
  std::string ReadReply();
  // Throws ServerClosed when the server closes the connection within
  // `limit` without being asked to.
  void ExpectNoClose(std::chrono::milliseconds limit);
  // Closes the sending side and waits until the server has closed.
  void FinishAndWait();

  net::SocketFd Fd() const { return socket_.Get(); }

 private:
  // Appends at least one more byte to in_; false when the server has closed.
  // `waitingFor` names what a timeout was waiting for.
  bool Fill(const char* waitingFor);
  // Waits until the socket is ready for `events` (or has failed, which the
  // next call on it reports); throws TimedOut when the timeout passes first.
  void Await(short events, const char* waitingFor);

  net::UniqueSocket socket_;
  std::chrono::milliseconds timeout_;  // zero: no limit
  std::string in_;                     // bytes received and not yet taken
};

}  // namespace client
