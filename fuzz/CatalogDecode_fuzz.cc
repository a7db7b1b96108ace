// Fuzzes loading a catalog file: the bytes are written to a file and loaded
// through the real path (LineStore::Load, HardwareIndex::Load), and again
// through a pipe that delivers them in two reads, so the decoder sees them
// cut at an arbitrary place. Both must give the lines a plain reference cut
// of the decoded text gives, or the same decoding error; the index must
// find every name's first line, in any letter case.
//
// Input: byte 0 picks the code page (low 4 bits) and a mark put before the
// rest (bits 4-5: none, UTF-8, UTF-16 LE, UTF-16 BE; the rest may carry its
// own); byte 1 picks where the pipe cuts; the rest is the file.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "index/CodePage.h"
#include "index/HardwareIndex.h"
#include "index/LineStore.h"
#include "index/TextFile.h"
#include "index/TextRules.h"
#include "tests/ReferenceLines.h"

namespace {

using idx::test::ReferenceLines;

std::u16string Upper(std::u16string_view text) {
  std::u16string upper(text);
  for (char16_t& c : upper) c = idx::UpperUnit(c);
  return upper;
}

const idx::CodePage& PickCodePage(unsigned char selector) {
  static const std::vector<std::unique_ptr<idx::CodePage>> pages = [] {
    std::vector<std::unique_ptr<idx::CodePage>> all;
    for (const char* name : {"CP1252", "GBK", "UTF-8", "CP1251", "CP932", "CP949", "CP950", "CP1250",
                             "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "CP874", "CP936"}) {
      try {
        all.push_back(std::make_unique<idx::CodePage>(name));
      } catch (const idx::Error& e) {
        std::fprintf(stderr, "code page %s left out: %s\n", name, e.what());
      }
    }
    return all;
  }();
  return *pages[selector % pages.size()];
}

constexpr std::string_view kMarks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};

// The text the file decodes to, decoded in one piece without the streaming
// decoder; nullopt for malformed UTF-8 after a UTF-8 mark.
std::optional<std::u16string> ReferenceDecode(std::string_view bytes, const idx::CodePage& ansi) {
  std::u16string text;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
      uint32_t c = 0;
      const size_t len = idx::ReadUtf8(p + i, bytes.size() - i, c);
      if (len == 0) return std::nullopt;
      idx::AppendUtf16(c, text);
      i += len;
    }
  } else if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
    const bool big = bytes[0] == '\xFE';
    bytes.remove_prefix(2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const unsigned a = static_cast<unsigned char>(bytes[i]);
      const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
      text += static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
    }
  } else {
    ansi.Decode(bytes, text);
  }
  return text;
}

void CheckLines(const idx::LineStore& store, const std::vector<std::u16string>& expected, const char* how) {
  FUZZ_CHECK(store.Count() == static_cast<int64_t>(expected.size()), how);
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(store.Line(static_cast<int64_t>(i)).str() == expected[i], how);
  }
}

// Loads through a pipe that delivers `cut` bytes, then (once they have been
// read) the rest. Returns the error message, or "" with `out` set.
// An Env whose reads of the catalog stop at byte `cut` once, so the decoder
// sees the file in two reads split where the input chooses.
class SplitReadEnv final : public idx::Env {
 public:
  explicit SplitReadEnv(size_t cut) : cut_(cut) {}
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (done_ < cut_) n = std::min(n, cut_ - done_);
    const ssize_t r = SysRead(fd, buf, n);
    if (r > 0) done_ += static_cast<size_t>(r);
    return r;
  }

 private:
  size_t cut_;
  size_t done_ = 0;
};

// Loads the file at `path` in two reads cut at byte `cut`; the error
// message, or empty.
std::string LoadInTwoReads(const std::string& path, size_t cut, const idx::CodePage& ansi,
                           idx::LineStore& out) {
  SplitReadEnv env(cut);
  try {
    out = idx::LineStore::Load(path, ansi, env);
  } catch (const idx::Error& e) {
    return e.what();
  }
  return {};
}

// Every name's lookup yields the value of the first line with that name
// (compared upper-cased), in any letter case, and FirstLines marks just those
// first lines; the name with "=" appended finds nothing.
void CheckLookups(const idx::HardwareIndex& index) {
  const idx::LineStore& lines = index.Lines();
  const int64_t count = lines.Count();
  const std::vector<bool> firstLines = index.FirstLines();
  FUZZ_CHECK(firstLines.size() == static_cast<size_t>(count), "FirstLines has a flag per line");
  int checked = 0;
  std::u16string upperName, upperOther;
  for (int64_t i = 0; i < count && checked < 64; ++i) {
    const std::u16string line = lines.Line(i).str();
    const size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) {
      FUZZ_CHECK(!firstLines[static_cast<size_t>(i)], "FirstLines leaves out a line without '='");
      continue;
    }
    ++checked;
    const std::u16string name = line.substr(0, eq);
    upperName = Upper(name);
    int64_t first = i;
    for (int64_t j = 0; j < i; ++j) {
      const std::u16string other = lines.Line(j).str();
      const size_t otherEq = other.find(u'=');
      if (otherEq == std::u16string::npos) continue;
      upperOther = Upper(std::u16string_view(other).substr(0, otherEq));
      if (upperOther == upperName) {
        first = j;
        break;
      }
    }
    FUZZ_CHECK(firstLines[static_cast<size_t>(i)] == (first == i), "FirstLines marks the lines lookups find");
    const idx::LineView expected = idx::ValueOf(lines.Line(first));
    for (const std::u16string& asked : {name, upperName}) {
      const idx::LineView found = index.Lookup(asked);
      FUZZ_CHECK(found.str() == expected.str(), "lookup finds the first line's value");
      FUZZ_CHECK(found.empty() || found.data() == expected.data(), "lookup finds the first line itself");
    }
    FUZZ_CHECK(index.Lookup(name + u"=").empty(), "a name with '=' never matches");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const fuzz::TempDir dir("catalog-fuzz");
  const idx::CodePage& ansi = PickCodePage(data[0] & 0x0F);
  std::string bytes(kMarks[(data[0] >> 4) & 3]);
  bytes.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t cut =
      bytes.size() <= 255 ? std::min<size_t>(data[1], bytes.size()) : data[1] * bytes.size() / 255;

  const std::optional<std::u16string> text = ReferenceDecode(bytes, ansi);
  static const std::string kNoMapping =
      "No mapping for the Unicode character exists in the target multi-byte code page";

  // From a file, as the catalogs are loaded.
  const std::string path = dir.Path() + "/IndexList.txt";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, path);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), path);
    std::fclose(f);
  }
  std::string fileError;
  idx::HardwareIndex index;
  try {
    index = idx::HardwareIndex::Load(path, ansi);
  } catch (const idx::Error& e) {
    fileError = e.what();
  }
  const std::string expectedError = text ? "" : kNoMapping;
  FUZZ_CHECK(fileError == expectedError, fileError);

  // The same file in two reads, split where the input says.
  idx::LineStore piped;
  const std::string pipeError = LoadInTwoReads(path, cut, ansi, piped);
  FUZZ_CHECK(pipeError == expectedError, pipeError);

  if (!text) return 0;
  const std::vector<std::u16string> lines = ReferenceLines(*text);
  CheckLines(index.Lines(), lines, "file load gives the reference lines");
  CheckLines(piped, lines, "a load in two reads gives the reference lines");
  CheckLookups(index);
  return 0;
}
