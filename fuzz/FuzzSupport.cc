/*
 * Shared helpers for the fuzz targets: an invariant check that aborts, a mapping of fuzz bytes to
 * UTF-16 units with an escape for any unit, a byte splitter, a temporary folder removed on
 * destruction, and a harness that runs a server callback against a client thread over a socket
 * pair. ServeOverSocketPair starts Client on one end of the pair and calls `serve` on a Connection
 * over the other. A scoped joiner closes that connection and joins the client before the Exchange
 * is returned, so the bytes the client collected are complete when read.
 */
#include "fuzz/FuzzSupport.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/Error.h"
#include "net/SocketEnv.h"

namespace fuzz {

void CheckFailed(const char* cond, std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s (%.*s)\n", file, line, cond,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

std::u16string UnitsFromBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // An escape with fewer than two bytes after it stays the unit 0x00FF; bytes FF 34 12 give
    // U+1234.
    if (b == kWideEscape && i + 2 < bytes.size()) {
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i + 1]) |
                                    (static_cast<unsigned char>(bytes[i + 2]) << 8));
      i += 2;
    } else {
      text += static_cast<char16_t>(b);
    }
  }
  return text;
}

std::vector<std::string_view> SplitBytes(std::string_view bytes, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    // Always yields at least one part: "" gives one empty part, and "a,b," with separator ','
    // gives "a", "b", "".
    const size_t at = bytes.find(separator);
    parts.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return parts;
    bytes.remove_prefix(at + 1);
  }
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = base != nullptr && *base != '\0' ? base : "";
  // An empty TMPDIR counts as unset.
  if (dir.empty()) dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = dir + "/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the six X's in the string's own buffer, which then becomes path_.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Clear() const {
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

namespace {

// The client's side: writes `input` in pieces and shuts its sending side
// down when done (or when the server has gone), reading everything the
// server sends until the server closes.
void Client(int fd, std::string_view input, size_t piece, std::string& received) {
  size_t off = 0;
  bool shut = false;
  char buf[65536];
  for (;;) {
    // Shutting the write side once all input is sent lets the server read end of input.
    if (off == input.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!shut && (p.revents & POLLOUT)) {
      // A `piece` of 0, or a remainder shorter than `piece`, sends the whole remainder: 10 bytes
      // with piece 4 go as 4, 4, 2.
      const size_t want = piece == 0 || input.size() - off < piece ? input.size() - off : piece;
      const ssize_t w = ::send(fd, input.data() + off, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        off = input.size();  // the server has closed: nothing more can go
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        received.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return;
      }
    }
  }
}

}  // namespace

Exchange ServeOverSocketPair(std::string_view input, size_t piece,
                             const std::function<void(net::Connection&)>& serve) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  net::UniqueSocket clientEnd(fds[1]);
  Exchange exchange;
  {
    net::Connection connection(net::UniqueSocket(fds[0]), "127.0.0.1");
    std::thread client(Client, clientEnd.Get(), input, piece, std::ref(exchange.sent));
    // Whatever way the loop ends, the client sees the close and is joined
    // before `exchange` is read.
    struct Joiner {
      net::Connection& connection;
      std::thread& client;
      // Close must come before join, or the client would wait in poll for a close that never
      // comes.
      ~Joiner() {
        connection.Close();
        client.join();
      }
    } joiner{connection, client};
    for (;;) {
      try {
        serve(connection);
      } catch (const idx::Error&) {
        break;  // a failed run closes the connection without a word
      }
      ++exchange.runs;
      if (!connection.CheckOpen()) break;
    }
  }
  return exchange;
}

}  // namespace fuzz
