/*
 * Keeps one process-wide list of sinks behind a mutex. TellOperator writes to standard error and
 * walks the list while holding that mutex, so a scope's destructor waits for any line in progress
 * before its sink is dropped.
 */
#include "shell/OperatorLog.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {
namespace {

struct Sinks {
  std::mutex mu;
  int nextId = 0;                                  // guarded by mu
  std::vector<std::pair<int, OperatorSink>> list;  // guarded by mu
};

// Every thread that tells the operator is joined before main returns.
Sinks& TheSinks() {
  static Sinks sinks;
  return sinks;
}

}  // namespace

void TellOperator(OperatorSeverity severity, const std::string& line) {
  Sinks& sinks = TheSinks();
  std::lock_guard lock(sinks.mu);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  for (const auto& [id, sink] : sinks.list) sink(severity, line);
}

OperatorSinkScope::OperatorSinkScope(OperatorSink sink)
    : id_([&] {
        Sinks& sinks = TheSinks();
        std::lock_guard lock(sinks.mu);
        sinks.list.emplace_back(sinks.nextId, std::move(sink));
        // Ids only grow, so a destructor's erase removes its own entry even after other scopes
        // have come and gone.
        return sinks.nextId++;
      }()) {}

OperatorSinkScope::~OperatorSinkScope() {
  Sinks& sinks = TheSinks();
  std::lock_guard lock(sinks.mu);
  std::erase_if(sinks.list, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace shell
