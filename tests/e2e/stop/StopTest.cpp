// The real server stopped by a signal (SIGTERM, SIGINT or SIGHUP): stop accepting, finish
// what is in flight, end with status 0; a second signal ends it at once. SIGUSR1 is ignored. Under
// the sanitizer build the exit status 0 also means that LeakSanitizer found nothing at exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "HTTP/ServerFixture.h"
#include "e2e/server/HTTPClient.h"

extern char** environ;

using namespace std::chrono_literals;
using servertest::Clock;
using servertest::SlowClient;
using testhttp::Connection;

namespace {

constexpr std::size_t kBigSize = 8 * 1024 * 1024;

// The server on a fixture site in a fresh folder: one server on a free loopback port, one
// application serving ./Public, where big.bin and small.txt lie. Killed by its pid if still
// running when the object goes.
class StopProcess {
  public:
    StopProcess() : big(servertest::PatternBytes(kBigSize)) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "kovra-stop-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        root_ = pattern;
        fs::create_directories(root_ / "Public");
        std::ofstream(root_ / "Public" / "big.bin", std::ios::binary) << big;
        std::ofstream(root_ / "Public" / "small.txt", std::ios::binary) << "small";
        port = testhttp::FreePort();
        std::ofstream(root_ / "Kovra.go.settings.json")
            << R"({"http_servers": {"stop": {"host": "127.0.0.1", "port": )" << port
            << R"(}}, "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})";

        const std::string out = (root_ / "stdout.txt").string();
        const std::string err = (root_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        char* argv[] = {const_cast<char*>(KOVRA_BIN), nullptr};
        if (posix_spawn(&pid_, KOVRA_BIN, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ready = pid_ > 0 && testhttp::WaitListening(port);
    }
    ~StopProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    StopProcess(const StopProcess&) = delete;
    StopProcess& operator=(const StopProcess&) = delete;

    bool Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

    // The exit status (128 + the signal for a process killed by one) when the process ends
    // within `timeout`; nullopt while it runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    std::string Stderr() const {
        std::ifstream in(root_ / "stderr.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const std::string big;
    int port = 0;
    bool ready = false;

  private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

const char* Name(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

}  // namespace

TEST(GracefulStop, RequestsInFlightFinishNewConnectionsAreRefusedAndTheExitIsClean) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(Name(signal));
        StopProcess kovra;
        ASSERT_TRUE(kovra.ready);

        // A large file under way to a slow reader, and a request not yet complete.
        SlowClient downloading(kovra.port);
        ASSERT_TRUE(downloading.Send(testhttp::Get("/big.bin")));
        ASSERT_TRUE(downloading.ReadUntil(64 * 1024));
        Connection begun(kovra.port);
        ASSERT_TRUE(begun.Send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"));
        std::this_thread::sleep_for(50ms);

        ASSERT_TRUE(kovra.Signal(signal));
        EXPECT_TRUE(servertest::WaitRefused(kovra.port));
        EXPECT_FALSE(kovra.WaitExit(0ms)) << "ended with a response in flight";

        ASSERT_TRUE(begun.Send("\r\n"));
        auto answer = begun.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "small");
        EXPECT_EQ(answer->Header("connection"), "close");
        begun.Close();

        ASSERT_TRUE(downloading.ReadToEnd(20000ms));
        const std::size_t head = downloading.HeadLength();
        ASSERT_GT(head, 0u);
        EXPECT_TRUE(downloading.received.substr(head) == kovra.big)
            << downloading.received.size() - head << " of " << kBigSize << " body bytes";
        downloading.Close();

        EXPECT_EQ(kovra.WaitExit(5000ms), 0) << kovra.Stderr();
    }
}

TEST(GracefulStop, AnIdleKeptConnectionDoesNotDelayTheStop) {
    StopProcess kovra;
    ASSERT_TRUE(kovra.ready);
    Connection idle(kovra.port);
    ASSERT_TRUE(idle.Send(testhttp::Get("/small.txt")));
    auto answer = idle.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header("connection"), "");

    ASSERT_TRUE(kovra.Signal(SIGTERM));
    // Far sooner than the ten seconds the server grants requests in flight.
    EXPECT_EQ(kovra.WaitExit(3000ms), 0) << kovra.Stderr();
    EXPECT_TRUE(idle.WaitClosed(1000ms));
    // The trace is buffered, and nothing of it is lost at the stop.
    EXPECT_NE(kovra.Stderr().find("): get:localhost/small.txt\n"), std::string::npos)
        << kovra.Stderr();
}

TEST(GracefulStop, SIGUSR1IsIgnored) {
    StopProcess kovra;
    ASSERT_TRUE(kovra.ready);
    ASSERT_TRUE(kovra.Signal(SIGUSR1));
    ASSERT_TRUE(kovra.Signal(SIGUSR1));
    auto answer = testhttp::Exchange(kovra.port, testhttp::Get("/small.txt"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(kovra.WaitExit(0ms)) << "ended by SIGUSR1";
    // And it is no stop signal either: the next SIGTERM is the first and stops gracefully.
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    EXPECT_EQ(kovra.WaitExit(5000ms), 0) << kovra.Stderr();
}

TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(Name(signal));
        StopProcess kovra;
        ASSERT_TRUE(kovra.ready);
        // A client that never reads holds the graceful stop up.
        SlowClient stalled(kovra.port);
        ASSERT_TRUE(stalled.Send(testhttp::Get("/big.bin")));
        ASSERT_TRUE(stalled.ReadUntil(1));

        ASSERT_TRUE(kovra.Signal(SIGTERM));
        ASSERT_TRUE(servertest::WaitRefused(kovra.port));
        EXPECT_FALSE(kovra.WaitExit(200ms));
        ASSERT_TRUE(kovra.Signal(signal));
        EXPECT_EQ(kovra.WaitExit(3000ms), 128 + signal);
    }
}

// Takes the whole grace of ten seconds.
TEST(GracefulStop, AClientThatNeverReadsIsDroppedAfterTheGrace) {
    StopProcess kovra;
    ASSERT_TRUE(kovra.ready);
    SlowClient stalled(kovra.port);
    ASSERT_TRUE(stalled.Send(testhttp::Get("/big.bin")));
    ASSERT_TRUE(stalled.ReadUntil(1));

    const auto signalled = Clock::now();
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    EXPECT_EQ(kovra.WaitExit(20000ms), 0) << kovra.Stderr();
    EXPECT_GE(Clock::now() - signalled, 9s);
    stalled.ReadToEnd(5000ms);
    EXPECT_TRUE(stalled.ended);
    EXPECT_LT(stalled.received.size(), kBigSize);
}
