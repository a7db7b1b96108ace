/*
 * Scans the front of a connection's input buffer for the LF that ends its line, starting each feed
 * where the last one stopped, then gives the line's text and takes it away along with its LF.
 */
#include "net/LineParser.h"

#include <cassert>

#include "net/Connection.h"

namespace net {

ParseStatus LineParser::Feed(const Buffer& input) {
  if (found_) return ParseStatus::kDone;
  const size_t lf = input.FindLF(scanned_);
  if (lf == std::string_view::npos) {
    // The next feed starts past these bytes. With a limit of 4, five bytes and no LF give
    // kInvalid.
    scanned_ = input.ReadableBytes();
    return scanned_ > Connection::kMaxLineBytes ? ParseStatus::kInvalid : ParseStatus::kNeedMore;
  }
  if (lf > Connection::kMaxLineBytes) return ParseStatus::kInvalid;
  scanned_ = lf + 1;
  found_ = true;
  return ParseStatus::kDone;
}

std::string_view LineParser::Line(const Buffer& input) const {
  assert(found_ && scanned_ <= input.ReadableBytes());
  size_t length = scanned_ - 1;
  if (length > 0 && input.Peek()[length - 1] == '\r') --length;
  return std::string_view(input.Peek(), length);
}

void LineParser::Retrieve(Buffer& input) {
  assert(found_);
  input.Retrieve(scanned_);
  Reset();
}

}  // namespace net
