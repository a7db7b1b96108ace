/*
 * Drives DeployCatalogs, RollBackCatalogs and InitRoot against a CatalogRoot in a temporary
 * folder. Reload requests go to StandInServer, which answers in this process. Each test checks the
 * Outcome, which generation the root's current pointer names, which generations remain, the report
 * lines, and how many reloads were requested. DeployGateTest adds a replay gate fed by a capture
 * of 400 queries.
 */
#include "tools/catalog/Deploy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "ReplayFixture.h"
#include "base/Process.h"
#include "index/PlatformCatalog.h"
#include "tools/catalog/CatalogRoot.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using idx::test::ErrorMessage;
using Gens = std::vector<uint32_t>;

// A stand-in for the server, in this process: asked to reload, it reads
// ROOT/current and writes ROOT/served-<our pid> (temporary name, rename)
// with the answer the test wants, or none.
class StandInServer final : public ServerReload {
 public:
  // kLoad answers "loaded", kRefuse answers "refused" with a reason, kSilent writes no answer, and
  // kRequestFails throws before writing anything.
  enum class Mode { kLoad, kRefuse, kSilent, kRequestFails };

  StandInServer(const CatalogRoot& root, Mode mode) : root_(root), mode_(mode) {}

  // This is the pid the deploy reports as serving ("served by pid" in
  // AcceptedSetServesAndIsReported); WriteServed names its answer file after the same id.
  uint64_t ServerPid() override { return idx::ThisProcessId(); }

  void Request() override {
    // Counted before any mode is checked, so failing and silent requests count too, as requests_
    // is compared in the tests.
    ++requests_;
    if (mode_ == Mode::kRequestFails) throw idx::Error("systemctl reload indexserver exited with status 1");
    if (mode_ == Mode::kSilent) return;
    const std::optional<uint32_t> current = root_.Current();
    // With no current generation, as on a root never deployed to, the answer names an empty
    // generation.
    WriteServed(current ? GenerationName(*current) : "", mode_ == Mode::kLoad,
                mode_ == Mode::kLoad ? "" : "IndexList_8x64.txt:1: error: broken");
  }

  std::string Describe() const override { return "the stand-in"; }

  // Writes key=value lines. The time has 17 significant digits so the seconds keep their fraction.
  // The text goes to a .tmp file first and is renamed, so the final name only ever holds a
  // complete answer.
  void WriteServed(const std::string& generation, bool loaded, const std::string& reason) const {
    const std::string path = root_.PathOf("served-" + std::to_string(idx::ThisProcessId()));
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ostringstream text;
    text.precision(17);
    text << "generation=" << generation << "\nresult=" << (loaded ? "loaded" : "refused") << "\ntime=" << now
         << "\nreason=" << reason << "\n";
    std::ofstream(idx::test::FsPath(path + ".tmp"), std::ios::binary) << text.str();
    fs::rename(idx::test::FsPath(path + ".tmp"), idx::test::FsPath(path));
  }

  // Public so that tests can read how many reloads each deploy or rollback asked for.
  int requests_ = 0;

 private:
  // Held by reference: the CatalogRoot must outlive the server, as the fixture's root_ does.
  const CatalogRoot& root_;
  Mode mode_;
};

// Starts with an empty root folder. The 300 ms answer timeout and 5 ms poll keep silent cases
// short, and a zero lock wait makes a held lock fail at once.
class DeployTest : public ::testing::Test {
 protected:
  DeployTest() : dir_("deploy"), root_(dir_.Path("root")) {
    fs::create_directory(idx::test::FsPath(root_.Path()));
    options_.root = root_.Path();
    options_.codePage = "GBK";
    options_.timeout = std::chrono::milliseconds(300);
    options_.lockWait = std::chrono::milliseconds(0);
    options_.poll = std::chrono::milliseconds(5);
  }

  // The example catalogs, or with one broken index record.
  std::string Staging(const std::string& name, bool broken = false) {
    const std::string folder = dir_.Path(name);
    fs::create_directory(idx::test::FsPath(folder));
    for (const char* key : idx::kPlatformKeys) {
      for (const std::string& file : {idx::PackageListFile(key), idx::IndexListFile(key)}) {
        fs::copy_file(idx::test::FsPath(std::string(INDEXSERVER_EXAMPLES_DIR) + "/" + file),
                      idx::test::FsPath(folder + "/" + file));
      }
    }
    if (broken) dir_.Write(name + "/IndexList_8x64.txt", "ID=2019/05/21,999999,0\r\n");
    return folder;
  }

  // A root serving gen-000001 of the examples.
  void Initialized() {
    std::ostringstream out;
    ASSERT_EQ(InitRoot(Staging("first"), options_, out), Outcome::kDone) << out.str();
  }

  std::optional<uint32_t> Current() const { return root_.Current(); }

  idx::test::TempDir dir_;
  CatalogRoot root_;
  DeployOptions options_;
  std::ostringstream out_;
};

TEST_F(DeployTest, AcceptedSetServesAndIsReported) {
  Initialized();
  StandInServer server(root_, StandInServer::Mode::kLoad);
  // Success moves current from 1 to 2 and keeps generation 1 alongside it.
  EXPECT_EQ(DeployCatalogs(Staging("staging"), options_, &server, out_), Outcome::kDone) << out_.str();
  EXPECT_EQ(Current(), 2u);
  EXPECT_EQ(root_.Generations(), (Gens{1, 2}));
  EXPECT_NE(out_.str().find("deployed gen-000002 (served by pid " + std::to_string(idx::ThisProcessId()) +
                            ") in " + root_.Path() + "\n"),
            std::string::npos)
      << out_.str();
}

// What a failed switch leaves: the pointer where it was, the new
// generation gone, the line that says so.
TEST_F(DeployTest, AFailedSwitchPutsThePointerBack) {
  static const struct {
    StandInServer::Mode mode;
    Outcome outcome;
    const char* line;
    int requests;  // a silent server is asked once more, to end on the old set
  } cases[] = {
      {StandInServer::Mode::kRefuse, Outcome::kRefused,
       "refused: IndexList_8x64.txt:1: error: broken; gen-000001 serves again from ", 1},
      {StandInServer::Mode::kRequestFails, Outcome::kRefused,
       "reload failed: systemctl reload indexserver exited with status 1; gen-000001 serves again from ", 1},
      {StandInServer::Mode::kSilent, Outcome::kNoAnswer, "no answer: pid ", 2},
  };
  Initialized();
  int n = 0;
  // Each case stages into a new folder, since copy_file fails on files that already exist. Each
  // failure removes generation 2, so the next case again attempts generation 2.
  for (const auto& c : cases) {
    std::ostringstream out;
    StandInServer server(root_, c.mode);
    EXPECT_EQ(DeployCatalogs(Staging("staging" + std::to_string(++n)), options_, &server, out), c.outcome)
        << out.str();
    EXPECT_EQ(Current(), 1u) << c.line;
    EXPECT_EQ(root_.Generations(), Gens{1}) << c.line;
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    EXPECT_EQ(server.requests_, c.requests) << c.line;
  }
}

TEST_F(DeployTest, CheckerErrorsChangeNothingAndAreListed) {
  Initialized();
  const std::string broken = Staging("broken", true);
  // A missing file and a broken record in the same set: both errors must be listed, not just the
  // first.
  fs::remove(idx::test::FsPath(broken + "/HwidsList_7x86.txt"));
  StandInServer server(root_, StandInServer::Mode::kLoad);
  EXPECT_EQ(DeployCatalogs(broken, options_, &server, out_), Outcome::kCheckFailed);
  const std::string out = out_.str();
  EXPECT_NE(out.find(broken + "/HwidsList_7x86.txt: error: Cannot open file"), std::string::npos) << out;
  EXPECT_NE(out.find(broken + "/IndexList_8x64.txt:1: error: "), std::string::npos) << out;
  EXPECT_NE(out.find("deploy stopped: " + broken + " has errors; " + root_.Path() + " left as it was"),
            std::string::npos)
      << out;
  // The check fails before any reload is asked for, and the root stays on generation 1.
  EXPECT_EQ(server.requests_, 0);
  EXPECT_EQ(Current(), 1u);
  EXPECT_EQ(root_.Generations(), Gens{1});
}

// An answer left from an earlier refused attempt at the same generation
// number is no answer to this request.
TEST_F(DeployTest, AnOldAnswerIsNotTaken) {
  Initialized();
  StandInServer server(root_, StandInServer::Mode::kSilent);
  // The answer names the very generation this deploy will create and says loaded, yet the deploy
  // must still end with kNoAnswer.
  server.WriteServed("gen-000002", true, "");
  EXPECT_EQ(DeployCatalogs(Staging("staging"), options_, &server, out_), Outcome::kNoAnswer) << out_.str();
  EXPECT_EQ(Current(), 1u);
}

TEST_F(DeployTest, FirstGenerationOfAPlainFolderAndItsRefusal) {
  StandInServer refusing(root_, StandInServer::Mode::kRefuse);
  // With no earlier generation to go back to, a refusal leaves neither a current file nor any
  // generation.
  EXPECT_EQ(DeployCatalogs(Staging("a"), options_, &refusing, out_), Outcome::kRefused);
  EXPECT_EQ(Current(), std::nullopt);
  EXPECT_FALSE(fs::exists(idx::test::FsPath(root_.PathOf("current"))));
  EXPECT_EQ(root_.Generations(), Gens{});
  StandInServer loading(root_, StandInServer::Mode::kLoad);
  // Generation 1 is given out again, since the refused attempt left no generation behind.
  EXPECT_EQ(DeployCatalogs(Staging("b"), options_, &loading, out_), Outcome::kDone) << out_.str();
  EXPECT_EQ(Current(), 1u);
}

TEST_F(DeployTest, KeepsTheNewestGenerations) {
  Initialized();
  StandInServer server(root_, StandInServer::Mode::kLoad);
  options_.keep = 3;
  const std::string staging = Staging("staging");
  // Four deploys add generations 2 to 5; with keep = 3 the oldest are removed, leaving 3, 4 and 5.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(DeployCatalogs(staging, options_, &server, out_), Outcome::kDone);
  EXPECT_EQ(root_.Generations(), (Gens{3, 4, 5}));
  EXPECT_EQ(Current(), 5u);
}

TEST_F(DeployTest, RollbackGoesToTheOneBeforeAndBackWhenRefused) {
  Initialized();
  StandInServer loading(root_, StandInServer::Mode::kLoad);
  ASSERT_EQ(DeployCatalogs(Staging("staging"), options_, &loading, out_), Outcome::kDone);

  StandInServer refusing(root_, StandInServer::Mode::kRefuse);
  // A refused rollback puts current back on generation 2, which was serving.
  EXPECT_EQ(RollBackCatalogs(options_, &refusing, out_), Outcome::kRefused);
  EXPECT_EQ(Current(), 2u);
  EXPECT_NE(out_.str().find("gen-000002 serves again from " + root_.Path()), std::string::npos) << out_.str();

  EXPECT_EQ(RollBackCatalogs(options_, &loading, out_), Outcome::kDone);
  EXPECT_EQ(Current(), 1u);
  // A rollback only moves the pointer; generation 2 stays on disk.
  EXPECT_EQ(root_.Generations(), (Gens{1, 2}));
  // From generation 1 there is nothing earlier, so the call throws.
  EXPECT_EQ(ErrorMessage([&] { RollBackCatalogs(options_, &loading, out_); }),
            "no generation before gen-000001 in " + root_.Path() + " to roll back to");
}

TEST_F(DeployTest, OneDeployAtATimeAndNoRootTwice) {
  Initialized();
  StandInServer server(root_, StandInServer::Mode::kLoad);
  const std::string staging = Staging("staging");
  {
    // Holds the deploy lock for this block; with zero lock wait, deploy and rollback both throw
    // instead of waiting.
    const DeployLock other(root_.PathOf(".deploy.lock"), std::chrono::milliseconds(0));
    EXPECT_EQ(ErrorMessage([&] { DeployCatalogs(staging, options_, &server, out_); }),
              "another deploy holds " + root_.PathOf(".deploy.lock"));
    EXPECT_EQ(ErrorMessage([&] { RollBackCatalogs(options_, &server, out_); }),
              "another deploy holds " + root_.PathOf(".deploy.lock"));
  }
  EXPECT_EQ(server.requests_, 0);
  EXPECT_EQ(Current(), 1u);
  // Init refuses a folder whose current file already names a generation.
  EXPECT_EQ(ErrorMessage([&] { InitRoot(staging, options_, out_); }),
            root_.Path() + " is a catalogs root already (" + root_.PathOf("current") +
                " names gen-000001); deploy to it instead");
}

// The replay gate: captured queries answered from the served generation and
// the staged set before anything changes.
class DeployGateTest : public DeployTest {
 protected:
  // Serves a generated set rather than the examples, so that the test rollouts change it in known
  // ways. The gate replays 400 captured queries.
  DeployGateTest() {
    std::ostringstream out;
    EXPECT_EQ(InitRoot(test::WriteSet(dir_, "served", test::Rollout::kNone), options_, out), Outcome::kDone)
        << out.str();
    options_.captures = {dir_.Write("capture", test::CaptureOf(test::Queries(400, 11)))};
    options_.gate = {5, 1};
  }
};

TEST_F(DeployGateTest, StopsHarmfulRolloutsAndLetsAHarmlessOneThrough) {
  static const struct {
    test::Rollout rollout;
    const char* label;
    const char* reason;  // in the last line
  } harmful[] = {
      {test::Rollout::kRemovedPackage, "removed package", "lose an update line"},
      {test::Rollout::kDowngrade, "value moved back", "Drivers\\7x64\\Net\\Vendor3\\net3.inf ("},
      {test::Rollout::kGenericId, "generic ID", "Drivers\\7x64\\Display\\Generic\\generic.inf ("},
  };
  for (const auto& c : harmful) {
    std::ostringstream out;
    const std::string staging = test::WriteSet(dir_, c.label, c.rollout);
    // No server is passed; these cases must stop at the gate, before any reload.
    EXPECT_EQ(DeployCatalogs(staging, options_, nullptr, out), Outcome::kGateStopped) << out.str();
    const std::string text = out.str();
    // Searches from the last "deploy stopped" line, so text printed earlier cannot satisfy the
    // checks.
    const size_t last = text.rfind("deploy stopped: ");
    ASSERT_NE(last, std::string::npos) << text;
    EXPECT_NE(text.find("queries changed (", last), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason, last), std::string::npos) << text;
    EXPECT_NE(text.find(root_.Path() + " left as it was\n", last), std::string::npos) << text;
    EXPECT_EQ(Current(), 1u) << c.label;
    EXPECT_EQ(root_.Generations(), Gens{1}) << c.label;
  }
  StandInServer server(root_, StandInServer::Mode::kLoad);
  EXPECT_EQ(
      DeployCatalogs(test::WriteSet(dir_, "harmless", test::Rollout::kHarmless), options_, &server, out_),
      Outcome::kDone)
      << out_.str();
  // The harmless rollout changes none of the 400 answers and goes on to reload and serve
  // generation 2.
  EXPECT_NE(out_.str().find("queries: 400 replayed, 400 unchanged, 0 changed"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("replay gate passed\n"), std::string::npos) << out_.str();
  EXPECT_EQ(Current(), 2u);
}

// A dry run prints the check and the replay, changes nothing and ends as
// the deploy would have.
TEST_F(DeployGateTest, DryRunChangesNothingAndExitsAsTheDeployWould) {
  options_.dryRun = true;
  StandInServer server(root_, StandInServer::Mode::kLoad);
  static const struct {
    test::Rollout rollout;
    const char* label;
    Outcome outcome;
  } cases[] = {
      {test::Rollout::kGenericId, "generic", Outcome::kGateStopped},
      {test::Rollout::kHarmless, "harmless", Outcome::kDone},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const std::string staging = test::WriteSet(dir_, c.label, c.rollout);
    const Outcome outcome = DeployCatalogs(staging, options_, &server, out);
    EXPECT_EQ(outcome, c.outcome) << out.str();
    // The exit status is 0 only for kDone; a gate stop gives 1 even in a dry run.
    EXPECT_EQ(ExitStatus(outcome), c.outcome == Outcome::kDone ? 0 : 1);
    EXPECT_NE(out.str().find("check of " + staging + ": 0 errors"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("queries: 400 replayed"), std::string::npos) << out.str();
    // A dry run never asks for a reload and leaves the root on generation 1.
    EXPECT_EQ(server.requests_, 0);
    EXPECT_EQ(Current(), 1u);
    EXPECT_EQ(root_.Generations(), Gens{1});
  }
}

}  // namespace
}  // namespace catalog
