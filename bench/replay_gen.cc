// replay_gen: the inputs of bench/replay_bench.py. In an empty folder DIR:
//
//   DIR/old/      the ten catalog files: bench's generated 7x64 catalog
//                 (catalog_gen, --lines index lines) and empty files for
//                 the other keys
//   DIR/new/      the same set after a seeded roll-out: of the index lines,
//                 one in --change-every is changed, in turn its driver value
//                 moved back a year, the line removed, or re-pointed to the
//                 package and entry of another line
//   DIR/capture   --queries queries for 7x64 as a server captures them, each
//                 --groups device groups drawn at random from catalog_gen's
//                 device list (about half the groups carry an ID the index
//                 knows)
//   DIR/root/     catalog_gen's package tree, for --package-root
//
// Usage: replay_gen --dir DIR [--lines N] [--queries N] [--groups N]
//                   [--change-every N] [--seed N]
// Prints one line of key=value figures.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/catalog_gen.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeys[] = {"5x86", "7x86", "7x64", "8x86", "8x64"};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A set in `dir`: 7x64's two files from `packages` and `index`, the others empty.
void WriteSet(const std::string& dir, const std::string& packages, const std::string& index) {
  fs::create_directories(dir);
  for (const char* key : kKeys) {
    const std::string p = dir + "/HwidsList_" + key + ".txt";
    const std::string i = dir + "/IndexList_" + key + ".txt";
    if (std::string(key) == "7x64") {
      fs::copy_file(packages, p, fs::copy_options::overwrite_existing);
      if (index != i) fs::copy_file(index, i, fs::copy_options::overwrite_existing);
    } else {
      WriteFile(p, "");
      WriteFile(i, "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int64_t lines = 1000000;
  int64_t queries = 1000000;
  int groups = 20;
  int64_t changeEvery = 200;
  uint64_t seed = 20260301;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      std::fprintf(stderr, "replay_gen: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--dir") {
      dir = v;
    } else if (a == "--lines") {
      lines = std::atoll(v);
    } else if (a == "--queries") {
      queries = std::atoll(v);
    } else if (a == "--groups") {
      groups = std::atoi(v);
    } else if (a == "--change-every") {
      changeEvery = std::atoll(v);
    } else if (a == "--seed") {
      seed = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "replay_gen: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty() || lines < 1 || queries < 0 || groups < 1 || changeEvery < 1) {
    std::fprintf(stderr,
                 "usage: replay_gen --dir DIR [--lines N] [--queries N] [--groups N] [--change-every N] "
                 "[--seed N]\n");
    return 2;
  }
  try {
    const std::string gen = dir + "/gen";
    fs::create_directories(gen);
    bench::GenerateOptions o;
    o.dir = gen;
    o.indexLines = lines;
    o.deviceGroups = 60000;
    o.writeUtf8Index = false;
    o.seed = seed;
    const bench::GenerateStats stats = bench::GenerateCatalog(o);
    const bench::CatalogFiles files = bench::CatalogFilesIn(gen);
    WriteSet(dir + "/old", files.packages, files.index);
    fs::rename(files.packageRoot, dir + "/root");

    // The roll-out: every changeEvery-th line changed one of three ways.
    std::vector<std::string> index = ReadLines(files.index);
    std::string changed;
    changed.reserve(static_cast<size_t>(fs::file_size(files.index)));
    int64_t downgraded = 0, removed = 0, repointed = 0;
    std::mt19937_64 rng(seed + 1);
    for (size_t n = 0; n < index.size(); ++n) {
      std::string line = index[n];
      if (static_cast<int64_t>(n) % changeEvery == changeEvery / 2) {
        const size_t eq = line.find('=');
        const size_t comma = line.find(',', eq);
        switch ((n / static_cast<size_t>(changeEvery)) % 3) {
          case 0:  // 2019/05/21 -> 2018/05/21
            if (eq != std::string::npos && eq + 4 < line.size()) {
              line[eq + 4] = static_cast<char>(line[eq + 4] - 1);
              ++downgraded;
            }
            break;
          case 1:
            ++removed;
            continue;
          default: {  // another line's block and entry
            const std::string& other = index[rng() % index.size()];
            const size_t oc = other.find(',', other.find('='));
            if (comma != std::string::npos && oc != std::string::npos) {
              line = line.substr(0, comma) + other.substr(oc);
              ++repointed;
            }
          }
        }
      }
      changed += line;
      changed += "\r\n";
    }
    const std::string changedIndex = gen + "/IndexList_new.txt";
    WriteFile(changedIndex, changed);
    std::string().swap(changed);
    WriteSet(dir + "/new", files.packages, changedIndex);

    // The capture: groups of the device list, `groups` a query.
    std::vector<std::string> deviceLines = ReadLines(files.devices);
    std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) of each group, its empty line excluded
    for (size_t b = 0; b < deviceLines.size();) {
      size_t e = b;
      while (e < deviceLines.size() && !deviceLines[e].empty()) ++e;
      if (e > b) spans.emplace_back(b, e);
      b = e + 1;
    }
    std::FILE* out = std::fopen((dir + "/capture").c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + dir + "/capture");
    std::string buf;
    int64_t captureLines = 0;
    std::vector<size_t> picked(static_cast<size_t>(groups));
    for (int64_t q = 0; q < queries; ++q) {
      size_t count = 0;
      for (int g = 0; g < groups; ++g) {
        picked[static_cast<size_t>(g)] = rng() % spans.size();
        const auto& s = spans[picked[static_cast<size_t>(g)]];
        count += s.second - s.first + (g > 0 ? 1 : 0);
      }
      const int hour = static_cast<int>(q * 24 / (queries > 0 ? queries : 1));
      char header[64];
      std::snprintf(header, sizeof header, "@ 2026-03-01T%02d 7x64 %zu\n", hour, count);
      buf += header;
      for (int g = 0; g < groups; ++g) {
        if (g > 0) buf += '\n';
        const auto& s = spans[picked[static_cast<size_t>(g)]];
        for (size_t l = s.first; l < s.second; ++l) {
          buf += deviceLines[l];
          buf += '\n';
        }
      }
      captureLines += static_cast<int64_t>(count) + 1;
      if (buf.size() >= (size_t{4} << 20)) {
        if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size())
          throw std::runtime_error("short write");
        buf.clear();
      }
    }
    if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size() || std::fclose(out) != 0)
      throw std::runtime_error("cannot write " + dir + "/capture");
    fs::remove_all(gen);
    std::printf(
        "replay_gen index_lines=%lld package_lines=%lld downgraded=%lld removed=%lld repointed=%lld "
        "queries=%lld groups_per_query=%d capture_lines=%lld capture_bytes=%lld\n",
        static_cast<long long>(stats.indexLines), static_cast<long long>(stats.packageLines),
        static_cast<long long>(downgraded), static_cast<long long>(removed),
        static_cast<long long>(repointed), static_cast<long long>(queries), groups,
        static_cast<long long>(captureLines), static_cast<long long>(fs::file_size(dir + "/capture")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
