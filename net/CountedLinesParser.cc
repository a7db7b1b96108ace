/*
 * Reads a counted line list in pieces: Feed runs a stage machine that reads a count line, then an
 * optional 4-byte raw count, then that many lines, each charged to `memory` before it is kept. Any
 * failure goes through Fail, which makes the stage final, and Finish decides what a close leaves
 * behind.
 */
#include "net/CountedLinesParser.h"

#include <cassert>
#include <utility>

#include "base/Error.h"
#include "index/TextRules.h"
#include "net/Connection.h"

namespace net {

// Because the stage becomes kInvalid, every later Feed or Finish returns kInvalid until Reset.
CountedLinesParser::Status CountedLinesParser::Fail(std::string reason) {
  stage_ = Stage::kInvalid;
  reason_ = std::move(reason);
  return Status::kInvalid;
}

CountedLinesParser::Status CountedLinesParser::Feed(Buffer& input, RequestMemoryBudget::Reservation& memory) {
  for (;;) {
    switch (stage_) {
      case Stage::kCount: {
        const Status s = line_.Feed(input);
        if (s == Status::kNeedMore) return s;
        if (s == Status::kInvalid) return Fail("Line too long");
        try {
          left_ = idx::StrToInt(WireToText(line_.Line(input)));
        } catch (const idx::Error& e) {
          return Fail(e.what());
        }
        line_.Retrieve(input);
        // A count such as "-1" sends the parser on to read the real count as 4 raw bytes.
        stage_ = left_ < 0 ? Stage::kRawCount : Stage::kLines;
        break;
      }
      case Stage::kRawCount:
        // Nothing is taken from `input` until all 4 bytes are there.
        if (input.ReadableBytes() < 4) return Status::kNeedMore;
        left_ = input.PeekInt32();
        input.Retrieve(4);
        stage_ = Stage::kLines;
        break;
      case Stage::kLines: {
        // A count of 2 passes here three times: two lines are read, then the stage moves to kDone.
        if (left_ <= 0) {
          stage_ = Stage::kDone;
          break;
        }
        const Status s = line_.Feed(input);
        if (s == Status::kNeedMore) return s;
        if (s == Status::kInvalid) return Fail("Line too long");
        const std::string_view bytes = line_.Line(input);
        try {
          // The charge comes before Add and Retrieve, so a line that would go over the budget is
          // neither kept nor taken from `input`.
          memory.Grow(Connection::LineMemory(bytes.size()));  // one code unit per byte
        } catch (const idx::Error& e) {
          return Fail(e.what());
        }
        list_.Add(WireToText(bytes));
        line_.Retrieve(input);
        --left_;
        break;
      }
      case Stage::kDone:
        return Status::kDone;
      case Stage::kInvalid:
        return Status::kInvalid;
    }
  }
}

CountedLinesParser::Status CountedLinesParser::Finish() {
  if (stage_ == Stage::kDone) return Status::kDone;
  if (stage_ == Stage::kInvalid) return Status::kInvalid;
  // Any unfinished stage fails here, including kCount when no byte was ever fed.
  return Fail("Connection closed by the client");
}

idx::TextList& CountedLinesParser::List() {
  assert(stage_ == Stage::kDone);
  return list_;
}

void CountedLinesParser::Reset() {
  stage_ = Stage::kCount;
  line_.Reset();
  left_ = 0;
  list_ = idx::TextList();
  reason_.clear();
}

}  // namespace net
