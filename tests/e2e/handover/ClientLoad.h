#pragma once
// Clients on threads of their own, asking over and over, over plain HTTP or HTTPS, each
// request on a new connection or on a connection kept as long as the server keeps it, and
// keeping the account of a restart: every answer, by the body it carried (each server of the
// test answers with its own name), and every failure, with what failed: a connect or handshake
// that failed, a reset, a response cut short, a wrong status or body. A kept connection that
// the server closes before the next request's answer has begun is one a client may ask again
// on a new connection (a request that cannot have been processed): that is counted as a retry,
// not a failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"

namespace handovertest {

using Clock = std::chrono::steady_clock;

struct ClientMode {
    // HTTPS (any certificate taken) instead of plain HTTP.
    bool tls = false;
    // Requests go on one connection as long as the server keeps it.
    bool keep_alive = false;
};

// One client connection, plain or TLS, every wait bounded by the socket's timeouts.
class ClientConnection {
  public:
    ClientConnection(int port, SSL_CTX* tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            failure_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        // Bounded waits: a server that keeps silent is a failure, not a hang.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (!testhttp::ConnectLoopback(fd_, port)) {
            failure_ = std::string("connect: ") + std::strerror(errno);
            return;
        }
        if (tls) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) {
                failure_ = "handshake failed";
                return;
            }
        }
    }
    ~ClientConnection() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Why the connection could not be made; empty when it stands.
    const std::string& Failure() const { return failure_; }

    bool Send(const std::string& data) {
        if (ssl_)
            return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                   static_cast<int>(data.size());
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // Some bytes: > 0 read, 0 the end of the stream, < 0 an error (`error` says which).
    ssize_t Receive(char* buffer, std::size_t size, std::string& error) {
        for (;;) {
            if (ssl_) {
                const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
                if (got > 0) return got;
                const int why = SSL_get_error(ssl_, got);
                if (why == SSL_ERROR_ZERO_RETURN) return 0;
                if (why == SSL_ERROR_SYSCALL && errno == 0) return 0;
                if (why == SSL_ERROR_SYSCALL && errno == EINTR) continue;
                error = why == SSL_ERROR_SYSCALL ? std::strerror(errno) : "TLS error";
                return -1;
            }
            const ssize_t got = ::recv(fd_, buffer, size, 0);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return -1;
        }
    }

  private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string failure_;
};

class ClientLoad {
  public:
    // Asks GET `target` of 127.0.0.1:`port`; an answer must be 200 with one of `bodies`.
    ClientLoad(int port, std::string target, std::set<std::string> bodies,
               ClientMode mode = ClientMode())
        : port_(port), target_(std::move(target)), bodies_(std::move(bodies)), mode_(mode) {
        if (mode_.tls) tls_ = SSL_CTX_new(TLS_client_method());
        // A write to a connection the server has reset must fail, not end the test; the TLS
        // layer writes without MSG_NOSIGNAL.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~ClientLoad() {
        Stop();
        if (tls_) SSL_CTX_free(tls_);
    }
    ClientLoad(const ClientLoad&) = delete;
    ClientLoad& operator=(const ClientLoad&) = delete;

    void Start(int clients) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    long Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    long Failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    // New connections made, and requests asked again after a kept connection closed.
    long Connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    long Retries() const {
        std::lock_guard lock(mutex_);
        return retries_;
    }
    // Answers that carried `body` so far.
    long AnsweredBy(const std::string& body) const {
        std::lock_guard lock(mutex_);
        auto it = answered_.find(body);
        return it == answered_.end() ? 0 : it->second;
    }
    // Waits until `body` has answered `more` times beyond `since`.
    bool WaitAnsweredBy(const std::string& body, long since, long more,
                        std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (AnsweredBy(body) >= since + more) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return AnsweredBy(body) >= since + more;
    }
    // The slowest request, connect to last byte.
    std::chrono::milliseconds Slowest() const {
        std::lock_guard lock(mutex_);
        return std::chrono::milliseconds(slowest_ms_);
    }
    // One line per kind of failure with its count, then the answers by body.
    std::string Summary() const {
        std::lock_guard lock(mutex_);
        std::string text = std::to_string(requests_) + " requests on " +
                           std::to_string(connections_) + " connections, " +
                           std::to_string(failures_) + " failed, " + std::to_string(retries_) +
                           " asked again, slowest " + std::to_string(slowest_ms_) + " ms\n";
        for (const auto& [what, count] : failed_)
            text += "  failed: " + what + " x" + std::to_string(count) + "\n";
        for (const auto& [body, count] : answered_)
            text += "  answered by " + body + ": " + std::to_string(count) + "\n";
        return text;
    }

  private:
    void Run() {
        const std::string request = "GET " + target_ + " HTTP/1.1\r\nHost: localhost\r\n" +
                                    (mode_.keep_alive ? "" : "Connection: close\r\n") + "\r\n";
        std::unique_ptr<ClientConnection> kept;
        while (!stop_) {
            const auto start = Clock::now();
            std::string body;
            bool closes = true;
            bool reused = kept != nullptr;
            std::string failure = Ask(kept, request, body, closes);
            if (failure == kClosedUnanswered && reused) {
                // The server closed the kept connection before this request's answer began:
                // asked again on a new one, as a client may.
                {
                    std::lock_guard lock(mutex_);
                    ++retries_;
                }
                failure = Ask(kept, request, body, closes);
            }
            if (!mode_.keep_alive || closes || !failure.empty()) kept.reset();
            const long took = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            std::lock_guard lock(mutex_);
            ++requests_;
            slowest_ms_ = std::max(slowest_ms_, took);
            if (failure.empty()) {
                ++answered_[body];
            } else {
                ++failures_;
                ++failed_[failure];
            }
        }
    }

    static constexpr const char* kClosedUnanswered = "connection closed without an answer";

    // One request, on `connection` when one is kept, else on a new one left there; the empty
    // text when it was answered as it must be, with `body` set and `closes` telling whether
    // the server ends the connection after it, else what failed.
    std::string Ask(std::unique_ptr<ClientConnection>& connection, const std::string& request,
                    std::string& body, bool& closes) {
        if (!connection) {
            connection = std::make_unique<ClientConnection>(port_, tls_);
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        if (!connection->Failure().empty()) {
            std::string failure = connection->Failure();
            connection.reset();
            return failure;
        }
        if (!connection->Send(request)) {
            connection.reset();
            // A kept connection the server has closed: nothing of this request reached it.
            return kClosedUnanswered;
        }
        std::string response;
        char buffer[4096];
        for (;;) {
            std::string error;
            const ssize_t got = connection->Receive(buffer, sizeof buffer, error);
            if (got > 0) {
                response.append(buffer, static_cast<std::size_t>(got));
                std::size_t length = 0;
                if (Complete(response, length)) break;
                continue;
            }
            if (got < 0) {
                connection.reset();
                // Nothing of the answer came: the connection ended (a reset, or over TLS an
                // end without close_notify) before the request was taken up.
                return response.empty() ? kClosedUnanswered : "read: " + error;
            }
            break;
        }
        std::string head = response.substr(0, response.find("\r\n\r\n"));
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        closes = head.find("\r\nconnection: close") != std::string::npos;
        std::string failure = Check(response, body);
        if (!failure.empty()) connection.reset();
        return failure;
    }

    // Whether `response` holds a whole head and the body its Content-Length announces.
    static bool Complete(const std::string& response, std::size_t& length) {
        const std::size_t head_end = response.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::string head = response.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length_at = head.find("\r\ncontent-length:");
        if (length_at == std::string::npos) return false;
        length = std::stoul(head.substr(length_at + 17));
        return response.size() >= head_end + 4 + length;
    }

    // Whether `response` is a whole 200 answer with an expected body.
    std::string Check(const std::string& response, std::string& body) const {
        if (response.empty()) return "connection closed without an answer";
        const std::size_t head_end = response.find("\r\n\r\n");
        if (head_end == std::string::npos) return "response cut short in its head";
        if (response.compare(0, 12, "HTTP/1.1 200") != 0)
            return "status: " + response.substr(0, response.find("\r\n"));
        std::string head = response.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length_at = head.find("\r\ncontent-length:");
        if (length_at == std::string::npos) return "no Content-Length";
        const std::size_t length = std::stoul(head.substr(length_at + 17));
        body = response.substr(head_end + 4);
        if (body.size() < length) return "response cut short in its body";
        if (body.size() > length) return "bytes after the body";
        if (bodies_.count(body) == 0) return "unexpected body";
        return "";
    }

    const int port_;
    const std::string target_;
    const std::set<std::string> bodies_;
    const ClientMode mode_;
    SSL_CTX* tls_ = nullptr;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    long requests_ = 0;
    long failures_ = 0;
    long connections_ = 0;
    long retries_ = 0;
    long slowest_ms_ = 0;
    std::map<std::string, long> failed_;
    std::map<std::string, long> answered_;
};

}  // namespace handovertest
