#pragma once
// A small blocking HTTP/1.1 client over loopback sockets for tests: raw bytes out, parsed
// responses in, every wait bounded. Header-only so that the driver tests can use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace testhttp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 127.0.0.1:`port`; port 0 binds to a free one.
inline sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Connects `fd` to 127.0.0.1:`port`; false with errno set as connect left it.
inline bool ConnectLoopback(int fd, int port) {
    const sockaddr_in address = Loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A loopback port held by a listening socket of the test's own.
class TakenPort {
  public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~TakenPort() { ::close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    int port = 0;

  private:
    int fd_ = -1;
};

struct Response {
    int status = 0;
    std::string version;
    // Header names in lower case.
    std::multimap<std::string, std::string> headers;
    std::string body;

    bool Has(const std::string& name) const { return headers.count(name) > 0; }
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

inline std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A port that was free a moment ago: bound to port 0 and released.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class Connection {
  public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!ConnectLoopback(fd_, port)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ok() const { return fd_ >= 0; }

    // False when the peer has gone (no SIGPIPE).
    bool Send(std::string_view data) {
        while (!data.empty() && fd_ >= 0) {
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return data.empty();
    }

    // One response; nullopt when the connection ends or `timeout` passes first. `head`: the
    // response to a HEAD request, which has no body whatever its Content-Length says.
    std::optional<Response> Read(bool head = false, milliseconds timeout = milliseconds(10000)) {
        const auto deadline = Clock::now() + timeout;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(deadline)) return std::nullopt;
        }
        std::string head_text = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);

        Response response;
        size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        response.version = status_line.substr(0, 8);
        response.status = std::stoi(status_line.substr(9, 3));
        size_t at = line_end + 2;
        while (at < head_text.size()) {
            size_t next = head_text.find("\r\n", at);
            std::string line = head_text.substr(at, next - at);
            at = next + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace(Lower(line.substr(0, colon)), value);
        }
        // Interim answers carry no body.
        if (response.status >= 100 && response.status < 200) return response;
        if (head || response.status == 204 || response.status == 304) return response;
        if (response.Has("content-length")) {
            size_t length = std::stoul(response.Header("content-length"));
            while (pending_.size() < length) {
                if (!Fill(deadline)) return std::nullopt;
            }
            response.body = pending_.substr(0, length);
            pending_.erase(0, length);
        } else {
            while (Fill(deadline)) {
            }
            response.body = pending_;
            pending_.clear();
        }
        return response;
    }

    // True when the server closes the connection (end of stream or reset) within `timeout`;
    // bytes that arrive meanwhile are kept for Read.
    bool WaitClosed(milliseconds timeout = milliseconds(10000)) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!Fill(deadline)) return closed_;
        }
        return closed_;
    }

    // Whatever has been received and not yet parsed.
    const std::string& Pending() const { return pending_; }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of the end of the stream: the server's next read or write
    // fails.
    void Reset() {
        if (fd_ < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }
    // Ends the sending side only (the server reads the end of the stream); answers can still
    // be read.
    bool ShutdownWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

  private:
    // Reads what is there; false on end of stream, error or deadline.
    bool Fill(Clock::time_point deadline) {
        if (fd_ < 0 || closed_) return false;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return true;
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

// One request on a fresh connection.
inline std::optional<Response> Exchange(int port, std::string_view request, bool head = false) {
    Connection connection(port);
    if (!connection.Ok() || !connection.Send(request)) return std::nullopt;
    return connection.Read(head);
}

inline std::string Get(std::string_view target, std::string_view host = "localhost") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

// Waits until something accepts connections on `port`.
inline bool WaitListening(int port, milliseconds timeout = milliseconds(20000)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        Connection probe(port);
        if (probe.Ok()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

}  // namespace testhttp
