// DriverPackage: what a catalog needs from one driver's .inf file — its
// [Version] (driver date and version, provider, class) and, for each of the
// five platforms, the devices it installs there: the models sections that
// Windows of that platform would pick from [Manufacturer], by their
// architecture and OS version decorations.
//
// Section choice, for each manufacturer line and platform: among the
// decorations listed, those for the platform's architecture (NTx86 on the
// x86 keys, NTamd64 on the x64 keys; "NT" with no architecture counts as
// x86 only, since Windows requires the architecture on x64) whose OS
// version is not above the platform's, whose product type (if any) is a
// workstation's and whose build (if any) is not above the platform's; the
// highest version wins, an architecture-specific decoration over "NT" at the
// same version. The undecorated section is taken only on x86 and only when
// no decoration applies. An empty chosen section means "not this platform".
// Thread safety: free functions without shared state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/catalog/InfFile.h"

namespace catalog {

inline constexpr size_t kPlatformCount = 5;

enum class Arch { kX86, kAmd64 };

// A platform key and the Windows it stands for.
struct TargetPlatform {
  const char* key;
  Arch arch;
  int major;
  int minor;
  int build;
};

// In the catalogs' key order: 5x86 (5.1, XP), 7x86 and 7x64 (6.1, 7 SP1),
// 8x86 and 8x64 (6.2, 8: the keys serve 8 and 8.1 alike, and a section
// decorated for 6.3 would not install on 8).
extern const std::array<TargetPlatform, kPlatformCount> kTargetPlatforms;

// A models section's decoration, "NT[arch][.major[.minor[.type[.suite[.build]]]]]".
struct Decoration {
  bool decorated = false;  // false: the undecorated section
  bool valid = true;       // false: not of that form (never chosen)
  std::u16string text;     // as written in [Manufacturer]
  std::u16string arch;     // lower-cased; empty: none given
  int major = 0;
  int minor = 0;
  uint32_t productType = 0;  // 0: any
  uint32_t build = 0;        // 0: any
};

// Parses a decoration as written after a models section's name.
Decoration ParseDecoration(std::u16string_view text);

// The index in `candidates` of the section Windows of `platform` picks, or
// -1 when none applies.
int SelectDecoration(const std::vector<Decoration>& candidates, const TargetPlatform& platform);

enum class FindingKind { kError, kWarning, kShadowed };

// A build's finding, printed as "<file>:<line>: error|warning|shadowed: <text>".
struct BuildFinding {
  FindingKind kind = FindingKind::kError;
  std::string file;
  int line = 0;  // 0: the whole file
  std::string text;
};

std::string FormatBuildFinding(const BuildFinding& finding);

// A device of a package, kept in UTF-8 (as the catalogs are written): a
// collection holds millions.
struct DriverModel {
  std::string hardwareId;
  std::string deviceName;
  int line = 0;
  uint64_t nameHash = 0;  // of the hardware ID as the server compares names
};

// Whether two hardware IDs are one name to the server (each UTF-16 code
// unit upper-cased on its own).
bool SameHardwareId(const DriverModel& a, const DriverModel& b);

struct DriverPackage {
  std::string file;        // the .inf as opened, for findings
  std::u16string path;     // Drivers\Files\...\<name>.inf (set by the builder)
  std::u16string version;  // DriverVer's w.x.y.z, or empty
  std::u16string date;     // DriverVer's date as yyyy/mm/dd
  std::u16string provider;
  std::u16string description;  // the first model's device name unless the builder sets one
  std::u16string className;
  std::u16string classGuid;
  // Every device line taken, once per hardware ID (the first line naming it,
  // compared as the server compares names), and for each platform the
  // indexes into `models` it offers, in file order.
  std::vector<DriverModel> models;
  std::array<std::vector<uint32_t>, kPlatformCount> platforms;

  bool OnAnyPlatform() const;
};

struct PackageReadOptions {
  std::u16string language;     // [Strings.<language>] over [Strings]; empty: none
  bool compatibleIds = false;  // also index the compatible IDs after the hardware ID
};

// Reads the package of `inf` (opened from `file`). Everything wrong is added
// to `findings`; returns false when an error was among them (the package
// must then not be written).
bool ReadDriverPackage(const InfFile& inf, const std::string& file, const PackageReadOptions& options,
                       DriverPackage& out, std::vector<BuildFinding>& findings);

// "mm/dd/yyyy" (one-digit months and days allowed) as "yyyy/mm/dd"; empty
// when it is not a date of the Gregorian calendar.
std::u16string DriverDate(std::u16string_view text);

// Compares two "w.x.y.z" versions part by part as numbers (missing parts are
// 0, parts that are not numbers compare as text): <0, 0 or >0.
int CompareVersions(std::u16string_view a, std::u16string_view b);

}  // namespace catalog
