// Helpers shared by the framing parsers' tests: every way the tests feed one
// input to a parser, and a blocking Connection that has received the same
// bytes, to compare the two readings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "NetTestSupport.h"
#include "net/Connection.h"

namespace framingtest {

using Pieces = std::vector<std::string_view>;

// Calls `feed` once for every way of cutting `wire` into pieces: whole, in
// two pieces at every split point (the first one empty at 0), and one byte
// at a time. `how` names the way, for failure messages.
inline void ForEachFeeding(std::string_view wire,
                           const std::function<void(const std::string& how, const Pieces& pieces)>& feed) {
  feed("whole", {wire});
  for (size_t i = 0; i < wire.size(); ++i) {
    feed("split at " + std::to_string(i), {wire.substr(0, i), wire.substr(i)});
  }
  Pieces bytes;
  for (size_t i = 0; i < wire.size(); ++i) bytes.push_back(wire.substr(i, 1));
  feed("one byte at a time", bytes);
}

// The server end of a local stream, as a Connection, that has received
// `wire` and then the client's close: its blocking reads see exactly those
// bytes. REQUIRES: `wire` fits in the stream's buffers (tens of KB).
struct ReceivedBytes {
  std::unique_ptr<net::Connection> connection;
  net::UniqueSocket client;
};

inline ReceivedBytes ConnectionThatReceived(std::string_view wire) {
  ReceivedBytes r;
  auto [accepted, client] = nettest::SocketPair();
  r.connection = std::make_unique<net::Connection>(std::move(accepted), "127.0.0.1");
  r.client = std::move(client);
  EXPECT_TRUE(nettest::SendAll(r.client.Get(), wire));
  nettest::ShutdownSend(r.client.Get());
  return r;
}

// The first line of `bytes` as Connection::ReadLine reads it, or "(none)"
// when `bytes` ends before an LF (a read there meets the client's close).
inline std::u16string FirstLine(std::string_view bytes) {
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return u"(none)";
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return net::WireToText(line);
}

// The next line a blocking Connection reads, or "(none)" when the read fails.
inline std::u16string NextLine(net::Connection& connection) {
  try {
    return connection.ReadLine();
  } catch (const std::exception&) {
    return u"(none)";
  }
}

// A string literal with any NUL bytes in it.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

}  // namespace framingtest
