#include "tools/catalog/Replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "ReplayFixture.h"
#include "index/CodePage.h"
#include "index/MatchDrivers.h"
#include "net/QueryService.h"

namespace catalog {
namespace {

using test::Rollout;

class NoSizes final : public idx::FileSizer {
 public:
  int64_t SizeOf(const std::string&) const override { return -1; }
};

// The answer lines, or nothing when a record abandons the query.
std::optional<std::vector<std::u16string>> AnswerOf(const std::vector<std::u16string>& devices,
                                                    const idx::PlatformCatalog& c) {
  idx::TextList list;
  for (const std::u16string& l : devices) list.Add(l);
  try {
    std::vector<std::u16string> lines =
        idx::MatchDrivers(list, c.packages, c.index, c.key, "", NoSizes()).Lines();
    if (lines == std::vector<std::u16string>{u"None"}) lines.clear();
    return lines;
  } catch (const idx::Error&) {
    return std::nullopt;
  }
}

// Each group's update line ("" for none), found without knowing how the
// matcher groups: the lines the matcher adds when the list is cut after the
// group rather than before it.
std::vector<std::u16string> LinePerGroup(const std::vector<std::u16string>& devices,
                                         const idx::PlatformCatalog& c) {
  std::vector<size_t> ends;  // where each group ends
  for (size_t i = 1; i <= devices.size(); ++i) {
    if (i == devices.size() || devices[i].empty()) ends.push_back(i);
  }
  std::vector<std::u16string> out;
  size_t had = 0;
  for (const size_t end : ends) {
    const std::vector<std::u16string> lines = *AnswerOf({devices.begin(), devices.begin() + end}, c);
    out.push_back(lines.size() > had ? lines.back() : u"");
    had = lines.size();
  }
  return out;
}

// The package an answer line names: its third "~" field.
std::u16string PackageOf(const std::u16string& line) {
  const size_t a = line.find(u'~');
  const size_t b = line.find(u'~', a + 1);
  return line.substr(a + 1, b - a - 1);
}

// The hardware ID an answer line is for: between its first "=" and "~".
std::u16string IdOfLine(const std::u16string& line) {
  const size_t eq = line.find(u'=');
  return line.substr(eq + 1, line.find(u'~') - eq - 1);
}

// The report, worked out query by query with the matcher on both sides.
ReplayReport BruteForce(const std::vector<idx::TextList>& queries, const idx::Catalogs& before,
                        const idx::Catalogs& after) {
  ReplayReport r;
  std::map<std::u16string, std::array<int64_t, kAnswerChangeKinds>> packages;
  auto count = [&](AnswerChange kind, const std::u16string& line) {
    const size_t k = static_cast<size_t>(kind);
    ++r.answers[k];
    ++packages[PackageOf(line)][k];
    const std::u16string id = IdOfLine(line);
    auto& s = r.samples[k];
    if (s.size() < ReplayReport::kSamples && std::find(s.begin(), s.end(), id) == s.end()) s.push_back(id);
  };
  for (const idx::TextList& q : queries) {
    ++r.queries;
    const int position = net::SelectCatalog(q.Get(0));
    if (position < 0) {
      ++r.unchanged;
      continue;
    }
    const std::vector<std::u16string> devices(q.Lines().begin() + 1, q.Lines().end());
    const auto a = AnswerOf(devices, before.At(position));
    const auto b = AnswerOf(devices, after.At(position));
    r.abandonedOld += !a;
    r.abandonedNew += !b;
    r.abandonedEither += !a || !b;
    if (a == b) {
      ++r.unchanged;
      continue;
    }
    ++r.changed;
    if (!a || !b) {
      r.withdrawnQueries += a.has_value();
      continue;
    }
    const std::vector<std::u16string> oldLines = LinePerGroup(devices, before.At(position));
    const std::vector<std::u16string> newLines = LinePerGroup(devices, after.At(position));
    bool withdrawn = false;
    for (size_t g = 0; g < oldLines.size(); ++g) {
      if (oldLines[g] == newLines[g]) continue;
      if (oldLines[g].empty()) {
        count(AnswerChange::kOffered, newLines[g]);
      } else if (newLines[g].empty()) {
        count(AnswerChange::kWithdrawn, oldLines[g]);
        withdrawn = true;
      } else {
        count(AnswerChange::kOther, newLines[g]);
      }
    }
    r.withdrawnQueries += withdrawn;
  }
  for (const auto& [package, counts] : packages) r.packages.push_back({package, counts});
  std::stable_sort(r.packages.begin(), r.packages.end(),
                   [](const PackageChanges& x, const PackageChanges& y) { return x.Total() > y.Total(); });
  if (r.packages.size() > ReplayReport::kTopPackages) r.packages.resize(ReplayReport::kTopPackages);
  return r;
}

void ExpectSameReport(const ReplayReport& got, const ReplayReport& want, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(got.queries, want.queries);
  EXPECT_EQ(got.unchanged, want.unchanged);
  EXPECT_EQ(got.changed, want.changed);
  EXPECT_EQ(got.abandonedOld, want.abandonedOld);
  EXPECT_EQ(got.abandonedNew, want.abandonedNew);
  EXPECT_EQ(got.abandonedEither, want.abandonedEither);
  EXPECT_EQ(got.withdrawnQueries, want.withdrawnQueries);
  EXPECT_EQ(got.answers, want.answers);
  ASSERT_EQ(got.packages.size(), want.packages.size());
  for (size_t i = 0; i < got.packages.size(); ++i) {
    EXPECT_EQ(got.packages[i].package, want.packages[i].package) << i;
    EXPECT_EQ(got.packages[i].count, want.packages[i].count) << i;
  }
  EXPECT_EQ(got.samples, want.samples);
}

class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest() : dir_("replay"), ansi_("GBK") {
    queries_ = test::Queries(700, 7);
    capture_ = dir_.Write("capture", test::CaptureOf(queries_));
    before_.LoadAll(test::WriteSet(dir_, "old", Rollout::kNone), ansi_);
  }

  idx::test::TempDir dir_;
  idx::CodePage ansi_;
  std::vector<idx::TextList> queries_;
  std::string capture_;
  idx::Catalogs before_;
};

// Every roll-out against the matcher run on both sides query by query, on
// one thread and on several (the queries span several batches).
TEST_F(ReplayTest, AgreesWithTheMatcherOnBothSides) {
  static const test::RolloutCase cases[] = {
      {Rollout::kNone, "the same set"},          {Rollout::kRemovedPackage, "package removed"},
      {Rollout::kDowngrade, "value moved back"}, {Rollout::kGenericId, "generic ID added"},
      {Rollout::kHarmless, "harmless package"},  {Rollout::kRepointed, "ID re-pointed"},
      {Rollout::kBroken, "broken record"},
  };
  for (const auto& c : cases) {
    idx::Catalogs after;
    after.LoadAll(
        test::WriteSet(dir_, std::string("new") + std::to_string(static_cast<int>(c.rollout)), c.rollout),
        ansi_);
    const ReplayReport want = BruteForce(queries_, before_, after);
    for (const unsigned threads : {1u, 3u}) {
      ReplayOptions options;
      options.threads = threads;
      const ReplayReport got = ReplayCaptures({capture_}, before_, after, options);
      ExpectSameReport(got, want, std::string(c.label) + ", threads " + std::to_string(threads));
      EXPECT_TRUE(got.warnings.empty());
    }
  }
}

// What each roll-out shows, so that the comparison above is known to see
// each kind of change.
TEST_F(ReplayTest, EachRolloutShowsItsKindOfChange) {
  static const struct {
    Rollout rollout;
    const char* label;
    bool offered, withdrawn, other, abandoned;
  } cases[] = {
      {Rollout::kNone, "the same set", false, false, false, false},
      {Rollout::kRemovedPackage, "package removed", false, true, true, false},
      {Rollout::kDowngrade, "value moved back", false, true, true, false},
      {Rollout::kGenericId, "generic ID added", true, false, false, false},
      {Rollout::kHarmless, "harmless package", false, false, false, false},
      {Rollout::kRepointed, "ID re-pointed", false, false, true, false},
      {Rollout::kBroken, "broken record", false, false, false, true},
  };
  for (const auto& c : cases) {
    idx::Catalogs after;
    after.LoadAll(
        test::WriteSet(dir_, std::string("n") + std::to_string(static_cast<int>(c.rollout)), c.rollout),
        ansi_);
    const ReplayReport r = ReplayCaptures({capture_}, before_, after, {});
    EXPECT_EQ(r.answers[0] > 0, c.offered) << c.label;
    EXPECT_EQ(r.answers[1] > 0, c.withdrawn) << c.label;
    EXPECT_EQ(r.answers[2] > 0, c.other) << c.label;
    EXPECT_EQ(r.abandonedNew > 0, c.abandoned) << c.label;
    EXPECT_EQ(r.queries, 700) << c.label;
  }
}

TEST_F(ReplayTest, GateAndReport) {
  idx::Catalogs after;
  after.LoadAll(test::WriteSet(dir_, "down", Rollout::kDowngrade), ansi_);
  const ReplayReport r = ReplayCaptures({capture_}, before_, after, {});
  EXPECT_TRUE(GateFailures(r, {}).empty());
  EXPECT_TRUE(GateFailures(r, {100, 100}).empty());
  const std::vector<std::string> failures = GateFailures(r, {5, 1});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].find(std::to_string(r.changed) + " of 700 queries changed ("), 0u) << failures[0];
  EXPECT_NE(failures[0].find("), past --max-changed 5"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("lose an update line"), std::string::npos) << failures[1];
  const std::vector<std::string> lines = FormatReplayReport(r);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "packages with the most changes:");
  EXPECT_EQ(lines[5].find("  Drivers\\7x64\\Net\\Vendor3\\net3.inf: 0 offered, "), 0u) << lines[5];
  const std::string json = ReplayReportJson(r, "old", "new", {5, 1});
  EXPECT_NE(json.find("\"queries\":700,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"changed\":" + std::to_string(r.changed) + ","), std::string::npos) << json;
  EXPECT_NE(json.find("\"passed\":false"), std::string::npos) << json;
}

// A capture read in pieces: FILE.1 then FILE; a damaged header is a
// warning, and a missing file an error naming it.
TEST_F(ReplayTest, ReadsSeveralCapturesAndTellsWhatItSkips) {
  const std::string first = dir_.Write("cap.1", test::CaptureOf({queries_.begin(), queries_.begin() + 300}));
  const std::string second =
      dir_.Write("cap", "@ garbage\n" + test::CaptureOf({queries_.begin() + 300, queries_.end()}));
  idx::Catalogs after;
  after.LoadAll(test::WriteSet(dir_, "gen", Rollout::kGenericId), ansi_);
  const ReplayReport whole = ReplayCaptures({capture_}, before_, after, {});
  const ReplayReport split = ReplayCaptures({first, second}, before_, after, {});
  ExpectSameReport(split, whole, "split");
  ASSERT_EQ(split.warnings.size(), 1u);
  EXPECT_EQ(split.warnings[0].find(second + ":1: warning: "), 0u) << split.warnings[0];
  EXPECT_EQ(idx::test::ErrorMessage([&] {
              ReplayCaptures({dir_.Path("none")}, before_, after, {});
            }).find("Cannot open the query capture \"" + dir_.Path("none") + "\""),
            0u);
}

}  // namespace
}  // namespace catalog
