// QueryCaptureReader: reads the queries a server captured (--capture), one
// after another from one or more capture files, each into the key and the
// device lines the server's matcher got, so that a tool can answer them
// again from other catalogs.
//
// A capture file is UTF-8 text without a mark, lines ended by LF. Each query
// is a header line, then its device lines:
//   @ <hour> <key> <n>
//   <device line 1>
//   ...
//   <device line n>
// <hour> is the UTC hour the query was answered in, yyyy-mm-ddThh; <key> the
// platform key line as the server decoded it (any text without LF, blanks
// and the empty text included: it runs from after the hour's blank to the
// last blank of the line); <n> the count of device lines, decimal. The device
// lines are the query's as decoded, empty ones included, every character but
// LF kept (a CR too). Nothing else: no finer time, no client address.
//
// A malformed header, a query cut short (fewer lines than its count before
// the end of its file, or a last line without its LF: a file still being
// written) and text that is not UTF-8 give a warning, "<file>:<line>:
// warning: <text>", and reading goes on at the next well-formed header; a
// stretch of lines that hold no header gives one warning, not one a line.
// Thread safety: none; a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Env.h"
#include "index/TextList.h"

namespace idx {

struct CapturedQuery {
  std::string hour;    // yyyy-mm-ddThh, UTC
  std::u16string key;  // the platform key line
  TextList devices;    // the device lines, in order
  std::string file;    // where it was read: the file as given
  int64_t line = 0;    // and its header's line, from 1
};

// Appends one query in the capture format: `request` is the key line, then
// the device lines (REQUIRES: request.Count() >= 1; no line holds LF);
// `hour` as yyyy-mm-ddThh. The writer's half of the format, kept here so that
// the two cannot drift apart.
void AppendCapturedQuery(std::string_view hour, const TextList& request, std::string& out);

// The UTC hour of `secondsSinceEpoch` as a capture names it, yyyy-mm-ddThh.
std::string CaptureHour(int64_t secondsSinceEpoch);

class QueryCaptureReader {
 public:
  // Reads the files in the order given (e.g. FILE.1, then FILE, oldest
  // first), through `env`, which must outlive the reader. A file is opened
  // when reading reaches it.
  explicit QueryCaptureReader(std::vector<std::string> paths, Env& env = Env::Default());
  QueryCaptureReader(const QueryCaptureReader&) = delete;
  QueryCaptureReader& operator=(const QueryCaptureReader&) = delete;
  ~QueryCaptureReader();

  // Reads the next well-formed query into `query`; false once every file is
  // read. Throws idx::Error "Cannot open the query capture \"<path>\":
  // <reason>" (or "Cannot read ...") when a file cannot be opened or read.
  bool Next(CapturedQuery& query);

  // The warnings so far, in the order met.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  // The next line of the current file, without its LF, into `line`; false
  // at the file's end. `complete` is false for a last line without LF.
  bool ReadLine(std::string& line, bool& complete);
  bool OpenNext();
  void Warn(int64_t line, const std::string& text);

  const std::vector<std::string> paths_;
  Env& env_;
  size_t next_ = 0;   // the index in paths_ of the next file to open
  std::string path_;  // the file being read
  UniqueFd fd_;
  std::string buffer_;  // read from the file, not yet taken as lines
  size_t taken_ = 0;    // bytes of buffer_ already taken
  bool eof_ = false;
  int64_t lineNo_ = 0;  // the last line taken
  std::vector<std::string> warnings_;
};

}  // namespace idx
