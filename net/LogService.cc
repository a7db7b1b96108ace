#include "net/LogService.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Error.h"
#include "base/FilePath.h"
#include "base/LocalTime.h"
#include "base/Process.h"
#include "net/ByteBlockParser.h"

namespace net {
namespace {

// The numbers of this process's temporary files, shared by every LogService
// in the process: a number is registered before its file is created and
// released once the file is renamed or removed, so start-up can tell a file
// of this process's id that no upload of ours holds (left by an earlier
// process that had the same id) from one being written now.
class TemporaryNumbers {
 public:
  static TemporaryNumbers& Instance() {
    static TemporaryNumbers numbers;
    return numbers;
  }
  uint64_t Take() {
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(next_);
    return next_++;
  }
  void Release(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(n);
  }
  // Runs `remove` unless `n` is held, with no number taken meanwhile.
  template <typename F>
  void RemoveUnlessHeld(uint64_t n, F remove) {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_.count(n) == 0) remove();
  }

 private:
  std::mutex mu_;
  std::set<uint64_t> live_;  // guarded by mu_
  uint64_t next_ = 0;        // guarded by mu_
};

// This host's name as it appears in temporary file names: letters, digits,
// '.', '_' and '-'; anything else becomes '_'.
std::string HostForFileNames() {
  std::string name = idx::HostName();
  if (name.empty()) return "unknown";
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return name;
}

// "<dir>/.upload-<host>-<pid>-": a temporary file's name in `dir` without
// its number and ending.
std::string TemporaryPathHeadIn(const std::string& dir, const std::string& host) {
  return dir + idx::kPathSeparator + ".upload-" + host + "-" + std::to_string(idx::ThisProcessId()) + "-";
}

// "256 MiB", "1 GiB", "1000 bytes": the largest unit that divides exactly.
std::string SizeText(uint64_t bytes) {
  static const struct {
    uint64_t size;
    const char* name;
  } kUnits[] = {{uint64_t{1} << 40, "TiB"},
                {uint64_t{1} << 30, "GiB"},
                {uint64_t{1} << 20, "MiB"},
                {uint64_t{1} << 10, "KiB"}};
  for (const auto& u : kUnits) {
    if (bytes >= u.size && bytes % u.size == 0) return std::to_string(bytes / u.size) + " " + u.name;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Digits only, no more than fit: the value; else false.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// The parts of ".upload-<host>-<pid>-<n>.part"; false for any other name.
// The host may hold '-' itself, so the numbers are cut from the right.
bool ParseTemporaryName(std::string_view name, std::string_view& host, uint64_t& pid, uint64_t& n) {
  static constexpr std::string_view kHead = ".upload-", kTail = ".part";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  std::string_view middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const size_t lastDash = middle.rfind('-');
  if (lastDash == std::string_view::npos || !ParseNumber(middle.substr(lastDash + 1), UINT64_MAX, n)) {
    return false;
  }
  middle = middle.substr(0, lastDash);
  const size_t pidDash = middle.rfind('-');
  uint64_t p = 0;
  if (pidDash == std::string_view::npos || !ParseNumber(middle.substr(pidDash + 1), idx::MaxProcessId(), p) ||
      p == 0) {
    return false;
  }
  pid = p;
  host = middle.substr(0, pidDash);
  return !host.empty();
}

}  // namespace

// One upload: its temporary file, removed unless committed, and the
// limits it is held to as its bytes arrive.
class LogService::Upload final : public ByteSink {
 public:
  // Nothing is created until the first bytes arrive (or the commit of an
  // empty block), so an idle upload connection leaves no file behind.
  Upload(LogService& service, std::string pathHead)
      : service_(service), env_(service.env_), pathHead_(std::move(pathHead)) {}
  ~Upload() override {
    service_.ReleaseSpace(held_);
    if (created_ && !committed_) {
      if (fd_.Valid()) env_.Close(fd_.Release());
      env_.Unlink(path_.c_str());
    }
    if (created_) TemporaryNumbers::Instance().Release(number_);
  }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  void Announce(int64_t length) override {
    const uint64_t max = service_.limits_.maxUploadBytes;
    if (length >= 0 && static_cast<uint64_t>(length) > max) {
      service_.Refuse(kTooLarge, "Upload of " + std::to_string(length) + " bytes refused: the limit is " +
                                     std::to_string(max));
    }
    const uint64_t toCome = length >= 0 ? static_cast<uint64_t>(length) : 0;
    service_.ClaimSpace(toCome, 0);
    held_ = toCome;
    nextSpaceCheck_ = kSpaceCheckBytes;
  }

  void Write(const char* data, size_t size) override {
    const uint64_t max = service_.limits_.maxUploadBytes;
    if (size > max - written_) {
      service_.Refuse(kTooLarge, "Upload refused: more than " + std::to_string(max) + " bytes");
    }
    if (written_ >= nextSpaceCheck_) {
      // What an announced block still has to bring is what it holds.
      service_.ClaimSpace(held_, held_);
      nextSpaceCheck_ = written_ + kSpaceCheckBytes;
    }
    Create();
    written_ += size;  // counted whole: a failed write ends the upload
    while (size > 0) {
      const ssize_t w = env_.Write(fd_.Get(), data, size);
      if (w < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        service_.RefuseNotStored("Cannot write file \"" + path_ + "\"", err);
      }
      // Given back once on the disk, so that the free space measured never
      // misses bytes still set aside.
      const uint64_t landed = std::min<uint64_t>(static_cast<uint64_t>(w), held_);
      held_ -= landed;
      service_.ReleaseSpace(landed);
      data += w;
      size -= static_cast<size_t>(w);
    }
  }

  uint64_t Written() const { return written_; }

  // Closes the file; a write-back error shows here.
  void Finish() {
    Create();
    if (env_.Close(fd_.Release()) != 0) {
      const int err = errno;
      service_.RefuseNotStored("Cannot write file \"" + path_ + "\"", err);
    }
  }

  // REQUIRES: Finish() has returned. Gives the file the name `finalPath`
  // unless a file of that name exists: then false, and nothing changes.
  bool TryCommitAs(const std::string& finalPath) {
    if (env_.RenameNoReplace(path_.c_str(), finalPath.c_str()) != 0) {
      const int err = errno;
      if (err == EEXIST) return false;
      service_.RefuseNotStored("Cannot create file \"" + finalPath + "\"", err);
    }
    committed_ = true;
    return true;
  }

 private:
  void Create() {
    if (created_) return;
    // A name may still be taken by a file an earlier process with this id
    // left behind: then the next number is tried.
    TemporaryNumbers& numbers = TemporaryNumbers::Instance();
    for (int attempt = 0;; ++attempt) {
      number_ = numbers.Take();
      path_ = pathHead_ + std::to_string(number_) + ".part";
      fd_ = idx::UniqueFd(env_.Open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
      if (fd_.Valid()) break;
      const int err = errno;
      numbers.Release(number_);
      if (err != EEXIST || attempt >= 1000) {
        service_.RefuseNotStored("Cannot create file \"" + path_ + "\"", err);
      }
    }
    created_ = true;
  }

  LogService& service_;
  idx::Env& env_;
  const std::string pathHead_;  // "<dir>/.upload-<host>-<pid>-"
  uint64_t held_ = 0;           // set aside and not yet written
  uint64_t written_ = 0;
  uint64_t nextSpaceCheck_ = 0;  // before the first bytes unless announced
  uint64_t number_ = 0;
  std::string path_;
  idx::UniqueFd fd_;
  bool created_ = false;
  bool committed_ = false;
};

// One complete upload on its way to its name: its file, whose it is, what
// to tell the access log, and, once it is over, its name or its refusal.
struct LogService::StoreJob {
  StoreJob(std::unique_ptr<Upload> upload, std::string client, std::function<void()> whenOver,
           std::chrono::steady_clock::time_point firstByte)
      : file(std::move(upload)), address(std::move(client)), resume(std::move(whenOver)), began(firstByte) {}

  std::unique_ptr<Upload> file;  // the namer's thread's that holds the job's line; gone once over
  const std::string address;
  const std::function<void()> resume;  // told once the job is over; any thread
  const std::chrono::steady_clock::time_point began;
  bool closed = false;  // the worker's: the file is closed
  // Guarded by the namer's mutex:
  bool cancelled = false;  // nobody waits for it: dropped unless being named now
  bool over = false;
  std::string name;  // the log's file name, once stored
  // Why it was not stored, and the refusal's kind (UploadRefused::Kind);
  // no exception object crosses threads.
  std::string refusal;
  const char* refusalKind = nullptr;
};

// Names complete uploads on a few threads of its own, so that no event loop
// ever waits for a file to close, for a name, or for the clock. The uploads
// of one client address form a line and are named one after another, in
// the order they completed: a log is never replaced and carries the
// millisecond it was named in, so one address gets at most one log a
// millisecond. A line's first upload whose name is not free yet (the clock
// still shows the millisecond its line last named a log in, or a log of
// that name exists) is put off on a timer until the clock shows the next
// millisecond, leaving the threads to other addresses meanwhile; only one
// thread works on a line at a time.
class LogService::Namer {
 public:
  using Millisecond = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;
  // Threads that close and rename: a file system that is slow to close
  // (one that writes back on close) holds up one, not every address.
  static constexpr size_t kThreads = 2;

  explicit Namer(LogService& service) : service_(service) {
    for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Work(); });
  }
  // Drops the jobs not yet over (their temporary files removed), each
  // refused as the server stops, and joins the threads.
  ~Namer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Namer(const Namer&) = delete;
  Namer& operator=(const Namer&) = delete;

  // Puts the job at the end of its address's line. Any thread.
  void Submit(std::shared_ptr<StoreJob> job) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, fresh] = lines_.try_emplace(job->address);
      it->second.jobs.push_back(std::move(job));
      first = fresh;
      if (first) ready_.push_back(it->first);
    }
    if (first) wake_.notify_one();
  }

  // Nobody waits for the job any more: unless it is being named right now,
  // it is dropped, its temporary file removed, and its resume never
  // called. Any thread.
  void Cancel(StoreJob& job) {
    std::lock_guard<std::mutex> lock(mu_);
    job.cancelled = true;
  }

  // The job's log name; throws its refusal. REQUIRES: the job is over (its
  // resume was called).
  std::string Outcome(StoreJob& job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (job.refusalKind != nullptr) throw UploadRefused(job.refusal, job.refusalKind);
    return job.name;
  }

 private:
  struct Line {
    std::deque<std::shared_ptr<StoreJob>> jobs;  // the first is worked on
    std::optional<Millisecond> taken;            // the millisecond its last log was named in (or found taken)
  };

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      while (!later_.empty() && (quit_ || later_.begin()->first <= now)) {
        ready_.push_back(std::move(later_.begin()->second));
        later_.erase(later_.begin());
      }
      if (ready_.empty()) {
        if (quit_) return;
        if (later_.empty()) {
          wake_.wait(lock);
        } else {
          // A copy: another worker may take that entry while this one waits.
          const std::chrono::steady_clock::time_point until = later_.begin()->first;
          wake_.wait_until(lock, until);
        }
        continue;
      }
      const std::string address = std::move(ready_.front());
      ready_.pop_front();
      Line& line = lines_.at(address);  // stays in place while it has jobs
      std::shared_ptr<StoreJob> job = line.jobs.front();
      bool over = false;
      std::unique_ptr<Upload> dropped;  // its temporary file goes, outside the lock
      if (job->cancelled || quit_) {
        if (!job->cancelled) {
          job->refusal = "The server stops: the upload was not stored";
          job->refusalKind = "other";
          over = true;
        }
        dropped = std::move(job->file);
      } else {
        std::optional<Millisecond> taken = line.taken;
        lock.unlock();
        std::chrono::nanoseconds wait{0};
        over = Try(*job, taken, wait);
        lock.lock();
        line.taken = taken;
        if (!over) {
          // Its name is not free yet: again once the clock has moved on.
          later_.emplace(std::chrono::steady_clock::now() + wait, address);
          continue;
        }
        // Done with before anyone hears of the outcome: a refused upload's
        // temporary file is gone by then, and its space given back.
        dropped = std::move(job->file);
      }
      job->over = over;
      line.jobs.pop_front();
      if (line.jobs.empty()) {
        lines_.erase(address);
      } else {
        ready_.push_back(address);
        wake_.notify_one();
      }
      lock.unlock();
      dropped.reset();
      if (over) job->resume();
      job.reset();
      lock.lock();
    }
  }

  // One go at naming the job's log, on a thread of the namer's, the job's
  // line held: true when it is over (stored, or refused: `job.refusal`),
  // false when its name is not free yet: the clock is to be read again after
  // `wait`. `taken` is its line's millisecond taken, and is updated.
  bool Try(StoreJob& job, std::optional<Millisecond>& taken, std::chrono::nanoseconds& wait) {
    std::string name;
    try {
      if (!job.closed) {
        job.closed = true;
        job.file->Finish();
      }
      for (;;) {
        const auto now = service_.clock_();
        const Millisecond millisecond = std::chrono::floor<std::chrono::milliseconds>(now);
        if (taken == millisecond) {
          // Until the clock shows the next millisecond, by its own reading;
          // never less than a tenth of one, so that a timer that returns
          // early cannot have the clock watched.
          wait = std::max<std::chrono::nanoseconds>(millisecond + std::chrono::milliseconds(1) - now,
                                                    std::chrono::microseconds(100));
          return false;
        }
        name = LogTimeStamp(now) + job.address + "].log";
        const bool named = job.file->TryCommitAs(service_.logDir_ + idx::kPathSeparator + name);
        taken = millisecond;
        if (named) break;
      }
    } catch (const UploadRefused& e) {
      Over(job, {}, e.what(), e.Kind());
      return true;
    } catch (const idx::Error& e) {
      Over(job, {}, e.what(), "other");
      return true;
    }
    service_.stored_.fetch_add(1, std::memory_order_relaxed);
    Over(job, name, {}, nullptr);
    return true;
  }

  // Records the job's outcome and tells the access log.
  void Over(StoreJob& job, const std::string& name, const std::string& refusal, const char* kind) {
    if (AccessSink* const access = service_.access_) {
      UploadRecord record;
      record.client = job.address;
      record.stored = name;
      record.refusal = refusal;
      if (kind != nullptr) record.refusalKind = kind;
      record.bytes = job.file->Written();
      record.micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - job.began)
              .count();
      access->Upload(record);
    }
    std::lock_guard<std::mutex> lock(mu_);
    job.name = name;
    job.refusal = refusal;
    job.refusalKind = kind;
  }

  LogService& service_;
  std::mutex mu_;
  std::condition_variable wake_;                 // a thread: a line is ready, a timer is due, or the end
  std::unordered_map<std::string, Line> lines_;  // guarded by mu_: the addresses with uploads to name
  std::deque<std::string> ready_;                // guarded by mu_: lines to work on now
  // Guarded by mu_: lines put off until the clock's next millisecond.
  std::multimap<std::chrono::steady_clock::time_point, std::string> later_;
  bool quit_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

std::string LogTimeStamp(const std::tm& local, int millis) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%03d[", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

std::string LogTimeStamp(std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  const std::tm local = idx::LocalTime(seconds);
  return LogTimeStamp(local, static_cast<int>((millis.time_since_epoch() % std::chrono::seconds(1)).count()));
}

LogService::LogService(std::string logDir, UploadLimits limits, idx::Env& env, Clock clock,
                       LineSink refusalLines)
    : logDir_(std::move(logDir)),
      limits_{std::min(limits.maxUploadBytes, UploadLimits::kMaxUploadBytes), limits.minFreeBytes},
      env_(env),
      clock_(std::move(clock)),
      host_(HostForFileNames()) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!refusalLines) {
    refusalLines = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  std::vector<std::string> reasons(3);
  reasons[kTooLarge] = "over --max-upload-bytes (" + SizeText(limits_.maxUploadBytes) + ")";
  reasons[kLowSpace] = "would leave less than --min-free-bytes (" + SizeText(limits_.minFreeBytes) +
                       ") or 5 % of the disk free in " + logDir_;
  reasons[kNotStored] = "could not be stored in " + logDir_;
  refusals_ = std::make_unique<RefusalLog>(std::move(reasons), clock_, std::move(refusalLines));
  RemoveDeadUploads();
  namer_ = std::make_unique<Namer>(*this);
}

// The namer's threads end first: what they drop still uses the service.
LogService::~LogService() { namer_.reset(); }

void LogService::Refuse(Refusal why, const std::string& message, const std::string& detail,
                        const char* kind) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  refusals_->Refused(why, detail);
  if (kind == nullptr) kind = why == kTooLarge ? "too_big" : why == kLowSpace ? "disk_floor" : "write_error";
  throw UploadRefused(message, kind);
}

void LogService::RefuseNotStored(const std::string& context, int err) {
  std::string detail = idx::SystemReason(err);
  const char* kind = "write_error";
  // Errors that may mean the folder itself is wrong: the operator is told
  // which folder, and what is wrong with it, rather than a bare "No such
  // file or directory".
  if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EROFS) {
    const std::string problem = LogFolderProblem(logDir_, env_);
    if (!problem.empty()) {
      detail = idx::FullPath(logDir_) + " " + problem;
      kind = "no_log_folder";
    }
  }
  Refuse(kNotStored, idx::PosixError(context, err).what(), detail, kind);
}

void LogService::ClaimSpace(uint64_t stillToCome, uint64_t held) {
  // Read before the file system is measured: bytes given back after this
  // still count as set aside although they may be on the disk already, so
  // a write is at worst counted twice, never missed.
  const uint64_t released = released_.load();
  struct statvfs fs {};
  if (env_.Statvfs(logDir_.c_str(), &fs) != 0) {
    const int err = errno;
    RefuseNotStored("Cannot measure the free space of \"" + logDir_ + "\"", err);
  }
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * unit;
  const uint64_t keep =
      std::max<uint64_t>(limits_.minFreeBytes, static_cast<uint64_t>(fs.f_blocks) / 20 * unit);
  uint64_t others = 0;
  {
    std::lock_guard<std::mutex> lock(spaceMu_);
    others = claimed_ - released - held;
    if (free >= keep && free - keep >= others && free - keep - others >= stillToCome) {
      claimed_ += stillToCome - held;
      return;
    }
  }
  Refuse(kLowSpace, "Upload refused: " + std::to_string(free) + " bytes free, " + std::to_string(keep) +
                        " to keep, " + std::to_string(others) + " set aside for other uploads, " +
                        std::to_string(stillToCome) + " to come");
}

void LogService::RemoveDeadUploads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logDir_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  const uint64_t self = idx::ThisProcessId();
  for (const std::string& name : names) {
    std::string_view host;
    uint64_t pid = 0;
    uint64_t n = 0;
    if (!ParseTemporaryName(name, host, pid, n) || host != host_) continue;
    const std::string path = logDir_ + idx::kPathSeparator + name;
    if (pid == self) {
      TemporaryNumbers::Instance().RemoveUnlessHeld(n, [&] { env_.Unlink(path.c_str()); });
    } else if (idx::ProcessEnded(pid)) {
      env_.Unlink(path.c_str());
    }
  }
}

class LogService::Session final : public RequestSession {
 public:
  Session(LogService& service, std::string address) : service_(service), address_(std::move(address)) {}
  // An upload still waiting for its name is dropped: its connection is gone.
  ~Session() override {
    if (job_) service_.namer_->Cancel(*job_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void AllowLaterAnswers(std::function<void()> resume) override { resume_ = std::move(resume); }

  ParseStatus Feed(Buffer& input, std::string&) override {
    if (!file_) {
      // Between uploads a session holds nothing.
      if (input.ReadableBytes() == 0) return ParseStatus::kNeedMore;
      file_ = std::make_unique<Upload>(service_, service_.TemporaryPathHead());
      began_ = std::chrono::steady_clock::now();
    }
    try {
      return Ended(parser_.Feed(input, *file_));
    } catch (const UploadRefused& e) {
      Told(e.what(), e.Kind());
      throw;
    } catch (const idx::Error& e) {
      Told(e.what(), "other");
      throw;
    }
  }

  ParseStatus Finish(std::string&) override {
    if (!file_) return parser_.Finish();
    try {
      return Ended(parser_.Finish());
    } catch (const UploadRefused& e) {
      Told(e.what(), e.Kind());
      throw;
    } catch (const idx::Error& e) {
      Told(e.what(), "other");
      throw;
    }
  }

  // The namer has named the upload's log, or refused it (thrown here).
  ParseStatus Resume(std::string&) override {
    const std::shared_ptr<StoreJob> job = std::move(job_);
    if (!job) return ParseStatus::kDone;
    service_.namer_->Outcome(*job);
    return ParseStatus::kDone;
  }

  const std::string& Reason() const override { return parser_.Reason(); }

 private:
  ParseStatus Ended(ParseStatus status) {
    if (status == ParseStatus::kInvalid && parser_.Reason() == BlockTooLarge().what()) {
      // Past what the wire can carry, which is the limit when the limit is
      // the largest allowed: refused like any upload over the limit.
      service_.Refuse(kTooLarge, "Upload refused: more than " +
                                     std::to_string(service_.limits_.maxUploadBytes) + " bytes");
    }
    if (status != ParseStatus::kDone) return status;
    // Complete: the namer closes the file and names it; the access log
    // hears of it from there.
    parser_.Reset();
    if (resume_) {
      job_ = std::make_shared<StoreJob>(std::move(file_), address_, resume_, began_);
      service_.namer_->Submit(job_);
      return ParseStatus::kPending;
    }
    // Served by a thread of its own (Connection::Serve): it waits here.
    auto over = std::make_shared<std::promise<void>>();
    job_ = std::make_shared<StoreJob>(
        std::move(file_), address_, [over] { over->set_value(); }, began_);
    service_.namer_->Submit(job_);
    over->get_future().wait();
    return Resume(scratch_);
  }

  // An upload refused before it was complete, for `refusal` (of the kind
  // `kind`), to the access log and the metrics.
  void Told(std::string_view refusal, std::string_view kind) {
    if (service_.access_ == nullptr || !file_) return;
    UploadRecord record;
    record.client = address_;
    record.refusal = refusal;
    record.refusalKind = kind;
    record.bytes = file_->Written();
    record.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_)
            .count();
    service_.access_->Upload(record);
  }

  LogService& service_;
  std::chrono::steady_clock::time_point began_;  // the upload's first byte
  const std::string address_;
  ByteBlockParser parser_;
  std::unique_ptr<Upload> file_;   // from an upload's first byte until it is complete
  std::shared_ptr<StoreJob> job_;  // a complete upload, until its outcome is taken
  std::function<void()> resume_;   // the runtime's, when it takes later answers
  std::string scratch_;            // an upload has no reply
};

std::unique_ptr<RequestSession> LogService::NewSession(std::string peerAddress) {
  return std::make_unique<Session>(*this, std::move(peerAddress));
}

void LogService::Serve(Connection& connection) { connection.Serve(*NewSession(connection.PeerAddress())); }

std::string LogService::TemporaryPathHead() const { return TemporaryPathHeadIn(logDir_, host_); }

std::string LogFolderProblem(const std::string& logDir, idx::Env& env) {
  struct stat st {};
  if (env.Stat(logDir.c_str(), &st) != 0) {
    const int err = errno;
    return (err == ENOENT ? "does not exist: " : "cannot be reached: ") + idx::SystemReason(err);
  }
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  // A name of the kind uploads use, so that one left by a process killed
  // right here is removed by the next start like any other.
  TemporaryNumbers& numbers = TemporaryNumbers::Instance();
  const uint64_t number = numbers.Take();
  const std::string path = TemporaryPathHeadIn(logDir, HostForFileNames()) + std::to_string(number) + ".part";
  const int fd = env.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  const int err = errno;
  if (fd >= 0) {
    env.Close(fd);
    env.Unlink(path.c_str());
  }
  numbers.Release(number);
  // A name still taken (by a file a dead process left) shows that files can
  // be made there all the same.
  if (fd < 0 && err != EEXIST) return "is not writable: " + idx::SystemReason(err);
  return {};
}

}  // namespace net
