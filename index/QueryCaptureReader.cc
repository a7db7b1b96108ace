/*
 * Reads back the queries a server captured and writes them in the same format, so that writer and
 * reader share one definition of the header line. AppendCapturedQuery and CaptureHour produce a
 * query's text, and ParseHeader and IsHour check it on the way back. QueryCaptureReader::Next
 * drives the reading: OpenNext opens the files in order and resets the per-file state, and
 * ReadLine hands out lines from buffer_, refilling it by kReadBytes at a time. Next then parses a
 * header, collects its device lines and checks them for UTF-8. Anything malformed becomes a
 * warning in warnings_, and reading goes on.
 */
#include "index/QueryCaptureReader.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/Error.h"
#include "base/Unicode.h"

namespace idx {
namespace {

constexpr size_t kReadBytes = size_t{64} << 10;
// More device lines than any query could carry (a query is at most a few
// tens of MB): a count past it is no count.
constexpr size_t kMaxCountDigits = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Expects both characters to be digits already; IsHour checks them before calling it.
int TwoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// yyyy-mm-ddThh with a month, day and hour that can be.
bool IsHour(std::string_view s) {
  // The dashes sit at 4 and 7 and the T at 10. The day is checked only against 31, whatever the
  // month.
  if (s.size() != 13 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
  for (const size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12}) {
    if (!IsDigit(s[at])) return false;
  }
  const int month = TwoDigits(s, 5);
  const int day = TwoDigits(s, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && TwoDigits(s, 11) <= 23;
}

// Splits "@ <hour> <key> <n>"; false when the line is no header.
bool ParseHeader(std::string_view line, std::string_view& hour, std::string_view& key, size_t& count) {
  // The shortest header is 17 bytes: "@ ", the 13-byte hour, a blank and one more byte. The key
  // may be empty, as in "@ <hour>  3", where rest is " 3".
  if (line.size() < 2 + 13 + 1 + 1 || line.substr(0, 2) != "@ " || line[15] != ' ') return false;
  hour = line.substr(2, 13);
  if (!IsHour(hour)) return false;
  const std::string_view rest = line.substr(16);  // "<key> <n>"
  // The last blank splits key from count, so "a b 2" gives the key "a b" and the count 2.
  const size_t blank = rest.rfind(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view digits = rest.substr(blank + 1);
  if (digits.empty() || digits.size() > kMaxCountDigits) return false;
  count = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return false;
    count = count * 10 + static_cast<size_t>(c - '0');
  }
  key = rest.substr(0, blank);
  return true;
}

bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    uint32_t c = 0;
    const size_t n = ReadUtf8(p, left, c);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// `line` as UTF-16; the common case, ASCII, a unit a byte without the
// decoder.
std::u16string Widen(const std::string& line) {
  // ORs every byte together: if none has its high bit set the line is ASCII and the byte copy
  // stands; otherwise the copy is dropped and the line is decoded with FromUtf8.
  std::u16string out(line.size(), u'\0');
  unsigned char any = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    any |= c;
    out[i] = c;
  }
  return any < 0x80 ? out : FromUtf8(line);
}

}  // namespace

void AppendCapturedQuery(std::string_view hour, const TextList& request, std::string& out) {
  const std::vector<std::u16string>& lines = request.Lines();
  size_t units = 0;
  for (const std::u16string& line : lines) units += line.size() + 1;
  // The reserve counts UTF-16 units as bytes. The 16 spare bytes are meant for "@ ", the blanks,
  // the count and the LF.
  out.reserve(out.size() + hour.size() + 16 + units);
  out += "@ ";
  out += hour;
  out += ' ';
  out += ToUtf8(lines.front());
  out += ' ';
  // The first line of the request is the key, so the count is one less than the number of lines.
  out += std::to_string(lines.size() - 1);
  out += '\n';
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::u16string& line = lines[i];
    // The common case: a query's text is ASCII, a byte a unit.
    const size_t at = out.size();
    out.resize(at + line.size());
    char* p = out.data() + at;
    char16_t any = 0;
    for (const char16_t c : line) {
      any |= c;
      *p++ = static_cast<char>(c);
    }
    // A unit of 0x80 or more cannot stand as one byte, so the bytes just written are cut off and
    // the line is encoded by ToUtf8 instead.
    if (any >= 0x80) {
      out.resize(at);
      out += ToUtf8(line);
    }
    out += '\n';
  }
}

std::string CaptureHour(int64_t secondsSinceEpoch) {
  using namespace std::chrono;
  const sys_seconds t{seconds(secondsSinceEpoch)};
  // floor rounds towards earlier days, so the hour stays in 0..23; 90000 seconds is one day and
  // one hour, giving hour 01.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const auto hour = duration_cast<hours>(t - day).count();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(hour));
  return text;
}

QueryCaptureReader::QueryCaptureReader(std::vector<std::string> paths, Env& env)
    : paths_(std::move(paths)), env_(env) {}

QueryCaptureReader::~QueryCaptureReader() {
  // The descriptor is released and closed through env_, the way it was opened.
  if (fd_.Valid()) env_.Close(fd_.Release());
}

void QueryCaptureReader::Warn(int64_t line, const std::string& text) {
  warnings_.push_back(path_ + ":" + std::to_string(line) + ": warning: " + text);
}

bool QueryCaptureReader::OpenNext() {
  // Resetting the buffer, eof_ and lineNo_ keeps bytes and line numbers of one file from carrying
  // into the next; numbers start again from 1.
  if (fd_.Valid()) env_.Close(fd_.Release());
  if (next_ >= paths_.size()) return false;
  path_ = paths_[next_++];
  fd_ = UniqueFd(env_.Open(path_.c_str(), O_RDONLY | kOpenNoInherit));
  if (!fd_.Valid()) throw PosixError("Cannot open the query capture \"" + path_ + "\"", errno);
  buffer_.clear();
  taken_ = 0;
  eof_ = false;
  lineNo_ = 0;
  return true;
}

bool QueryCaptureReader::ReadLine(std::string& line, bool& complete) {
  for (;;) {
    const size_t lf = buffer_.find('\n', taken_);
    if (lf != std::string::npos) {
      line.assign(buffer_, taken_, lf - taken_);
      taken_ = lf + 1;
      complete = true;
      ++lineNo_;
      return true;
    }
    // At the end of the file, bytes without an LF come back once as an incomplete line; after that
    // the call returns false.
    if (eof_) {
      if (taken_ == buffer_.size()) return false;
      line.assign(buffer_, taken_);
      taken_ = buffer_.size();
      complete = false;
      ++lineNo_;
      return true;
    }
    // Only the unfinished line stays in the buffer, so the buffer grows only as far as the longest
    // line plus one read.
    buffer_.erase(0, taken_);  // keep only the line being read
    taken_ = 0;
    const size_t had = buffer_.size();
    buffer_.resize(had + kReadBytes);
    ssize_t got;
    do {
      got = env_.Read(fd_.Get(), buffer_.data() + had, kReadBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // errno is saved before resize, which could change it.
      const int err = errno;
      buffer_.resize(had);
      throw PosixError("Cannot read the query capture \"" + path_ + "\"", err);
    }
    buffer_.resize(had + static_cast<size_t>(got));
    eof_ = got == 0;
  }
}

bool QueryCaptureReader::Next(CapturedQuery& query) {
  std::string line;
  bool complete = true;
  bool skipping = false;  // within a stretch of lines that hold no header, already told
  for (;;) {
    // A closed descriptor means the last file has ended. skipping is reset there, so a bad line in
    // a new file is reported again.
    if (!fd_.Valid() && !OpenNext()) return false;
    if (!ReadLine(line, complete)) {
      env_.Close(fd_.Release());
      skipping = false;
      continue;
    }
    // Saved because reading the device lines moves lineNo_ on.
    const int64_t headerLine = lineNo_;
    std::string_view hour;
    std::string_view key;
    size_t count = 0;
    if (!ParseHeader(line, hour, key, count)) {
      if (!complete) {
        Warn(headerLine, "query cut short: its header line has no line end");
      } else if (!skipping) {
        Warn(headerLine,
             "not a query header (\"@ <yyyy-mm-ddThh> <key> <n>\"); lines skipped up to the next one");
        skipping = true;
      }
      continue;
    }
    skipping = false;
    if (!complete) {
      Warn(headerLine, "query cut short: its header line has no line end");
      continue;
    }
    // The header's pieces point into `line`, which the device lines reuse.
    query.hour = std::string(hour);
    const std::string keyBytes(key);
    bool utf8 = IsUtf8(keyBytes);
    int64_t badLine = headerLine;
    query.devices = TextList();
    size_t got = 0;
    bool cut = false;
    // All counted lines are read even after a non-UTF-8 one, so reading resumes just past this
    // query.
    while (got < count) {
      if (!ReadLine(line, complete) || !complete) {
        cut = true;
        break;
      }
      if (utf8 && !IsUtf8(line)) {
        utf8 = false;
        badLine = lineNo_;
      }
      query.devices.Add(Widen(line));
      ++got;
    }
    // A cut query means ReadLine met the end of the file, so the next pass closes it and moves on.
    if (cut) {
      Warn(headerLine, "query cut short: " + std::to_string(got) + " of its " + std::to_string(count) +
                           " device lines before the end of the file");
      continue;
    }
    if (!utf8) {
      Warn(badLine, "not UTF-8 text; the query of line " + std::to_string(headerLine) + " skipped");
      continue;
    }
    query.key = FromUtf8(keyBytes);
    query.file = path_;
    query.line = headerLine;
    return true;
  }
}

}  // namespace idx
