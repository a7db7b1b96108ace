// ByteBlockParser: reads one counted byte block from a connection's input
// buffer as its bytes arrive, without waiting for any, and hands the bytes
// on to a ByteSink as they come, so that no block is ever held whole. A
// count line N comes first, parsed as idx::StrToInt parses it (and ended as
// LineParser says); then N bytes, as they are. N = -1 is followed by a
// 4-byte big-endian length: the block's, or when negative, the block runs
// until the client closes. N <= -2 runs until the client closes. A block
// run until the close may hold at most the limit given (by default
// Connection::kMaxOpenBlockBytes, the largest length a count can announce).
// The block's bytes leave the front of the input buffer as they are handed
// on; the bytes after a counted block stay there.
// Thread safety: none; a parser belongs to one connection.
#pragma once

#include <cstdint>
#include <string>

#include "net/Buffer.h"
#include "net/Connection.h"
#include "net/LineParser.h"

namespace net {

class ByteBlockParser {
 public:
  using Status = ParseStatus;

  // `maxOpenBlockBytes`: the most a block run until the close may hold.
  explicit ByteBlockParser(uint64_t maxOpenBlockBytes = Connection::kMaxOpenBlockBytes)
      : maxOpenBlockBytes_(maxOpenBlockBytes) {}

  // Parses on from where the last call stopped, through the bytes `input`
  // holds. Once the length is known the sink hears it (Announce, once: the
  // length, or -1 for a block run until the close); then every block byte
  // buffered goes to it (Write, in pieces that are never empty) and leaves
  // `input`. kDone: the counted block is whole, `input` holds the bytes
  // after it, and further calls take nothing. A block run until the close
  // takes every byte that arrives and ends only with Finish. kInvalid:
  // Reason() says why; a block run until the close that would pass the
  // limit fails once its first byte beyond it arrives, the bytes up to the
  // limit having gone to the sink. kInvalid and kDone are final until
  // Reset. What the sink throws passes through to the caller, and leaves
  // the parser failed.
  // REQUIRES: between calls, bytes were only appended to `input`; `sink` is
  // the same on every call.
  Status Feed(Buffer& input, ByteSink& sink);

  // The client has closed its side, and every byte it sent has been fed:
  // ends a block run until the close (kDone), or one already complete;
  // anything else was cut short: kInvalid ("Connection closed by the
  // client"), a parser fed no byte at all included: whether a close came
  // between requests is for the caller to see.
  Status Finish();

  // Why the bytes were refused, in the words of the server's errors: "Line
  // too long", "'...' is not a valid integer value", "Block too large",
  // "Connection closed by the client". Empty unless the parser has failed,
  // and empty when the sink threw (its exception carries the reason).
  const std::string& Reason() const { return reason_; }

  // Forgets the block and any failure: ready for the next request.
  void Reset();

 private:
  enum class Stage { kCount, kRawLength, kCounted, kUntilClose, kDone, kInvalid };

  Status Fail(std::string reason);
  // Announces the length read from the count line or the raw length, and
  // moves on to the block's bytes.
  void Begin(int64_t length, ByteSink& sink);
  Status Step(Buffer& input, ByteSink& sink);

  const uint64_t maxOpenBlockBytes_;
  Stage stage_ = Stage::kCount;
  LineParser line_;
  uint64_t left_ = 0;   // bytes still to come in kCounted
  uint64_t taken_ = 0;  // bytes handed on in kUntilClose
  std::string reason_;
};

}  // namespace net
