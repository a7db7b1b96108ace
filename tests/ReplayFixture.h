// A small catalog set and captured queries against it, and the roll-outs
// the replay must tell apart, for Replay_test and Deploy_test.
//
// The 7x64 package list holds 9 packages of 4 entries each: 0..6 ordinary
// ones ("Drivers\Files\Net\Vendor<p>\net<p>.inf", IDs PCI\VEN_10<p>&DEV_<e>),
// 7 a generic display driver (entry PCI\CC_0300) and 8 a package for
// hardware no client has. The served index names the IDs of 0..6; each
// roll-out changes it one way. The other platforms' files are empty.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Unicode.h"
#include "index/PlatformCatalog.h"
#include "index/QueryCaptureReader.h"
#include "index/TextList.h"

namespace catalog::test {

using Lines = std::vector<std::u16string>;

enum class Rollout {
  kNone,            // the served set itself
  kRemovedPackage,  // package 2's index lines gone
  kDowngrade,       // package 3's driver values moved back to 2015
  kGenericId,       // PCI\CC_0300, which most devices carry last, now offers package 7
  kHarmless,        // package 8's IDs added: no client has them
  kRepointed,       // PCI\VEN_104&DEV_1 now leads to package 5
  kBroken,          // PCI\VEN_105&DEV_0 points past the package list
};

struct RolloutCase {
  Rollout rollout;
  const char* label;
};

inline constexpr int kPackages = 9;
inline constexpr int kEntries = 4;
inline constexpr int kBlockLines = 8 + kEntries + 1;

inline std::u16string U(const std::string& s) { return idx::FromUtf8(s); }

inline std::string PackagePath(int p) {
  if (p == 7) return "Drivers\\Files\\Display\\Generic\\generic.inf";
  if (p == 8) return "Drivers\\Files\\Net\\Nobody\\nobody.inf";
  return "Drivers\\Files\\Net\\Vendor" + std::to_string(p) + "\\net" + std::to_string(p) + ".inf";
}

inline std::string IdOf(int p, int e) {
  if (p == 7) return "PCI\\CC_0300";
  if (p == 8) return "PCI\\VEN_NEW&DEV_" + std::to_string(e);
  return "PCI\\VEN_10" + std::to_string(p) + "&DEV_" + std::to_string(e);
}

inline Lines PackageList() {
  Lines out;
  for (int p = 0; p < kPackages; ++p) {
    for (const std::string& l :
         {PackagePath(p), std::string("1.0." + std::to_string(p)), std::string("2019/01/01"),
          std::string("Vendor"), "Package " + std::to_string(p), std::string("Net"), std::string("{guid}"),
          std::to_string(kEntries)}) {
      out.push_back(U(l));
    }
    for (int e = 0; e < kEntries; ++e)
      out.push_back(U(IdOf(p, e) + "=Device " + std::to_string(p) + "." + std::to_string(e)));
    out.push_back(u"");
  }
  return out;
}

inline std::u16string IndexLine(int p, int e, const std::string& value, int block = -1, int entry = -1) {
  return U(IdOf(p, e) + "=" + value + "," + std::to_string((block < 0 ? p : block) * kBlockLines) + "," +
           std::to_string(entry < 0 ? e : entry));
}

inline std::string ValueOf(int p, int e) {
  return "2019/0" + std::to_string(1 + p) + "/1" + std::to_string(e);
}

inline Lines IndexList(Rollout r) {
  Lines out;
  for (int p = 0; p < 7; ++p) {
    if (r == Rollout::kRemovedPackage && p == 2) continue;
    for (int e = 0; e < kEntries; ++e) {
      if (r == Rollout::kDowngrade && p == 3) {
        out.push_back(IndexLine(p, e, "2015/01/01"));
      } else if (r == Rollout::kRepointed && p == 4 && e == 1) {
        out.push_back(IndexLine(p, e, ValueOf(p, e), 5, 1));
      } else if (r == Rollout::kBroken && p == 5 && e == 0) {
        out.push_back(U(IdOf(p, e) + "=2020/01/01,9999,0"));
      } else {
        out.push_back(IndexLine(p, e, ValueOf(p, e)));
      }
    }
  }
  if (r == Rollout::kGenericId) out.push_back(IndexLine(7, 0, "2021/01/01"));
  if (r == Rollout::kHarmless) {
    for (int e = 0; e < kEntries; ++e) out.push_back(IndexLine(8, e, "2020/01/01"));
  }
  return out;
}

inline std::string CrLf(const Lines& lines) {
  std::string text;
  for (const std::u16string& l : lines) text += idx::ToUtf8(l) + "\r\n";
  return text;
}

// Writes the ten files of roll-out `r` into the folder `name` of `dir`.
inline std::string WriteSet(const idx::test::TempDir& dir, const std::string& name, Rollout r) {
  std::filesystem::create_directories(idx::test::FsPath(dir.Path(name)));
  for (const char* key : idx::kPlatformKeys) {
    const bool filled = std::string(key) == "7x64";
    dir.Write(name + "/" + idx::PackageListFile(key), filled ? CrLf(PackageList()) : "");
    dir.Write(name + "/" + idx::IndexListFile(key), filled ? CrLf(IndexList(r)) : "");
  }
  return dir.Path(name);
}

// `count` queries, each the key line and then the device lines: 7x64
// mostly, a few for an empty platform and for a key that selects none.
// Groups draw from the indexed IDs, IDs no catalog has, and the generic
// PCI\CC_0300 last; device values before and after the catalogs'.
inline std::vector<idx::TextList> Queries(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::vector<idx::TextList> out;
  for (int q = 0; q < count; ++q) {
    idx::TextList list;
    const int k = below(20);
    list.Add(k == 0 ? u"5x86" : k == 1 ? u"bogus" : u"7x64");
    const int groups = 1 + below(6);
    for (int g = 0; g < groups; ++g) {
      if (g > 0) list.Add(u"");
      const int v = below(10);
      list.Add(U("Device " + std::to_string(g) + "=" + (v < 7 ? "2018/06/15" : v < 9 ? "2019/12/31" : "")));
      const int ids = 1 + below(3);
      for (int i = 0; i < ids; ++i) {
        const int pick = below(40);
        std::string id = pick < 28 ? IdOf(pick / kEntries, pick % kEntries)
                                   : "USB\\VID_0" + std::to_string(pick) + "&PID_1";
        if (below(8) == 0) {
          for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        list.Add(U(id));
      }
      if (below(10) < 7) list.Add(u"PCI\\CC_0300");
    }
    out.push_back(std::move(list));
  }
  return out;
}

// The capture a server would have written of `queries`.
inline std::string CaptureOf(const std::vector<idx::TextList>& queries) {
  std::string out;
  for (const idx::TextList& q : queries) idx::AppendCapturedQuery("2026-03-01T10", q, out);
  return out;
}

}  // namespace catalog::test
