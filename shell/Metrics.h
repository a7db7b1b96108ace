// Metrics: what the server has done and holds, as counters, gauges and a
// histogram in a Prometheus registry, and their text exposition for GET
// /metrics. The services tell it of every request as an access sink; the
// runtimes tell it of connections they refuse; the rest (connections open,
// request memory, catalog lines, the last reload) it reads or is told.
// Names: indexserver_queries_total{platform}, indexserver_queries_failed_
// total{platform}, indexserver_answers_total{platform,kind} (kind: update
// or none), indexserver_queries_abandoned_total{platform,reason} (reason:
// idx::RecordFaultName), indexserver_answer_lines_total{platform},
// indexserver_query_duration_seconds (histogram, from 10 us),
// indexserver_uploads_stored_total,
// indexserver_uploads_refused_total{reason}, indexserver_upload_bytes_total,
// indexserver_connections_open{service}, indexserver_connections_refused_
// total{service,reason}, indexserver_request_memory_bytes, indexserver_
// catalog_lines{platform}, indexserver_catalog_info{generation,platform,
// sha256} (one series per platform, of the set served), indexserver_
// catalog_loaded_timestamp_seconds, indexserver_reloads_total{result},
// indexserver_last_reload_timestamp_seconds, indexserver_last_reload_
// success (before the first reload: 1 and the start's load time),
// indexserver_build_info{version}, process_start_time_seconds.
// The platform label is one of the five keys or "other": what a client
// sends never makes a series of its own.
// Built only where the registry library is (MetricsBuiltIn); elsewhere
// every call does nothing and Text is empty.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "index/PlatformCatalog.h"
#include "net/AccessSink.h"

namespace shell {

bool MetricsBuiltIn();

class Metrics final : public net::AccessSink {
 public:
  // What is read afresh for every exposition; any may be empty.
  struct Readings {
    std::function<size_t()> queryConnections;
    std::function<size_t()> logConnections;
    std::function<size_t()> requestMemory;
  };

  explicit Metrics(const std::string& version);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Before the first Text.
  void SetReadings(Readings readings);

  void Query(const net::QueryRecord& record) override;
  void QueryFailed(const net::QueryRecord& record) override;
  void Upload(const net::UploadRecord& record) override;
  // `service`: "query" or "log"; `reason` as net::RefusalHook tells it.
  void ConnectionRefused(const char* service, const char* reason);
  // The set now served, loaded just now: its lines and content hash per
  // platform, and `generation`, the name of its generation (empty: none).
  // The previous set's series go.
  void CatalogsServed(const idx::Catalogs& catalogs, const std::string& generation);
  // A reload has ended, served (`ok`) or refused, now.
  void ReloadEnded(bool ok);

  // The text exposition format (version 0.0.4) of every series.
  std::string Text();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
