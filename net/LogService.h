// LogService: the log upload handler. One run reads a counted byte block and
// stores it as <log dir>/MMDDhhmmsszzz[<client address>].log, named by the
// local time at which the block was read completely. An existing log is
// never replaced: a name already taken is passed over for the next
// millisecond's.
// The bytes go to a hidden temporary file in the log directory as they
// arrive and are renamed to the final name once the block is complete, so a
// failed upload stores nothing, a big one costs no memory, and nobody sees a
// half-written log. The log directory is never created by the server.
// A temporary file is named .upload-<host>-<pid>-<n>.part, so that a
// server starting on a folder shared by several hosts removes only what
// this host's dead processes left.
// Every file call goes through the idx::Env handed in, and the time comes
// from the clock handed in, so tests can fail a call or fix the time.
// Thread safety: Serve may run on many threads at once.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "index/Env.h"
#include "net/Connection.h"

namespace net {

// "MMDDhhmmsszzz[" for the local time `when` with `millis` milliseconds.
std::string LogTimeStamp(const std::tm& local, int millis);
// The same for a point in time, in the local time zone.
std::string LogTimeStamp(std::chrono::system_clock::time_point when);

class LogService {
 public:
  // The wall clock that names the logs; called from connection threads.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `env` must outlive the service; an empty `clock` is the system's.
  // Removes the temporary files that processes of this host which are no
  // longer running left in `logDir` (a server killed mid-upload); never
  // another host's, nor a running process's.
  explicit LogService(std::string logDir = "Log", idx::Env& env = idx::Env::Default(), Clock clock = {});

  // One run of the handler. Throws on any failure; nothing is stored then.
  void Serve(Connection& connection);

 private:
  void RemoveDeadUploads();

  std::string logDir_;
  idx::Env& env_;
  Clock clock_;
  const std::string host_;  // this host, as temporary file names carry it
};

}  // namespace net
