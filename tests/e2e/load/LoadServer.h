#pragma once
// The real server under load: a copy of the binary in a throw-away folder (so that no
// configuration near the build tree is found), a site folder the test fills, and the figures
// a load test reports. The server is stopped with SIGTERM, the way an operator stops it, so
// that its exit status also carries LeakSanitizer's verdict in a sanitizer build; whatever
// still runs when the object goes is killed by its pid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/server/HTTPClient.h"

namespace loadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
inline long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

inline std::string MiB(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

// Raises this process's soft limit on open files to at least `need` (up to the hard limit).
// Returns the soft limit in force afterwards.
inline rlim_t RaiseFileLimit(rlim_t need) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < need && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

inline rlim_t HardFileLimit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 0;
}

// Where the figures of every load test land: the build folder (the folder of the server
// binary under test), read by whoever runs the suite.
inline fs::path FiguresFile() { return fs::path(KOVRA_BIN).parent_path() / "load-figures.txt"; }

// Prints `line` and records it in the figures file under `key`, replacing the line an earlier
// run of the same test left there, so the file holds the latest figure of each test. Tests
// run as parallel processes, hence the lock.
inline void ReportFigure(const std::string& key, const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const std::string path = FiguresFile().string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    std::string old;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        old.append(buffer, static_cast<size_t>(got));
    }
    std::string kept;
    std::istringstream lines(old);
    const std::string tag = "[" + key + "]";
    for (std::string text; std::getline(lines, text);) {
        if (!text.empty() && text.find(tag) == std::string::npos) kept += text + "\n";
    }
    kept += line + " " + tag + "\n";
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        const char* at = kept.data();
        size_t left = kept.size();
        while (left > 0) {
            ssize_t wrote = ::write(fd, at, left);
            if (wrote <= 0) break;
            at += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// The name of the running test, for the figures file.
inline std::string TestKey() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "load";
}

class LoadServer {
  public:
    LoadServer() {
        static std::atomic<int> counter{0};
        std::random_device random;
        root = fs::temp_directory_path() /
               ("kovra-load-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" +
                std::to_string(counter++));
        site = root / "site";
        fs::create_directories(root / "bin");
        fs::create_directories(site);
        binary_ = (root / "bin" / "kovra").string();
        fs::copy_file(KOVRA_BIN, binary_);
    }
    ~LoadServer() {
        Kill();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    LoadServer(const LoadServer&) = delete;
    LoadServer& operator=(const LoadServer&) = delete;

    // Settings with one server on `port` and one site serving `site`/Public, its documents
    // in the template `site`/HTML/Kovra.quirlo.html.
    static std::string SiteSettings(int port) {
        return "{\"http_servers\":{\"load\":{\"host\":\"127.0.0.1\",\"port\":" +
               std::to_string(port) +
               "}},\"applications\":{\"site\":{\"domains\":[\"\"],\"paths\":[\".\"],"
               "\"routes\":[\"get:/ ./Public\"]}}}";
    }
    static constexpr const char* kTemplate =
        "<!DOCTYPE html>\n<html><head><title>{title}</title></head>"
        "<body><main>{contents}</main></body></html>\n";

    // A site on a fresh port: settings, template and a small file /hello.txt.
    void MakeSite() {
        port = testhttp::FreePort();
        WriteFile(site / "Kovra.go.settings.json", SiteSettings(port));
        WriteFile(site / "HTML" / "Kovra.quirlo.html", kTemplate);
        WriteFile(site / "Public" / "hello.txt", "hello\n");
    }

    // Starts the server in `site` and waits until `port` accepts connections (when set).
    bool Start() {
        const std::string folder = site.string();
        const std::string out = (root / "stdout.txt").string();
        const std::string err = (root / "stderr.txt").string();
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null_fd = ::open("/dev/null", O_RDONLY);
            if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
            ::dup2(null_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            if (soft_file_limit > 0) {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min(soft_file_limit, limit.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            char* const argv[] = {const_cast<char*>(binary_.c_str()), nullptr};
            ::execv(binary_.c_str(), argv);
            ::_exit(127);
        }
        if (pid <= 0) return false;
        return port == 0 || testhttp::WaitListening(port, 30s);
    }

    // The exit status once the process has ended within `timeout` (128 + signal when a
    // signal ended it); nullopt while it runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (exit_status_) return exit_status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid > 0) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return exit_status_;
    }

    bool Running() { return !WaitExit(0ms); }

    // SIGTERM, then the exit status within `timeout`; nullopt when it did not end in time.
    std::optional<int> Stop(std::chrono::milliseconds timeout = 20s) {
        if (pid > 0) ::kill(pid, SIGTERM);
        return WaitExit(timeout);
    }

    void Kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    long PeakKiB() const { return pid > 0 ? StatusKiB(pid, "VmHWM") : 0; }
    long ResidentKiB() const { return pid > 0 ? StatusKiB(pid, "VmRSS") : 0; }

    // The server's open descriptors (sockets and files among them); -1 when unknown.
    long OpenFiles() const {
        if (pid <= 0) return -1;
        std::error_code error;
        long count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return error ? -1 : count;
    }
    // Waits until the server holds at most `count` descriptors; returns the last count seen.
    // Closing is not instant: a connection that was answered lingers a moment to drain.
    long WaitOpenFilesAtMost(long count, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        long now = OpenFiles();
        while (now > count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            now = OpenFiles();
        }
        return now;
    }

    std::string Stdout() const { return ReadFile(root / "stdout.txt"); }
    // Standard error without the development trace (a line per request): what is left is
    // what went wrong, a sanitizer's report among it. At most its last `bytes`.
    std::string StderrTail(size_t bytes = 8000) const {
        std::istringstream in(ReadFile(root / "stderr.txt"));
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(">[DEV]>", 0) != 0) text += line + "\n";
        }
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }

    fs::path root;
    fs::path site;
    int port = 0;
    pid_t pid = -1;
    // When set, the server starts with this soft limit on open files (its hard limit kept),
    // as under a login shell's usual 1024, and must raise it itself.
    rlim_t soft_file_limit = 0;

  private:
    std::string binary_;
    std::optional<int> exit_status_;
};

constexpr const char* kHello = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Stops the server the way an operator does and expects a clean exit: under AddressSanitizer
// the status also carries LeakSanitizer's verdict.
inline void ExpectCleanStop(LoadServer& server) {
    auto status = server.Stop();
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
    EXPECT_EQ(*status, 0) << server.StderrTail();
}

}  // namespace loadtest
