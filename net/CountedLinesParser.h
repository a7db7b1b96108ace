// CountedLinesParser: reads one counted line list from a connection's input
// buffer as its bytes arrive, without waiting for any. A count line comes
// first, parsed as idx::StrToInt parses it; then that many lines. A negative
// count is followed by 4 raw bytes, a big-endian count of the lines that
// follow (none when that count is zero or negative). Lines end as
// LineParser says; their bytes 0x80..0xFF become U+FFFD (WireToText).
// Each line is charged to the request's memory reservation
// (Connection::LineMemory) before it is added, so a client cannot make the
// server hold more than the reservation allows, whatever count it announces.
// The list's bytes leave the front of the input buffer as they are parsed;
// the bytes after the list stay there (a following request may share its
// packet).
// Thread safety: none; a parser belongs to one connection.
#pragma once

#include <cstdint>
#include <string>

#include "index/TextList.h"
#include "net/Buffer.h"
#include "net/LineParser.h"
#include "net/RequestMemoryBudget.h"

namespace net {

class CountedLinesParser {
 public:
  using Status = ParseStatus;

  // Parses on from where the last call stopped, through the bytes `input`
  // holds, and takes from its front the bytes it has parsed. kDone: List()
  // is the list, `input` holds the bytes after it, and further calls take
  // nothing. kInvalid: Reason() says why; what `input` holds is of no
  // further use. kInvalid and kDone are final until Reset.
  // REQUIRES: between calls, bytes were only appended to `input`; `memory`
  // is the same reservation on every call, and is kept until the list is
  // gone (its lines are charged to it).
  Status Feed(Buffer& input, RequestMemoryBudget::Reservation& memory);

  // The client has closed its side, and every byte it sent has been fed:
  // kDone when the list was already complete; otherwise kInvalid
  // ("Connection closed by the client"): a list cut short, even just before
  // its last LF, is no list, and a parser fed no byte at all fails too:
  // whether a close came between requests is for the caller to see.
  Status Finish();

  // The list read. REQUIRES: Feed or Finish returned kDone. The caller may
  // change it or move it away.
  idx::TextList& List();

  // The lines read so far, whatever the stage: all of them once the list is
  // done, those before the failure or the cut of one that is not (a failed
  // request's key line, for its record). Valid until the next Feed or Reset.
  const idx::TextList& LinesSoFar() const { return list_; }

  // Why the bytes were refused, in the words of the server's errors: "Line
  // too long", "'...' is not a valid integer value", "Request too large",
  // "Too much request memory in use", "Connection closed by the client".
  // Empty unless the parser has failed.
  const std::string& Reason() const { return reason_; }

  // Forgets the list and any failure: ready for the next request.
  void Reset();

 private:
  enum class Stage { kCount, kRawCount, kLines, kDone, kInvalid };

  Status Fail(std::string reason);

  Stage stage_ = Stage::kCount;
  LineParser line_;
  int64_t left_ = 0;  // lines still to come in kLines
  idx::TextList list_;
  std::string reason_;
};

}  // namespace net
