#pragma once
// Many loopback clients driven from one thread: non-blocking sockets and poll, so that a test
// can hold thousands of connections without a thread each, as the server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/HTTPClient.h"

namespace loadtest {

using Clock = std::chrono::steady_clock;

using testhttp::Loopback;

// Opens `count` connections to `port`, `batch` at a time so that the listen queue never
// overflows; returns the sockets that connected (non-blocking).
inline std::vector<int> ConnectMany(int port, int count, std::chrono::milliseconds timeout,
                                    int batch = 200) {
    std::vector<int> connected;
    const sockaddr_in address = Loopback(port);
    const auto deadline = Clock::now() + timeout;
    for (int begun = 0; begun < count && Clock::now() < deadline;) {
        std::vector<pollfd> pending;
        for (int i = 0; i < batch && begun < count; ++i, ++begun) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return connected;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                connected.push_back(fd);
            } else if (errno == EINPROGRESS) {
                pending.push_back({fd, POLLOUT, 0});
            } else {
                ::close(fd);
            }
        }
        while (!pending.empty() && Clock::now() < deadline) {
            int ready = ::poll(pending.data(), pending.size(), 100);
            if (ready <= 0) continue;
            std::vector<pollfd> still;
            for (const pollfd& entry : pending) {
                if (entry.revents == 0) {
                    still.push_back(entry);
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0) {
                    connected.push_back(entry.fd);
                } else {
                    ::close(entry.fd);
                }
            }
            pending.swap(still);
        }
        for (const pollfd& entry : pending) ::close(entry.fd);
    }
    return connected;
}

inline void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Sends all of `data` on a non-blocking socket, waiting for room at most until `deadline`.
inline bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(left.count()));
            continue;
        }
        return false;
    }
    return true;
}

// A complete response at the start of `in`: its status and its length in bytes (head and
// Content-Length body); nullopt while it is incomplete. Responses here always carry a
// Content-Length.
struct Parsed {
    int status = 0;
    size_t length = 0;
};
inline std::optional<Parsed> ParseResponse(const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos || in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.status = std::atoi(in.c_str() + 9);
    size_t body = 0;
    for (size_t at = in.find("\r\n") + 2; at < end;) {
        size_t next = in.find("\r\n", at);
        if (next - at > 15 && strncasecmp(in.c_str() + at, "content-length:", 15) == 0) {
            body = std::strtoul(in.c_str() + at + 15, nullptr, 10);
        }
        at = next + 2;
    }
    parsed.length = end + 4 + body;
    if (in.size() < parsed.length) return std::nullopt;
    return parsed;
}

// One request on each of `fds` and its response read back, all at once. Returns how many
// answers had status `expected`; a socket that fails, closes or answers otherwise is set
// to -1 in `fds` (and closed) so that the caller sees which ones were lost.
inline size_t RequestRound(std::vector<int>& fds, std::string_view request, int expected,
                           std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> in(fds.size());
    std::vector<size_t> waiting;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        if (SendAll(fds[i], request, deadline)) {
            waiting.push_back(i);
        } else {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
    size_t good = 0;
    std::vector<pollfd> entries;
    char buffer[16384];
    while (!waiting.empty() && Clock::now() < deadline) {
        entries.clear();
        for (size_t i : waiting) entries.push_back({fds[i], POLLIN, 0});
        if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
        std::vector<size_t> still;
        for (size_t k = 0; k < waiting.size(); ++k) {
            const size_t i = waiting[k];
            if (entries[k].revents == 0) {
                still.push_back(i);
                continue;
            }
            ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                still.push_back(i);
                continue;
            }
            if (got <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            in[i].append(buffer, static_cast<size_t>(got));
            auto parsed = ParseResponse(in[i]);
            if (!parsed) {
                still.push_back(i);
            } else if (parsed->status == expected && parsed->length == in[i].size()) {
                ++good;
            } else {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        waiting.swap(still);
    }
    for (size_t i : waiting) {
        ::close(fds[i]);
        fds[i] = -1;
    }
    return good;
}

// How one request on a blocking exchange ended.
struct Outcome {
    enum Kind { kComplete, kClosedEarly, kTimedOut } kind = kTimedOut;
    int status = 0;
    std::string body;
};

// Sends `request` on `fd` (non-blocking) and reads one response; bytes past it are left in
// `in` for the next call.
inline Outcome Exchange(int fd, std::string& in, std::string_view request,
                        std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Outcome outcome;
    if (!SendAll(fd, request, deadline)) {
        outcome.kind = Outcome::kClosedEarly;
        return outcome;
    }
    char buffer[65536];
    for (;;) {
        if (auto parsed = ParseResponse(in)) {
            outcome.kind = Outcome::kComplete;
            outcome.status = parsed->status;
            const size_t head = in.find("\r\n\r\n") + 4;
            outcome.body = in.substr(head, parsed->length - head);
            in.erase(0, parsed->length);
            return outcome;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return outcome;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            outcome.kind = Outcome::kClosedEarly;
            return outcome;
        }
        in.append(buffer, static_cast<size_t>(got));
    }
}

inline size_t OpenCount(const std::vector<int>& fds) {
    size_t open = 0;
    for (int fd : fds) open += fd >= 0;
    return open;
}

}  // namespace loadtest
