/*
 * Implements the client side of the query and upload framing. Free functions build request bytes,
 * split device files and answers into lines, and format a PROXY header; Connect opens a socket.
 * IndexClient makes its socket non-blocking, so each send or receive that would block goes to
 * Await, which waits with a deadline restarted for every wait. Received bytes collect in in_
 * through Fill, and ReadReply takes one count line and the counted bytes from it, leaving any
 * later bytes for the next reply. An upload sends a count line and the block, then ExpectNoClose
 * watches for a refusal before FinishAndWait half-closes and waits for the server's close.
 */
#include "tools/IndexClient.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include "index/TextRules.h"
#include "net/Sockets.h"

namespace client {
namespace {

// AddLine holds every request line to this, so a line may be 16383 bytes plus its CR LF.
constexpr size_t kMaxLineBytes = 16383;    // what the server takes before CR LF
// ReadReply gives up once this many bytes have arrived without a LF, so a peer that never sends a
// count line cannot make in_ grow without bound.
constexpr size_t kMaxCountLine = 64;       // a reply's count line is far shorter
constexpr size_t kUploadChunk = 1u << 20;  // bytes read from the file per send

// Used when the server closes while the refusal wait runs, or resets the connection while
// FinishAndWait waits for its close.
const char* const kRefused = "the server closed the connection: the upload was not stored";
// What a timeout was waiting for, as its message names it.
const char* const kAnswer = "the server's answer";
const char* const kClose = "the server to close the connection";

// These errno values mean the peer went away; they become ServerClosed, or end of data in Fill,
// rather than a system error.
bool IsDisconnect(int err) { return err == EPIPE || err == ECONNRESET || err == ECONNABORTED; }

// `number` is the line's place in the request: 0 for the key, 1 onward for devices. A LF would
// split the line in two on the server's side; a lone CR passes.
void AddLine(std::string& out, std::string_view line, size_t number) {
  if (line.find('\n') != std::string_view::npos) {
    throw idx::Error("line " + std::to_string(number) + " holds a line feed");
  }
  if (line.size() > kMaxLineBytes) {
    throw idx::Error("line " + std::to_string(number) + " is longer than " + std::to_string(kMaxLineBytes) +
                     " bytes");
  }
  out.append(line);
  out += "\r\n";
}

// A timeout as the messages show it: "10 s", or "250 ms" below whole seconds.
std::string Duration(std::chrono::milliseconds t) {
  // 10000 ms gives "10 s", 1500 ms gives "1500 ms", and zero gives "0 s".
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

// Why a name could not be looked up, without a final full stop or line end.
std::string LookupFailure(int rc) {
  std::string reason = net::sockets::LookupFailureText(rc);
  // Strips any mix of trailing full stops and whitespace, so "text.\r\n" becomes "text".
  while (!reason.empty() &&
         (reason.back() == '.' || std::isspace(static_cast<unsigned char>(reason.back())))) {
    reason.pop_back();
  }
  return reason;
}

}  // namespace

std::vector<std::string> SplitDeviceLines(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    // With no LF, substr takes the rest, so a last line without LF is kept. After a final LF the
    // view is empty and the loop ends, adding no empty line. A CR is dropped only when a LF
    // follows it: "a\r\n\nb" gives "a", "", "b", while a last "x\r" keeps its CR.
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string QueryRequest(std::string_view key, const std::vector<std::string>& devices) {
  // The key counts as a line, so two devices give the count line "3" followed by CR LF.
  std::string out = std::to_string(devices.size() + 1) + "\r\n";
  AddLine(out, key, 0);
  for (size_t i = 0; i < devices.size(); ++i) AddLine(out, devices[i], i + 1);
  return out;
}

std::vector<std::string> AnswerLines(std::string_view answer, const idx::CodePage& ansi) {
  // The mark is dropped only under UTF-8; any other code page decodes those bytes as characters.
  if (ansi.IsUtf8() && answer.starts_with("\xEF\xBB\xBF")) answer.remove_prefix(3);
  std::u16string text;
  ansi.Decode(answer, text);
  std::vector<std::string> lines;
  std::u16string_view rest = text;
  while (!rest.empty()) {
    // Lines end at CR LF only: a lone CR sent by a client comes back in the
    // hardware ID it belongs to.
    const size_t end = rest.find(u"\r\n");
    lines.push_back(idx::ToUtf8(rest.substr(0, end)));
    // end + 2 skips the CR LF; without one the rest is a last line, and a trailing CR LF adds no
    // empty line.
    rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 2);
  }
  return lines;
}

std::string ProxyV1Header(const std::string& clientAddress, uint16_t serverPort) {
  // Sixteen bytes hold an IPv6 address; inet_pton only picks the family, and the address goes into
  // the header as given.
  unsigned char bytes[16];
  const char* family = nullptr;
  const char* unspecified = nullptr;
  if (::inet_pton(AF_INET, clientAddress.c_str(), bytes) == 1) {
    family = "TCP4";
    unspecified = "0.0.0.0";
  } else if (::inet_pton(AF_INET6, clientAddress.c_str(), bytes) == 1) {
    family = "TCP6";
    unspecified = "::";
  } else {
    throw idx::Error("not an IPv4 or IPv6 address: '" + clientAddress + "'");
  }
  return std::string("PROXY ") + family + " " + clientAddress + " " + unspecified + " 0 " +
         std::to_string(serverPort) + "\r\n";
}

net::UniqueSocket Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  net::StartSockets();
  // Only an IPv6 literal holds a colon here, so messages show it bracketed as "[host]:port".
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string where = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw idx::Error("cannot connect to " + where + ": " + LookupFailure(rc));
  // Frees the address list on every exit, whether a socket is returned or an error thrown.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  // Holds the errno of the latest address that failed, so the error names the last attempt's
  // reason.
  int err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    net::UniqueSocket s = net::sockets::NewTcpSocket(a->ai_family, false);
    if (!s.Valid()) {
      err = errno;
      continue;
    }
    if (net::sockets::ConnectWithin(s.Get(), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), timeout) ==
        0) {
      return s;
    }
    err = errno;
  }
  // TimedOut only when a timeout was set; with zero, a system timeout is reported as a PosixError.
  if (err == ETIMEDOUT && timeout.count() > 0) {
    throw TimedOut("cannot connect to " + where + ": timed out after " + Duration(timeout));
  }
  throw idx::PosixError("cannot connect to " + where, err);
}

IndexClient::IndexClient(net::UniqueSocket socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
  if (!net::sockets::MakeNonBlocking(socket_.Get()))
    throw idx::PosixError("cannot set up the connection", errno);
}

void IndexClient::Await(short events, const char* waitingFor) {
  pollfd p{socket_.Get(), events, 0};
  // The deadline is set per call, so the timeout limits each wait without progress, not a whole
  // query or upload.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    int wait = -1;
    if (timeout_.count() > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    const int r = net::sockets::Poll(&p, 1, wait);
    // Any readiness, an error included, returns; the next send or receive reports the failure.
    if (r > 0) return;
    if (r == 0) break;
    if (errno != EINTR) throw idx::PosixError("poll failed", errno);
  }
  throw TimedOut("timed out after " + Duration(timeout_) + " waiting for " + waitingFor);
}

void IndexClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w =
        net::SocketEnv::Default().Send(socket_.Get(), bytes.data(), bytes.size(), net::sockets::kNoSignal);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        Await(POLLOUT, "the server to take the bytes sent");
        continue;
      }
      if (IsDisconnect(errno)) throw ServerClosed();
      throw idx::PosixError("send failed", errno);
    }
    // A send may take only part of the bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

bool IndexClient::Fill(const char* waitingFor) {
  char buf[65536];
  for (;;) {
    const ssize_t r = net::SocketEnv::Default().Recv(socket_.Get(), buf, sizeof buf, 0);
    if (r > 0) {
      in_.append(buf, static_cast<size_t>(r));
      return true;
    }
    // Zero bytes means the server closed its side.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      Await(POLLIN, waitingFor);
      continue;
    }
    if (IsDisconnect(errno)) return false;
    throw idx::PosixError("receive failed", errno);
  }
}

std::string IndexClient::ReadReply() {
  size_t lf;
  while ((lf = in_.find('\n')) == std::string::npos) {
    // Checked only while no LF has arrived, before each further Fill.
    if (in_.size() > kMaxCountLine) throw idx::Error("malformed reply: no count line");
    if (!Fill(kAnswer)) throw ServerClosed();
  }
  std::string line = in_.substr(0, lf);
  if (line.ends_with('\r')) line.pop_back();
  in_.erase(0, lf + 1);
  int32_t count = -1;
  try {
    // A count that does not parse leaves -1, which the check below rejects with the line's text.
    count = idx::StrToInt(idx::FromUtf8(line));
  } catch (const idx::Error&) {
  }
  if (count < 0) throw idx::Error("malformed reply: count line '" + line + "'");
  const auto size = static_cast<size_t>(count);
  // Bytes past the body stay in in_ for the next ReadReply.
  while (in_.size() < size) {
    if (!Fill(kAnswer)) throw ServerClosed();
  }
  std::string body = in_.substr(0, size);
  in_.erase(0, size);
  return body;
}

std::string IndexClient::Query(std::string_view key, const std::vector<std::string>& devices) {
  const std::string request = QueryRequest(key, devices);
  try {
    // Swallowing ServerClosed lets a reply sent before the close still be read; without one,
    // ReadReply throws ServerClosed.
    Send(request);
  } catch (const ServerClosed&) {
    // The server may have answered a part it could read before closing;
    // without an answer, the reply read below says so.
  }
  return ReadReply();
}

void IndexClient::ExpectNoClose(std::chrono::milliseconds limit) {
#ifdef POLLRDHUP
  // POLLRDHUP, where it exists, reports the peer's half close.
  constexpr short kWatch = POLLIN | POLLRDHUP;
  constexpr short kClosed = POLLRDHUP | POLLHUP | POLLERR;
#else
  // Winsock reports the server's close as POLLHUP.
  constexpr short kWatch = POLLIN;
  constexpr short kClosed = POLLHUP | POLLERR;
#endif
  pollfd p{socket_.Get(), kWatch, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // No close within `limit` returns normally, and the upload counts as stored.
    if (left.count() <= 0) return;
    const int r = net::sockets::Poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw idx::PosixError("poll failed", errno);
    if (r == 0) return;
    if (p.revents & kClosed) break;
    // Readable bytes are kept in in_; when Fill finds end of data, the server has closed.
    if (!Fill(kClose)) break;  // unexpected bytes: keep them and go on watching
  }
  throw ServerClosed(kRefused);
}

void IndexClient::FinishAndWait() {
  // Half-closing tells the server no more uploads follow; its close then makes Recv return 0.
  net::sockets::ShutdownSend(socket_.Get());
  char buf[4096];
  for (;;) {
    const ssize_t r = net::SocketEnv::Default().Recv(socket_.Get(), buf, sizeof buf, 0);
    if (r == 0) return;
    if (r > 0) continue;  // the log service never answers; ignore whatever comes
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      Await(POLLIN, kClose);
      continue;
    }
    // A reset while waiting for the close means the upload was refused.
    if (IsDisconnect(errno)) throw ServerClosed(kRefused);
    throw idx::PosixError("receive failed", errno);
  }
}

void IndexClient::Upload(int fd, uint64_t size, std::chrono::milliseconds refusalWait) {
  // A count line cannot announce more than kMaxBlockBytes, so larger sizes fail before anything is
  // sent.
  if (size > kMaxBlockBytes) {
    throw idx::Error("cannot upload " + std::to_string(size) + " bytes: at most " +
                     std::to_string(kMaxBlockBytes) + " fit one upload");
  }
  const std::unique_ptr<char[]> buf(new char[kUploadChunk]);
  try {
    Send(std::to_string(size) + "\r\n");
    uint64_t left = size;
    while (left > 0) {
      // 2.5 MiB is read as two 1 MiB chunks and then 0.5 MiB.
      const size_t want = left < kUploadChunk ? static_cast<size_t>(left) : kUploadChunk;
      const ssize_t r = idx::Env::Default().Read(fd, buf.get(), want);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw idx::PosixError("read failed", errno);
      }
      // The file is shorter than `size`; the count line and some bytes have already gone out.
      if (r == 0) throw idx::Error("the file ended " + std::to_string(left) + " bytes early");
      Send(std::string_view(buf.get(), static_cast<size_t>(r)));
      left -= static_cast<uint64_t>(r);
    }
  } catch (const ServerClosed&) {
    // Rethrown with a message saying the upload was cut short, not that an answer is missing.
    throw ServerClosed("the server closed the connection before the upload was complete");
  }
  // The refusal watch must come before the half close: after it the server's close is expected and
  // could not be told apart from a refusal.
  ExpectNoClose(refusalWait);
  FinishAndWait();
}

void IndexClient::Upload(std::string_view bytes, std::chrono::milliseconds refusalWait) {
  if (bytes.size() > kMaxBlockBytes) {
    throw idx::Error("cannot upload " + std::to_string(bytes.size()) + " bytes: at most " +
                     std::to_string(kMaxBlockBytes) + " fit one upload");
  }
  try {
    Send(std::to_string(bytes.size()) + "\r\n");
    Send(bytes);
  } catch (const ServerClosed&) {
    throw ServerClosed("the server closed the connection before the upload was complete");
  }
  ExpectNoClose(refusalWait);
  FinishAndWait();
}

}  // namespace client
