// QueryService: the driver-update query handler. One run reads a query (a
// counted line list: the platform key, then the device list), shows it on
// the console, matches it against the catalog the key selects, shows the
// answer and sends it as a reply in the ANSI code page.
// The catalogs are served as one set, which ReplaceCatalogs swaps for
// another while queries are served: a query is answered wholly from the set
// it began on.
// Thread safety: Serve may run on many connection threads at once; it only
// reads the catalogs, which must not change while they are served.
// ReplaceCatalogs, CurrentCatalogs and the counters may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "net/AccessSink.h"
#include "net/CaptureSink.h"
#include "net/Connection.h"
#include "net/ConsoleSink.h"
#include "net/RefusalLog.h"
#include "net/RequestMemoryBudget.h"
#include "net/RequestSession.h"

namespace net {

// The five platform keys written one after another; a key selects the
// catalog at whose position it first occurs.
inline constexpr std::u16string_view kDispatch = u"5x867x867x648x868x64";

// The catalog position 0..4 that `key` selects, or -1 for none.
int SelectCatalog(std::u16string_view key);

class QueryService {
 public:
  // The most one query may hold as it is read: a device list is tens of KB.
  static constexpr size_t kDefaultMaxQueryBytes = 16u << 20;
  // The most all queries being read or answered at once may hold together.
  static constexpr size_t kDefaultMaxRequestMemory = 512u << 20;

  // A query that would hold more than `maxQueryBytes`, or more than is left
  // of `maxRequestMemory` while other runs hold the rest, fails (its
  // connection is closed without a reply); see Connection::LineMemory for
  // what a line holds.
  // Serves `catalogs`, which the caller keeps alive while they are served.
  QueryService(const idx::Catalogs& catalogs, ConsoleSink& console, const idx::CodePage& ansi,
               std::string packageRoot, const idx::FileSizer& sizer,
               size_t maxQueryBytes = kDefaultMaxQueryBytes,
               size_t maxRequestMemory = kDefaultMaxRequestMemory);
  // Serves `catalogs`, sharing them. REQUIRES: catalogs != nullptr.
  QueryService(std::shared_ptr<const idx::Catalogs> catalogs, ConsoleSink& console, const idx::CodePage& ansi,
               std::string packageRoot, const idx::FileSizer& sizer,
               size_t maxQueryBytes = kDefaultMaxQueryBytes,
               size_t maxRequestMemory = kDefaultMaxRequestMemory);

  // Every query whose request is read from now on is answered from
  // `catalogs`. A query read before finishes on the set it began with; the
  // old set is released when the last of them ends (and freed then unless
  // the caller holds it too). REQUIRES: catalogs != nullptr.
  void ReplaceCatalogs(std::shared_ptr<const idx::Catalogs> catalogs);
  // The set new queries are answered from.
  std::shared_ptr<const idx::Catalogs> CurrentCatalogs() const;

  // One run of the handler on a connection served by a thread of its own:
  // a session's one request. Throws on any failure; nothing is sent then.
  void Serve(Connection& connection);

  // A session that reads queries and answers each as its last line arrives:
  // the reply (a count line ended by CR LF, then the answer's bytes) goes to
  // the session's caller to send. The query's memory is held from its first
  // byte until its reply bytes are built; the catalogs, from its last line
  // until its answer is built, so that a client slow to take its reply
  // keeps no set alive. Any thread.
  // `peerAddress` names the client in the access log.
  std::unique_ptr<RequestSession> NewSession(std::string peerAddress = {});

  // Every answered query is also told to `log` (null: none), which must
  // outlive the service. Before the first session.
  void SetAccessLog(AccessSink* log) { access_ = log; }
  // Every query read whole is also shown to `capture` (null: none) before
  // it is answered, its lines as received; it must outlive the service.
  // Before the first session.
  void SetCapture(CaptureSink* capture) { capture_ = capture; }

  // A query abandoned on a broken catalog record is told to `sink` (the
  // operator's log), whatever the access log: a line naming the kind, the
  // catalog, the hardware ID, the client and the error, e.g.
  //   query abandoned: a catalog record points outside the package list (outside_package_list; 7x64 record of
  //   PCI\VEN_8086&DEV_15B8 for 10.0.0.7: List index out of bounds (1234)): 1 query since 10:42:00
  // at most a line a second per kind, the next one counting those not
  // shown (see RefusalLog). Before the first session.
  void SetAbandonLog(RefusalLog::LineSink sink);

  // What the runs in progress hold now, and the buffers of the connections
  // charged to the same budget. Any thread.
  size_t RequestMemoryInUse() const { return requestMemory_.InUse(); }
  // The budget the queries take their memory from, for the runtime to
  // charge its connections' buffers to, and for its address share (set
  // before the first session).
  RequestMemoryBudget& RequestMemory() { return requestMemory_; }

  // Queries answered (their reply built) since construction. Any thread.
  uint64_t AnsweredQueries() const { return answered_.load(std::memory_order_relaxed); }

  // The answer text form for a query (key line first), without the network
  // and the console: what Serve sends after the count line, from the
  // current catalogs.
  idx::TextList Answer(idx::TextList& request) const;

 private:
  class Session;

  idx::TextList Answer(idx::TextList& request, const idx::Catalogs& catalogs) const;
  // Shows the request, answers it from the current set, shows the answer
  // and appends the reply's bytes to `reply`.
  // `record` gets the key and the counts.
  void AnswerInto(idx::TextList& request, std::string& reply, QueryRecord& record);

  // Held only to copy or swap the pointer, never while a set is read or
  // freed.
  mutable idx::Mutex catalogsMu_;
  std::shared_ptr<const idx::Catalogs> catalogs_ GUARDED_BY(catalogsMu_);
  ConsoleSink& console_;
  const idx::CodePage& ansi_;
  std::string packageRoot_;
  const idx::FileSizer& sizer_;
  const size_t maxQueryBytes_;
  RequestMemoryBudget requestMemory_;  // shared by every connection's run
  std::atomic<uint64_t> answered_{0};
  AccessSink* access_ = nullptr;          // set before serving
  CaptureSink* capture_ = nullptr;        // set before serving
  std::unique_ptr<RefusalLog> abandons_;  // set before serving; null: not told
};

}  // namespace net
