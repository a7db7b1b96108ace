#include "net/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace net {
namespace {

void Append(Buffer& b, std::string_view bytes) {
  b.EnsureWritable(bytes.size());
  ASSERT_GE(b.WritableBytes(), bytes.size());
  std::memcpy(b.BeginWrite(), bytes.data(), bytes.size());
  b.HasWritten(bytes.size());
}

// n bytes that differ from their neighbours.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// {read index, write index}
using Indices = std::pair<size_t, size_t>;
Indices IndicesOf(const Buffer& b) { return {b.ReadIndex(), b.WriteIndex()}; }

TEST(Buffer, AppendFindAndRetrieve) {
  Buffer b;
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.FindLF(), std::string_view::npos);
  b.Append(nullptr, 0);  // an empty piece (a view of nothing) to a buffer without memory
  EXPECT_EQ(b.Capacity(), 0u);

  Append(b, "ab\ncd\n\nef");
  EXPECT_EQ(IndicesOf(b), Indices(0u, 9u));
  EXPECT_EQ(b.View(), "ab\ncd\n\nef");
  EXPECT_EQ(b.FindLF(), 2u);
  EXPECT_EQ(b.FindLF(2), 2u) << "the LF at `from` itself counts";
  EXPECT_EQ(b.FindLF(3), 5u);
  EXPECT_EQ(b.FindLF(6), 6u);
  EXPECT_EQ(b.FindLF(7), std::string_view::npos);
  EXPECT_EQ(b.FindLF(9), std::string_view::npos);
  EXPECT_EQ(b.FindLF(1000), std::string_view::npos);

  b.Retrieve(3);
  EXPECT_EQ(IndicesOf(b), Indices(3u, 9u));
  EXPECT_EQ(b.View(), "cd\n\nef");
  EXPECT_EQ(b.FindLF(), 2u) << "offsets are counted from the read index";

  b.Retrieve(0);
  EXPECT_EQ(IndicesOf(b), Indices(3u, 9u));

  // Appending after a partial retrieve keeps the unread bytes in front.
  Append(b, "\ngh");
  EXPECT_EQ(b.View(), "cd\n\nef\ngh");
  EXPECT_EQ(b.FindLF(4), 6u);

  // Taking the last readable byte rewinds both indices.
  b.Retrieve(b.ReadableBytes());
  EXPECT_EQ(IndicesOf(b), Indices(0u, 0u));
  EXPECT_EQ(b.ReadableBytes(), 0u);

  Append(b, "xyz");
  EXPECT_EQ(IndicesOf(b), Indices(0u, 3u));
  b.RetrieveAll();
  EXPECT_EQ(IndicesOf(b), Indices(0u, 0u));
}

TEST(Buffer, FindLFSeesBytesAfterANul) {
  Buffer b;
  Append(b, std::string_view("a\0b\n", 4));
  EXPECT_EQ(b.FindLF(), 3u);
}

TEST(Buffer, CompactsBeforeGrowing) {
  Buffer b(64);
  std::string bytes(60, 'a');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  Append(b, bytes);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 60u));
  ASSERT_EQ(b.Capacity(), 64u);

  b.Retrieve(50);
  EXPECT_EQ(IndicesOf(b), Indices(50u, 60u));
  EXPECT_EQ(b.WritableBytes(), 4u);

  // Enough room already: nothing moves.
  b.EnsureWritable(4);
  EXPECT_EQ(IndicesOf(b), Indices(50u, 60u));

  // Room once the 10 unread bytes move to the front: no growth.
  b.EnsureWritable(40);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 10u));
  EXPECT_EQ(b.Capacity(), 64u);
  EXPECT_EQ(b.View(), std::string_view(bytes).substr(50));

  // Not enough even after compacting: grows, keeping the bytes.
  b.Retrieve(2);
  EXPECT_EQ(IndicesOf(b), Indices(2u, 10u));
  b.EnsureWritable(5000);
  EXPECT_EQ(b.ReadIndex(), 0u);
  EXPECT_EQ(b.WriteIndex(), 8u);
  EXPECT_GE(b.WritableBytes(), 5000u);
  EXPECT_EQ(b.View(), std::string_view(bytes).substr(52));

  // Filling up to the announced room works without another growth.
  const size_t capacity = b.Capacity();
  Append(b, std::string(b.WritableBytes(), 'z'));
  EXPECT_EQ(b.Capacity(), capacity);
  EXPECT_EQ(b.WritableBytes(), 0u);
  EXPECT_EQ(b.View().substr(0, 8), std::string_view(bytes).substr(52));
}

TEST(Buffer, GrowsFromEmpty) {
  Buffer b;
  b.EnsureWritable(1);
  EXPECT_GE(b.WritableBytes(), 1u);
  b.EnsureWritable(100000);
  EXPECT_GE(b.WritableBytes(), 100000u);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 0u));
}

TEST(Buffer, PeekInt32IsBigEndianSigned) {
  static const struct {
    const char* label;
    unsigned char bytes[4];
    int32_t value;
  } cases[] = {
      {"zero", {0x00, 0x00, 0x00, 0x00}, 0},
      {"low byte last", {0x00, 0x00, 0x00, 0x07}, 7},
      {"byte order", {0x12, 0x34, 0x56, 0x78}, 0x12345678},
      {"258", {0x00, 0x00, 0x01, 0x02}, 258},
      {"largest", {0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
      {"minus one", {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"smallest", {0x80, 0x00, 0x00, 0x00}, -2147483647 - 1},
      {"minus two", {0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {"high bit in low bytes", {0x00, 0x80, 0x80, 0x80}, 0x00808080},
  };
  for (const auto& c : cases) {
    Buffer b;
    // Behind a consumed prefix, so the read index is not 0.
    Append(b, "xx");
    Append(b, std::string_view(reinterpret_cast<const char*>(c.bytes), 4));
    Append(b, "tail");
    b.Retrieve(2);
    EXPECT_EQ(b.PeekInt32(), c.value) << c.label;
    EXPECT_EQ(IndicesOf(b), Indices(2u, 10u)) << c.label << ": peeking consumes nothing";
  }
}

TEST(Buffer, ShrinkIfIdle) {
  Buffer b;
  Append(b, std::string(100000, 'x'));
  const size_t big = b.Capacity();
  ASSERT_GE(big, 100000u);

  // Unread bytes: nothing is given back.
  b.Retrieve(99999);
  b.ShrinkIfIdle(1024);
  EXPECT_EQ(b.Capacity(), big);
  EXPECT_EQ(IndicesOf(b), Indices(99999u, 100000u));
  EXPECT_EQ(b.View(), "x");

  // Idle: shrinks to `keep`.
  b.Retrieve(1);
  b.ShrinkIfIdle(1024);
  EXPECT_EQ(b.Capacity(), 1024u);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 0u));

  // Already small enough: unchanged.
  b.ShrinkIfIdle(4096);
  EXPECT_EQ(b.Capacity(), 1024u);

  // Still usable afterwards.
  Append(b, "after\n");
  EXPECT_EQ(b.FindLF(), 5u);

  // Keeping nothing gives back all of it, once idle; it grows again on demand.
  b.ShrinkIfIdle(0);
  EXPECT_EQ(b.Capacity(), 1024u) << "bytes still unread";
  b.Retrieve(b.ReadableBytes());
  b.ShrinkIfIdle(0);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 0u));
  Append(b, "again\n");
  EXPECT_EQ(b.View(), "again\n");
}

TEST(Buffer, AppendCopiesBehindTheUnreadBytes) {
  Buffer b;
  b.Append("ab\ncd", 5);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 5u));
  EXPECT_GE(b.Capacity(), 5u);
  b.Retrieve(3);
  const std::string big = Pattern(3000);
  b.Append(big.data(), big.size());  // grows: compacts, then moves the unread bytes along
  EXPECT_EQ(IndicesOf(b), Indices(0u, 3002u));
  EXPECT_EQ(b.View(), "cd" + big);
  b.Append("", 0);
  EXPECT_EQ(IndicesOf(b), Indices(0u, 3002u));
}

}  // namespace
}  // namespace net
