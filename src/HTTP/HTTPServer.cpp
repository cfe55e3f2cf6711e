#include "HTTP/HTTPServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <condition_variable>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPListener.h"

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

HTTPServer::HTTPServer(HTTPHandler handler, const HTTPLimits& limits)
    : ioc_(std::make_unique<net::io_context>()),
      handler_(std::make_shared<const HTTPHandler>(std::move(handler))),
      limits_(limits),
      deadlines_(std::make_shared<HTTPDeadlines>(
          *ioc_, HTTPDeadlines::PeriodFor(
                     std::min({limits.head_timeout, limits.body_timeout, limits.idle_timeout,
                               limits.write_timeout, limits.linger_timeout})))) {}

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

}  // namespace

HTTPServer::~HTTPServer() {
    // Off the registry first: a shutdown on another thread may be looking at this server.
    leave_registry();
    Stop();
    listener_.reset();
    // Destroying the io_context destroys every pending operation, and with them the
    // sessions they keep alive, before the handler they share goes.
    ioc_.reset();
}

namespace {

std::string Describe(const std::string& address, const char* step, const beast::error_code& ec) {
    return "listen tcp " + address + ": " + step + ": " + ec.message();
}

// Opens, binds and listens on `endpoint`; on failure names the step that failed.
bool OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, beast::error_code& ec,
                  const char*& step) {
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    // Lets a restarted server bind while old connections linger in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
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

}  // namespace

std::string HTTPServer::Listen(const std::string& host, std::int64_t port) {
    const std::string address = host + ":" + std::to_string(port);
    if (port < 0 || port > 65535) return "listen tcp " + address + ": invalid port";

    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
        endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
        endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(*ioc_);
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
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::acceptor acceptor(*ioc_);
        if (OpenAcceptor(acceptor, endpoint, ec, step)) {
            local_port_ = acceptor.local_endpoint(ec).port();
            listener_ = std::make_shared<HTTPListener>(*ioc_, std::move(acceptor), handler_,
                                                       limits_, deadlines_);
            listener_->Run();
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

void HTTPServer::run_loop() {
    // A handler that throws unwinds out of run(); the server goes on serving everyone else.
    // run() also returns when no work is left, which only a graceful shutdown brings about.
    while (!ioc_->stopped()) {
        try {
            ioc_->run();
        } catch (...) {
        }
    }
    leave_registry();
}

void HTTPServer::Start(unsigned threads) {
    std::lock_guard lock(threads_mutex_);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_loop(); });
}

void HTTPServer::Serve(unsigned threads) {
    if (threads > 1) Start(threads - 1);
    run_loop();
}

void HTTPServer::leave_registry() {
    Registry& registry = Servers();
    std::lock_guard lock(registry.mutex);
    if (!registered_) return;
    registered_ = false;
    std::erase(registry.servers, this);
    registry.left.notify_all();
}

void HTTPServer::begin_shutdown() {
    if (listener_) listener_->Close();
    // Once the last connection has ended and the deadline sweep has seen the list empty, the
    // io_context has no work left and every run_loop returns.
    deadlines_->Drain();
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
    Registry& registry = Servers();
    std::unique_lock lock(registry.mutex);
    if (!registered_) return;
    begin_shutdown();
    if (!registry.left.wait_for(lock, grace, [this] { return !registered_; })) ioc_->stop();
}

void ShutdownServers(std::chrono::milliseconds grace) {
    Registry& registry = Servers();
    std::unique_lock lock(registry.mutex);
    registry.closing = true;
    for (HTTPServer* server : registry.servers) server->begin_shutdown();
    if (!registry.left.wait_for(lock, grace, [&registry] { return registry.servers.empty(); })) {
        // Leaving needs the lock: every server listed is still alive.
        for (HTTPServer* server : registry.servers) server->ioc_->stop();
    }
}

void HTTPServer::Stop() {
    leave_registry();
    if (ioc_) ioc_->stop();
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
