// RequestSession: what a service does with one connection's bytes, without
// the connection: it parses requests from the input buffer as their bytes
// arrive (never waiting for any) and answers each complete one, so that any
// runtime can serve it, whether it waits for bytes on a thread of its own
// (Connection::Serve) or hears of them from an event loop (LoopServer).
// Thread safety: none; a session belongs to one connection, and is called
// by whichever thread serves that connection at the time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/Buffer.h"
#include "net/LineParser.h"

namespace net {

class RequestSession {
 public:
  virtual ~RequestSession() = default;

  // Parses on through the bytes `input` holds, taking from its front what
  // it has parsed. kDone: a request was complete and has been answered; its
  // reply bytes (none for a request without a reply) were appended to
  // `reply`, the bytes after the request stay in `input`, and the session
  // is ready for the next request. kNeedMore: feed again once more bytes
  // have arrived. kInvalid: Reason() says why; the connection is to be
  // closed without a word. kPending: as kDone, but the answer comes later
  // (see AllowLaterAnswers); the bytes after the request stay in `input`.
  // Throws idx::Error when the service refuses the request; the connection
  // is then closed without a word too.
  // REQUIRES: between calls, bytes were only appended to `input`.
  virtual ParseStatus Feed(Buffer& input, std::string& reply) = 0;

  // The client has closed its side, and every byte it sent has been fed:
  // kDone when that close ends a request (a block read until the close),
  // answered as Feed answers; kInvalid for a request cut short. A session
  // that is between requests answers kInvalid too: whether a close came
  // between requests is for the caller to see. Throws as Feed.
  virtual ParseStatus Finish(std::string& reply) = 0;

  // Why the bytes were refused; empty unless Feed or Finish said kInvalid.
  virtual const std::string& Reason() const = 0;

  // A runtime that lets a request be answered later (an event loop, which
  // must not wait for anything) hands the session, before its first Feed,
  // a way to be resumed: `resume` may be called from any thread, once for
  // each kPending, and has the runtime call Resume on the connection's own
  // thread soon after; once the connection has closed (its timeouts, a
  // stop), calling it does nothing, so a late completion touches nothing of
  // the connection. A session that was handed nothing answers every
  // request before Feed or Finish returns (it may wait for that). Feed and
  // Finish may then say kPending: the request is complete and taken, and
  // its answer comes later. The runtime feeds the session nothing more
  // until Resume has answered.
  virtual void AllowLaterAnswers(std::function<void()> resume) { (void)resume; }

  // After kPending, once the session has called `resume`: the request's
  // answer as Feed gives it: kDone, its reply bytes appended to `reply`;
  // kPending, when it is to be resumed again; kInvalid, or a throw, for a
  // refused request.
  virtual ParseStatus Resume(std::string& reply) {
    (void)reply;
    return ParseStatus::kDone;
  }

  // Asked after a kDone: true when the connection is to be closed once the
  // replies given so far have gone out (a protocol whose request says it
  // is the last); bytes after the request are not read.
  virtual bool CloseAfterReply() const { return false; }
};

// Makes the session of a connection from the client address logs name it
// by (the PROXY header's when there is one). Called by the thread that will
// serve the connection; the services' factories may be called from many
// threads at once.
using SessionFactory = std::function<std::unique_ptr<RequestSession>(const std::string& peerAddress)>;

}  // namespace net
