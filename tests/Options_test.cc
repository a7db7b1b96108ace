// The server program's command line: the fixed defaults, every option in
// both forms, the limits and their bounds, and the usage errors.
#include "shell/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using Args = std::vector<std::string>;

// An empty command line gives every default.
TEST(ParseOptions, DefaultsAreTheFixedValues) {
  const Options o = ParseOptions({});
  EXPECT_FALSE(o.headless);
  EXPECT_FALSE(o.help);
  EXPECT_FALSE(o.version);
  EXPECT_FALSE(o.check);
  EXPECT_EQ(o.bind, "0.0.0.0");
  EXPECT_EQ(o.queryPort, 6319);
  EXPECT_EQ(o.logPort, 6318);
#ifdef _WIN32
  // The default package root depends on the host.
  EXPECT_EQ(o.packageRoot, "E:\\HalvexFTP");
#else
  EXPECT_EQ(o.packageRoot, "/mnt/e/HalvexFTP");
#endif
  EXPECT_EQ(o.codepage, "");
  EXPECT_EQ(o.io, "auto");
  // Each accepted --io value is kept exactly as given.
  for (const char* io : {"auto", "epoll", "io_uring"}) EXPECT_EQ(ParseOptions({"--io", io}).io, io);
}

// Runs twice: each option as two arguments, then as one joined "name=value" argument.
TEST(ParseOptions, EachOptionInBothForms) {
  for (const bool joined : {false, true}) {
    auto opt = [&](const std::string& name, const std::string& value) {
      return joined ? Args{name + "=" + value} : Args{name, value};
    };
    Args args = {"--headless"};
    // A log port of 0 is accepted.
    for (const Args& a : {opt("--bind", "127.0.0.1"), opt("--query-port", "7001"), opt("--log-port", "0"),
                          opt("--package-root", "/srv/pkg"), opt("--codepage", "GBK")}) {
      args.insert(args.end(), a.begin(), a.end());
    }
    const Options o = ParseOptions(args);
    // Labels any failure below with the form under test.
    SCOPED_TRACE(joined ? "--opt=value" : "--opt value");
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.bind, "127.0.0.1");
    EXPECT_EQ(o.queryPort, 7001);
    EXPECT_EQ(o.logPort, 0);
    EXPECT_EQ(o.packageRoot, "/srv/pkg");
    EXPECT_EQ(o.codepage, "GBK");
  }
  EXPECT_TRUE(ParseOptions({"--help"}).help);
  EXPECT_TRUE(ParseOptions({"-h"}).help);
  EXPECT_TRUE(ParseOptions({"--version"}).version);
  EXPECT_TRUE(ParseOptions({"--check"}).check);
  // 65535 is the highest port accepted; 65536 is rejected in the next test.
  EXPECT_EQ(ParseOptions({"--query-port", "65535"}).queryPort, 65535);
  // The last of a repeated option wins.
  EXPECT_EQ(ParseOptions({"--log-port", "1", "--log-port=2"}).logPort, 2);
  // A value may itself begin with "--" when given as the next argument.
  EXPECT_EQ(ParseOptions({"--bind", "--x"}).bind, "--x");
}

// Trailing slashes are trimmed, but a lone "/" is kept, since trimming it would leave nothing.
TEST(ParseOptions, PackageRootLosesTrailingSlashes) {
  EXPECT_EQ(ParseOptions({"--package-root", "/srv/pkg//"}).packageRoot, "/srv/pkg");
  EXPECT_EQ(ParseOptions({"--package-root=/"}).packageRoot, "/");
}

TEST(ParseOptions, UnusableCommandLinesAreUsageErrors) {
  // Rejected are ports out of range, signed, hexadecimal, overflowing, empty, padded with
  // whitespace or followed by text; unknown options and stray words; options missing their value
  // or given an empty joined one; flags given a value; and --io values outside the accepted set.
  const Args bad[] = {
      {"--query-port", "65536"},
      {"--query-port", "-1"},
      {"--query-port", "+5"},
      {"--query-port", "12x"},
      {"--query-port", ""},
      {"--query-port", "\t80"},
      {"--log-port= 80"},
      {"--log-port", "abc"},
      {"--log-port=0x50"},
      {"--log-port", "99999999999999999999"},
      {"--frobnicate"},
      {"stray"},
      {"-x"},
      {"--bind"},
      {"--query-port"},
      {"--log-port"},
      {"--package-root"},
      {"--codepage"},
      {"--package-root="},
      {"--codepage="},
      {"--headless=1"},
      {"--help=yes"},
      {"--headless", "--version=2"},
      {"--io", "uring"},
      {"--io"},
  };
  for (const Args& args : bad) {
    std::string shown;
    // Brackets make empty and whitespace-only arguments visible in the failure message.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_THROW(ParseOptions(args), UsageError) << shown;
  }
}

TEST(ServerLimitOptions, DefaultsGivenValuesAndBounds) {
  const Options d = ParseOptions({});
  EXPECT_EQ(d.maxConnections, 10000u);
  // 16u << 20 is 16 MiB, and 1u << 30 below is 1 GiB.
  EXPECT_EQ(d.maxQueryBytes, 16u << 20);
  EXPECT_EQ(d.maxRequestMemory, 512u << 20);
  EXPECT_EQ(d.maxUploadBytes, 256u << 20);
  EXPECT_EQ(d.minFreeBytes, 1u << 30);
  EXPECT_EQ(d.drainSeconds, 10u);
  EXPECT_EQ(d.drainListenMs, 0u);
  // 0 here is the default, not a value the command line accepts; --max-catalog-bytes=0 is rejected
  // below.
  EXPECT_EQ(d.maxCatalogBytes, 0u);  // the physical memory

  // Suffixes scale by powers of 1024: 64K gives 65536 and 2G gives 2 << 30, that is 2147483648.
  const Options o =
      ParseOptions({"--max-connections", "1", "--max-query-bytes=64K", "--max-request-memory", "2G",
                    "--max-upload-bytes=1000", "--min-free-bytes", "0", "--drain-seconds=86400"});
  EXPECT_EQ(o.maxConnections, 1u);
  EXPECT_EQ(o.maxQueryBytes, 65536u);
  EXPECT_EQ(o.maxRequestMemory, 2u << 30);
  EXPECT_EQ(o.maxUploadBytes, 1000u);
  EXPECT_EQ(o.minFreeBytes, 0u);
  EXPECT_EQ(o.drainSeconds, 86400u);
  // Zero drain seconds is allowed; the upper bounds are 86400 seconds and 86400000 ms, both one
  // day.
  EXPECT_EQ(ParseOptions({"--drain-seconds", "0"}).drainSeconds, 0u);
  EXPECT_EQ(ParseOptions({"--drain-listen-ms=86400000"}).drainListenMs, 86400000u);
  // 2147483647, the largest positive 32-bit signed count, is the highest upload limit; 2G is one
  // more and is rejected below.
  EXPECT_EQ(ParseOptions({"--max-upload-bytes", "2147483647"}).maxUploadBytes, 2147483647u);
  // 64G exceeds 32 bits, so it is compared as a 64-bit value.
  EXPECT_EQ(ParseOptions({"--max-catalog-bytes", "64G"}).maxCatalogBytes, uint64_t{64} << 30);

  // Each message names the option, the rule broken and the text as given in quotes; a missing
  // value and an unknown option read differently.
  static const struct {
    Args args;
    std::string message;
  } bad[] = {
      {{"--max-connections", "0"}, "--max-connections: must be at least 1: '0'"},
      {{"--max-connections=1K"}, "--max-connections: not a number: '1K'"},
      {{"--max-query-bytes", "0"}, "--max-query-bytes: must be at least 1: '0'"},
      {{"--max-request-memory=0K"}, "--max-request-memory: must be at least 1: '0K'"},
      {{"--max-upload-bytes", "1.5M"}, "--max-upload-bytes: not a byte count: '1.5M'"},
      // More than a block's 32-bit count can announce.
      {{"--max-upload-bytes", "2G"}, "--max-upload-bytes: must be from 1 to 2147483647: '2G'"},
      {{"--min-free-bytes", "-1"}, "--min-free-bytes: not a byte count: '-1'"},
      {{"--drain-seconds", "86401"}, "--drain-seconds: must be at most 86400: '86401'"},
      {{"--drain-seconds"}, "--drain-seconds needs a value"},
      {{"--drain-listen-ms", "86400001"}, "--drain-listen-ms: must be at most 86400000: '86400001'"},
      {{"--max-catalog-bytes=0"}, "--max-catalog-bytes: must be at least 1: '0'"},
      {{"--max-conn", "5"}, "unknown option '--max-conn'"},
  };
  for (const auto& c : bad) {
    try {
      ParseOptions(c.args);
      // ADD_FAILURE lets the loop continue with the next case, where FAIL would end the test.
      ADD_FAILURE() << c.message;
    } catch (const UsageError& e) {
      // The whole message is compared, not just a part of it.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace shell
