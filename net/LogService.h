// LogService: the log upload handler. One run reads a counted byte block and
// stores it as <log dir>/MMDDhhmmsszzz[<client address>].log, named by the
// local time at which the block was read completely. An existing log is
// never replaced: a name already taken is passed over for the next
// millisecond's. So one address gets at most one log a millisecond: uploads
// of one address completing together (behind a balancer that sends no PROXY
// header, every client shares one) take their names one after another, in
// the order they completed.
// A complete upload's file is closed and named by a few threads of the
// service's own, never by the thread that read it: an upload whose name is
// not free yet is put off on a timer, so that uploads of other addresses
// are named meanwhile, and a session served by an event loop answers later
// (RequestSession::AllowLaterAnswers) rather than wait.
// The bytes go to a hidden temporary file in the log directory as they
// arrive and are renamed to the final name once the block is complete, so a
// failed upload stores nothing, a big one costs no memory, and nobody sees a
// half-written log. The log directory is never created by the server.
// A temporary file is named .upload-<host>-<pid>-<n>.part, so that a
// server starting on a folder shared by several hosts removes only what
// this host's dead processes left.
// Uploads are bounded (UploadLimits) so that clients cannot fill the disk;
// queries are never affected by them. An upload that fails because a file
// call on the log directory failed (no space left, an I/O error, ...) is
// refused as well: counted and reported like the others.
// Every file call goes through the idx::Env handed in, and the time comes
// from the clock handed in, so tests can fail a call or fix the time.
// Thread safety: Serve, NewSession and the counters may be called on many
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Env.h"
#include "net/AccessSink.h"
#include "net/Connection.h"
#include "net/RefusalLog.h"
#include "net/RequestSession.h"

namespace net {

// "MMDDhhmmsszzz[" for the local time `when` with `millis` milliseconds.
std::string LogTimeStamp(const std::tm& local, int millis);
// The same for a point in time, in the local time zone.
std::string LogTimeStamp(std::chrono::system_clock::time_point when);

// What log uploads may cost the log directory's file system. An upload
// over a limit is refused: its connection is closed and nothing is stored.
struct UploadLimits {
  static constexpr uint64_t kDefaultMaxUploadBytes = uint64_t{256} << 20;
  static constexpr uint64_t kDefaultMinFreeBytes = uint64_t{1} << 30;
  // The most any upload can hold: the longest block the framing carries,
  // its counts being 32-bit. A larger maxUploadBytes counts as this.
  static constexpr uint64_t kMaxUploadBytes = Connection::kMaxOpenBlockBytes;

  // The most bytes one upload may hold: a block announced larger is
  // refused before its bytes arrive, one read until the client closes as
  // soon as it grows past this. At most kMaxUploadBytes.
  uint64_t maxUploadBytes = kDefaultMaxUploadBytes;
  // The free space an upload must leave on the file system, and never less
  // than 5 % of its size: checked when the upload starts (against the
  // announced length where there is one) and again every kSpaceCheckBytes
  // as it grows. An announced length is set aside for its upload until the
  // upload ends, shrinking as its bytes reach the disk: uploads starting
  // together cannot each count on the same free space. A block read until
  // the client closes sets nothing aside; it is checked as it grows.
  uint64_t minFreeBytes = kDefaultMinFreeBytes;
};

// What keeps uploads from being stored in the folder `logDir` as it is now:
// "does not exist: <the system's reason>", "cannot be reached: <reason>",
// "is not a folder" or "is not writable: <reason>"; empty when a file can be
// made in it. Tried as an upload does it, by making a temporary file there
// (removed at once), so that the folder's permissions and a read-only file
// system count as they would for an upload. Any thread.
std::string LogFolderProblem(const std::string& logDir, idx::Env& env = idx::Env::Default());

// An upload refused by the service: what() is the message as always; Kind()
// names the refusal for counting (see UploadRecord::refusalKind).
class UploadRefused : public idx::Error {
 public:
  UploadRefused(const std::string& message, const char* kind) : Error(message), kind_(kind) {}
  const char* Kind() const { return kind_; }

 private:
  const char* kind_;
};

class LogService {
 public:
  // The wall clock that names the logs and dates refusal lines; called from
  // the threads that serve connections and the service's own.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Takes the operator's lines about refused uploads (without line end).
  using LineSink = std::function<void(const std::string& line)>;
  // How many bytes an upload grows between two checks of the free space.
  static constexpr uint64_t kSpaceCheckBytes = uint64_t{4} << 20;

  // `env` must outlive the service. An empty `clock` is the system's; an
  // empty `refusalLines` writes each line to standard error, at most one a
  // minute per kind of refusal (see RefusalLog).
  // Removes the temporary files that processes of this host which are no
  // longer running left in `logDir` (a server killed mid-upload); never
  // another host's, nor a running process's.
  explicit LogService(std::string logDir = "Log", UploadLimits limits = {},
                      idx::Env& env = idx::Env::Default(), Clock clock = {}, LineSink refusalLines = {});
  // Reports refusals not reported yet.
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // One run of the handler on a connection served by a thread of its own:
  // a session's one upload. Throws on any failure; nothing is stored then.
  void Serve(Connection& connection);

  // A session that stores the uploads of the client `peerAddress` (as logs
  // name it), each as its last byte arrives (or, for a block read until the
  // close, at the close); an upload sends no reply. A refused or failed
  // upload throws, storing nothing. Handed a way to be resumed, the session
  // answers kPending for a complete upload and is resumed once it is
  // stored or refused; destroyed meanwhile, it drops the upload unless its
  // name is being given right then. Otherwise it waits for that itself.
  // Any thread.
  std::unique_ptr<RequestSession> NewSession(std::string peerAddress);

  // Every stored and every refused upload is also told to `log` (null:
  // none), which must outlive the service. Before the first session.
  void SetAccessLog(AccessSink* log) { access_ = log; }

  // Uploads stored, and uploads refused (for a limit, or because the file
  // system failed them), since construction. Any thread.
  uint64_t StoredUploads() const { return stored_.load(std::memory_order_relaxed); }
  uint64_t RefusedUploads() const { return refused_.load(std::memory_order_relaxed); }

 private:
  class Upload;
  struct StoreJob;
  class Namer;
  class Session;
  enum Refusal : size_t { kTooLarge, kLowSpace, kNotStored };

  void RemoveDeadUploads();
  // "<log dir>/.upload-<host>-<pid>-": a temporary file's name without its
  // number and ending.
  std::string TemporaryPathHead() const;
  // Counts and reports the refusal, then throws `message`. A non-empty
  // `detail` goes into the refusal line.
  [[noreturn]] void Refuse(Refusal why, const std::string& message, const std::string& detail = {},
                           const char* kind = nullptr);
  // A file call on the log directory failed with `err`: refuses the upload
  // as not stored, the system's reason in the line. When the folder itself
  // is missing or not writable, the line names it and says so.
  [[noreturn]] void RefuseNotStored(const std::string& context, int err);
  // Refuses unless `stillToCome` more bytes leave the free space the limits
  // ask for, the bytes set aside for other uploads being spoken for; else
  // sets them aside for the caller, which holds `held` of them already.
  // REQUIRES: held <= stillToCome, and the caller's own unwritten set-aside
  // bytes are `held`.
  void ClaimSpace(uint64_t stillToCome, uint64_t held);
  // Gives back `bytes` set aside: written by now, or never to come.
  void ReleaseSpace(uint64_t bytes) { released_.fetch_add(bytes); }

  const std::string logDir_;
  const UploadLimits limits_;
  idx::Env& env_;
  Clock clock_;
  const std::string host_;  // this host, as temporary file names carry it
  std::unique_ptr<RefusalLog> refusals_;
  std::atomic<uint64_t> stored_{0};
  std::atomic<uint64_t> refused_{0};
  AccessSink* access_ = nullptr;  // set before serving
  // Bytes ever set aside for announced uploads, and of those the bytes given
  // back; the difference is what uploads in flight still have to write.
  std::mutex spaceMu_;
  uint64_t claimed_ = 0;  // guarded by spaceMu_
  std::atomic<uint64_t> released_{0};
  std::unique_ptr<Namer> namer_;  // last: its threads use the rest
};

}  // namespace net
