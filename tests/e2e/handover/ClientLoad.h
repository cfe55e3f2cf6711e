#pragma once
// Clients on threads of their own, each asking one request per new connection, over and over,
// and keeping the account of a restart: every answer, by the body it carried (each server of
// the test answers with its own name), and every failure, with what failed: a connect that
// failed, a reset, a response cut short, a wrong status or body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"

namespace handovertest {

using Clock = std::chrono::steady_clock;

class ClientLoad {
  public:
    // Asks GET `target` of 127.0.0.1:`port`; an answer must be 200 with one of `bodies`.
    ClientLoad(int port, std::string target, std::set<std::string> bodies)
        : port_(port), target_(std::move(target)), bodies_(std::move(bodies)) {}
    ~ClientLoad() { Stop(); }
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
        std::string text = std::to_string(requests_) + " requests, " + std::to_string(failures_) +
                           " failed, slowest " + std::to_string(slowest_ms_) + " ms\n";
        for (const auto& [what, count] : failed_)
            text += "  failed: " + what + " x" + std::to_string(count) + "\n";
        for (const auto& [body, count] : answered_)
            text += "  answered by " + body + ": " + std::to_string(count) + "\n";
        return text;
    }

  private:
    void Run() {
        const std::string request =
            "GET " + target_ + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        while (!stop_) {
            const auto start = Clock::now();
            std::string body;
            const std::string failure = Ask(request, body);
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

    // One request on a new connection; the empty text when it was answered as it must be,
    // with `body` set, else what failed.
    std::string Ask(const std::string& request, std::string& body) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        // Bounded waits: a server that keeps silent is a failure, not a hang.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        std::string failure;
        if (!testhttp::ConnectLoopback(fd, port_)) {
            failure = std::string("connect: ") + std::strerror(errno);
        } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(request.size())) {
            failure = std::string("send: ") + std::strerror(errno);
        } else {
            std::string response;
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    response.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) failure = std::string("read: ") + std::strerror(errno);
                break;
            }
            if (failure.empty()) failure = Check(response, body);
        }
        ::close(fd);
        return failure;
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
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    long requests_ = 0;
    long failures_ = 0;
    long slowest_ms_ = 0;
    std::map<std::string, long> failed_;
    std::map<std::string, long> answered_;
};

}  // namespace handovertest
