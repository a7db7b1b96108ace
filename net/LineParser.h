// LineParser: finds the line at the front of a connection's input buffer as
// its bytes arrive, without waiting for any. A line ends with LF, and one CR
// directly before the LF is dropped from its text; at most
// Connection::kMaxLineBytes bytes (a CR included) may come before the LF.
// The framing parsers read their count lines and list lines through it.
// Each feed looks only at the bytes the one before had not seen, so a line
// that arrives one byte at a time costs time linear in its length.
// Thread safety: none; a parser belongs to one connection.
#pragma once

#include <cstddef>
#include <string_view>

#include "net/Buffer.h"

namespace net {

// What a framing parser says after a feed.
enum class ParseStatus {
  kNeedMore,  // a valid beginning: feed again once more bytes have arrived
  kDone,      // complete
  kInvalid,   // the bytes break the framing: the connection is to be closed
  // A session's only (see RequestSession::AllowLaterAnswers): the request
  // is complete and taken, and its answer comes later.
  kPending,
};

class LineParser {
 public:
  // Looks on for the line's LF in `input`. kDone: Line() is the line.
  // kInvalid: no LF among the first kMaxLineBytes + 1 bytes ("Line too
  // long"). REQUIRES: since the last call for this line, bytes were only
  // appended to `input`, none taken from its front.
  ParseStatus Feed(const Buffer& input);
  // The line's bytes, without its LF and without one CR directly before it.
  // REQUIRES: Feed returned kDone, and `input` is unchanged since.
  std::string_view Line(const Buffer& input) const;
  // Takes the line and its LF from the front of `input` and starts over for
  // the next line. REQUIRES: as for Line.
  void Retrieve(Buffer& input);
  // Starts over without taking anything.
  void Reset() {
    scanned_ = 0;
    found_ = false;
  }

 private:
  // Bytes of the line looked at so far: those before the LF, and the LF
  // itself once found.
  size_t scanned_ = 0;
  bool found_ = false;
};

}  // namespace net
