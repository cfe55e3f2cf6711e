#pragma once
// The real server under load: the launcher's site folder that the test fills, what the
// process holds (memory, descriptors), and the figures a load test reports. The server is
// stopped with SIGTERM, the way an operator stops it, so that its exit status also carries
// LeakSanitizer's verdict in a sanitizer build; whatever still runs when the object goes is
// killed by its pid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TempTree.h"

namespace loadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testfs::ReadFile;
using testfs::WriteFile;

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

class LoadServer : public KovraProcess {
  public:
    LoadServer() : KovraProcess("", "kovra-load"), root(Root()), site(Site()) {}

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
        if (soft_file_limit > 0) SoftFileLimit(soft_file_limit);
        return KovraProcess::Start() && (port == 0 || WaitPort(port, 30s));
    }

    long PeakKiB() const { return Pid() > 0 ? StatusKiB(Pid(), "VmHWM") : 0; }
    long ResidentKiB() const { return Pid() > 0 ? StatusKiB(Pid(), "VmRSS") : 0; }

    // The server's open descriptors (sockets and files among them); -1 when unknown.
    long OpenFiles() const {
        if (Pid() <= 0) return -1;
        std::error_code error;
        long count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(Pid()) + "/fd", error), end;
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

    // Standard error without the development trace (a line per request): what is left is
    // what went wrong, a sanitizer's report among it. At most its last `bytes`.
    std::string StderrTail(size_t bytes = 8000) const {
        std::istringstream in(Stderr());
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(">[DEV]>", 0) != 0) text += line + "\n";
        }
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }

    // The throw-away folder (the binary in bin/ below it) and the server's working folder.
    const fs::path root;
    const fs::path site;
    int port = 0;
    // When set, the server starts with this soft limit on open files (its hard limit kept),
    // as under a login shell's usual 1024, and must raise it itself.
    rlim_t soft_file_limit = 0;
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
