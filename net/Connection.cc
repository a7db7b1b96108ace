#include "net/Connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "index/Error.h"
#include "index/TextRules.h"

namespace net {

std::u16string WireToText(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    text[i] = b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';
  }
  return text;
}

void TextToWire(std::u16string_view text, std::string& out) {
  const size_t at = out.size();
  out.resize(at + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out[at + i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
}

Connection::Connection(Socket socket, std::string peerAddress)
    : socket_(std::move(socket)), peer_(std::move(peerAddress)) {}

bool Connection::FillSome() {
  if (peerClosed_) return false;
  input_.EnsureWritable(kReadChunk);
  for (;;) {
    const ssize_t r = ::recv(socket_.Fd(), input_.BeginWrite(), kReadChunk, 0);
    if (r > 0) {
      input_.HasWritten(static_cast<size_t>(r));
      return true;
    }
    if (r == 0) {
      peerClosed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    ThrowSystemError("Read failed", errno);
  }
}

void Connection::Require(size_t n) {
  while (input_.ReadableBytes() < n) {
    if (!FillSome()) throw idx::Error("Connection closed by the client");
  }
}

std::string_view Connection::TakeLineBytes(size_t& consumed) {
  size_t scanned = 0;
  for (;;) {
    const size_t lf = input_.FindLF(scanned);
    if (lf != std::string_view::npos) {
      if (lf > kMaxLineBytes) throw idx::Error("Line too long");
      consumed = lf + 1;
      size_t len = lf;
      if (len > 0 && input_.Peek()[len - 1] == '\r') --len;
      return std::string_view(input_.Peek(), len);
    }
    scanned = input_.ReadableBytes();
    if (scanned > kMaxLineBytes) throw idx::Error("Line too long");
    if (!FillSome()) throw idx::Error("Connection closed by the client");
  }
}

std::u16string Connection::ReadLine() {
  size_t consumed = 0;
  std::u16string text = WireToText(TakeLineBytes(consumed));
  input_.Retrieve(consumed);
  return text;
}

int32_t Connection::ReadCount() { return idx::StrToInt(ReadLine()); }

void Connection::ReadCountedLines(idx::TextList& out) {
  int64_t count = ReadCount();
  if (count < 0) {
    Require(4);
    count = input_.PeekInt32();
    input_.Retrieve(4);
  }
  size_t cost = 0;
  for (int64_t i = 0; i < count; ++i) {
    size_t consumed = 0;
    std::u16string line = WireToText(TakeLineBytes(consumed));
    input_.Retrieve(consumed);
    cost += consumed + kLineOverhead;
    if (cost > kMaxListBytes) throw idx::Error("Request too large");
    out.Add(std::move(line));
  }
}

void Connection::ReadByteBlock(ByteSink& sink) {
  int64_t length = ReadCount();
  if (length == -1) {
    Require(4);
    length = input_.PeekInt32();
    input_.Retrieve(4);
    if (length < 0) length = -2;
  }
  sink.Announce(length >= 0 ? length : -1);
  if (length >= 0) {
    uint64_t left = static_cast<uint64_t>(length);
    while (left > 0) {
      if (input_.ReadableBytes() == 0 && !FillSome()) {
        throw idx::Error("Connection closed by the client");
      }
      const size_t take = input_.ReadableBytes() < left ? input_.ReadableBytes() : static_cast<size_t>(left);
      sink.Write(input_.Peek(), take);
      input_.Retrieve(take);
      left -= take;
    }
  } else {
    uint64_t total = 0;
    for (;;) {
      const size_t have = input_.ReadableBytes();
      if (have > 0) {
        total += have;
        if (total > kMaxOpenBlockBytes) throw idx::Error("Block too large");
        sink.Write(input_.Peek(), have);
        input_.Retrieve(have);
      }
      if (!FillSome()) break;  // the client's close ends the block
    }
  }
  input_.ShrinkIfIdle(kReadChunk);
}

void Connection::SendAll(const char* data, size_t size, int flags) {
  while (size > 0) {
    const size_t piece = size < kWriteChunk ? size : kWriteChunk;
    const int more = piece < size ? MSG_MORE : 0;
    const ssize_t w = ::send(socket_.Fd(), data, piece, flags | more | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("Write failed", errno);
    }
    data += w;
    size -= static_cast<size_t>(w);
  }
}

void Connection::WriteLine(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 2);
  TextToWire(text, bytes);
  bytes += "\r\n";
  SendAll(bytes.data(), bytes.size(), 0);
}

void Connection::WriteBytes(std::string_view bytes) { SendAll(bytes.data(), bytes.size(), 0); }

void Connection::Reply(std::string_view body) {
  const std::string head = std::to_string(body.size()) + "\r\n";
  if (body.empty()) {
    SendAll(head.data(), head.size(), 0);
    return;
  }
  // The count line and the first piece of the body leave in one call.
  const size_t first = body.size() < kWriteChunk ? body.size() : kWriteChunk;
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), first}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  size_t total = head.size() + first;
  size_t sent = 0;
  for (;;) {
    const ssize_t w = ::sendmsg(socket_.Fd(), &msg, MSG_NOSIGNAL | (first < body.size() ? MSG_MORE : 0));
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("Write failed", errno);
    }
    sent += static_cast<size_t>(w);
    if (sent >= total) break;
    // A partial write: go on with what is left of the two pieces.
    size_t skip = static_cast<size_t>(w);
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
    msg.msg_iov[0].iov_len -= skip;
  }
  SendAll(body.data() + first, body.size() - first, 0);
}

bool Connection::CheckOpen() {
  if (input_.ReadableBytes() > 0) return true;
  if (peerClosed_) return false;
  char c;
  for (;;) {
    const ssize_t r = ::recv(socket_.Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return true;
    if (r == 0) {
      peerClosed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void Connection::Interrupt() {
  if (socket_.Valid()) ::shutdown(socket_.Fd(), SHUT_RDWR);
}

void Connection::Close() {
  if (!socket_.Valid()) return;
  ::shutdown(socket_.Fd(), SHUT_WR);
  socket_.Reset();
}

}  // namespace net
