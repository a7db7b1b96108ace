// StopSignals: SIGINT and SIGTERM, the operator's stop, SIGHUP, the
// operator's reload, and SIGUSR1, for the headless and the window runs alike.
// The constructor blocks these signals for the calling thread and every
// thread started after it, and starts a thread that watches for them from
// then on, so a signal is seen at once whatever the main thread is doing.
//
// While the catalogs load (until ServicesStarting, which the start-up sequence calls
// before it starts any service), a stop signal ends the process at once
// with exit status 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM), as a shell reports a program a signal ended: loading only reads
// the catalogs and stores nothing, so nothing is lost, and the services are
// never started after a stop was asked for. From ServicesStarting on, a stop signal
// is a request: StopFd becomes readable and WaitForStop returns, and the
// main thread runs the shutdown sequence, which also ends services that
// started after the signal came.
//
// SIGUSR1 (headless, after a log rotation) asks for the logs to be opened
// anew; like SIGHUP it is one request however often it came.
//
// SIGHUP is always a request: ReloadFd becomes readable, and stays so until
// the request is taken; however many SIGHUPs came meanwhile, they are one
// request. One that comes while the catalogs load waits for the main thread
// to take it once the services run.
//
// On Windows the console's control events take the signals' places:
// Ctrl+C and Ctrl+Break are SIGINT's, closing the console window (and the
// user's logoff or the system's shutdown) SIGTERM's. While the catalogs load
// they end the process at once with status 130 (Ctrl+C, Ctrl+Break) or 143
// (close, logoff, shutdown), the statuses the Linux programs end with. There
// is no reload request: ReloadFd does not exist there and WaitForRequest only
// ever returns kStop. When the console is closed, the system ends the
// process a few seconds after the stop was requested, whatever the
// shutdown sequence is doing by then.
//
// Thread safety: construct on the main thread before any other thread
// exists; the other members are called on the main thread. The signals stay
// blocked after destruction: the program is ending, and a second signal must
// not cut its shutdown short.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Env.h"

namespace shell {

class StopSignals {
 public:
  // `onRequest` (if given) runs on the watching thread as each stop request
  // arrives, before StopFd becomes readable: it can release whatever the
  // main thread might be waiting for. Throws idx::Error when the signals
  // cannot be watched.
  explicit StopSignals(std::function<void()> onRequest = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The catalogs are loaded: from now on a signal asks for a stop instead of
  // ending the process.
  void ServicesStarting();

  // Readable while a stop request is pending; -1 where the host has no such
  // descriptor (Windows: `onRequest` tells instead).
  int StopFd() const;
  // Takes the pending stop request; false when there is none.
  bool TakeStopRequest();
  // Returns when a stop has been asked for, and takes the request.
  void WaitForStop();

  // Readable while a reload request is pending; -1 where the host has no
  // reload requests (Windows).
  int ReloadFd() const;
  // Takes the pending reload request; false when there is none.
  bool TakeReloadRequest();

  enum class Request { kStop, kReload, kReopenLogs };
  // Returns when a stop, a reload or the reopening of the logs (SIGUSR1,
  // after a log rotation) has been asked for, and takes that request; a
  // stop goes first, then a reload.
  Request WaitForRequest();

 private:
  // The host's watcher and its state (StopSignalsPosix.cc: a signalfd and a
  // watching thread; StopSignalsWin.cc: the console control handler).
  struct Impl;

  const std::function<void()> onRequest_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
