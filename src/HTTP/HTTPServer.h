#pragma once
// One HTTP server: one event loop per thread, each with an io_context of its own and its own
// listening socket on the one address (SO_REUSEPORT), so that no accept queue or lock is
// shared between threads and a connection lives on one thread from start to end. CPU-heavy
// work that handlers defer runs on the server's work pool. Listen binds; Serve runs until
// Stop, or until a graceful shutdown (Shutdown, ShutdownServers) has seen the last connection
// end.
//
// Every server that listens is entered in one process-wide registry until it stops, so that
// a signal handler can shut them all down without knowing where they were made.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPListenOptions.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPTLSContext.h"

namespace HTTP {

class HTTPListener;
class HTTPDeadlines;
class HTTPWorkPool;

class HTTPServer {
  public:
    explicit HTTPServer(HTTPHandler handler, const HTTPLimits& limits = HTTPLimits());
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds `host`:`port` and listens; the empty host means every interface. Returns the
    // empty text on success, else why listening is impossible, in the form
    // "listen tcp <address>: <step>: <reason>"; a port another program listens on, a kovra
    // server included, is "bind: Address already in use", unless `options` asks to join the
    // port's group (reuse_port): then it serves beside the kovra servers (of the same user)
    // already on the port, and the kernel spreads new connections over all of them. With a
    // certificate and its key in `options` the server speaks HTTPS only; one of them missing,
    // unreadable or broken is "listen tcp <address>: certificate <file>: <reason>" (or
    // certificate_key, or "certificate_key not set"), before any bind. Call once.
    std::string Listen(const std::string& host, std::int64_t port,
                       const HTTPListenOptions& options = HTTPListenOptions());
    // The bound port (useful after listening on port 0); 0 before Listen succeeded.
    unsigned short LocalPort() const { return local_port_; }
    // Serves with `threads` event loops, one per thread, the calling thread among them;
    // returns after Stop, or once a graceful shutdown has seen the last connection end on
    // every loop.
    void Serve(unsigned threads);
    // Serves with `threads` event loops on as many new threads and returns at once. Call
    // Serve or Start once.
    void Start(unsigned threads);
    // Stops serving and joins the threads Start made. Open connections are dropped.
    void Stop();
    // Shuts down gracefully: the listening sockets stop answering new handshakes, serve the
    // connections the kernel had queued on them and close (HTTPListener::Close; with no other
    // server on the port, new connections are then refused), idle kept-alive connections
    // close, and each request in progress is answered, with "Connection: close", before its
    // connection closes; deferred work already queued runs and is answered. Blocks until
    // Serve has run out of connections, or for at most `grace`, after which serving stops
    // whatever remains (Stop without the join): returns how many connections were cut then
    // (0 after a clean drain). Thread-safe, though not against the server's own destruction;
    // does nothing for a server that does not listen. `successor`: another server has joined
    // the port (take_over) and takes the new handshakes, so the listeners settle first as in
    // a port group (reuse_port), rather than close on handshakes under way.
    std::size_t Shutdown(std::chrono::milliseconds grace, bool successor = false);

  private:
    struct Loop;
    friend std::size_t ShutdownServers();
    // With the registry locked: closes the listeners and tells the connections.
    void begin_shutdown(bool successor = false);
    // With the registry locked: stops serving whatever remains; returns how many connections
    // were still open.
    std::size_t cut();
    // Makes event loops until there are `count`; each one after the first listens on a socket
    // of its own in the port's group. A loop whose socket cannot be had is not made.
    void add_loops(unsigned count);
    // Gives `loop` its deadline sweep and a listener on `acceptor`, accepting from now on.
    void listen_on(Loop& loop, boost::asio::ip::tcp::acceptor&& acceptor);
    // Runs loops [first, end) on new threads.
    void start_loops(std::size_t first, std::size_t end);
    void run_loop(Loop& loop);
    void leave_registry();

    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    HTTPListenOptions options_;
    // Null for plain HTTP.
    std::shared_ptr<const HTTPTLSContext> tls_;
    std::shared_ptr<HTTPWorkPool> pool_;
    // Where the listening sockets are bound (the port as bound, after port 0).
    boost::asio::ip::tcp::endpoint endpoint_;
    unsigned short local_port_ = 0;
    // Guards loops_ (the list; each loop stays where it is), shutting_down_ and running_.
    std::mutex loops_mutex_;
    std::vector<std::unique_ptr<Loop>> loops_;
    bool shutting_down_ = false;
    // Loops handed to a thread and not yet ended; notified when it drops to zero.
    unsigned running_ = 0;
    std::condition_variable loops_ended_;
    // Guarded by the registry's lock: whether the registry lists this server, and whether a
    // shutdown has cut it at its drain limit.
    bool registered_ = false;
    bool cut_ = false;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

// Shuts every listening server of the process down gracefully (HTTPServer::Shutdown), each
// within its own drain limit (HTTPListenOptions::drain, counted from this call), and returns
// once every one has stopped serving or been cut at its limit: how many connections were cut
// (0 when everything drained). A server that starts listening afterwards shuts down at once:
// the process is on its way out. Thread-safe.
std::size_t ShutdownServers();

// One thread per core, at least one.
unsigned HTTPServerThreads();

// Raises the soft limit on open files to the hard limit, once per process, so that
// thousands of connections fit.
void RaiseOpenFilesLimit();

}  // namespace HTTP
