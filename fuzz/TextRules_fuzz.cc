// Fuzzes the text rules every record and request goes through: cutting a
// record into fields, integer parsing, ordinal comparison, upper-casing and
// the UTF-8 conversions, each against a plain model of its contract.
//
// Input: text by fuzz::UnitsFromBytes; a 0xFE byte, if any, splits it into
// the two texts that are compared.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "index/TextRules.h"

namespace {

// Fields by the rules: CR and LF are skipped between fields, "," "@" CR LF
// and U+0000 end a field, a quote opens a stretch that only the same quote
// or U+0000 ends, U+0000 ends the text, empty fields are dropped.
std::vector<std::u16string_view> ModelFields(std::u16string_view s) {
  std::vector<std::u16string_view> fields;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == u'\r' || s[i] == u'\n')) ++i;
    if (i == s.size() || s[i] == u'\0') return fields;
    const size_t start = i;
    for (bool ended = false; i < s.size() && !ended;) {
      const char16_t c = s[i];
      switch (c) {
        case u'\0':
        case u',':
        case u'@':
        case u'\r':
        case u'\n':
          ended = true;
          break;
        case u'"':
        case u'\'':
          for (++i; i < s.size() && s[i] != c && s[i] != u'\0';) ++i;
          if (i < s.size() && s[i] == c) ++i;
          break;
        default:
          ++i;
      }
    }
    if (i > start) fields.push_back(s.substr(start, i - start));
    if (i == s.size() || s[i] == u'\0') return fields;
    ++i;
  }
}

// Integers by the rules: blanks (U+0020), a sign, then decimal digits in
// the 32-bit range or a "$", "x", "X", "0x", "0X" hexadecimal number of 1 to
// 8 digits taken as a 32-bit pattern (negated after "-"); nothing else.
std::optional<int32_t> ModelInt(std::u16string_view s) {
  size_t i = s.find_first_not_of(u' ');
  if (i == std::u16string_view::npos) return std::nullopt;
  bool negative = false;
  if (s[i] == u'+' || s[i] == u'-') negative = s[i++] == u'-';
  std::u16string_view rest = s.substr(i);
  int base = 10;
  for (std::u16string_view prefix : {u"$", u"0x", u"0X", u"x", u"X"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      base = 16;
      break;
    }
  }
  if (rest.empty() || (base == 16 && rest.size() > 8)) return std::nullopt;
  int64_t v = 0;
  for (char16_t c : rest) {
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * base + d;
    if (base == 10 && v > 2147483648ll) return std::nullopt;
  }
  if (base == 16) {
    uint32_t pattern = static_cast<uint32_t>(v);
    if (negative) pattern = 0u - pattern;
    return static_cast<int32_t>(pattern);
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void CheckFields(std::u16string_view record) {
  std::vector<std::u16string_view> fields{u"stale"};
  idx::CutFields(record, fields);
  const std::vector<std::u16string_view> model = ModelFields(record);
  FUZZ_CHECK(fields.size() == model.size(), "field count");
  const char16_t* end = record.data();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::u16string_view f = fields[i];
    FUZZ_CHECK(!f.empty(), "no empty field");
    FUZZ_CHECK(f.data() >= end && f.data() + f.size() <= record.data() + record.size(),
               "fields are views into the record, in order, without overlap");
    FUZZ_CHECK(f.data() == model[i].data() && f.size() == model[i].size(), "fields as the rules cut them");
    end = f.data() + f.size();
  }
}

void CheckInteger(std::u16string_view text) {
  std::optional<int32_t> got;
  try {
    got = idx::StrToInt(text);
  } catch (const idx::Error& e) {
    // what() is a C string: a U+0000 in the text ends the message there.
    const std::string message = "'" + idx::ToUtf8(text) + "' is not a valid integer value";
    FUZZ_CHECK(e.what() == message.substr(0, message.find('\0')), e.what());
  }
  const std::optional<int32_t> model = ModelInt(text);
  FUZZ_CHECK(got == model, "StrToInt accepts what the rules accept, with their value");
  if (!got) return;
  const int32_t v = *got;
  // What is accepted reads back from its decimal and hexadecimal forms.
  FUZZ_CHECK(idx::StrToInt(Ascii(std::to_string(v))) == v, "decimal round trip");
  const int64_t magnitude = v < 0 ? -static_cast<int64_t>(v) : v;
  FUZZ_CHECK(idx::StrToInt(Ascii(std::string("  ") + (v < 0 ? "-" : "+") + std::to_string(magnitude))) == v,
             "blanks and sign");
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%X", static_cast<uint32_t>(v));
  FUZZ_CHECK(idx::StrToInt(Ascii(hex)) == v, "hexadecimal round trip");
}

void CheckCompare(std::u16string_view a, std::u16string_view b) {
  const int ab = idx::CompareOrdinal(a, b);
  const int ba = idx::CompareOrdinal(b, a);
  const int model = a.compare(b);  // char16_t compares as unsigned
  FUZZ_CHECK((ab < 0) == (model < 0) && (ab == 0) == (model == 0), "ordinal order");
  FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "antisymmetric");
  FUZZ_CHECK(idx::CompareOrdinal(a, a) == 0, "reflexive");
}

void CheckCase(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const char16_t upper = idx::UpperUnit(c);
    if (c < 0x80) FUZZ_CHECK(upper == (c >= u'a' && c <= u'z' ? c - 32 : c), "ASCII letters only");
    if (c >= 0xD800 && c <= 0xDFFF) FUZZ_CHECK(upper == c, "surrogates stay");
  }
}

void CheckUtf8(std::u16string_view text) {
  const std::string utf8 = idx::ToUtf8(text);
  const std::u16string back = idx::FromUtf8(utf8);
  // Unpaired surrogates become U+FFFD; everything else survives.
  std::u16string expected;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      expected += c;
      expected += text[++i];
    } else {
      expected += c >= 0xD800 && c <= 0xDFFF ? u'\uFFFD' : c;
    }
  }
  FUZZ_CHECK(back == expected, "UTF-8 round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = fuzz::UnitsFromBytes(bytes);
  CheckFields(text);
  CheckInteger(text);
  CheckCase(text);
  CheckUtf8(text);
  // Fields of a record are what the matcher parses.
  std::vector<std::u16string_view> fields;
  idx::CutFields(text, fields);
  for (std::u16string_view f : fields) CheckInteger(f);
  const size_t split = bytes.find('\xFE');
  if (split != std::string_view::npos) {
    CheckCompare(fuzz::UnitsFromBytes(bytes.substr(0, split)), fuzz::UnitsFromBytes(bytes.substr(split + 1)));
  } else {
    CheckCompare(text, std::u16string_view(text).substr(0, text.size() / 2));
  }
  return 0;
}
