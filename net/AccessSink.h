// AccessSink: where the services tell what they did for whom, one record a
// request, for an access log and the metrics: an answered or failed query,
// a stored or refused upload.
// Thread safety: implementations must accept calls from any thread; a
// record's views are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace net {

struct QueryRecord {
  std::string_view client;  // as logs name it (the PROXY header's when there is one)
  std::u16string_view key;  // the platform key the client sent
  size_t devices = 0;       // devices listed: groups with a name=value header
  size_t answers = 0;       // answer lines
  size_t replyBytes = 0;    // the reply, count line included
  int64_t micros = 0;       // from the query's first byte to its reply built
  bool updates = false;     // the answer had update lines (not "None", not empty)
  // QueryFailed only: the kind of the broken catalog record that abandoned
  // the query ("bad_record", "not_an_integer", "outside_package_list"; see
  // idx::RecordFault), and the error's message; both empty for a query
  // whose bytes were invalid or that was refused.
  std::string_view abandoned;
  std::string_view error;
};

struct UploadRecord {
  std::string_view client;
  std::string_view stored;   // the log's file name; empty when refused
  std::string_view refusal;  // why it was refused; empty when stored
  uint64_t bytes = 0;        // the block's bytes received
  int64_t micros = 0;        // from the upload's first byte to its end
  // The refusal's kind, for counting: "too_big", "disk_floor",
  // "no_log_folder", "write_error" or "other"; empty when stored.
  std::string_view refusalKind;
};

class AccessSink {
 public:
  virtual ~AccessSink() = default;
  virtual void Query(const QueryRecord& record) = 0;
  virtual void Upload(const UploadRecord& record) = 0;
  // A query that got no answer: its bytes were invalid, it was refused, or
  // a broken catalog record abandoned it (record.abandoned says which). The
  // record holds the client, the key when it was read (else empty), the
  // time until the failure and, when abandoned, the device lines; the
  // other counts are 0.
  virtual void QueryFailed(const QueryRecord& /*record*/) {}
};

// Tells two sinks (either may be null) every record.
class BothSinks final : public AccessSink {
 public:
  BothSinks(AccessSink* first, AccessSink* second) : first_(first), second_(second) {}
  void Query(const QueryRecord& record) override {
    if (first_ != nullptr) first_->Query(record);
    if (second_ != nullptr) second_->Query(record);
  }
  void Upload(const UploadRecord& record) override {
    if (first_ != nullptr) first_->Upload(record);
    if (second_ != nullptr) second_->Upload(record);
  }
  void QueryFailed(const QueryRecord& record) override {
    if (first_ != nullptr) first_->QueryFailed(record);
    if (second_ != nullptr) second_->QueryFailed(record);
  }

 private:
  AccessSink* const first_;
  AccessSink* const second_;
};

}  // namespace net
