// RefusalLog: tells the operator about refused log uploads without letting
// a flood of them flood the log. Each kind of refusal gets at most one line
// a minute; a line says how many uploads that kind refused since the first
// one it covers, e.g.
//   log upload refused: over --max-upload-bytes (256 MiB): 17 uploads since 10:42:00
// Refusals within the quiet minute after a line are counted and reported
// with the next refusal of that kind after the minute, or when the log is
// destroyed. A refusal may bring a detail of its own (the system's reason
// for a failed write); the line then names the latest one's:
//   log upload refused: could not be stored in Log (No space left on device): 9 uploads since 10:42:00
// Its Wording makes it tell of other requests the same way, e.g. queries
// abandoned on a broken catalog record, at most a line a second per kind.
// Thread safety: Refused may be called from any thread at once; the sink is
// called with the lock held, so lines never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace net {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using LineSink = std::function<void(const std::string& line)>;
  static constexpr std::chrono::seconds kQuietTime{60};

  // What a line says around a kind's reason, and how long a kind keeps
  // quiet after its line.
  struct Wording {
    std::string prefix = "log upload refused: ";
    std::string one = "upload";
    std::string many = "uploads";
    std::chrono::seconds quiet = kQuietTime;
  };

  // `reasons[k]` says what kind k refuses ("over --max-upload-bytes (256
  // MiB)"). The sink gets each line without its line end.
  RefusalLog(std::vector<std::string> reasons, Clock clock, LineSink sink);
  RefusalLog(std::vector<std::string> reasons, Clock clock, LineSink sink, Wording wording);
  // Reports the refusals not reported yet.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refused upload of kind `kind`, writing a line unless one of
  // that kind was written less than the quiet time ago. A non-empty `detail`
  // stands in parentheses after the reason in the kind's next line, unless a
  // later refusal of that kind brings another. REQUIRES: kind <
  // reasons.size().
  void Refused(size_t kind, const std::string& detail = {});

 private:
  struct Kind {
    std::string reason;
    std::string detail;  // the latest unreported refusal's
    uint64_t unreported = 0;
    std::chrono::system_clock::time_point firstUnreported;
    std::chrono::system_clock::time_point lastLine;
    bool wroteLine = false;
  };
  void WriteLine(Kind& kind);  // REQUIRES: mu_ held

  const Clock clock_;
  const LineSink sink_;
  const Wording wording_;
  std::mutex mu_;
  std::vector<Kind> kinds_;  // counts guarded by mu_
};

}  // namespace net
