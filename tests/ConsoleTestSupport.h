// Helpers shared by the console's tests: blocks appended by many threads at
// once and the check that each arrives whole and in its thread's order, and
// the wait for a writer that has stalled on an output nobody reads.
// Thread safety: Block and LineText from any thread; the checks and the
// wait on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/Unicode.h"
#include "index/TextList.h"

namespace shell::test {

// kThreads threads append kBlocks blocks each, of kLinesPerBlock lines.
inline constexpr int kThreads = 8;
inline constexpr int kBlocks = 200;
inline constexpr int kLinesPerBlock = 5;

inline std::string LineText(int thread, int block, int line) {
  return "t" + std::to_string(thread) + " b" + std::to_string(block) + " l" + std::to_string(line);
}

inline idx::TextList Block(int thread, int block) {
  idx::TextList lines;
  for (int l = 0; l < kLinesPerBlock; ++l) lines.Add(idx::FromUtf8(LineText(thread, block, l)));
  return lines;
}

// Checks that `lines` holds every block of every thread, each block whole and
// in order, and each thread's blocks in the order it appended them.
inline void ExpectWholeBlocks(const std::vector<std::string>& lines) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kBlocks * kLinesPerBlock));
  std::map<int, int> nextBlock;
  for (size_t i = 0; i < lines.size(); i += kLinesPerBlock) {
    int thread = -1;
    int block = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "t%d b%d", &thread, &block), 2) << lines[i];
    ASSERT_EQ(block, nextBlock[thread]) << "thread " << thread << " at line " << i;
    ++nextBlock[thread];
    for (int l = 0; l < kLinesPerBlock; ++l) {
      ASSERT_EQ(lines[i + static_cast<size_t>(l)], LineText(thread, block, l))
          << "block broken up at line " << i + l;
    }
  }
}

// ExpectWholeBlocks for text of lines each ended by `eol`.
inline void ExpectWholeLines(const std::string& text, const std::string& eol = "\n") {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find(eol, at);
    ASSERT_NE(end, std::string::npos) << "output does not end with a line end";
    lines.push_back(text.substr(at, end - at));
    at = end + eol.size();
  }
  ExpectWholeBlocks(lines);
}

// Returns once `appended`, which a writer counts its appends in, has not
// moved for 50 ms in a row: the output is full and the writer waits for
// room.
inline void WaitUntilStalled(const std::atomic<long>& appended) {
  for (long seen = -1, quiet = 0; quiet < 50; ++quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (appended != seen) quiet = 0;
    seen = appended;
  }
}

}  // namespace shell::test
