#pragma once
// One HTTP server: its own io_context, a listener on one address, and the threads that run
// them, all of them serving every connection. Listen binds; Serve runs until Stop, or until a
// graceful shutdown (Shutdown, ShutdownServers) has seen the last connection end.
//
// Every server that listens is entered in one process-wide registry until it stops, so that
// a signal handler can shut them all down without knowing where they were made.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequest.h"

namespace HTTP {

class HTTPListener;
class HTTPDeadlines;

class HTTPServer {
  public:
    explicit HTTPServer(HTTPHandler handler, const HTTPLimits& limits = HTTPLimits());
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds `host`:`port` and listens; the empty host means every interface. Returns the
    // empty text on success, else why listening is impossible, in the form
    // "listen tcp <address>: <step>: <reason>". Call once.
    std::string Listen(const std::string& host, std::int64_t port);
    // The bound port (useful after listening on port 0); 0 before Listen succeeded.
    unsigned short LocalPort() const { return local_port_; }
    // Serves on `threads` threads, the calling one among them; returns after Stop, or once a
    // graceful shutdown has seen the last connection end.
    void Serve(unsigned threads);
    // Serves on `threads` new threads and returns at once.
    void Start(unsigned threads);
    // Stops serving and joins the threads Start made. Open connections are dropped.
    void Stop();
    // Shuts down gracefully: the listening socket closes (new connections are refused), idle
    // kept-alive connections close, and each request in progress is answered, with
    // "Connection: close", before its connection closes. Blocks until Serve has run out of
    // connections, or for at most `grace`, after which serving stops whatever remains (Stop
    // without the join). Thread-safe, though not against the server's own destruction; does
    // nothing for a server that does not listen.
    void Shutdown(std::chrono::milliseconds grace);

  private:
    friend void ShutdownServers(std::chrono::milliseconds grace);
    // With the registry locked: closes the listener and tells the connections.
    void begin_shutdown();
    void run_loop();
    void leave_registry();

    std::unique_ptr<boost::asio::io_context> ioc_;
    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    std::shared_ptr<HTTPListener> listener_;
    unsigned short local_port_ = 0;
    // Guarded by the registry's lock: whether the registry lists this server.
    bool registered_ = false;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

// Shuts every listening server of the process down gracefully (HTTPServer::Shutdown) with one
// common `grace`, and returns once all of them have stopped serving, or `grace` has passed and
// the rest were stopped. A server that starts listening afterwards shuts down at once: the
// process is on its way out. Thread-safe.
void ShutdownServers(std::chrono::milliseconds grace);

// One thread per core, at least one.
unsigned HTTPServerThreads();

// Raises the soft limit on open files to the hard limit, once per process, so that
// thousands of connections fit.
void RaiseOpenFilesLimit();

}  // namespace HTTP
