#include "shell/CaptureLog.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "index/QueryCaptureReader.h"
#include "shell/OperatorLog.h"

namespace shell {

CaptureLog::CaptureLog(std::string path, uint64_t every, uint64_t maxBytes, idx::Env& env)
    : every_(every),
      file_(std::move(path),
            AsyncFileWriter::Settings{"query capture", kMaxQueuedBytes, maxBytes / 2,
                                      [](uint64_t dropped) {
                                        // Nothing but queries may stand in the file.
                                        TellOperator(OperatorSeverity::kWarning,
                                                     "query capture fell behind: " + std::to_string(dropped) +
                                                         " queries dropped");
                                        return std::string();
                                      }},
            env) {
  assert(every >= 1 && maxBytes >= 2);
}

void CaptureLog::Query(const idx::TextList& request) noexcept {
  if (request.Empty()) return;  // no key: no query to answer again
  if (seen_.fetch_add(1, std::memory_order_relaxed) % every_ != 0) return;
  try {
    const auto now = std::chrono::system_clock::now();
    std::string record;
    idx::AppendCapturedQuery(
        idx::CaptureHour(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()),
        request, record);
    file_.Append(std::move(record));
  } catch (...) {
    // No memory for the copy: the query goes uncaptured, and is served.
  }
}

}  // namespace shell
