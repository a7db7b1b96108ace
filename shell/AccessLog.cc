/*
 * Turns each request record into one line of text and hands it to an AsyncFileWriter, which writes
 * it from its own thread. Every line starts with a local time stamp. Text a client sent goes
 * through Field, and the server's own refusal and error text goes through Quoted, so no field can
 * break the line or its space-separated layout.
 */
#include "shell/AccessLog.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/Error.h"
#include "base/LocalTime.h"
#include "base/Unicode.h"

namespace shell {
namespace {

// "2026-03-01T10:42:00.123+0100": ISO 8601, local time, milliseconds.
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  // Both floors come from the same now. At 10:42:00.123 the seconds print as 10:42:00, and the
  // millisecond count modulo one second gives 123, printed as .123.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  const std::tm local = idx::LocalTime(seconds);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%s", date,
                static_cast<int>((millis.time_since_epoch() % std::chrono::seconds(1)).count()), zone);
  return text;
}

// What a client sent, made safe for one field of a line: printable ASCII
// without blanks, quotes or backslashes as it is, anything else as '?', at
// most 64 characters.
std::string Field(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text.substr(0, 64)) {
    // Only units from '!' to '~' other than the quote and backslash pass, so a space, a tab or any
    // non-ASCII unit becomes '?', and "a b" logs as a?b.
    out += (c > u' ' && c < 0x7F && c != u'"' && c != u'\\') ? static_cast<char>(c) : '?';
  }
  // An empty field logs as "-", so the line keeps its count of space-separated fields.
  return out.empty() ? "-" : out;
}

// Our own text (a refusal) in quotes, with no quote or line end inside.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Quotes and line ends become apostrophes, so the closing quote ends the field and the record
  // stays on one line.
  for (const char c : text) out += (c == '"' || c == '\n' || c == '\r') ? '\'' : c;
  return out + "\"";
}

}  // namespace

// The writer thread calls this with the number of lines it lost, and stamps that notice with the
// time like every other line.
AccessLog::AccessLog(std::string path, idx::Env& env)
    : file_(std::move(path),
            AsyncFileWriter::Settings{"access log", kMaxQueuedBytes, 0,
                                      [](uint64_t dropped) {
                                        return TimeStamp() +
                                               " access log fell behind: " + std::to_string(dropped) +
                                               " lines dropped\n";
                                      }},
            env) {}

void AccessLog::Query(const net::QueryRecord& r) {
  file_.Append(TimeStamp() + " query " + std::string(r.client.empty() ? "-" : r.client) +
               " key=" + Field(r.key) + " devices=" + std::to_string(r.devices) +
               " answers=" + std::to_string(r.answers) + " bytes=" + std::to_string(r.replyBytes) +
               " us=" + std::to_string(r.micros) + "\n");
}

void AccessLog::QueryFailed(const net::QueryRecord& r) {
  // A failure that abandoned nothing gets no line.
  if (r.abandoned.empty()) return;
  file_.Append(TimeStamp() + " query " + std::string(r.client.empty() ? "-" : r.client) +
               " key=" + Field(r.key) + " devices=" + std::to_string(r.devices) +
               " answers=0 bytes=0 us=" + std::to_string(r.micros) +
               " abandoned=" + std::string(r.abandoned) + " error=" + Quoted(r.error) + "\n");
}

void AccessLog::Upload(const net::UploadRecord& r) {
  // A non-empty refusal wins, and the stored name is then left out.
  const std::string outcome =
      r.refusal.empty() ? "stored=" + std::string(r.stored) : "refused=" + Quoted(r.refusal);
  file_.Append(TimeStamp() + " upload " + std::string(r.client.empty() ? "-" : r.client) + " " + outcome +
               " bytes=" + std::to_string(r.bytes) + " us=" + std::to_string(r.micros) + "\n");
}

}  // namespace shell
