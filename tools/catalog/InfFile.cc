/*
 * Loads an .inf file into UTF-16 text and cuts its sections into logical lines. Load reads the
 * bytes, picks the encoding from the leading mark and converts them. The constructor truncates at
 * the first U+0000, and FindSections records each header's name and where its body starts.
 * CutSection then walks every section of a name: it joins continued lines, drops comments, splits
 * the key and fields and, when given a string table, substitutes %tokens%. Lines and Strings are
 * its callers, and Strings builds the table that Lines takes.
 */
#include "tools/catalog/InfFile.h"

#include <bit>
#include <cstring>
#include <utility>

#include "base/Env.h"
#include "base/Error.h"
#include "base/Unicode.h"
#include "index/TextFile.h"
#include "index/TextRules.h"

namespace catalog {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The bytes of a UTF-16 file after its mark, as code units; an odd last
// byte is left out.
std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
  // An odd last byte is dropped by the halving; on a little-endian host LE text is copied as is,
  // otherwise each unit is built from its two bytes, so BE 0x00 0x41 gives U+0041.
  std::u16string out(bytes.size() / 2, u'\0');
  if (!bigEndian && std::endian::native == std::endian::little) {
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (bigEndian ? 1 : 0)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (bigEndian ? 0 : 1)]);
    out[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return out;
}

// UTF-8 without its mark; malformed bytes are an error naming the line.
std::u16string Utf8Units(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  int line = 1;
  for (size_t i = 0; i < bytes.size();) {
    if (p[i] < 0x80) {
      // LF counts a line, and CR only when no LF follows, so CR, LF and CRLF each end one line for
      // the error's line number.
      if (p[i] == '\n' || (p[i] == '\r' && (i + 1 == bytes.size() || p[i + 1] != '\n'))) ++line;
      out.push_back(p[i++]);
      continue;
    }
    uint32_t c = 0;
    // Non-ASCII sequences are decoded by ReadUtf8 and re-encoded as UTF-16; a length of 0 means
    // the bytes were rejected and aborts the load.
    const size_t n = idx::ReadUtf8(p + i, bytes.size() - i, c);
    if (n == 0) {
      throw InfError(line, "malformed UTF-8 (the file starts with a UTF-8 mark)");
    }
    idx::AppendUtf16(c, out);
    i += n;
  }
  return out;
}

// Trims trailing blanks but never into the first `keep` units: source "a" in quotes with a blank
// inside and one after builds "a  " with keep 2 and yields "a ". The field is moved out, so
// callers clear it before reuse.
std::u16string TrimmedField(std::u16string& field, size_t keep) {
  size_t end = field.size();
  while (end > keep && IsBlank(field[end - 1])) --end;
  field.resize(end);
  return std::move(field);
}

}  // namespace

std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

InfFile::InfFile(std::u16string text) : text_(std::move(text)) {
  // The text ends at its first U+0000, as every text file here does.
  if (const size_t nul = text_.find(u'\0'); nul != std::u16string::npos) text_.resize(nul);
  FindSections();
}

InfFile InfFile::FromText(std::u16string text) { return InfFile(std::move(text)); }

InfFile InfFile::Load(const std::string& path, const idx::CodePage& ansi) {
  idx::Env& env = idx::Env::Default();
  idx::LoadControl control;
  control.maxFileBytes = kMaxFileBytes;
  size_t size = 0;
  const idx::UniqueFd fd = idx::OpenTextFile(path, env, size, control);
  // One buffer per reading thread, kept between files: a collection is
  // tens of thousands of them.
  thread_local std::string bytes;
  bytes.resize(size);
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = idx::ReadTextFile(path, fd.Get(), bytes.data() + got, bytes.size() - got, env);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  size_t mark = 0;
  // The mark's length comes back in `mark` and is skipped; text with no UTF-16 or UTF-8 encoding
  // found is decoded with the ANSI code page.
  const idx::TextEncoding encoding = idx::EncodingOf(std::string_view(bytes).substr(0, 3), mark);
  const std::string_view body = std::string_view(bytes).substr(mark);
  switch (encoding) {
    case idx::TextEncoding::kUtf16LE:
      return InfFile(Utf16Units(body, false));
    case idx::TextEncoding::kUtf16BE:
      return InfFile(Utf16Units(body, true));
    case idx::TextEncoding::kUtf8:
      return InfFile(Utf8Units(body));
    case idx::TextEncoding::kAnsi:
      break;
  }
  std::u16string text;
  text.reserve(body.size());
  ansi.Decode(body, text);
  return InfFile(std::move(text));
}

void InfFile::FindSections() {
  const size_t n = text_.size();
  int line = 1;
  size_t i = 0;
  while (i < n) {
    // At the start of a line.
    size_t j = i;
    while (j < n && IsBlank(text_[j])) ++j;
    size_t eol = j;
    while (eol < n && text_[eol] != u'\n' && text_[eol] != u'\r') ++eol;
    size_t next = eol;
    if (next < n) next += (text_[next] == u'\r' && next + 1 < n && text_[next + 1] == u'\n') ? 2 : 1;
    // A line whose first non-blank is '[' starts a section and ends the one before at this line's
    // start; the name runs to ']' or, without one, to the line's end, trimmed and lower-cased.
    if (j < eol && text_[j] == u'[') {
      if (!sections_.empty()) sections_.back().end = i;
      size_t close = j + 1;
      while (close < eol && text_[close] != u']') ++close;
      std::u16string name = text_.substr(j + 1, close - j - 1);
      size_t b = 0, e = name.size();
      while (b < e && IsBlank(name[b])) ++b;
      while (e > b && IsBlank(name[e - 1])) --e;
      Section s;
      s.name = LowerAscii(std::u16string_view(name).substr(b, e - b));
      s.headerLine = line;
      s.begin = next;
      s.end = n;
      s.firstLine = line + 1;
      sections_.push_back(std::move(s));
    }
    ++line;
    i = next;
  }
}

// Header lines count from 1, so 0 can mean no such section; with duplicate names the first header
// is returned.
bool InfFile::HasSection(std::u16string_view name) const { return SectionLine(name) != 0; }

int InfFile::SectionLine(std::u16string_view name) const {
  const std::u16string lower = LowerAscii(name);
  for (const Section& s : sections_) {
    if (s.name == lower) return s.headerLine;
  }
  return 0;
}

std::vector<std::u16string> InfFile::SectionNames() const {
  std::vector<std::u16string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<InfLine> InfFile::Lines(std::u16string_view name, const InfStrings& strings,
                                    std::vector<UnknownToken>& unknown) const {
  std::vector<InfLine> out;
  CutSection(name, &strings, true, &unknown, out);
  return out;
}

InfStrings InfFile::Strings(std::u16string_view language) const {
  InfStrings table;
  std::vector<InfLine> lines;
  CutSection(u"strings", nullptr, false, nullptr, lines);
  // The language section's lines come after [Strings], so its keys overwrite the base ones; since
  // fields are not split, a value is the whole text after '='.
  if (!language.empty()) CutSection(u"strings." + std::u16string(language), nullptr, false, nullptr, lines);
  for (InfLine& l : lines) {
    if (!l.hasKey) continue;
    table[LowerAscii(l.key)] = l.values.empty() ? std::u16string() : std::move(l.values.front());
  }
  return table;
}

void InfFile::CutSection(std::u16string_view name, const InfStrings* strings, bool splitFields,
                         std::vector<UnknownToken>* unknown, std::vector<InfLine>& out) const {
  const std::u16string lower = LowerAscii(name);
  const char16_t* t = text_.data();
  for (const Section& s : sections_) {
    // Every section of this name is read, in file order, so duplicate sections read as one.
    if (s.name != lower) continue;
    size_t pos = s.begin;
    int line = s.firstLine;
    while (pos < s.end) {
      InfLine l;
      l.number = line;
      std::vector<std::u16string> fields;
      std::u16string field;
      size_t keep = 0;       // the field's units that trimming must keep (quoted text)
      bool content = false;  // anything but blanks and comments on the line
      bool inQuotes = false;
      for (;;) {  // one physical line at a time, while they continue
        size_t i = pos;
        while (i < s.end && t[i] != u'\n' && t[i] != u'\r') {
          const char16_t c = t[i];
          if (c == u'"') {
            content = true;
            // Inside quotes a doubled quote is one literal quote; every quote also moves the mark
            // that trimming must not cross.
            if (inQuotes && i + 1 < s.end && t[i + 1] == u'"') {
              field.push_back(u'"');
              i += 2;
            } else {
              inQuotes = !inQuotes;
              ++i;
            }
            keep = field.size();
            continue;
          }
          if (!inQuotes) {
            if (c == u';') {
              while (i < s.end && t[i] != u'\n' && t[i] != u'\r') ++i;
              break;
            }
            // Only the first '=' before any comma makes the key; later ones are field text.
            if (c == u'=' && !l.hasKey && fields.empty()) {
              l.key = TrimmedField(field, keep);
              field.clear();
              keep = 0;
              l.hasKey = true;
              content = true;
              ++i;
              continue;
            }
            if (c == u',' && splitFields) {
              fields.push_back(TrimmedField(field, keep));
              field.clear();
              keep = 0;
              content = true;
              ++i;
              continue;
            }
            if (IsBlank(c) && field.empty()) {
              ++i;
              continue;
            }
          }
          content = true;
          // "%%" gives one percent sign. A known token is replaced and its text is kept from
          // trimming. An unknown one is recorded with its line and left as written, percent signs
          // included. A '%' with no closing one on the line is an ordinary character.
          if (c == u'%' && strings != nullptr) {
            size_t close = i + 1;
            while (close < s.end && t[close] != u'%' && t[close] != u'\n' && t[close] != u'\r') ++close;
            if (close < s.end && t[close] == u'%') {
              if (close == i + 1) {
                field.push_back(u'%');
              } else {
                const std::u16string_view token(t + i + 1, close - i - 1);
                const auto found = strings->find(LowerAscii(token));
                if (found != strings->end()) {
                  field += found->second;
                  keep = field.size();
                } else {
                  if (unknown != nullptr) unknown->push_back({line, std::u16string(token)});
                  field.append(t + i, close + 1 - i);
                }
              }
              i = close + 1;
              continue;
            }
          }
          field.push_back(c);
          ++i;
        }
        // The line break, then whether a "\" carries the line on.
        pos = i;
        if (pos < s.end) pos += (t[pos] == u'\r' && pos + 1 < s.end && t[pos + 1] == u'\n') ? 2 : 1;
        ++line;
        // A quote still open at the line's end ends the logical line, with no continuation.
        if (inQuotes) break;
        size_t end = field.size();
        while (end > keep && IsBlank(field[end - 1])) --end;
        // A backslash as the last non-blank outside quotes is removed and joins the next physical
        // line, even when a comment followed it, since the comment was cut before this check.
        if (end > keep && field[end - 1] == u'\\') {
          field.resize(end - 1);
          if (pos < s.end) continue;
        }
        break;
      }
      // Blank and comment-only lines yield nothing but still advance the count; a kept line
      // carries its first physical line's number.
      if (!content) continue;
      // The last field is always added, so "a=" gives key "a" with one empty value.
      fields.push_back(TrimmedField(field, keep));
      l.values = std::move(fields);
      out.push_back(std::move(l));
    }
  }
}

}  // namespace catalog
