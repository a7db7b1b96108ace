// Connection: one accepted TCP connection with its input buffer and the
// framing operations both services speak: lines ended by LF, count lines,
// counted line lists and counted byte blocks, and replies.
// Every read takes exactly the bytes it needs from the front of the input
// buffer and leaves the rest (a client may send a count line together with
// its lines, or a following request, in one packet). Every failure throws
// idx::Error; the caller then closes the connection without a word.
// A connection is new until its first byte arrives, then inside a request
// from the first byte of a request on until its run has ended, and idle
// between requests, waiting for the first byte of the next. A graceful stop
// closes idle connections and new ones that have stayed silent too long
// (InterruptIfIdle).
// Thread safety: call only from the connection's own thread, except
// Interrupt() and InterruptIfIdle(), which any thread may call while the
// socket is open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "index/TextList.h"
#include "net/Buffer.h"
#include "net/RequestMemoryBudget.h"
#include "net/RequestSession.h"
#include "net/SocketEnv.h"

namespace net {

// Receives the bytes of a counted byte block as they arrive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Called once the block's length is known, before any of its bytes: the
  // announced length, or -1 for a block read until the client closes. The
  // sink may refuse the block here by throwing.
  virtual void Announce(int64_t length) { (void)length; }
  virtual void Write(const char* data, size_t size) = 0;
};

// The failure of a block read until the client closes once it grows past
// Connection::kMaxOpenBlockBytes: a limit of the wire rather than of the
// bytes, which a service may want to report as a refusal of its own.
class BlockTooLarge : public idx::Error {
 public:
  BlockTooLarge() : idx::Error("Block too large") {}
};

// How long a connection may take over each thing it does; zero: no limit.
struct ConnectionTimeouts {
  // From the connection's accept, or the end of its last request, to the
  // first byte of its next request.
  std::chrono::milliseconds idle{0};
  // From the first byte of a request (a PROXY header's included) to its
  // last: a client that trickles a request is closed when it runs out.
  std::chrono::milliseconds request{0};
  // One send that the client does not take: a reply nobody reads.
  std::chrono::milliseconds send{0};
};

// Told why a connection was closed without being served: "max_connections"
// (the server's limit), "per_address" (its address's share), "descriptors"
// (no connection slot left under the descriptor limit) or "proxy_header"
// (an invalid PROXY header). Called on the accepting or serving thread,
// from many at once.
using RefusalHook = std::function<void(const char* reason)>;

class Connection {
 public:
  static constexpr size_t kReadChunk = 32768;  // bytes per socket read
  // The most the first read after an idle wait takes (into the stack; see
  // FillSome); a request's further bytes are read kReadChunk at a time.
  static constexpr size_t kFirstReadBytes = 2048;
  static constexpr size_t kWriteChunk = 32768;    // bytes per socket write
  static constexpr size_t kMaxLineBytes = 16384;  // before the LF, a CR included
  // What a line of a counted list holds besides its text: the string object
  // in the list, and the allocator's header, rounding and terminator of the
  // block its text takes (measured: 26 to 77 bytes, the list's spare
  // capacity included).
  static constexpr size_t kLineOverhead = sizeof(std::u16string) + 32;
  // The most a block read until the client closes may hold: the largest
  // length a count can announce.
  static constexpr uint64_t kMaxOpenBlockBytes = 2147483647u;

  // Every socket call goes through `env`, which must outlive the connection.
  Connection(UniqueSocket socket, std::string peerAddress, SocketEnv& env = SocketEnv::Default());
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Timeouts from now on (none until set). Connection's thread, between
  // runs.
  void SetTimeouts(const ConnectionTimeouts& timeouts);

  // The client's address as logs name it: IPv4 in dotted decimal form
  // (IPv6 as net/ProxyHeader.h writes it), fixed at accept time, or the
  // address a PROXY header carries once ReadProxyHeader has read one.
  const std::string& PeerAddress() const { return peer_; }

  // Reads the PROXY header (version 1 or 2) a load balancer sends before a
  // connection's own bytes, however many reads it takes, and removes it from
  // the input buffer; the bytes after it stay for the first request. The
  // client address it carries replaces PeerAddress(); a LOCAL header keeps
  // it. Throws idx::Error when the bytes are no header, a malformed one or
  // one over kMaxProxyHeaderBytes, or when the client closes first.
  // The header counts as the start of the connection's first request: a
  // balancer opens a connection for a client whose request follows.
  void ReadProxyHeader();

  // A line without its LF (and without one CR directly before the LF),
  // bytes 0x80..0xFF as U+FFFD.
  std::u16string ReadLine();
  // A line parsed as an integer.
  int32_t ReadCount();
  // A count C, then C lines; a negative C is followed by 4 raw bytes, a
  // big-endian count of the lines that follow. Each line is charged to
  // `memory` (LineMemory) before it is added, so a client cannot make the
  // server hold more than the reservation allows, whatever count it
  // announces; past that the read fails.
  void ReadCountedLines(idx::TextList& out, RequestMemoryBudget::Reservation& memory);
  // The memory a line of `units` code units holds in a list: two bytes a
  // unit and kLineOverhead.
  static constexpr size_t LineMemory(size_t units) { return units * sizeof(char16_t) + kLineOverhead; }
  // A count N, then N bytes; N = -1 is followed by a 4-byte big-endian
  // length (negative: until the client closes); N <= -2 reads until the
  // client closes. Throws BlockTooLarge when a block read until the close
  // grows past kMaxOpenBlockBytes, before those bytes reach the sink.
  void ReadByteBlock(ByteSink& sink);

  // One request of `session`: feeds it what is buffered and what arrives
  // until it has answered, then sends the reply bytes it gave. Throws, with
  // nothing sent, when the session refuses the bytes (its reason) or throws,
  // or when the client closes before the request is whole.
  void Serve(RequestSession& session);

  // The length of `body` as a count line ended by CR LF, then `body` as it
  // is, in pieces of at most kWriteChunk bytes. The count line and the first
  // piece leave in one call, so the body never waits for the client's
  // acknowledgement of the count line.
  void Reply(std::string_view body);

  // The memory the input buffer holds now.
  size_t InputCapacity() const { return input_.Capacity(); }

  // Without waiting: open while the client's close has not been seen, or
  // while unread bytes remain in the input buffer.
  bool CheckOpen();

  enum class Next {
    kBegun,   // bytes of the next request are buffered or waiting on the socket
    kNew,     // nothing yet, and nothing ever: the connection is still new
    kIdle,    // nothing yet after a request: idle until a read receives bytes
    kClosed,  // the client has closed (nothing left unread), or the connection was interrupted
  };
  enum class Look {
    kSocketToo,   // bytes waiting on the socket and the client's close count
    kBufferOnly,  // only buffered bytes count: no system call is made
  };
  // Between two runs (and before the first), without waiting: whether the
  // next request has begun. With kBufferOnly and nothing buffered, the
  // connection counts as idle (or new) even when the next request's bytes or
  // the client's close are already on the socket: the next read sees them.
  // With nothing buffered, the input buffer gives back its memory: an idle
  // connection holds none.
  Next LookForRequest(Look look = Look::kSocketToo);

  // Interrupts the connection (as Interrupt) if it is idle, or new and
  // accepted before `newBefore`; a connection inside a request is left
  // alone. True when it interrupted. From then on the connection never
  // becomes inside a request: bytes arriving just after fail the read.
  // Any thread; REQUIRES: the socket is still open.
  bool InterruptIfIdle(std::chrono::steady_clock::time_point newBefore);

  // Wakes a blocked read so the connection's thread fails and ends. From
  // then on every read that needs the socket fails, an end of stream
  // included (it is the interrupt's, not the client's close), and CheckOpen
  // says closed. Any thread; REQUIRES: the socket is still open (its owner
  // has not closed it).
  void Interrupt();
  // Shuts the sending side down and closes the socket.
  void Close();

 private:
  // Reads up to kReadChunk more bytes into the input buffer (up to
  // kFirstReadBytes while the buffer holds no memory). False when the
  // client has closed its side; throws on a reset, an interrupt or another
  // error.
  bool FillSome();
  void ThrowIfInterrupted() const;
  // Bytes have arrived: the connection is inside a request. False when it
  // was interrupted while idle or new.
  bool EnterRequest();
  // Throws unless `n` bytes are buffered (reading more as needed).
  void Require(size_t n);
  // The raw bytes of the next line, LF not included; the LF is consumed.
  std::string_view TakeLineBytes(size_t& consumed);
  void SendAll(const char* data, size_t size, int flags);
  // Sets the socket's receive timeout to what is left until the deadline of
  // what the connection waits for (the next request, or the rest of this
  // one); throws when nothing is left.
  void ArmReceiveTimeout();

  UniqueSocket socket_;
  std::string peer_;
  SocketEnv& env_;
  Buffer input_;
  bool peerClosed_ = false;
  std::atomic<bool> interrupted_{false};  // set by Interrupt from any thread

  // The connection's own thread moves kNew -> kInRequest <-> kIdle; any
  // thread may move kNew or kIdle -> kInterrupted (InterruptIfIdle), which
  // is final. Both sides change it by compare-and-swap, so a connection is
  // either interrupted while idle or has entered its request, never both.
  enum Phase : int { kNew, kInRequest, kIdle, kInterrupted };
  std::atomic<int> phase_{kNew};
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
  ConnectionTimeouts timeouts_;  // connection's thread
  // When the connection last fell idle (or was accepted), and when its
  // current request began. Connection's thread.
  std::chrono::steady_clock::time_point idleSince_ = accepted_;
  std::chrono::steady_clock::time_point requestSince_ = accepted_;
  std::chrono::milliseconds armed_{0};  // the receive timeout the socket has now
};

// Bytes to text on the wire: one character per byte, 0x80..0xFF as U+FFFD.
std::u16string WireToText(std::string_view bytes);

}  // namespace net
