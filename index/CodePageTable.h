// The conversion tables behind CodePage, shared by the code page's common
// code (CodePage.cc) and the host's table builder (CodePagePosix.cc from
// iconv, CodePageWin.cc from Windows' own conversions). Private to index/.
// Thread safety: a Table is immutable once built, but for its encoding half,
// which BuildEncode fills once under the table's encodeOnce.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "index/CodePage.h"

namespace idx {

// How a byte starts a character.
enum class ByteKind : uint8_t { kUndefined, kSingle, kLead };

// The conversion tables of one single- or double-byte code page.
struct CodePage::Table {
  std::array<ByteKind, 256> kind{};
  std::array<char16_t, 256> single{};  // the character of each kSingle byte
  std::array<uint8_t, 256> row{};      // the row in `pairs` of each kLead byte
  std::vector<char16_t> pairs;         // 256 per lead byte, by trail byte; 0: undefined
  // The encoding half is only needed for answers, not for loading the
  // catalogs: it is built at the first Encode, once (encodeOnce), with the
  // converter opened when the table was made (and closed then).
  mutable std::once_flag encodeOnce;
  // The host's converter (CodePagePosix.cc, CodePageWin.cc).
  mutable std::shared_ptr<void> encoder;
  // By character: 0 when the code page lacks it; else its bytes, one byte
  // below 0x100, else two with the first in the high half.
  mutable std::vector<uint16_t> encode;
  // The few characters glibc encodes to more than two bytes (a letter
  // with two marks in CP1255).
  mutable std::map<char16_t, std::string> longEncode;

  // The character that `code` (as stored in `encode`) decodes to, or 0.
  char16_t CharOf(uint16_t code) const {
    if (code < 0x100) return kind[code] == ByteKind::kSingle ? single[code] : 0;
    const unsigned lead = code >> 8;
    return kind[lead] == ByteKind::kLead ? pairs[row[lead] * 256u + (code & 0xFF)] : 0;
  }
};

// Upper case without "-" and "_", with Windows names in their CP form:
// "windows-1252" is "CP1252", and "CP936", "MS936" and "GBK" are "GBK".
// Upper case without "-" and "_", with Windows names in their CP form:
// "windows-1252" is "CP1252", and "CP936", "MS936" and "GBK" are "GBK".
std::string CanonicalName(std::string_view name);

// Whether `name` is UTF-8 itself, which needs no table.
bool IsUtf8CodePage(const std::string& name);

// Reads the code page's decoding tables from the host. Throws Error when the
// host does not know the code page, when it does not keep ASCII as ASCII or
// when it has characters longer than two bytes.
std::shared_ptr<const CodePage::Table> BuildTable(const std::string& name);

// Fills the encoding half of `t`. REQUIRES: called under t.encodeOnce.
void BuildEncode(const CodePage::Table& t);

}  // namespace idx
