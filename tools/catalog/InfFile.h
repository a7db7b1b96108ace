// InfFile: a driver's setup information (.inf) file, read the way Windows
// reads one: sections "[name]" (names compared without regard to ASCII
// case; sections of one name are read as one), lines "key = value, value"
// or "value, value", ";" comments outside double quotes, "\" at the end of
// a line joining the next one, double-quoted stretches in which "," "=" ";"
// and blanks are text (a doubled quote is a quote), and "%token%" replaced
// by the token's string ("%%" is a percent sign).
//
// A file is decoded by its first bytes: UTF-16 LE or BE after their mark
// (most vendors' files), UTF-8 after its mark, else the 8-bit code page the
// caller names. Sections are found when the file is loaded, but only the
// sections a caller asks for are cut into lines, so the long install and
// registry sections a catalog never needs cost one scan.
// Thread safety: immutable after loading; concurrent readers are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Error.h"
#include "index/CodePage.h"

namespace catalog {

// Text in a file that cannot be read as an .inf, at a line of it.
class InfError : public idx::Error {
 public:
  InfError(int line, const std::string& message) : idx::Error(message), line_(line) {}
  int Line() const { return line_; }

 private:
  int line_;
};

// One logical line of a section, continuations joined.
struct InfLine {
  int number = 0;                      // the file's line (from 1) where it starts
  bool hasKey = false;                 // "key = ..." rather than values alone
  std::u16string key;                  // blanks around it removed, tokens replaced
  std::vector<std::u16string> values;  // the fields after "=" (or the whole line), trimmed
};

// A "%token%" that names no string.
struct UnknownToken {
  int line = 0;
  std::u16string token;  // without the percent signs
};

// Token names (ASCII lower-cased) to their strings.
using InfStrings = std::unordered_map<std::u16string, std::u16string>;

class InfFile {
 public:
  // The largest file read: an .inf is text of at most a few megabytes, and
  // a larger file is not one.
  static constexpr uint64_t kMaxFileBytes = 64ull << 20;

  // Reads and decodes `path` (UTF-8). Throws idx::Error naming the file when
  // it cannot be read or is larger than kMaxFileBytes, and InfError for
  // malformed UTF-8 after a UTF-8 mark.
  static InfFile Load(const std::string& path, const idx::CodePage& ansi);
  // A file of decoded text, for tests.
  static InfFile FromText(std::u16string text);

  // Whether a section of this name is in the file (empty or not).
  bool HasSection(std::u16string_view name) const;
  // The line of the first header of section `name`, or 0.
  int SectionLine(std::u16string_view name) const;
  // The names of every section, as written, in file order.
  std::vector<std::u16string> SectionNames() const;

  // The lines of section `name` (of every section of that name, in file
  // order), with each "%token%" replaced from `strings`; a token `strings`
  // lacks is left as written and added to `unknown`. Empty lines and
  // comment-only lines are left out.
  std::vector<InfLine> Lines(std::u16string_view name, const InfStrings& strings,
                             std::vector<UnknownToken>& unknown) const;

  // The string table: the lines of [Strings], then those of
  // [Strings.<language>] over them when `language` is not empty. The whole
  // text after a key's "=" is its value (commas included), quotes resolved.
  InfStrings Strings(std::u16string_view language = {}) const;

 private:
  struct Section {
    std::u16string name;  // ASCII lower-cased
    int headerLine = 0;
    size_t begin = 0;  // the body: from the line after the header...
    size_t end = 0;    // ...to the next header
    int firstLine = 0;
  };

  explicit InfFile(std::u16string text);
  void FindSections();
  // Cuts the bodies of the sections named `name` into lines.
  void CutSection(std::u16string_view name, const InfStrings* strings, bool splitFields,
                  std::vector<UnknownToken>* unknown, std::vector<InfLine>& out) const;

  std::u16string text_;
  std::vector<Section> sections_;
};

// ASCII lower case of `text`: how section and token names are compared.
std::u16string LowerAscii(std::u16string_view text);

}  // namespace catalog
