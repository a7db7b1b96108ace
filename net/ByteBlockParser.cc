/*
 * Feeds one counted byte block to a ByteSink as a resumable state machine, in whatever pieces the
 * input buffer holds. Each Feed runs Step until a stage needs more bytes or reaches a final stage.
 * Between calls, the parser's place is kept in stage_, line_, left_ and taken_. A count line is
 * parsed through LineParser and idx::StrToInt; a count of -1 is followed by a 4-byte raw length.
 * Begin then routes either length to the counted or the until-close stage.
 */
#include "net/ByteBlockParser.h"

#include <algorithm>
#include <utility>

#include "base/Error.h"
#include "index/TextRules.h"

namespace net {

// Step and Finish both fail through here, so stage_ and reason_ always change together.
ByteBlockParser::Status ByteBlockParser::Fail(std::string reason) {
  stage_ = Stage::kInvalid;
  reason_ = std::move(reason);
  return Status::kInvalid;
}

void ByteBlockParser::Begin(int64_t length, ByteSink& sink) {
  sink.Announce(length >= 0 ? length : -1);
  if (length < 0) {
    stage_ = Stage::kUntilClose;
  } else {
    left_ = static_cast<uint64_t>(length);
    stage_ = Stage::kCounted;
  }
}

ByteBlockParser::Status ByteBlockParser::Feed(Buffer& input, ByteSink& sink) {
  try {
    return Step(input, sink);
  } catch (...) {
    stage_ = Stage::kInvalid;  // the sink refused the block: it can go no further
    throw;
  }
}

// Stages that only move stage_ break to go round again, so a count line and the block bytes
// buffered with it are handled in one call.
ByteBlockParser::Status ByteBlockParser::Step(Buffer& input, ByteSink& sink) {
  for (;;) {
    switch (stage_) {
      case Stage::kCount: {
        const Status s = line_.Feed(input);
        if (s == Status::kNeedMore) return s;
        if (s == Status::kInvalid) return Fail("Line too long");
        int32_t count = 0;
        try {
          count = idx::StrToInt(WireToText(line_.Line(input)));
        } catch (const idx::Error& e) {
          return Fail(e.what());
        }
        // The line leaves the buffer only after it parsed; a failing parse returns first and
        // leaves it there.
        line_.Retrieve(input);
        if (count == -1) {
          stage_ = Stage::kRawLength;
        } else {
          Begin(count, sink);
        }
        break;
      }
      case Stage::kRawLength: {
        // Nothing leaves the buffer until all four bytes are there.
        if (input.ReadableBytes() < 4) return Status::kNeedMore;
        const int32_t length = input.PeekInt32();
        input.Retrieve(4);
        Begin(length, sink);
        break;
      }
      case Stage::kCounted: {
        if (left_ == 0) {
          stage_ = Stage::kDone;
          break;
        }
        // Example: with left_ 10 and 4 bytes buffered, take is 4 and left_ becomes 6. With left_ 3
        // and 8 buffered, take is 3, and the 5 bytes after the block stay.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(input.ReadableBytes(), left_));
        if (take == 0) return Status::kNeedMore;
        sink.Write(input.Peek(), take);
        input.Retrieve(take);
        left_ -= take;
        break;
      }
      case Stage::kUntilClose: {
        const size_t have = input.ReadableBytes();
        const size_t room = static_cast<size_t>(std::min<uint64_t>(maxOpenBlockBytes_ - taken_, have));
        if (room > 0) {
          sink.Write(input.Peek(), room);
          input.Retrieve(room);
          taken_ += room;
        }
        // Example: with a limit of 10, taken_ 8 and 5 bytes buffered, room is 2. Those 2 bytes
        // reach the sink, and the 3 beyond the limit make it fail.
        return room < have ? Fail("Block too large") : Status::kNeedMore;
      }
      case Stage::kDone:
        return Status::kDone;
      case Stage::kInvalid:
        return Status::kInvalid;
    }
  }
}

ByteBlockParser::Status ByteBlockParser::Finish() {
  // Only a block run until the close is completed by the close; any other unfinished stage fails
  // below.
  if (stage_ == Stage::kUntilClose) stage_ = Stage::kDone;
  if (stage_ == Stage::kDone) return Status::kDone;
  if (stage_ == Stage::kInvalid) return Status::kInvalid;
  return Fail("Connection closed by the client");
}

void ByteBlockParser::Reset() {
  stage_ = Stage::kCount;
  line_.Reset();
  left_ = 0;
  taken_ = 0;
  reason_.clear();
}

}  // namespace net
