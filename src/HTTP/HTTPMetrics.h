#pragma once
// The process's counters, and the small listener that shows them: GET /metrics in the
// Prometheus text format, GET /healthz (200 while serving, 503 once a stop has begun).
//
// Counting is a few relaxed atomic additions per request, on whichever thread finishes it;
// nothing is locked on the way of a request. The listener runs on a thread of its own, one
// connection at a time, each bounded in time and size: it is meant for a collector on the
// machine or a private network, not for the public.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace HTTP {

// The upper bounds, in seconds, of the request-duration histogram's buckets (+Inf after).
inline constexpr std::array<double, 13> kDurationBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// What one server (one server entry) counts.
struct HTTPServerMetrics {
    explicit HTTPServerMetrics(std::string server) : name(std::move(server)) {}
    const std::string name;
    // Responses by status code (100-999).
    std::array<std::atomic<std::uint64_t>, 1000> by_code{};
    std::atomic<std::uint64_t> body_bytes{0};
    // Per bucket of kDurationBuckets, then +Inf; not cumulative (made so when shown).
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> durations{};
    std::atomic<std::uint64_t> duration_sum_us{0};

    void Count(unsigned status, std::uint64_t bytes, std::chrono::microseconds duration) noexcept;
};

// The record of the server named `name`, made on first use; the same record for the same
// name afterwards, so a server started again (a reload) counts on. Thread-safe.
std::shared_ptr<HTTPServerMetrics> ServerMetrics(const std::string& name);

// Process-wide gauges and counters the HTTP layer keeps.
struct HTTPProcessMetrics {
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<std::uint64_t> tls_handshake_failures{0};
    std::atomic<std::int64_t> work_queued{0};
    std::atomic<std::uint64_t> work_rejected{0};
};
HTTPProcessMetrics& ProcessMetrics();

// Adds families from outside the HTTP layer (the page store, the trace): `source` appends
// complete metric families, HELP and TYPE lines included, each time the metrics are shown.
void AddMetricsSource(std::function<void(std::string&)> source);

// The metrics page. `version` labels kovra_build_info.
std::string RenderMetrics(const std::string& version);

// Whether a stop has begun: /healthz says 503 from then on.
void SetDraining(bool draining);
bool Draining();

// Listens on `address` ("host:port"; an empty host: every interface) on a thread of its own
// and answers until the process ends. Returns the empty text, or why it cannot listen
// ("metrics_address 127.0.0.1:9105: bind: Address already in use"). Once per process; a
// second call with a listener running changes nothing and returns the empty text.
std::string StartMetricsListener(const std::string& address, const std::string& version);
// The port the metrics listener is bound to; 0 when none.
unsigned short MetricsPort();

}  // namespace HTTP
