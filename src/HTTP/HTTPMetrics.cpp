/*
 * Keeps counters for the process's HTTP servers in atomics and shows them as a Prometheus text
 * page on a port of its own. ServerMetrics hands out one set of counters per server name and Count
 * adds a finished response to it; a request for the page reaches Serve, which has RenderMetrics
 * read the counters back. The registry mutex covers only the lookup and the copying of the lists,
 * so neither counting nor formatting holds it. StartMetricsListener binds the socket and leaves
 * one detached thread to answer connections in turn for the rest of the process.
 */
#include "HTTP/HTTPMetrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "HTTP/HTTPAccessLog.h"
#include "HTTP/HTTPAddress.h"
#include "HTTP/HTTPText.h"
#include "Utils/WriteAll.h"

namespace HTTP {

namespace {

// A metrics connection gets this long to send its request and take its answer.
constexpr int kConnectionSeconds = 5;
// Tested before each read, so a request can pass it by one buffer: at exactly 8192 bytes another
// 2048 may still come in, 10240 in all. A head still unfinished then is dropped without an answer.
constexpr std::size_t kRequestLimit = 8 * 1024;

// Guards the map behind Servers() and the list behind Sources(). Both return a bare reference and
// take no lock, so the caller must hold this for as long as it uses the reference.
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<HTTPServerMetrics>, std::less<>>& Servers() {
    // Never deleted: the detached metrics thread may still be rendering while static objects are
    // destroyed at exit, and must not find the map gone.
    static auto* servers =
        new std::map<std::string, std::shared_ptr<HTTPServerMetrics>, std::less<>>();
    return *servers;
}
std::vector<std::function<void(std::string&)>>& Sources() {
    static auto* sources = new std::vector<std::function<void(std::string&)>>();
    return *sources;
}

std::atomic<bool> draining{false};
std::atomic<unsigned short> metrics_port{0};
// Held by StartMetricsListener from the test of listener_started until it is set, so two calls at
// once cannot both start a listener.
std::mutex listener_mutex;
bool listener_started = false;

// The largest 64-bit value has 20 digits, so the buffer holds any number and to_chars cannot run
// out of room.
void AppendNumber(std::string& out, std::uint64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

void AppendSigned(std::string& out, std::int64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// 0.25 is "0.25" and never "0,25".
void AppendDouble(std::string& out, double number) {
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// A label value: backslash, quote and line feed escaped.
void AppendLabel(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A family of one sample without labels: its HELP and TYPE lines, then "name value".
template <class Number>
void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            Number value) {
    Family(out, name, type, help);
    out += name;
    out += ' ';
    if constexpr (std::is_signed_v<Number>)
        AppendSigned(out, value);
    else
        AppendNumber(out, value);
    out += '\n';
}

// With `head` the body is left out but Content-Length still gives its size, as the answer to HEAD
// carries the headers GET would get.
std::string Answer(unsigned status, std::string_view reason, std::string_view type,
                   std::string_view body, bool head) {
    std::string out = "HTTP/1.1 ";
    AppendNumber(out, status);
    out += ' ';
    out += reason;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: ";
    AppendNumber(out, body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!head) out += body;
    return out;
}

// Runs on the listener's one thread, so the time limits also bound how long a client holds up
// those queued behind it. The caller closes `fd`, also when this throws.
void Serve(int fd, const std::string& version) {
    timeval limit{};
    limit.tv_sec = kConnectionSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The socket timeouts bound one call each, and a client sending a byte every few seconds would
    // never meet them. This bounds the reads together; one begun just before it may still wait its
    // own 5 seconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kConnectionSeconds);
    std::string request;
    char buffer[2048];
    // The whole request is searched again after each read, so a blank line split between two reads
    // is still found.
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.find("\n\n") == std::string::npos) {
        if (request.size() > kRequestLimit || std::chrono::steady_clock::now() > deadline) return;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the client closed its side before the head ended, a negative result a timeout
        // or a failure.
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string_view line =
        std::string_view(request).substr(0, request.find_first_of("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    // npos + 1 wraps to 0, so without this test a line of just "GET" would have "GET" as its
    // target too. With it the target is empty and the answer is 404.
    std::string_view target =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // These two cuts take "/metrics?x=1 HTTP/1.1" to "/metrics?x=1" and then to "/metrics". Where
    // the character is absent, npos keeps the whole text.
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    const bool head = method == "HEAD";
    std::string answer;
    if (method != "GET" && !head) {
        answer = Answer(405, "Method Not Allowed", "text/plain; charset=utf-8",
                        "GET /metrics or GET /healthz\n", false);
    } else if (target == "/metrics") {
        answer = Answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                        RenderMetrics(version), head);
    } else if (target == "/healthz") {
        answer = Draining() ? Answer(503, "Service Unavailable", "text/plain; charset=utf-8",
                                     "draining\n", head)
                            : Answer(200, "OK", "text/plain; charset=utf-8", "ok\n", head);
    } else {
        answer = Answer(404, "Not Found", "text/plain; charset=utf-8",
                        "GET /metrics or GET /healthz\n", head);
    }
    Utils::WriteAll(fd, answer);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

void HTTPServerMetrics::Count(unsigned status, std::uint64_t bytes,
                              std::chrono::microseconds duration) noexcept {
    // A status beyond the table is not counted by code, but its bytes and duration still are.
    if (status < by_code.size()) by_code[status].fetch_add(1, std::memory_order_relaxed);
    body_bytes.fetch_add(bytes, std::memory_order_relaxed);
    const double seconds = static_cast<double>(duration.count()) / 1e6;
    // Bounds are inclusive, as `le` requires: a duration equal to a bound stays in that bound's
    // bucket. One above every bound ends at index kDurationBuckets.size(), so `durations` needs
    // one slot more than there are bounds.
    std::size_t bucket = 0;
    while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
    durations[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0; cast to unsigned as it is, it would add a huge number to the
    // sum.
    duration_sum_us.fetch_add(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count())),
        std::memory_order_relaxed);
}

// The same name gets the same object each time, so a server set up again under its old name goes
// on from its earlier totals.
std::shared_ptr<HTTPServerMetrics> ServerMetrics(const std::string& name) {
    std::lock_guard guard(registry_mutex);
    auto& servers = Servers();
    auto it = servers.find(name);
    if (it != servers.end()) return it->second;
    auto metrics = std::make_shared<HTTPServerMetrics>(name);
    servers.emplace(name, metrics);
    return metrics;
}

HTTPProcessMetrics& ProcessMetrics() {
    static auto* metrics = new HTTPProcessMetrics();
    return *metrics;
}

void AddMetricsSource(std::function<void(std::string&)> source) {
    std::lock_guard guard(registry_mutex);
    Sources().push_back(std::move(source));
}

std::string RenderMetrics(const std::string& version) {
    std::vector<std::shared_ptr<HTTPServerMetrics>> servers;
    std::vector<std::function<void(std::string&)>> sources;
    {
        std::lock_guard guard(registry_mutex);
        for (const auto& [name, metrics] : Servers()) servers.push_back(metrics);
        // Copied so that the sources run with the mutex free: one that calls AddMetricsSource or
        // ServerMetrics would otherwise deadlock on it.
        sources = Sources();
    }
    std::string out;
    out.reserve(4096);

    Family(out, "kovra_http_requests_total", "counter",
           "Responses finished, by server and status.");
    for (const auto& server : servers) {
        for (std::size_t code = 100; code < server->by_code.size(); ++code) {
            const std::uint64_t count = server->by_code[code].load(std::memory_order_relaxed);
            // Codes never seen get no line, which keeps the page to the statuses in use.
            if (count == 0) continue;
            out += "kovra_http_requests_total{server=\"";
            AppendLabel(out, server->name);
            out += "\",code=\"";
            AppendNumber(out, code);
            out += "\"} ";
            AppendNumber(out, count);
            out += '\n';
        }
    }
    Family(out, "kovra_http_response_body_bytes_total", "counter",
           "Response body bytes sent, by server.");
    for (const auto& server : servers) {
        out += "kovra_http_response_body_bytes_total{server=\"";
        AppendLabel(out, server->name);
        out += "\"} ";
        AppendNumber(out, server->body_bytes.load(std::memory_order_relaxed));
        out += '\n';
    }
    Family(out, "kovra_http_request_duration_seconds", "histogram",
           "From the first byte of a request to the last byte of its response, by server.");
    for (const auto& server : servers) {
        // Each slot counts only its own range, while the format wants every bucket to include the
        // smaller ones: slots 3, 2, 0, 1 are shown as 3, 5, 5, 6.
        std::uint64_t cumulative = 0;
        for (std::size_t bucket = 0; bucket < server->durations.size(); ++bucket) {
            cumulative += server->durations[bucket].load(std::memory_order_relaxed);
            out += "kovra_http_request_duration_seconds_bucket{server=\"";
            AppendLabel(out, server->name);
            out += "\",le=\"";
            if (bucket < kDurationBuckets.size())
                AppendDouble(out, kDurationBuckets[bucket]);
            else
                out += "+Inf";
            out += "\"} ";
            AppendNumber(out, cumulative);
            out += '\n';
        }
        out += "kovra_http_request_duration_seconds_sum{server=\"";
        AppendLabel(out, server->name);
        out += "\"} ";
        AppendDouble(
            out,
            static_cast<double>(server->duration_sum_us.load(std::memory_order_relaxed)) / 1e6);
        out += "\nkovra_http_request_duration_seconds_count{server=\"";
        AppendLabel(out, server->name);
        out += "\"} ";
        // The running total, not a counter of its own, so it equals the "+Inf" bucket even when
        // requests finish during the rendering.
        AppendNumber(out, cumulative);
        out += '\n';
    }

    const HTTPProcessMetrics& process = ProcessMetrics();
    Single(out, "kovra_http_open_connections", "gauge", "Client connections open now.",
           process.open_connections.load(std::memory_order_relaxed));
    Single(out, "kovra_tls_handshake_failures_total", "counter",
           "TLS handshakes that failed (a refused version or cipher, plain text on the port).",
           process.tls_handshake_failures.load(std::memory_order_relaxed));
    Single(out, "kovra_work_queue_depth", "gauge",
           "Deferred requests (rendering, compression) waiting for a work-pool thread.",
           std::max<std::int64_t>(0, process.work_queued.load(std::memory_order_relaxed)));
    Single(out, "kovra_work_queue_rejected_total", "counter",
           "Requests answered 503 because the work queue was full.",
           process.work_rejected.load(std::memory_order_relaxed));
    Single(out, "kovra_access_log_lines_dropped_total", "counter",
           "Access log lines dropped (buffer full or a failed write).", AccessLogDropped());
    for (const auto& source : sources) {
        try {
            source(out);
        } catch (...) {
            // A family that cannot be shown is left out; the page still answers.
        }
    }
    Family(out, "kovra_build_info", "gauge", "The running build; always 1.");
    out += "kovra_build_info{version=\"";
    AppendLabel(out, version);
    out += "\"} 1\n";
    return out;
}

// One flag for the whole process: while it is set /healthz answers 503, and /metrics goes on as
// before.
void SetDraining(bool value) { draining.store(value); }
bool Draining() { return draining.load(); }

// Zero until StartMetricsListener has succeeded.
unsigned short MetricsPort() { return metrics_port.load(); }

// Returns an empty string on success and the reason on failure. Once a listener runs, further
// calls succeed without looking at their address; after a failure that was returned, a new call
// may try again.
std::string StartMetricsListener(const std::string& address, const std::string& version) {
    std::lock_guard guard(listener_mutex);
    if (listener_started) return {};
    const std::string failure = "metrics_address " + address + ": ";
    std::string host;
    unsigned short port = 0;
    if (!SplitHostPort(address, host, port)) return failure + "not host:port";
    // make_address reads only numeric addresses and resolves no names, so this one name is
    // replaced by hand.
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    // An empty host means every interface: the IPv6 wildcard, which takes IPv4 clients too once
    // IPV6_V6ONLY is turned off below.
    const boost::asio::ip::address ip =
        host.empty() ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                     : boost::asio::ip::make_address(host, ec);
    if (ec) return failure + "\"" + host + "\" is not an address";

    const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure + "socket: " + std::strerror(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (ip.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // to_bytes gives network byte order already, so the address is copied as it is; only the
        // port needs htons.
        const auto bytes = ip.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        size = sizeof *in6;
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 64) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return failure + "bind: " + why;
    }
    // Asks the kernel for the port really bound: with port 0 in the address it picks a free one,
    // and MetricsPort must report that.
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    metrics_port.store(ntohs(bound.ss_family == AF_INET
                                 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port));
    listener_started = true;
    // The loop has no exit, so `fd` stays open as long as the process. `version` is captured by
    // copy because the thread outlives the caller's string.
    std::thread([fd, version] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // These concern one call or one connection, so the next accept can follow without
                // the pause.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors: a pause, so a lasting failure does not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            try {
                Serve(client, version);
            } catch (...) {
                // Out of memory for one answer: the connection goes, the listener stays.
            }
            ::close(client);
        }
    }).detach();
    return {};
}

}  // namespace HTTP
