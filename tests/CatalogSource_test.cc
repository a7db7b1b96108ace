// CatalogSource's seeding of an empty catalogs root: what it copies and
// names, and the folders it must leave alone (an operator's root or plain
// folder, a generation without a pointer), and a failed copy that must
// leave no pointer and no half-made generation behind.
#include "shell/CatalogSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "index/PlatformCatalog.h"

namespace shell {
namespace {

using idx::test::ErrorMessage;
using idx::test::FsPath;
using idx::test::TempDir;

std::vector<std::string> CatalogFiles() {
  std::vector<std::string> names;
  for (const char* key : idx::kPlatformKeys) {
    names.push_back(idx::PackageListFile(key));
    names.push_back(idx::IndexListFile(key));
  }
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `dir`, sorted, to compare a folder before and after.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SeedFrom : public ::testing::Test {
 protected:
  SeedFrom() {
    // Each example file holds its own name, so a copy shows where it came from.
    for (const std::string& file : CatalogFiles()) examples_.Write(file, "example " + file + "\r\n");
  }
  std::string Root() const { return dir_.Path("catalogs"); }
  std::string InRoot(const std::string& name) const { return Root() + "/" + name; }
  void MakeRoot() const { std::filesystem::create_directory(FsPath(Root())); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(FsPath(InRoot(name)), std::ios::binary) << text;
  }

  TempDir examples_{"seed-examples"};
  TempDir dir_{"seed-root"};
};

TEST_F(SeedFrom, MissingOrEmptyRootGetsFirstGenerationAndPointer) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "an empty folder" : "no folder");
    std::filesystem::remove_all(FsPath(Root()));
    if (exists) MakeRoot();
    const CatalogSource source(Root());
    EXPECT_EQ(source.SeedFrom(examples_.Path()), "gen-000001");
    EXPECT_EQ(ReadAll(InRoot("current")), "gen-000001\n");
    for (const std::string& file : CatalogFiles()) {
      EXPECT_EQ(ReadAll(InRoot("gen-000001/" + file)), "example " + file + "\r\n");
    }
    EXPECT_EQ(Names(Root()), (std::vector<std::string>{"current", "gen-000001"}));
    EXPECT_EQ(source.Resolve().generation, "gen-000001");
    // Seeded once: a second start finds catalogs and changes nothing.
    EXPECT_EQ(source.SeedFrom(examples_.Path()), "");
    EXPECT_EQ(Names(Root()), (std::vector<std::string>{"current", "gen-000001"}));
  }
}

TEST_F(SeedFrom, CatalogsAlreadyThereAreLeftAlone) {
  static const struct {
    const char* label;
    const char* name;  // the one file the folder holds
  } cases[] = {
      {"a root whose pointer names an operator's generation", "current"},
      {"a plain folder with a package list", "HwidsList_7x64.txt"},
      {"a plain folder with an index only", "IndexList_8x86.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(FsPath(Root()));
    MakeRoot();
    Write(c.name, "the operator's\n");
    EXPECT_EQ(CatalogSource(Root()).SeedFrom(examples_.Path()), "");
    EXPECT_EQ(Names(Root()), std::vector<std::string>{c.name});
    EXPECT_EQ(ReadAll(InRoot(c.name)), "the operator's\n");
  }
}

TEST_F(SeedFrom, GenerationWithoutPointerIsKeptAndNextNameTaken) {
  MakeRoot();
  std::filesystem::create_directory(FsPath(InRoot("gen-000001")));
  Write("gen-000001/HwidsList_7x64.txt", "the operator's\n");
  EXPECT_EQ(CatalogSource(Root()).SeedFrom(examples_.Path()), "gen-000002");
  EXPECT_EQ(ReadAll(InRoot("current")), "gen-000002\n");
  EXPECT_EQ(Names(InRoot("gen-000001")), std::vector<std::string>{"HwidsList_7x64.txt"});
  EXPECT_EQ(ReadAll(InRoot("gen-000001/HwidsList_7x64.txt")), "the operator's\n");
}

TEST_F(SeedFrom, MissingExampleFailsLeavingNoPointerNorGeneration) {
  MakeRoot();
  std::filesystem::remove(FsPath(examples_.Path("IndexList_8x64.txt")));
  const std::string message = ErrorMessage([&] { CatalogSource(Root()).SeedFrom(examples_.Path()); });
  EXPECT_NE(message.find("Cannot copy the catalog"), std::string::npos) << message;
  EXPECT_NE(message.find("IndexList_8x64.txt"), std::string::npos) << message;
  EXPECT_EQ(Names(Root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace shell
