#include "HTTP/HTTPServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPListener.h"
#include "HTTP/HTTPWorkPool.h"

namespace HTTP {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

unsigned HTTPServerThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

void RaiseOpenFilesLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

struct HTTPServer::Loop {
    // One thread runs it: the hint lets the io_context skip what many threads would need.
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>(1);
    std::shared_ptr<HTTPDeadlines> deadlines;
    std::shared_ptr<HTTPListener> listener;
};

HTTPServer::HTTPServer(HTTPHandler handler, const HTTPLimits& limits)
    : handler_(std::make_shared<const HTTPHandler>(std::move(handler))),
      limits_(limits),
      pool_(std::make_shared<HTTPWorkPool>(limits.work_threads, limits.work_queue)) {
    // sendfile has no MSG_NOSIGNAL: a client gone mid-file would end the process.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// The servers that listen, for a shutdown that reaches them all.
struct Registry {
    std::mutex mutex;
    // Notified whenever a server leaves.
    std::condition_variable left;
    std::vector<HTTPServer*> servers;
    // Set for good by ShutdownServers.
    bool closing = false;
};

Registry& Servers() {
    static Registry registry;
    return registry;
}

// How long a listener that shuts down goes on accepting once it has stopped answering new
// handshakes, so that the handshakes under way complete and are served rather than reset: a
// round trip to a far client. Where the kernel itself hands the connections a closing
// listener holds to another socket of the port (net.ipv4.tcp_migrate_req = 1) there is
// nothing to wait for, and no new client need be kept waiting for its SYN to be sent again.
// Read, never set: the setting is the operator's, for the whole machine.
std::chrono::milliseconds HandshakeSettle() {
    static const std::chrono::milliseconds settle = [] {
        int migrate = 0;
        if (std::FILE* setting = std::fopen("/proc/sys/net/ipv4/tcp_migrate_req", "r")) {
            if (std::fscanf(setting, "%d", &migrate) != 1) migrate = 0;
            std::fclose(setting);
        }
        return std::chrono::milliseconds(migrate == 1 ? 0 : 250);
    }();
    return settle;
}

}  // namespace

HTTPServer::~HTTPServer() {
    // Off the registry first: a shutdown on another thread may be looking at this server.
    leave_registry();
    Stop();
    // Deferred work holds connections of the loops: it goes, run or dropped, before them.
    pool_->Stop();
    for (auto& loop : loops_) loop->listener.reset();
    // Destroying an io_context destroys every pending operation, and with them the sessions
    // they keep alive, before the handler they share goes.
    loops_.clear();
}

namespace {

std::string Describe(const std::string& address, const char* step, const beast::error_code& ec) {
    return "listen tcp " + address + ": " + step + ": " + ec.message();
}

// Opens, binds and listens on `endpoint`, in the port's SO_REUSEPORT group when `group`;
// on failure names the step that failed.
bool OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool group,
                  beast::error_code& ec, const char*& step) {
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    // Lets a restarted server bind while old connections linger in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (group) {
        using reuse_port = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
        acceptor.set_option(reuse_port(true), ec);
        if (ec) return false;
    }
    if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
        // The empty host serves IPv4 clients too.
        beast::error_code ignored;
        acceptor.set_option(net::ip::v6_only(false), ignored);
    }
    step = "bind";
    acceptor.bind(endpoint, ec);
    if (ec) return false;
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
}

// Binds `endpoint` alone, without joining any group: a port another server listens on, in a
// group or not, fails here as it always did. On success `endpoint` gets the port bound.
bool ProbePort(net::io_context& ioc, tcp::endpoint& endpoint, beast::error_code& ec,
               const char*& step) {
    tcp::acceptor probe(ioc);
    step = "socket";
    probe.open(endpoint.protocol(), ec);
    if (ec) return false;
    probe.set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
        beast::error_code ignored;
        probe.set_option(net::ip::v6_only(false), ignored);
    }
    step = "bind";
    probe.bind(endpoint, ec);
    if (ec) return false;
    endpoint = probe.local_endpoint(ec);
    return !ec;
}

}  // namespace

std::string HTTPServer::Listen(const std::string& host, std::int64_t port,
                               const HTTPListenOptions& options) {
    options_ = options;
    const std::string address = host + ":" + std::to_string(port);
    if (port < 0 || port > 65535) return "listen tcp " + address + ": invalid port";
    if (!options.certificate.empty() || !options.certificate_key.empty() ||
        !options.certificates.empty()) {
        std::string error;
        tls_ = HTTPTLSContext::Make(options, error);
        if (!tls_) return "listen tcp " + address + ": " + error;
    }
    // Handed to every session the way its bounds are; over HTTPS, ALPN decides instead.
    limits_.h2c = options.h2c && !tls_;

    auto loop = std::make_unique<Loop>();
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
        endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
        endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(*loop->ioc);
        beast::error_code ec;
        auto results =
            resolver.resolve(host, std::to_string(port),
                             tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec) return Describe(address, "lookup", ec);
        // A name with addresses of both families ("localhost") listens on its IPv4
        // address, where most clients look first.
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
        }
        for (const auto& entry : results) {
            if (!entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
        }
        if (endpoints.empty()) return "listen tcp " + address + ": lookup: no address";
    }

    beast::error_code ec;
    const char* step = "socket";
    for (tcp::endpoint endpoint : endpoints) {
        tcp::acceptor acceptor(*loop->ioc);
        // Joining the port's group needs no probe: the port is expected to be taken, by the
        // instance this one takes over from.
        if ((options_.reuse_port || options_.take_over ||
             ProbePort(*loop->ioc, endpoint, ec, step)) &&
            OpenAcceptor(acceptor, endpoint, true, ec, step)) {
            // Port 0 is bound only now when no probe went first.
            beast::error_code ignored;
            if (endpoint.port() == 0) endpoint.port(acceptor.local_endpoint(ignored).port());
            endpoint_ = endpoint;
            local_port_ = endpoint.port();
            listen_on(*loop, std::move(acceptor));
            {
                std::lock_guard lock(loops_mutex_);
                loops_.push_back(std::move(loop));
            }
            Registry& registry = Servers();
            std::lock_guard lock(registry.mutex);
            registry.servers.push_back(this);
            registered_ = true;
            if (registry.closing) begin_shutdown();
            return "";
        }
        // The next address is tried only where this one's family or address is missing on
        // the machine; any other failure (a port in use) is the answer.
        if (ec != net::error::address_family_not_supported &&
            ec != boost::system::errc::address_not_available) {
            break;
        }
    }
    return Describe(address, step, ec);
}

void HTTPServer::listen_on(Loop& loop, tcp::acceptor&& acceptor) {
    loop.deadlines = std::make_shared<HTTPDeadlines>(
        *loop.ioc,
        HTTPDeadlines::PeriodFor(
            std::min({limits_.head_timeout, limits_.body_timeout, limits_.idle_timeout,
                      limits_.write_timeout, limits_.linger_timeout, limits_.handshake_timeout})));
    loop.listener = std::make_shared<HTTPListener>(*loop.ioc, std::move(acceptor), handler_,
                                                   limits_, loop.deadlines, pool_, tls_);
    loop.listener->Run();
}

void HTTPServer::add_loops(unsigned count) {
    std::lock_guard lock(loops_mutex_);
    while (loops_.size() < count && !loops_.empty() && !shutting_down_) {
        auto loop = std::make_unique<Loop>();
        tcp::acceptor acceptor(*loop->ioc);
        beast::error_code ec;
        const char* step = nullptr;
        // Fewer loops than asked serve as well, only on fewer cores.
        if (!OpenAcceptor(acceptor, endpoint_, true, ec, step)) break;
        listen_on(*loop, std::move(acceptor));
        loops_.push_back(std::move(loop));
    }
    if (loops_.size() < 2) return;
    auto siblings = std::make_shared<HTTPListener::Siblings>();
    for (auto& loop : loops_) siblings->push_back(loop->listener);
    for (auto& loop : loops_) loop->listener->Share(siblings);
}

void HTTPServer::run_loop(Loop& loop) {
    // A handler that throws unwinds out of run(); the loop goes on serving everyone else.
    // run() also returns when no work is left, which only a graceful shutdown brings about.
    while (!loop.ioc->stopped()) {
        try {
            loop.ioc->run();
        } catch (...) {
        }
    }
    // What the TLS library keeps for this thread goes now: whoever waits for the server may
    // let the process end before this thread has finished ending.
    ReleaseTLSThreadState();
    bool last = false;
    {
        std::lock_guard lock(loops_mutex_);
        last = --running_ == 0;
    }
    if (last) {
        // The server is done when its last loop is.
        leave_registry();
        loops_ended_.notify_all();
    }
}

void HTTPServer::start_loops(std::size_t first, std::size_t end) {
    std::lock_guard lock(threads_mutex_);
    for (std::size_t i = first; i < end; ++i) {
        Loop* loop = nullptr;
        {
            std::lock_guard loops_lock(loops_mutex_);
            loop = loops_[i].get();
        }
        threads_.emplace_back([this, loop] { run_loop(*loop); });
    }
}

void HTTPServer::Start(unsigned threads) {
    add_loops(std::max(threads, 1u));
    std::size_t count = 0;
    {
        std::lock_guard lock(loops_mutex_);
        count = loops_.size();
        running_ += static_cast<unsigned>(count);
    }
    start_loops(0, count);
}

void HTTPServer::Serve(unsigned threads) {
    add_loops(std::max(threads, 1u));
    std::size_t count = 0;
    Loop* first = nullptr;
    {
        std::lock_guard lock(loops_mutex_);
        count = loops_.size();
        if (count == 0) return;
        first = loops_[0].get();
        running_ += static_cast<unsigned>(count);
    }
    start_loops(1, count);
    run_loop(*first);
    // The other loops may still be answering their last requests.
    std::unique_lock lock(loops_mutex_);
    loops_ended_.wait(lock, [this] { return running_ == 0; });
}

void HTTPServer::leave_registry() {
    Registry& registry = Servers();
    std::lock_guard lock(registry.mutex);
    if (!registered_) return;
    registered_ = false;
    std::erase(registry.servers, this);
    registry.left.notify_all();
}

void HTTPServer::begin_shutdown(bool successor) {
    std::lock_guard lock(loops_mutex_);
    shutting_down_ = true;
    // Closing a listening socket resets the handshakes the kernel is completing on it at that
    // moment. Where another server of the port can take them, the listener first stops
    // answering new ones and settles; a lone server refuses them at once.
    const bool settle = options_.reuse_port || successor;
    for (auto& loop : loops_) {
        // The listener closes once it has served what the kernel queued on it.
        if (loop->listener)
            loop->listener->Close(settle ? HandshakeSettle() : std::chrono::milliseconds(0));
        // Once the last connection of a loop has ended and its deadline sweep has seen the
        // list empty, that io_context has no work left and its run_loop returns.
        loop->deadlines->Drain();
    }
}

std::size_t HTTPServer::cut() {
    cut_ = true;
    std::size_t open = 0;
    std::lock_guard loops_lock(loops_mutex_);
    for (auto& loop : loops_) {
        open += loop->deadlines->Count();
        loop->ioc->stop();
    }
    return open;
}

std::size_t HTTPServer::Shutdown(std::chrono::milliseconds grace, bool successor) {
    Registry& registry = Servers();
    std::unique_lock lock(registry.mutex);
    if (!registered_) return 0;
    begin_shutdown(successor);
    if (registry.left.wait_for(lock, grace, [this] { return !registered_; })) return 0;
    return cut();
}

std::size_t ShutdownServers() {
    using Clock = std::chrono::steady_clock;
    Registry& registry = Servers();
    std::unique_lock lock(registry.mutex);
    registry.closing = true;
    const Clock::time_point began = Clock::now();
    for (HTTPServer* server : registry.servers) server->begin_shutdown();
    std::size_t cut = 0;
    for (;;) {
        // Each server drains on its own clock; the wait ends at the nearest limit, or when a
        // server leaves. A server cut stays listed until its loops have returned.
        Clock::time_point next = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        for (HTTPServer* server : registry.servers) {
            if (server->cut_) continue;
            const Clock::time_point limit = began + server->options_.drain;
            if (limit <= now)
                cut += server->cut();
            else
                next = std::min(next, limit);
        }
        if (next == Clock::time_point::max()) return cut;
        registry.left.wait_until(lock, next);
    }
}

void HTTPServer::Stop() {
    leave_registry();
    {
        std::lock_guard lock(loops_mutex_);
        for (auto& loop : loops_) loop->ioc->stop();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach();
    }
}

}  // namespace HTTP
