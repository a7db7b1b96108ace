/*
 * Implements Connection's reads and writes over a SocketEnv. FillSome is the one place bytes enter
 * the input buffer. Each framing read loops over it until enough is buffered, then retrieves
 * exactly what it used. Before each read, FillSome arms the receive timeout for the current phase,
 * and the first bytes received move the phase into a request. The phase is an atomic that the
 * connection's thread and interrupting threads both change by compare-and-swap, so an interrupt
 * and the start of a request never both succeed.
 */
#include "net/Connection.h"

#include <errno.h>

#include <algorithm>

#include "base/Error.h"
#include "index/TextRules.h"
#include "net/ProxyHeader.h"
#include "net/Sockets.h"

namespace net {

// Byte count equals character count: 'A' (0x41) stays u'A', and the two bytes 0xC3 0xA9 become two
// U+FFFD, which is why a line is charged by its bytes.
std::u16string WireToText(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    text[i] = b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';
  }
  return text;
}

Connection::Connection(UniqueSocket socket, std::string peerAddress, SocketEnv& env)
    : socket_(std::move(socket)), peer_(std::move(peerAddress)), env_(env) {}

void Connection::ThrowIfInterrupted() const {
  if (interrupted_.load()) throw idx::Error("Connection interrupted");
}

bool Connection::FillSome() {
  ThrowIfInterrupted();
  if (peerClosed_) return false;
  // A buffer that holds no memory belongs to a connection that was idle (or
  // is new): its wait, which may last long, reads into the stack, so that
  // the connection holds no buffer until bytes arrive.
  char first[kFirstReadBytes];
  const bool toStack = input_.Capacity() == 0;
  // A buffer that already holds memory is given kReadChunk bytes of room, and the read goes
  // straight into it.
  if (!toStack) input_.EnsureWritable(kReadChunk);
  for (;;) {
    ArmReceiveTimeout();
    const ssize_t r = toStack ? env_.Recv(socket_.Get(), first, sizeof first, 0)
                              : env_.Recv(socket_.Get(), input_.BeginWrite(), kReadChunk, 0);
    // Whatever the read saw after an interrupt, an end of stream above all,
    // is no word from the client.
    ThrowIfInterrupted();
    if (r > 0) {
      if (toStack) {
        input_.Append(first, static_cast<size_t>(r));
      } else {
        input_.HasWritten(static_cast<size_t>(r));
      }
      // An interrupt that took the phase between the read and here means these bytes are not
      // served.
      if (!EnterRequest()) throw idx::Error("Connection interrupted");
      return true;
    }
    if (r == 0) {
      peerClosed_ = true;
      return false;
    }
    // A signal cut the wait short: the loop reads again, with the timeout armed anew.
    if (errno == EINTR) continue;
    // These errors come from the receive timeout that ArmReceiveTimeout set.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
      throw idx::Error("Connection timed out");
    }
    throw idx::PosixError("Read failed", errno);
  }
}

void Connection::SetTimeouts(const ConnectionTimeouts& timeouts) {
  timeouts_ = timeouts;
  // A zero send limit leaves the socket's send timeout as it is. The receive timeout is armed per
  // read instead, because its deadline depends on the phase.
  if (timeouts_.send.count() > 0) sockets::SetSendTimeout(socket_.Get(), timeouts_.send);
}

void Connection::ArmReceiveTimeout() {
  const bool inRequest = phase_.load() == kInRequest;
  const std::chrono::milliseconds limit = inRequest ? timeouts_.request : timeouts_.idle;
  std::chrono::milliseconds wanted{0};
  if (limit.count() > 0) {
    const auto since = inRequest ? requestSince_ : idleSince_;
    // Rounding up keeps a remainder under a millisecond from becoming 0, which here means no
    // limit; at or past the deadline the read is never tried.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(since + limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw idx::Error("Connection timed out");
    wanted = left;
  }
  // Set only when it changes by more than a little: most reads of a request
  // follow each other closely, and each setting is a system call.
  const auto change = wanted > armed_ ? wanted - armed_ : armed_ - wanted;
  // Example: with 8500 ms armed and 8000 wanted, the change of 500 is under 8000/8 = 1000, so the
  // socket keeps its 8500.
  if (wanted.count() == 0 ? armed_.count() != 0 : (armed_.count() == 0 || change > wanted / 8)) {
    sockets::SetReceiveTimeout(socket_.Get(), wanted);
    armed_ = wanted;
  }
}

bool Connection::EnterRequest() {
  int expected = phase_.load();
  // compare_exchange_weak may fail spuriously and reloads expected on failure. The loop ends when
  // the swap succeeds or the phase is seen as kInRequest or kInterrupted.
  while (expected == kNew || expected == kIdle) {
    if (phase_.compare_exchange_weak(expected, kInRequest)) {
      requestSince_ = std::chrono::steady_clock::now();
      return true;
    }
  }
  // A connection already inside a request succeeds and keeps its start time; only kInterrupted
  // gives false.
  return expected == kInRequest;
}

void Connection::ReadProxyHeader() {
  for (;;) {
    ProxyHeader header;
    // The whole buffered view is parsed again after each read, so a header split over several
    // packets is found once its last byte arrives.
    switch (ParseProxyHeader(input_.View(), header)) {
      case ProxyParse::kDone:
        input_.Retrieve(header.length);
        if (!header.local) peer_ = std::move(header.clientAddress);
        return;
      case ProxyParse::kInvalid:
        throw idx::Error("Malformed PROXY header");
      case ProxyParse::kNeedMore:
        if (!FillSome()) throw idx::Error("Connection closed by the client");
        break;
    }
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
    // Scanning resumes where the last pass stopped, so a long line is not searched from its start
    // after every read.
    const size_t lf = input_.FindLF(scanned);
    if (lf != std::string_view::npos) {
      // Example: an LF at offset 16384 (16384 bytes before it) passes, but one at offset 16385
      // fails.
      if (lf > kMaxLineBytes) throw idx::Error("Line too long");
      consumed = lf + 1;
      size_t len = lf;
      if (len > 0 && input_.Peek()[len - 1] == '\r') --len;
      // The view points into the input buffer and is valid only until the buffer next changes, so
      // callers copy it before retrieving consumed.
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

void Connection::ReadCountedLines(idx::TextList& out, RequestMemoryBudget::Reservation& memory) {
  int64_t count = ReadCount();
  // Any negative count reads a raw count, not only -1. A negative raw count makes the loop run
  // zero times.
  if (count < 0) {
    Require(4);
    count = input_.PeekInt32();
    input_.Retrieve(4);
  }
  for (int64_t i = 0; i < count; ++i) {
    size_t consumed = 0;
    const std::string_view bytes = TakeLineBytes(consumed);
    memory.Grow(LineMemory(bytes.size()));  // one code unit per byte
    out.Add(WireToText(bytes));
    input_.Retrieve(consumed);
  }
}

void Connection::ReadByteBlock(ByteSink& sink) {
  int64_t length = ReadCount();
  if (length == -1) {
    Require(4);
    length = input_.PeekInt32();
    input_.Retrieve(4);
    // Every negative raw length goes to the until-close branch, as a count of -2 or less does.
    if (length < 0) length = -2;
  }
  sink.Announce(length >= 0 ? length : -1);
  if (length >= 0) {
    uint64_t left = static_cast<uint64_t>(length);
    while (left > 0) {
      // A read happens only once the buffer is empty, so bytes that came with the count line go
      // first.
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
        // The total is checked before Write, so bytes past the limit never reach the sink.
        if (total > kMaxOpenBlockBytes) throw BlockTooLarge();
        sink.Write(input_.Peek(), have);
        input_.Retrieve(have);
      }
      if (!FillSome()) break;  // the client's close ends the block
    }
  }
  // Keeps at most kReadChunk bytes of memory once the block is consumed.
  input_.ShrinkIfIdle(kReadChunk);
}

void Connection::SendAll(const char* data, size_t size, int flags) {
  while (size > 0) {
    const size_t piece = size < kWriteChunk ? size : kWriteChunk;
    const int more = piece < size ? sockets::kMore : 0;
    const ssize_t w = env_.Send(socket_.Get(), data, piece, flags | more | sockets::kNoSignal);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) throw idx::Error("Send timed out");
      throw idx::PosixError("Write failed", errno);
    }
    // A send may take fewer bytes than offered; the rest goes out in the next pass.
    data += w;
    size -= static_cast<size_t>(w);
  }
}

void Connection::Serve(RequestSession& session) {
  std::string reply;
  for (;;) {
    ParseStatus status = session.Feed(input_, reply);
    // Finish decides only after a read finds the client closed.
    if (status == ParseStatus::kNeedMore && !FillSome()) status = session.Finish(reply);
    if (status == ParseStatus::kInvalid) throw idx::Error(session.Reason());
    if (status == ParseStatus::kDone) break;
  }
  // Nothing is sent until the session is done, so a refused request gets no reply.
  SendAll(reply.data(), reply.size(), 0);
}

void Connection::Reply(std::string_view body) {
  // The count line and the start of the body leave in one call of at most
  // kWriteChunk bytes.
  std::string head = std::to_string(body.size()) + "\r\n";
  // Example: a 100000-byte body gives a head of "100000\r\n" (8 bytes) and a first piece of 32760,
  // so the first call sends exactly 32768 bytes.
  const size_t first = std::min(body.size(), kWriteChunk - head.size());
  head.append(body.data(), first);
  body.remove_prefix(first);
  SendAll(head.data(), head.size(), body.empty() ? 0 : sockets::kMore);
  SendAll(body.data(), body.size(), 0);
}

bool Connection::CheckOpen() {
  if (interrupted_.load()) return false;
  if (input_.ReadableBytes() > 0) return true;
  if (peerClosed_) return false;
  char c;
  for (;;) {
    const ssize_t r = sockets::PeekWithoutWaiting(env_, socket_.Get(), &c);
    if (r > 0) return true;
    if (r == 0) {
      peerClosed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    // Nothing waiting still counts as open; any other error counts as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

Connection::Next Connection::LookForRequest(Look look) {
  if (interrupted_.load()) return Next::kClosed;
  bool begun = input_.ReadableBytes() > 0;
  if (!begun) {
    input_.ShrinkIfIdle(0);  // an idle connection holds no buffer
    if (peerClosed_) return Next::kClosed;
  }
  if (!begun && look == Look::kSocketToo) {
    char c;
    for (;;) {
      const ssize_t r = sockets::PeekWithoutWaiting(env_, socket_.Get(), &c);
      if (interrupted_.load()) return Next::kClosed;  // whatever the peek saw is no word from the client
      if (r > 0) {
        begun = true;
        break;
      }
      if (r == 0) {
        peerClosed_ = true;
        return Next::kClosed;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Next::kClosed;
      break;
    }
  }
  if (begun) {
    if (!EnterRequest()) return Next::kClosed;
    requestSince_ = std::chrono::steady_clock::now();  // a next request already here begins now
    return Next::kBegun;
  }
  int expected = kInRequest;
  // Only a connection leaving a request falls idle and restarts its idle clock; a new or idle one
  // keeps its clock.
  if (phase_.compare_exchange_strong(expected, kIdle)) {
    idleSince_ = std::chrono::steady_clock::now();
    return Next::kIdle;
  }
  if (expected == kNew) return Next::kNew;
  if (expected == kIdle) return Next::kIdle;
  return Next::kClosed;  // interrupted
}

bool Connection::InterruptIfIdle(std::chrono::steady_clock::time_point newBefore) {
  int expected = kIdle;
  // On failure, expected holds the current phase. Only a new connection accepted before newBefore
  // gets the second try.
  if (!phase_.compare_exchange_strong(expected, kInterrupted)) {
    if (expected != kNew || accepted_ >= newBefore ||
        !phase_.compare_exchange_strong(expected, kInterrupted)) {
      return false;
    }
  }
  Interrupt();
  return true;
}

void Connection::Interrupt() {
  interrupted_.store(true);  // before the shutdown, so the woken read sees it
  // Shutting down both directions wakes a read blocked in FillSome, which then throws on
  // interrupted_.
  if (socket_.Valid()) sockets::ShutdownBoth(socket_.Get());
}

void Connection::Close() {
  if (!socket_.Valid()) return;
  sockets::ShutdownSend(socket_.Get());
  socket_.Reset();
}

}  // namespace net
