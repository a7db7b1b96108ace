// Explain: why a device list gets the answer it gets from one platform
// catalog, line by line, taking the very steps idx::MatchDrivers takes:
//
// - A group of devices begins at the list's start and at each empty line.
//   After an ID of a group is offered a package, the group's further IDs
//   are not looked up.
// - A line with "=" sets the device name and value for the IDs after it,
//   until the next such line, across group boundaries too; it is never
//   looked up as an ID. Before the first one the value is the empty text.
// - Every other line (an empty one too) is looked up as a hardware ID: the
//   index's first line of that name, compared without regard to case. Its
//   record's driver value (field 0) offers the package when the device's
//   value orders before it; otherwise the group goes on to its next ID.
// - A record the matcher cannot read (a missing field, a field that is no
//   integer, a package line outside the list) abandons the whole query:
//   the server closes the connection without an answer, and nothing after
//   that line is looked at.
//
// So the groups offered, in order, are exactly the lines MatchDrivers
// answers, and an abandoned explanation carries the matcher's own error.
// Thread safety: ExplainMatch only reads the catalog and asks `sizer`;
// safe to run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Env.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "index/TextList.h"

namespace catalog {

enum class LineVerdict {
  kSeparator,    // an empty line no index name matches: it only begins a group
  kDevice,       // name=value: the device name and value of the IDs after it
  kSkipped,      // an earlier ID of the group was offered a package
  kNoIndexLine,  // the index has no (reachable) line of this name
  kNotNewer,     // the catalog's value does not order after the device's
  kOffered,      // the group's answer line
  kAbandons,     // the record breaks the query
};

struct LineExplanation {
  int64_t line = 0;  // in the list, from 0
  std::u16string text;
  LineVerdict verdict = LineVerdict::kSeparator;
  // The device name and value in force (kDevice: the ones it sets), and the
  // list line that set them: -1 before any name=value line.
  std::u16string deviceName;
  std::u16string deviceValue;
  int64_t valueLine = -1;
  // What the index holds for a looked-up or skipped ID: its record, and
  // where the record leads as far as it can be read (the package path and
  // the entry's device name).
  bool inIndex = false;
  std::u16string record;
  bool hasCatalogValue = false;
  std::u16string catalogValue;
  int64_t block = -1;  // b, when it is a package list line
  std::u16string package;
  int64_t entryIndex = -1;  // k, when the entry line could be read
  std::u16string entry;
  std::string error;      // kAbandons: the matcher's error
  std::u16string answer;  // kOffered: the answer line
};

struct GroupExplanation {
  int64_t first = 0;  // its first list line (an empty line, except the first group)
  std::vector<LineExplanation> lines;
  bool offered = false;
  std::u16string answer;
};

struct Explanation {
  std::vector<GroupExplanation> groups;  // up to the one that abandons the query
  bool abandoned = false;
  int64_t abandonedAt = -1;  // the list line
  std::string error;         // the matcher's error
  // The answer lines of the offered groups, in order; "None" when there is
  // none. Empty when the query is abandoned.
  std::vector<std::u16string> Answer() const;
};

// Explains `devices` against one platform's catalog, with the matcher's
// arguments (`key` the catalog's own key).
Explanation ExplainMatch(const idx::TextList& devices, const idx::PlatformCatalog& catalog,
                         const std::string& packageRoot, const idx::FileSizer& sizer);

// The device list the server reads from a file that indexclient sends: a
// UTF-8 mark skipped, lines cut at LF with one CR before it dropped (a last
// LF adds no empty line), and each byte one character, those from 0x80 up
// as U+FFFD, as the query service takes them off the wire. Throws
// idx::Error for a file with a UTF-16 mark, which the client would send as
// bytes no hardware ID is made of.
idx::TextList DeviceListFromBytes(std::string_view bytes);
// The same from the file at `path`; throws idx::Error naming the file and
// the system's reason when it cannot be read.
idx::TextList ReadDeviceList(const std::string& path, idx::Env& env = idx::Env::Default());

// The explanation as text lines, UTF-8, each list line as `file:line:`
// (counted from 1) and each group's answer after it.
std::vector<std::string> FormatExplanation(const Explanation& e, const std::string& file);

}  // namespace catalog
