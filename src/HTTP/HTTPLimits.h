#pragma once
// The bounds every connection lives within, so that no client, slow or hostile, can hold a
// server's memory or threads. The defaults are the production values; tests shorten the
// timeouts to see them fire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace HTTP {

class HTTPResponseObserver;

struct HTTPLimits {
    // Request line and header fields together; over it: 431 and the connection closes.
    std::size_t head_limit = 16 * 1024;
    // A request body is read and thrown away; over this size: 413 and the connection closes.
    std::uint64_t body_limit = 1024 * 1024;
    // From the first byte of a request to the end of its head: else 408 and close.
    std::chrono::milliseconds head_timeout{30'000};
    // From the end of the head to the end of the body: else 408 and close.
    std::chrono::milliseconds body_timeout{30'000};
    // How long a kept-alive connection may wait for its next request before it is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    // From the connection's start to the end of its TLS handshake (HTTPS only): a client that
    // says nothing, or stalls in the middle, is closed after it.
    std::chrono::milliseconds handshake_timeout{10'000};
    // A client that does not read its response is dropped after this.
    std::chrono::milliseconds write_timeout{60'000};
    // After the last response, what the client still sends is read and dropped for this
    // long, so that closing does not reset the connection under a response not yet read.
    std::chrono::milliseconds linger_timeout{2'000};
    std::uint64_t linger_limit = 4 * 1024 * 1024;
    // Threads of the work pool that runs what handlers defer (rendering, compression); 0: one
    // per core.
    unsigned work_threads = 0;
    // Deferred work waiting for those threads at most; more is answered 503 with Retry-After.
    std::size_t work_queue = 256;
    // Event streams (responses that stay open, HTTPEventStream) open in the process at once;
    // more are answered 503 with Retry-After. Each holds a connection and its descriptor for
    // as long as its client stays, so without a bound a page left open in many tabs, or a
    // client opening streams in a loop, would take the descriptors every other client needs.
    std::size_t event_streams = 256;

    // HTTP/2. Streams one connection may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS):
    // each holds a request and its answer, so the bound is a bound on one client's memory.
    std::uint32_t http2_max_streams = 100;
    // The decoded header list of one request (SETTINGS_MAX_HEADER_LIST_SIZE), the same
    // bound as the HTTP/1.1 head: a larger one resets its stream.
    std::uint32_t http2_header_list_limit = 16 * 1024;
    // How long a connection with no open stream is kept; a GOAWAY then closes it.
    std::chrono::milliseconds http2_idle_timeout{60'000};
    // Frames that ask the server for work without a request (PING, SETTINGS, PRIORITY,
    // RST_STREAM, WINDOW_UPDATE): a burst of this many at most, refilled at the rate below
    // per second. A client over it is flooding and gets GOAWAY ENHANCE_YOUR_CALM.
    std::uint32_t http2_control_burst = 1000;
    std::uint32_t http2_control_rate = 100;
    // Streams a client may cancel (RST_STREAM) in a burst and per second after it: opening
    // and cancelling streams at once costs the server a handler call each (rapid reset).
    std::uint32_t http2_reset_burst = 200;
    std::uint32_t http2_reset_rate = 33;
    // Not a bound either: whether a plain connection may open with the HTTP/2 preface
    // (HTTPListenOptions::h2c), set by the server for its plain ports only.
    bool h2c = false;
    // Not a bound, but carried the same way to every connection of the server: who hears of
    // each finished response (access log, metrics). Null: nobody.
    std::shared_ptr<const HTTPResponseObserver> observer;
};

}  // namespace HTTP
