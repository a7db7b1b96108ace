/*
 * Checks the catalog root's naming and layout rules: the pure functions that read and write
 * generation names, parse the current pointer and served-state files, and choose next, previous
 * and prunable generations are driven by case tables, while a fixture over a temporary folder
 * exercises CatalogRoot itself. The fixture's Set builds a staging folder that AddGeneration
 * copies into gen-NNNNNN, PointTo then names it in the current pointer, and Generations,
 * RemoveLeftovers, RemovePointer, Served and DeployLock are checked against the resulting folder
 * listing and file bytes.
 */
#include "tools/catalog/CatalogRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "index/PlatformCatalog.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using idx::test::ErrorMessage;
using Gens = std::vector<uint32_t>;

// Binary mode keeps CRLF bytes as written, so comparisons are exact; a missing file reads as an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(idx::test::FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted so that expected listings do not depend on the order the directory iterator yields.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(idx::test::FsPath(folder)))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only lowercase "gen-" with exactly six digits and a nonzero value counts: "gen-00007" (five
// digits), "gen-000000" (zero) and ".gen-000007.tmp" all give no number.
TEST(CatalogRootNames, GenerationNamesReadBackAndNothingElseCounts) {
  static const struct {
    const char* name;
    std::optional<uint32_t> number;
  } cases[] = {
      {"gen-000001", 1u}, {"gen-000007", 7u},  {"gen-999999", 999999u}, {"gen-000000", std::nullopt},
      {"gen-00007", {}},  {"gen-0000007", {}}, {"gen-00000a", {}},      {".gen-000007.tmp", {}},
      {"Gen-000007", {}}, {"gen-+00007", {}},  {"current", {}},         {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerationNumber(c.name), c.number) << c.name;
    // Valid names must also round-trip, so GenerationName pads 7 back to "gen-000007".
    if (c.number) {
      EXPECT_EQ(GenerationName(*c.number), c.name);
    }
  }
}

// One line with an optional LF or CRLF end; "gen-000007\n\n" has a second, empty line and is
// damaged.
TEST(CatalogRootNames, PointerIsOneLineNamingAGeneration) {
  static const struct {
    const char* bytes;
    uint32_t number;  // 0: damaged
  } cases[] = {
      {"gen-000007\n", 7},
      {"gen-000007", 7},
      {"gen-000007\r\n", 7},
      {"gen-000007\n\n", 0},
      {" gen-000007\n", 0},
      {"gen-7\n", 0},
      {"", 0},
      {"gen-000007\ngen-000008\n", 0},
      {"../etc\n", 0},
  };
  for (const auto& c : cases) {
    if (c.number != 0) {
      EXPECT_EQ(ParsePointer(c.bytes, "/r/current"), c.number) << c.bytes;
    } else {
      // Only the prefix is compared, since the rest of the message quotes each case's bytes.
      EXPECT_EQ(ErrorMessage([&] {
                  ParsePointer(c.bytes, "/r/current");
                }).rfind("/r/current is damaged: it holds '", 0),
                0u)
          << c.bytes;
    }
  }
  // The quoted bytes show CR and LF escaped, so a damaged pointer stays readable on one line.
  EXPECT_EQ(ErrorMessage([] { ParsePointer("gen-7\r\n", "/r/current"); }),
            "/r/current is damaged: it holds 'gen-7\\r\\n', not one line naming a generation (gen-NNNNNN)");
}

// Traced from the table: next is one above the highest present, even after a rollback ({1,2,3,4}
// with current 2 gives 5); previous is the nearest number below current ({7,3,5}, current 7, gives
// 5). In the rollback case keep 2 retains 1 and 2 and prunes 3 and 4, and keep 1 with {1,2,3}
// still retains 2 and 3.
TEST(CatalogRootNames, NextPreviousAndPruned) {
  static const struct {
    const char* label;
    Gens present;
    uint32_t current;
    size_t keep;
    uint32_t next;
    std::optional<uint32_t> previous;
    Gens pruned;
  } cases[] = {
      {"empty root", {}, 0, 5, 1, std::nullopt, {}},
      {"one", {1}, 1, 5, 2, std::nullopt, {}},
      {"within keep", {1, 2, 3}, 3, 5, 4, 2u, {}},
      {"oldest beyond keep", {1, 2, 3, 4, 5, 6, 7}, 7, 5, 8, 6u, {1, 2}},
      {"gaps", {2, 5, 9}, 9, 2, 10, 5u, {2}},
      {"keep 1 still keeps the one before", {1, 2, 3}, 3, 1, 4, 2u, {1}},
      {"after a rollback: current below the highest", {1, 2, 3, 4}, 2, 2, 5, 1u, {3, 4}},
      {"unsorted", {7, 3, 5}, 7, 2, 8, 5u, {3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextGeneration(c.present), c.next) << c.label;
    // A current of 0 stands for a root without a pointer, where previous and pruning are not
    // asked.
    if (c.current != 0) {
      EXPECT_EQ(PreviousGeneration(c.present, c.current), c.previous) << c.label;
      EXPECT_EQ(GenerationsToPrune(c.present, c.current, c.keep), c.pruned) << c.label;
    }
  }
  // With kMaxGeneration present no next number exists, and the message names the way out.
  EXPECT_EQ(ErrorMessage([] {
              NextGeneration({3, kMaxGeneration});
            }),
            "no generation number is left after gen-999999; move the generations to a new root");
}

// generation, a result of loaded or refused, and a plain numeric time are required; other keys
// such as pid are ignored, a missing reason reads as empty, and CRLF lines are accepted.
TEST(CatalogRootNames, ServedFileNeedsGenerationResultAndTime) {
  static const struct {
    const char* text;
    std::optional<ServedState> state;
  } cases[] = {
      {"generation=gen-000002\nresult=loaded\ntime=1734490000.25\nreason=\n",
       ServedState{"gen-000002", true, 1734490000.25, ""}},
      {"generation=gen-000002\r\nresult=refused\r\ntime=17\r\nreason=IndexList_8x64.txt:1: error: x\r\n",
       ServedState{"gen-000002", false, 17, "IndexList_8x64.txt:1: error: x"}},
      {"pid=9\ngeneration=gen-000002\nresult=loaded\ntime=5\n", ServedState{"gen-000002", true, 5, ""}},
      {"generation=gen-000002\nresult=loaded\n", std::nullopt},
      {"generation=gen-000002\nresult=maybe\ntime=5\n", std::nullopt},
      {"generation=gen-000002\nresult=loaded\ntime=5s\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseServed(c.text), c.state) << c.text;
}

class CatalogRootTest : public ::testing::Test {
 protected:
  CatalogRootTest() : dir_("catalogroot"), root_(dir_.Path()) {}

  // A catalog folder with the ten files (tiny, not necessarily loadable).
  std::string Set(const std::string& name) {
    // Each file holds its own kind and key, so a copied file shows which source it came from.
    fs::create_directory(idx::test::FsPath(dir_.Path(name)));
    for (const char* key : idx::kPlatformKeys) {
      dir_.Write(name + "/" + idx::PackageListFile(key), std::string("P ") + key + "\r\n");
      dir_.Write(name + "/" + idx::IndexListFile(key), std::string("I ") + key + "\r\n");
    }
    return dir_.Path(name);
  }

  idx::test::TempDir dir_;
  CatalogRoot root_;
};

TEST_F(CatalogRootTest, GenerationsCopiedWholePointedToAtomicallyAndListed) {
  EXPECT_EQ(root_.Current(), std::nullopt);
  EXPECT_EQ(root_.Generations(), Gens{});
  const std::string staging = Set("staging");
  // The same staging folder is copied twice, under numbers 1 and 3; nothing requires generations
  // to be consecutive.
  root_.AddGeneration(staging, 1);
  root_.AddGeneration(staging, 3);
  root_.PointTo(3);
  EXPECT_EQ(ReadFile(root_.PathOf("current")), "gen-000003\n");
  EXPECT_EQ(root_.Current(), 3u);
  EXPECT_EQ(ReadFile(root_.PathOf("gen-000003/IndexList_7x64.txt")), "I 7x64\r\n");
  // Look-alikes are no generations.
  dir_.Write("gen-000004", "a file");
  fs::create_directory(idx::test::FsPath(dir_.Path(".gen-000005.tmp")));
  fs::create_directory(idx::test::FsPath(dir_.Path("gen-5")));
  EXPECT_EQ(root_.Generations(), (Gens{1, 3}));
  // Of the look-alikes only the temporary .gen-000005.tmp folder is removed; the others are left
  // as they are.
  root_.RemoveLeftovers();
  EXPECT_EQ(Listing(dir_.Path()), (std::vector<std::string>{"current", "gen-000001", "gen-000003",
                                                            "gen-000004", "gen-5", "staging"}));
  root_.RemovePointer();
  EXPECT_EQ(root_.Current(), std::nullopt);
}

TEST_F(CatalogRootTest, AMissingFileLeavesNoGenerationAndIsNamed) {
  const std::string staging = Set("staging");
  fs::remove(idx::test::FsPath(staging + "/HwidsList_8x86.txt"));
  // A failed copy names the missing source file and leaves neither a generation folder nor a
  // pointer.
  const std::string message = ErrorMessage([&] { root_.AddGeneration(staging, 1); });
  EXPECT_NE(message.find(staging + "/HwidsList_8x86.txt"), std::string::npos) << message;
  EXPECT_EQ(Listing(dir_.Path()), std::vector<std::string>{"staging"});
}

TEST_F(CatalogRootTest, DamagedOrDanglingPointerIsAnErrorNamingIt) {
  // A well-formed pointer to a folder that does not exist is an error, as is unparsable content.
  dir_.Write("current", "gen-000002\n");
  EXPECT_EQ(ErrorMessage([&] { root_.Current(); }),
            root_.PathOf("current") + " names gen-000002, which is not a folder in " + dir_.Path());
  dir_.Write("current", "garbage");
  EXPECT_EQ(ErrorMessage([&] { root_.Current(); }),
            root_.PathOf("current") +
                " is damaged: it holds 'garbage', not one line naming a generation (gen-NNNNNN)");
}

TEST_F(CatalogRootTest, ServedStateIsReadPerProcess) {
  // Each process has its own served-<pid> file; without one the result is nullopt.
  EXPECT_EQ(root_.Served(42), std::nullopt);
  dir_.Write("served-42", "generation=gen-000001\nresult=refused\ntime=3.5\nreason=bad\n");
  dir_.Write("served-43", "generation=gen-000001\nresult=loaded\ntime=4\nreason=\n");
  EXPECT_EQ(root_.Served(42), (ServedState{"gen-000001", false, 3.5, "bad"}));
  EXPECT_EQ(root_.Served(43), (ServedState{"gen-000001", true, 4, ""}));
}

TEST_F(CatalogRootTest, OneLockHolderAtATime) {
  const std::string lockPath = root_.PathOf(".deploy.lock");
  {
    // A zero wait acquires at once; the second holder waits 100 ms and then fails naming the lock
    // file.
    const DeployLock held(lockPath, std::chrono::milliseconds(0));
    EXPECT_EQ(ErrorMessage([&] { DeployLock second(lockPath, std::chrono::milliseconds(100)); }),
              "another deploy holds " + lockPath);
  }
  // Succeeds only because the first holder released the lock when its scope ended.
  const DeployLock again(lockPath, std::chrono::milliseconds(0));  // released with its holder
}

}  // namespace
}  // namespace catalog
