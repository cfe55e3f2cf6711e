#pragma once
// What the tests of the HTTP server, in process or the real binary, share: a file of known
// bytes, a client socket with a small receive buffer (so that a client that does not read
// holds the server up soon), and a count of the process's open descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "Support/HTTPClient.h"
#include "Support/TempTree.h"

namespace servertest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `size` bytes that differ from offset to offset, so that a piece sent twice or out of place
// shows.
inline std::string PatternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(12345);
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string& content)
        : tree_("kovra-server"), path_(tree_.Write("body.bin", content)) {}

    const std::filesystem::path& Path() const { return path_; }

  private:
    TempTree tree_;
    std::filesystem::path path_;
};

inline int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Waits until the number of open descriptors is at most `limit`.
inline bool WaitDescriptorsAtMost(int limit, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (OpenDescriptors() <= limit) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return OpenDescriptors() <= limit;
}

// A raw client connection whose receive buffer is kept small.
class SlowClient {
  public:
    explicit SlowClient(int port, int receive_buffer = 16 * 1024) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so that the window offered to the server is small too.
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (!testhttp::ConnectLoopback(fd_, port)) Close();
    }
    ~SlowClient() { Close(); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    bool Ok() const { return fd_ >= 0; }

    bool Send(const std::string& data) {
        std::size_t at = 0;
        while (fd_ >= 0 && at < data.size()) {
            ssize_t sent = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) return false;
            at += static_cast<std::size_t>(sent);
        }
        return at == data.size();
    }

    // Reads until `received` holds at least `size` bytes, the stream ends or `timeout` passes;
    // returns whether `size` was reached.
    bool ReadUntil(std::size_t size, milliseconds timeout = milliseconds(10000)) {
        const auto deadline = Clock::now() + timeout;
        while (received.size() < size) {
            if (!ReadSome(deadline, size - received.size())) return false;
        }
        return true;
    }

    // Reads until the server ends the stream; false when `timeout` passes first.
    bool ReadToEnd(milliseconds timeout = milliseconds(10000)) {
        const auto deadline = Clock::now() + timeout;
        while (!ended) {
            if (!ReadSome(deadline, 1 << 20) && !ended) return false;
        }
        return true;
    }

    // The length of the response head in `received`, 0 while incomplete.
    std::size_t HeadLength() const {
        const std::size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? 0 : end + 4;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string received;
    bool ended = false;

  private:
    bool ReadSome(Clock::time_point deadline, std::size_t most) {
        if (fd_ < 0 || ended) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, std::min(most, sizeof buffer), 0);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) {
            ended = true;
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
};

// Whether a connection to `port` is refused within `timeout`.
inline bool WaitRefused(int port, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool connected = testhttp::ConnectLoopback(fd, port);
        const int error = errno;
        ::close(fd);
        if (!connected && error == ECONNREFUSED) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

}  // namespace servertest
