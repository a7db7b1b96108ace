// Without the registry library (the Windows build) there are no metrics:
// every call does nothing, and the options refuse --metrics.
#include "shell/Metrics.h"

namespace shell {

bool MetricsBuiltIn() { return false; }

struct Metrics::Impl {};

Metrics::Metrics(const std::string&) {}
Metrics::~Metrics() = default;
void Metrics::SetReadings(Readings) {}
void Metrics::Query(const net::QueryRecord&) {}
void Metrics::QueryFailed(const net::QueryRecord&) {}
void Metrics::Upload(const net::UploadRecord&) {}
void Metrics::ConnectionRefused(const char*, const char*) {}
void Metrics::CatalogsServed(const idx::Catalogs&, const std::string&) {}
void Metrics::ReloadEnded(bool) {}
std::string Metrics::Text() { return {}; }

}  // namespace shell
