/*
 * Writes a synthetic driver catalog for benchmarks: an index of hardware IDs, the package list
 * those index lines point into, an optional UTF-8 copy of the index, a file of device groups to
 * look up, and sparse archive files under a package root. Generator draws everything from one Rng
 * seeded by the options, so each output depends on the order of the draws. Run must write the
 * catalog first, because WriteDevices draws IDs from the samples it keeps and WriteArchives uses
 * the vendor folders it records. Vendors come from pci.ids when present, else from 400 made-up
 * ones, and counts go into the caller's GenerateStats.
 */
#include "bench/catalog_gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "index/CodePage.h"
#include "index/TextRules.h"

namespace bench {
namespace {

// Read only at construction; stats.realIds records whether it was found or synthetic vendors were
// used instead.
constexpr const char* kPciIds = "/usr/share/misc/pci.ids";

// splitmix64: fast, and the same seed gives the same catalog everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in 0 .. n-1.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(((Next() >> 32) * n) >> 32); }
  // 53 random bits scaled by 2^-53 give a double in [0, 1), never 1, so size * Unit() always stays
  // a valid index.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  bool Chance(double p) { return Unit() < p; }

 private:
  uint64_t s_;
};

// Buffered output file; every line ends with CR LF.
class OutFile {
 public:
  // Throws when the file cannot be created; the buffer reserves room past the flush threshold so
  // the last line before a flush rarely grows it.
  explicit OutFile(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    buf_.reserve(kFlushAt + 4096);
  }
  // When Close was not reached, for example after an exception, this closes without flushing and
  // the buffered text is lost.
  ~OutFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Callers append a line's text here directly, then call EndLine.
  std::string& Buf() { return buf_; }
  void EndLine() {
    buf_ += "\r\n";
    // Flushes only after a whole line, so each write holds complete lines, about 4 MiB at a time.
    if (buf_.size() >= kFlushAt) Flush();
  }
  // Must be called to write the last buffered lines and to learn of a close failure; throws on
  // either error.
  void Close() {
    Flush();
    if (std::fclose(f_) != 0) {
      f_ = nullptr;
      throw std::runtime_error("cannot write " + path_);
    }
    f_ = nullptr;
  }

 private:
  static constexpr size_t kFlushAt = size_t{4} << 20;
  void Flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }
    buf_.clear();
  }

  std::string path_;
  std::FILE* f_ = nullptr;
  std::string buf_;
};

// Upper-case and zero-padded to exactly `digits` places; higher digits are dropped, so 0x1ABCD
// with 4 digits gives ABCD.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 0xF];
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Two decimal digits for 0..99, so 5 gives 05; used for months and days.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// ---------------------------------------------------------------------------
// Vendors and devices.

struct PciDevice {
  uint16_t id = 0;
  std::string name;
  std::vector<uint32_t> subsys;  // SUBSYS_ssssvvvv pattern: subdevice << 16 | subvendor
};

struct Vendor {
  uint16_t id = 0;
  std::string name;    // printable ASCII
  std::string folder;  // one word, letters and digits
  std::vector<PciDevice> devices;
};

// Drops bytes outside printable ASCII and trims trailing spaces, so names stay ASCII whatever
// pci.ids holds.
std::string AsciiOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 0x20 && c <= 0x7E) out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Takes the first run of letters and digits, cut at 16 characters: "Intel Corporation" gives
// Intel. A run shorter than 2 falls back to Vendor plus the hex ID. SyntheticVendors gets that
// fallback by passing an empty name.
std::string FolderOf(std::string_view name, uint16_t id) {
  std::string out;
  for (char c : name) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      out += c;
    } else if (!out.empty()) {
      break;
    }
    if (out.size() >= 16) break;
  }
  if (out.size() < 2) {
    out = "Vendor";
    AppendHex(out, id, 4);
  }
  return out;
}

// Parses only the first four characters; whatever follows is left to the caller.
bool ParseHex4(std::string_view s, uint16_t& v) {
  if (s.size() < 4) return false;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[static_cast<size_t>(i)];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    r = r << 4 | static_cast<uint32_t>(d);
  }
  v = static_cast<uint16_t>(r);
  return true;
}

// Vendors, devices and subsystems of pci.ids; empty when the file is absent.
std::vector<Vendor> ReadPciIds() {
  std::ifstream in(kPciIds);
  std::vector<Vendor> vendors;
  if (!in) return vendors;
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing CR so files with CR LF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("C ", 0) == 0) break;  // device classes follow; not needed
    uint16_t id;
    // A vendor line has its ID at column 0 and its name from column 6. A device line has one tab
    // and its name from column 7. A line with two tabs holds a subvendor and a subdevice at
    // offsets 0 and 5 after the tabs.
    if (line[0] != '\t') {
      if (ParseHex4(line, id) && line.size() > 6) {
        Vendor v;
        v.id = id;
        v.name = AsciiOnly(std::string_view(line).substr(6));
        v.folder = FolderOf(v.name, id);
        vendors.push_back(std::move(v));
      }
    } else if (line.size() > 1 && line[1] != '\t') {
      if (!vendors.empty() && ParseHex4(std::string_view(line).substr(1), id) && line.size() > 7) {
        PciDevice d;
        d.id = id;
        d.name = AsciiOnly(std::string_view(line).substr(7));
        if (d.name.empty()) d.name = "PCI Device";
        vendors.back().devices.push_back(std::move(d));
      }
    } else if (!vendors.empty() && !vendors.back().devices.empty()) {
      uint16_t sv, sd;
      const std::string_view rest = std::string_view(line).substr(2);
      auto& subsys = vendors.back().devices.back().subsys;
      // Keeps at most 16 subsystem patterns per device.
      if (rest.size() >= 9 && ParseHex4(rest, sv) && ParseHex4(rest.substr(5), sd) && subsys.size() < 16) {
        subsys.push_back(static_cast<uint32_t>(sd) << 16 | sv);
      }
    }
  }
  // Vendors without devices go, because MakeId picks a device from every PCI vendor it is given.
  std::erase_if(vendors, [](const Vendor& v) { return v.devices.empty(); });
  return vendors;
}

std::vector<Vendor> SyntheticVendors(Rng& rng) {
  std::vector<Vendor> vendors;
  std::set<uint16_t> used;
  while (vendors.size() < 400) {
    // IDs fall in 0x1000..0xEFFF, and the set keeps them distinct.
    const auto id = static_cast<uint16_t>(0x1000 + rng.Below(0xE000));
    if (!used.insert(id).second) continue;
    Vendor v;
    v.id = id;
    v.name = "Vendor ";
    AppendHex(v.name, id, 4);
    v.name += " Technology Co., Ltd.";
    v.folder = FolderOf("", id);
    // The product of three uniform draws skews counts low: 2 to 201 devices per vendor, most near
    // 2.
    const uint32_t count = 2 + static_cast<uint32_t>(200 * rng.Unit() * rng.Unit() * rng.Unit());
    for (uint32_t i = 0; i < count; ++i) {
      PciDevice d;
      d.id = static_cast<uint16_t>(rng.Below(0x10000));
      d.name = "Controller ";
      AppendHex(d.name, d.id, 4);
      v.devices.push_back(std::move(d));
    }
    vendors.push_back(std::move(v));
  }
  return vendors;
}

struct SmallVendor {
  uint16_t id;
  const char* folder;
  const char* name;
};

constexpr std::array<SmallVendor, 20> kUsbVendors = {{
    {0x0BDA, "Realtek", "Realtek Semiconductor Corp."},
    {0x8087, "Intel", "Intel Corp."},
    {0x046D, "Logitech", "Logitech, Inc."},
    {0x0A5C, "Broadcom", "Broadcom Corp."},
    {0x0CF3, "Qualcomm", "Qualcomm Atheros Communications"},
    {0x13D3, "IMC", "IMC Networks"},
    {0x04F2, "Chicony", "Chicony Electronics Co., Ltd"},
    {0x5986, "Bison", "Bison Electronics Inc."},
    {0x0C45, "Microdia", "Microdia"},
    {0x138A, "Validity", "Validity Sensors, Inc."},
    {0x06CB, "Synaptics", "Synaptics, Inc."},
    {0x27C6, "Goodix", "Shenzhen Goodix Technology Co.,Ltd."},
    {0x2357, "TPLink", "TP-Link"},
    {0x148F, "Ralink", "Ralink Technology, Corp."},
    {0x0E8D, "MediaTek", "MediaTek Inc."},
    {0x045E, "Microsoft", "Microsoft Corp."},
    {0x04CA, "LiteOn", "Lite-On Technology Corp."},
    {0x0489, "Foxconn", "Foxconn / Hon Hai"},
    {0x0B05, "ASUSTek", "ASUSTek Computer, Inc."},
    {0x2109, "VIA", "VIA Labs, Inc."},
}};

constexpr std::array<SmallVendor, 8> kCodecVendors = {{
    {0x10EC, "Realtek", "Realtek"},
    {0x8086, "Intel", "Intel"},
    {0x1002, "AMD", "Advanced Micro Devices"},
    {0x10DE, "NVIDIA", "NVIDIA"},
    {0x14F1, "Conexant", "Conexant"},
    {0x111D, "IDT", "IDT"},
    {0x11D4, "Analog", "Analog Devices"},
    {0x1106, "VIA", "VIA Technologies"},
}};

// Subvendor IDs for SUBSYS fields, used when a device has no pci.ids pattern or the fallback is
// drawn.
constexpr std::array<uint16_t, 10> kOemVendors = {0x1028, 0x103C, 0x17AA, 0x1043, 0x1462,
                                                  0x8086, 0x1025, 0x144D, 0x1458, 0x1849};

// ---------------------------------------------------------------------------
// Driver classes with their descriptive text in each supported code page.

struct DriverClass {
  const char* name;
  const char* word;     // for device descriptions
  const char* chinese;  // UTF-8
  const char* latin;    // UTF-8, representable in CP1252
};

constexpr std::array<DriverClass, 10> kClasses = {{
    {"Net", "Network Adapter", "网络适配器驱动程序", "Pilote de carte réseau"},
    {"Display", "Graphics Adapter", "显卡驱动程序", "Pilote graphique d'affichage"},
    {"System", "Chipset Device", "芯片组驱动程序", "Pilote du jeu de puces"},
    {"HDC", "Storage Controller", "存储控制器驱动程序", "Pilote de contrôleur de stockage"},
    {"SCSIAdapter", "RAID Controller", "RAID/AHCI 控制器驱动程序", "Pilote de contrôleur RAID"},
    {"Bluetooth", "Bluetooth Radio", "蓝牙驱动程序", "Pilote Bluetooth intégré"},
    {"Camera", "Integrated Camera", "摄像头驱动程序", "Pilote de caméra intégrée"},
    {"USB", "USB Controller", "USB 控制器驱动程序", "Pilote de contrôleur USB"},
    {"Biometric", "Fingerprint Reader", "指纹识别器驱动程序", "Pilote de lecteur d'empreintes"},
    {"Media", "High Definition Audio", "声卡驱动程序 (高清晰度音频)", "Pilote audio haute définition"},
}};
// Indices into kClasses. PCI blocks take Net through SCSIAdapter, USB blocks take Net, Bluetooth,
// Camera, USB and Biometric, and HD audio blocks take Media.
constexpr std::array<int, 5> kPciClasses = {0, 1, 2, 3, 4};
constexpr std::array<int, 5> kUsbClasses = {0, 5, 6, 7, 8};
constexpr int kMediaClass = 9;

enum class Bus { kPci, kUsb, kHda };

struct BlockVendor {
  // One block's vendor, from vendors_ or the fixed tables; the views point into vendors_ or
  // literals, so vendors_ must not change while blocks are written.
  uint16_t id;
  std::string_view folder;
  std::string_view name;
  const Vendor* pci;  // for PCI blocks
};

class Generator {
 public:
  Generator(const GenerateOptions& o, GenerateStats& stats)
      : o_(o), stats_(stats), rng_(o.seed), files_(CatalogFilesIn(o.dir)) {
    // Synthetic vendors draw from rng_ here, before any catalog draw, so the source of vendors
    // shifts every later draw.
    vendors_ = ReadPciIds();
    stats_.realIds = !vendors_.empty();
    if (vendors_.empty()) vendors_ = SyntheticVendors(rng_);
    // Big vendors first, so that skewed picks favour them as real catalogs do.
    std::stable_sort(vendors_.begin(), vendors_.end(),
                     [](const Vendor& a, const Vendor& b) { return a.devices.size() > b.devices.size(); });
    // Class text and the two joining words are encoded once into the catalog's code page. The
    // Chinese text is used only for the three Chinese code page names, the French text otherwise.
    const idx::CodePage cp(o.codePage);
    const bool chinese = o.codePage == "CP936" || o.codePage == "GBK" || o.codePage == "GB18030";
    for (size_t i = 0; i < kClasses.size(); ++i) {
      cp.Encode(idx::FromUtf8(chinese ? kClasses[i].chinese : kClasses[i].latin), classText_[i]);
    }
    cp.Encode(idx::FromUtf8(chinese ? " 版本 " : " version "), versionWord_);
    cp.Encode(idx::FromUtf8(chinese ? " 发布日期 " : " publiée le "), dateWord_);
  }

  void Run() {
    WriteCatalog();
    WriteDevices();
    WriteArchives();
  }

 private:
  struct Date {
    int y, m, d;
  };

  // Years 2015..2021 and days up to 28, so every date is valid in every month.
  Date RandomDate() {
    return Date{2015 + static_cast<int>(rng_.Below(7)), 1 + static_cast<int>(rng_.Below(12)),
                1 + static_cast<int>(rng_.Below(28))};
  }

  static void AppendDate(std::string& out, const Date& d) {  // 2019/05/21
    AppendInt(out, d.y);
    out += '/';
    Append2(out, d.m);
    out += '/';
    Append2(out, d.d);
  }

  // Cubing a uniform draw favours the start of the size-sorted list. With 400 vendors, u = 0.5
  // gives index 50 and u = 0.9 gives index 291.
  const Vendor& PickPciVendor() {
    const double u = rng_.Unit();
    return vendors_[static_cast<size_t>(static_cast<double>(vendors_.size()) * u * u * u)];
  }

  // One hardware ID and its device description for a block.
  void MakeId(Bus bus, const BlockVendor& v, int cls, std::string& id, std::string& desc) {
    id.clear();
    desc.clear();
    switch (bus) {
      case Bus::kPci: {
        // Needs v.pci, which only PCI blocks set.
        const PciDevice& dev = v.pci->devices[rng_.Below(static_cast<uint32_t>(v.pci->devices.size()))];
        id += "PCI\\VEN_";
        AppendHex(id, v.id, 4);
        id += "&DEV_";
        AppendHex(id, dev.id, 4);
        // form picks the shape: 0..54 gives SUBSYS and REV, 55..84 SUBSYS only, 85..94 REV only,
        // 95..99 neither.
        const uint32_t form = rng_.Below(100);
        if (form < 85) {
          uint32_t subsys;
          if (!dev.subsys.empty() && rng_.Chance(0.6)) {
            subsys = dev.subsys[rng_.Below(static_cast<uint32_t>(dev.subsys.size()))];
          } else {
            // Subdevice in the high four digits and an OEM subvendor in the low four, the same
            // layout as the pci.ids patterns.
            subsys = rng_.Below(0x10000) << 16 | kOemVendors[rng_.Below(kOemVendors.size())];
          }
          id += "&SUBSYS_";
          AppendHex(id, subsys, 8);
        }
        if (form < 55 || (form >= 85 && form < 95)) {
          id += "&REV_";
          AppendHex(id, rng_.Below(0x20), 2);
        }
        desc = dev.name;
        break;
      }
      case Bus::kUsb: {
        const uint32_t pid = rng_.Below(0x10000);
        id += "USB\\VID_";
        AppendHex(id, v.id, 4);
        id += "&PID_";
        AppendHex(id, pid, 4);
        // 70% of USB IDs get REV, 10% get MI, and 20% get neither.
        const uint32_t form = rng_.Below(10);
        if (form < 7) {
          id += "&REV_";
          AppendHex(id, rng_.Below(0x3100), 4);
        } else if (form < 8) {
          id += "&MI_";
          AppendHex(id, rng_.Below(4), 2);
        }
        desc.append(v.name).append(" ").append(kClasses[static_cast<size_t>(cls)].word).append(" ");
        AppendHex(desc, pid, 4);
        break;
      }
      case Bus::kHda: {
        id += "HDAUDIO\\FUNC_01&VEN_";
        AppendHex(id, v.id, 4);
        id += "&DEV_";
        AppendHex(id, 0x0200 + rng_.Below(0x0800), 4);
        id += "&SUBSYS_";
        // Here the OEM ID forms the high four digits and a random number the low four.
        AppendHex(id, kOemVendors[rng_.Below(kOemVendors.size())] << 16 | rng_.Below(0x10000), 8);
        if (rng_.Chance(0.8)) {
          id += "&REV_";
          AppendHex(id, 0x1000 + rng_.Below(0x10), 4);
        }
        desc.append(v.name).append(" High Definition Audio");
        break;
      }
    }
  }

  // Keeps a uniform sample of at most min(deviceGroups, 50000) index IDs. Once the cap is reached,
  // the n-th ID replaces a random slot with probability cap / n; with cap 50000 and 100000 lines
  // so far, that is half the time. Must run after indexLines is incremented, so the modulus counts
  // this ID and is never zero.
  void Sample(const std::string& id) {
    const size_t cap = static_cast<size_t>(std::min<int64_t>(o_.deviceGroups, 50000));
    if (samples_.size() < cap) {
      samples_.push_back(id);
    } else {
      const uint64_t j = rng_.Next() % static_cast<uint64_t>(stats_.indexLines);
      if (j < cap) samples_[j] = id;
    }
  }

  void WriteCatalog() {
    OutFile index(files_.index);
    OutFile packages(files_.packages);
    std::unique_ptr<OutFile> utf8;
    if (o_.writeUtf8Index) {
      utf8 = std::make_unique<OutFile>(files_.indexUtf8);
      // The UTF-8 copy opens with a UTF-8 byte order mark; after that, its lines are the index
      // lines byte for byte.
      utf8->Buf() += "\xEF\xBB\xBF";
    }
    std::string id, desc, inf;
    int64_t line = 0;  // next line number of the package list
    // Writes blocks until the target is reached; the last block is cut short, so the index holds
    // exactly o_.indexLines lines.
    while (stats_.indexLines < o_.indexLines) {
      const uint32_t busPick = rng_.Below(100);
      // 60% PCI, 28% USB, 12% HD audio.
      const Bus bus = busPick < 60 ? Bus::kPci : busPick < 88 ? Bus::kUsb : Bus::kHda;
      int cls;
      BlockVendor v{};
      if (bus == Bus::kPci) {
        const Vendor& pv = PickPciVendor();
        v = BlockVendor{pv.id, pv.folder, pv.name, &pv};
        cls = kPciClasses[rng_.Below(kPciClasses.size())];
      } else if (bus == Bus::kUsb) {
        const SmallVendor& sv = kUsbVendors[rng_.Below(kUsbVendors.size())];
        v = BlockVendor{sv.id, sv.folder, sv.name, nullptr};
        cls = kUsbClasses[rng_.Below(kUsbClasses.size())];
      } else {
        const SmallVendor& sv = kCodecVendors[rng_.Below(kCodecVendors.size())];
        v = BlockVendor{sv.id, sv.folder, sv.name, nullptr};
        cls = kMediaClass;
      }
      const DriverClass& dc = kClasses[static_cast<size_t>(cls)];
      const Date date = RandomDate();
      // 1 to 24 entries, fewer when fewer lines remain.
      const int64_t entries = std::min<int64_t>(1 + rng_.Below(24), o_.indexLines - stats_.indexLines);
      // b is the 0-based number of this block's first line in the package list, which each of its
      // index lines cites.
      const int64_t b = line;

      inf.clear();
      // The INF name is up to four lower-cased folder characters, an underscore and the block
      // number in six hex digits: folder Realtek in block 26 gives real_00001A.
      for (char c : v.folder.substr(0, 4)) inf += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      inf += '_';
      AppendHex(inf, static_cast<uint32_t>(stats_.blocks), 6);
      // A set, so each pair of class and vendor folder yields one archive however many blocks
      // share it.
      archives_.insert(std::string(dc.name) + "/" + std::string(v.folder));

      std::string version;
      AppendInt(version, 1 + rng_.Below(30));
      version += '.';
      AppendInt(version, rng_.Below(100));
      version += '.';
      AppendInt(version, rng_.Below(1000));
      version += '.';
      AppendInt(version, rng_.Below(10000));

      // Every block has 8 header lines: the path, Class, Provider, DriverVer, the descriptive
      // field, CatalogFile, Platform and an empty line. That is why line advances by 8 before the
      // entries.
      std::string& p = packages.Buf();
      // b: the package path
      p.append("Drivers\\Files\\")
          .append(dc.name)
          .append("\\")
          .append(v.folder)
          .append("\\")
          .append(inf)
          .append(".inf");
      packages.EndLine();
      p.append("Class=").append(dc.name);
      packages.EndLine();
      p.append("Provider=").append(v.name);
      packages.EndLine();
      p.append("DriverVer=");
      Append2(p, date.m);
      p += '/';
      Append2(p, date.d);
      p += '/';
      // DriverVer is month/day/year, while the descriptive field and the index use year/month/day.
      AppendInt(p, date.y);
      p.append(",").append(version);
      packages.EndLine();
      // b + 4: the descriptive field
      p.append(v.name.substr(0, v.name.find(' '))).append(" ").append(classText_[static_cast<size_t>(cls)]);
      p.append(versionWord_).append(version).append(dateWord_);
      AppendDate(p, date);
      packages.EndLine();
      p.append("CatalogFile=").append(inf).append(".cat");
      packages.EndLine();
      p.append("Platform=").append(o_.key);
      packages.EndLine();
      packages.EndLine();
      line += 8;

      for (int64_t k = 0; k < entries; ++k) {
        MakeId(bus, v, cls, id, desc);
        // b + 8 + k: the entry
        p.append(id).append("=").append(desc);
        packages.EndLine();
        ++line;

        // at marks where this line starts, so its bytes are copied to the UTF-8 index before
        // EndLine can flush and clear the buffer.
        std::string& x = index.Buf();
        const size_t at = x.size();
        x.append(id).append("=");
        AppendDate(x, date);
        x += ',';
        // An index line reads id=date,b,k: the block's first package line and the entry's position
        // in it, so entry k sits on package line b + 8 + k.
        AppendInt(x, b);
        x += ',';
        AppendInt(x, k);
        if (utf8) utf8->Buf().append(x, at, std::string::npos);
        index.EndLine();
        if (utf8) utf8->EndLine();
        ++stats_.indexLines;
        Sample(id);
      }
      ++stats_.blocks;
    }
    stats_.packageLines = line;
    index.Close();
    packages.Close();
    if (utf8) utf8->Close();
  }

  // Identifiers a device reports besides the one the catalog knows: less and
  // more specific forms that no block in this catalog lists.
  void Neighbours(const std::string& hit, std::vector<std::string>& out) {
    // Each branch gives four IDs. WriteDevices uses n - 1 of them with n at most 5, so four always
    // suffice.
    out.clear();
    if (hit.rfind("PCI\\", 0) == 0) {
      const std::string base = hit.substr(0, 21);  // PCI\VEN_xxxx&DEV_yyyy
      out.push_back(base + "&CC_0" + std::to_string(rng_.Below(10)) + "0000");
      out.push_back(base + "&CC_0" + std::to_string(rng_.Below(10)) + "00");
      out.push_back(base + "&SUBSYS_00000000&REV_FF");
      out.push_back("PCI\\CC_0" + std::to_string(rng_.Below(10)) + "0000");
    } else if (hit.rfind("USB\\", 0) == 0) {
      const std::string base = hit.substr(0, 21);  // USB\VID_xxxx&PID_yyyy
      out.push_back(base + "&MI_0F");
      out.push_back("USB\\Class_E0&SubClass_01&Prot_01");
      out.push_back("USB\\Class_E0&SubClass_01");
      out.push_back("USB\\Class_E0");
    } else {
      const std::string base = hit.substr(0, 33);  // HDAUDIO\FUNC_01&VEN_xxxx&DEV_yyyy
      out.push_back(base + "&SUBSYS_00000000");
      out.push_back(base + "&REV_0FFF");
      out.push_back(hit.substr(0, 24));  // HDAUDIO\FUNC_01&VEN_xxxx
      out.push_back("HDAUDIO\\FUNC_01&CTLR_VEN_8086&CTLR_DEV_A170");
    }
  }

  // Builds IDs in forms no block writes: ACPI, ROOT, SWD, and PCI with a CC field, which MakeId
  // never adds. These fill groups that hold no catalog ID.
  std::string MissId() {
    std::string id;
    switch (rng_.Below(5)) {
      case 0:
        id = "ACPI\\VEN_INT&DEV_";
        AppendHex(id, rng_.Below(0x10000), 4);
        break;
      case 1:
        id = "ACPI\\PNP0";
        AppendHex(id, rng_.Below(0x1000), 3);
        break;
      case 2:
        id = "ROOT\\SYSTEM\\";
        AppendHex(id, rng_.Below(10000), 4);
        break;
      case 3:
        id = "PCI\\VEN_";
        AppendHex(id, 0xF000 + rng_.Below(0x1000), 4);  // numbers no vendor uses
        id += "&DEV_";
        AppendHex(id, rng_.Below(0x10000), 4);
        id += "&CC_0C0330";
        break;
      default:
        id = "SWD\\MMDEVAPI\\{0.0.0.00000000}.{";
        AppendHex(id, static_cast<uint32_t>(rng_.Next()), 8);
        id += "-0000-0000-0000-000000000000}";
        break;
    }
    return id;
  }

  void WriteDevices() {
    OutFile out(files_.devices);
    std::vector<std::string> near;
    std::vector<std::string> ids;
    for (int64_t g = 0; g < o_.deviceGroups; ++g) {
      // 55% of groups hold a sampled ID, as long as WriteCatalog left samples.
      const bool hit = !samples_.empty() && rng_.Chance(0.55);
      std::string& x = out.Buf();
      static const std::string kNone;
      // When hit is false, kNone is bound but never read.
      const std::string& known = hit ? samples_[rng_.Below(static_cast<uint32_t>(samples_.size()))] : kNone;
      // The group name follows the known ID's first letter: P for PCI, U for USB, anything else HD
      // audio.
      x += !hit              ? "Unknown Device"
           : known[0] == 'P' ? "PCI Device"
           : known[0] == 'U' ? "USB Composite Device"
                             : "High Definition Audio Device";
      x += '=';
      x += rng_.Chance(0.8) ? "2018/01/01" : "2022/06/30";
      out.EndLine();
      ++stats_.deviceLines;
      // 2 to 5 IDs per group.
      const uint32_t n = 2 + rng_.Below(4);
      ids.clear();
      if (hit) {
        Neighbours(known, near);
        std::string id = known;
        // In 15% of hits the ID is lower-cased; the others keep the catalog's upper case.
        if (rng_.Chance(0.15)) {
          for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        const uint32_t at = rng_.Below(n);
        // The known ID goes at a random position and neighbours fill the rest in order; j stays
        // within the four neighbours.
        for (uint32_t i = 0, j = 0; i < n; ++i) ids.push_back(i == at ? id : near[j++]);
      } else {
        for (uint32_t i = 0; i < n; ++i) ids.push_back(MissId());
      }
      for (const auto& id : ids) {
        x += id;
        out.EndLine();
        ++stats_.deviceLines;
      }
      out.EndLine();  // the empty line that ends the group
      ++stats_.deviceLines;
      ++stats_.deviceGroups;
    }
    out.Close();
  }

  // The archive of a block is <root>/Drivers/<key>/<class>/<vendor>.7z; about
  // two thirds of them exist (sparse files of a few megabytes).
  void WriteArchives() {
    namespace fs = std::filesystem;
    // Iterates the sorted set, so the order of draws and of paths is fixed for one seed.
    for (const std::string& rel : archives_) {
      const size_t slash = rel.find('/');
      const fs::path dir = fs::path(files_.packageRoot) / "Drivers" / o_.key / rel.substr(0, slash);
      // One archive in three is skipped and counted missing, before its directory is created.
      if (rng_.Below(3) == 0) {
        ++stats_.archivesMissing;
        continue;
      }
      fs::create_directories(dir);
      const std::string file = (dir / (rel.substr(slash + 1) + ".7z")).string();
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + file + ": " + std::strerror(errno));
      // 1 to 200 MiB; ftruncate extends the empty file without writing data.
      const off_t size = static_cast<off_t>(1 + rng_.Below(200)) << 20;
      const int rc = ::ftruncate(fd, size);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("cannot size " + file);
      ++stats_.archivesPresent;
    }
  }

  // Held by reference: the options and stats must outlive the Generator.
  const GenerateOptions& o_;
  GenerateStats& stats_;
  Rng rng_;
  CatalogFiles files_;
  std::vector<Vendor> vendors_;
  // Class texts already encoded in the catalog's code page, indexed like kClasses.
  std::array<std::string, kClasses.size()> classText_;
  std::string versionWord_;
  std::string dateWord_;
  std::vector<std::string> samples_;
  std::set<std::string> archives_;
};

}  // namespace

// Fixed file names under dir; Generator takes its paths from here, so callers can locate the files
// for the same dir.
CatalogFiles CatalogFilesIn(const std::string& dir) {
  CatalogFiles f;
  f.index = dir + "/IndexList_7x64.txt";
  f.indexUtf8 = dir + "/IndexList_7x64_utf8.txt";
  f.packages = dir + "/HwidsList_7x64.txt";
  f.devices = dir + "/devices.txt";
  f.packageRoot = dir + "/root";
  return f;
}

// The Generator fills the stats as it writes. Failures propagate as std::runtime_error or, from
// create_directories, std::filesystem_error.
GenerateStats GenerateCatalog(const GenerateOptions& options) {
  GenerateStats stats;
  Generator g(options, stats);
  g.Run();
  return stats;
}

}  // namespace bench
