#include "net/RefusalLog.h"

#include "base/LocalTime.h"

#include <cassert>
#include <cstdio>
#include <ctime>

namespace net {

RefusalLog::RefusalLog(std::vector<std::string> reasons, Clock clock, LineSink sink)
    : RefusalLog(std::move(reasons), std::move(clock), std::move(sink), Wording{}) {}

RefusalLog::RefusalLog(std::vector<std::string> reasons, Clock clock, LineSink sink, Wording wording)
    : clock_(std::move(clock)), sink_(std::move(sink)), wording_(std::move(wording)) {
  kinds_.resize(reasons.size());
  for (size_t i = 0; i < reasons.size(); ++i) kinds_[i].reason = std::move(reasons[i]);
}

RefusalLog::~RefusalLog() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Kind& k : kinds_) {
    if (k.unreported == 0) continue;
    try {
      WriteLine(k);
    } catch (...) {
      // A sink that fails at the end loses only its last line.
    }
  }
}

void RefusalLog::Refused(size_t kind, const std::string& detail) {
  assert(kind < kinds_.size());
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Kind& k = kinds_[kind];
  if (k.unreported++ == 0) k.firstUnreported = now;
  if (!detail.empty()) k.detail = detail;
  // A clock set back counts as the quiet time gone, so a line is never held back
  // for longer than the clock was moved.
  if (!k.wroteLine || now - k.lastLine >= wording_.quiet || now < k.lastLine) {
    k.lastLine = now;
    k.wroteLine = true;
    WriteLine(k);
  }
}

void RefusalLog::WriteLine(Kind& k) {
  const std::time_t since =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(k.firstUnreported));
  const std::tm local = idx::LocalTime(since);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  const std::string line = wording_.prefix + k.reason + (k.detail.empty() ? "" : " (" + k.detail + ")") +
                           ": " + std::to_string(k.unreported) + " " +
                           (k.unreported == 1 ? wording_.one : wording_.many) + " since " + clock;
  k.unreported = 0;
  k.detail.clear();
  sink_(line);
}

}  // namespace net
