// Faults around a running server: clients that leave in the middle of a large response, and
// files that change or vanish while they are being served. The server keeps serving
// everyone else, gives back what the leavers held, answers every request whole, and still
// stops cleanly (exit status 0; in a sanitizer build LeakSanitizer's verdict too).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/load/LoadServer.h"
#include "e2e/load/RawClients.h"
#include "e2e/load/Sanitized.h"

using namespace std::chrono_literals;
using loadtest::LoadServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHello = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

void ExpectCleanStop(LoadServer& server) {
    auto status = server.Stop(10s);
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << server.StderrTail();
}

// Keeps asking for /hello.txt on fresh connections until stopped; counts the outcomes.
class Bystander {
  public:
    explicit Bystander(int port)
        : thread_([this, port] {
              while (!stop_) {
                  auto response = testhttp::Exchange(port, kHello);
                  if (response && response->status == 200 && response->body == "hello\n") {
                      ++served;
                  } else {
                      ++failed;
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~Bystander() { Stop(); }

    std::atomic<size_t> served{0};
    std::atomic<size_t> failed{0};

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Waves of clients ask for a 4 MiB file and leave after the head, after part of the body, or
// at once without reading, half of them with a reset. Others are served all the while, and
// the file still comes whole afterwards. Memory: the peak stays below what one wave could
// make the server hold at once (40 answers of 4 MiB) plus 64 MiB, and from the second wave
// on the resident size no longer grows (at most 64 MiB): what a leaver held is given back,
// where keeping each leaver's 4 MiB would add 480 MiB over the last three waves. The first
// wave is not the reference: the allocator keeps the memory of the first large answers for
// reuse, so the resident size steps up once and then stays. Under AddressSanitizer freed
// memory stays in the quarantine, so there the bound is LeakSanitizer's check at exit.
TEST(LoadFaults, ClientsThatLeaveMidResponseCostNothingLasting) {
    constexpr int kWaves = 5;
    constexpr int kPerWave = 40;
    constexpr size_t kBig = 4 * 1024 * 1024;
    constexpr long kSettleKiB = 64 * 1024;

    LoadServer server;
    server.MakeSite();
    std::string big(kBig, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    loadtest::WriteFile(server.site / "Public" / "big.bin", big);
    ASSERT_TRUE(server.Start()) << server.StderrTail();

    Bystander bystander(server.port);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<long> resident;
    char buffer[65536];
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<int> fds = loadtest::ConnectMany(server.port, kPerWave, 10s);
        ASSERT_EQ(fds.size(), static_cast<size_t>(kPerWave));
        const auto deadline = loadtest::Clock::now() + 10s;
        for (int fd : fds) ASSERT_TRUE(loadtest::SendAll(fd, request, deadline));
        for (size_t i = 0; i < fds.size(); ++i) {
            // 0: leaves without reading; 1: after the first bytes; 2: after 1 MiB.
            const size_t want = i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 1024 * 1024;
            size_t got = 0;
            while (got < want && loadtest::Clock::now() < deadline) {
                pollfd entry{fds[i], POLLIN, 0};
                if (::poll(&entry, 1, 100) <= 0) continue;
                ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
                if (n <= 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) got += static_cast<size_t>(n);
            }
            if (i % 2 == 0) {
                // Abortive close: the server's next write meets a reset.
                linger hard{1, 0};
                ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fds[i]);
        }
        // Let the server notice the leavers before the resident size is read.
        std::this_thread::sleep_for(500ms);
        resident.push_back(server.ResidentKiB());
    }

    auto whole = testhttp::Exchange(server.port, request);
    ASSERT_TRUE(whole) << "the large file no longer comes whole";
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == big);
    bystander.Stop();
    const long peak = server.PeakKiB();
    loadtest::ReportFigure(
        loadtest::TestKey(),
        "leavers: " + std::to_string(kWaves * kPerWave) + " clients left a 4 MiB response, " +
            std::to_string(bystander.served.load()) + " requests answered meanwhile, RSS " +
            loadtest::MiB(resident[0]) + " after the first wave, " + loadtest::MiB(resident[1]) +
            " after the second, " + loadtest::MiB(resident.back()) + " after the last, peak RSS " +
            loadtest::MiB(peak));
    EXPECT_EQ(bystander.failed.load(), 0u);
    EXPECT_GT(bystander.served.load(), 0u);
    if (!loadtest::kSanitized) {
        EXPECT_LT(resident.back() - resident[1], kSettleKiB);
        EXPECT_LT(peak, kPerWave * static_cast<long>(kBig / 1024) + 64 * 1024);
    }
    ExpectCleanStop(server);
}

// A document and a plain file rewritten in place (truncated, then written in two steps),
// replaced by rename, and deleted and created again, while several clients keep asking for
// them on kept connections. Every answer is a whole response: 200 with the page around a
// rendered version (for the document) or a prefix of one version (for the plain file, read
// while it was being written), or 404 while the file is missing.
TEST(LoadFaults, FilesChangedOrDeletedWhileRequestedGetWholeAnswers) {
    constexpr int kReaders = 4;
    constexpr int kChanges = 300;

    LoadServer server;
    server.MakeSite();
    const fs::path public_dir = server.site / "Public";
    auto document = [](int version) {
        return "```qlo\n# Version " + std::to_string(version) + "\n\n" +
               std::string(2000, static_cast<char>('a' + version % 26)) + "\n```\n";
    };
    auto plain = [](int version) {
        return "version " + std::to_string(version) + "\n" +
               std::string(64 * 1024, static_cast<char>('a' + version % 26));
    };
    loadtest::WriteFile(public_dir / "page.md", document(0));
    loadtest::WriteFile(public_dir / "plain.txt", plain(0));
    ASSERT_TRUE(server.Start()) << server.StderrTail();

    const struct {
        const char* target;
        const char* file;
        std::function<std::string(int)> content;
        bool rendered;
    } cases[] = {
        {"/page.md", "page.md", document, true},
        {"/plain.txt", "plain.txt", plain, false},
    };
    std::string figures;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::atomic<bool> stop{false};
        std::map<std::string, size_t> outcomes;
        std::mutex outcomes_mutex;
        std::vector<std::string> bad;
        auto note = [&](const std::string& kind, const std::string& detail = "") {
            std::lock_guard lock(outcomes_mutex);
            ++outcomes[kind];
            if (!detail.empty() && bad.size() < 5) bad.push_back(kind + ": " + detail);
        };
        const std::string request =
            "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                std::vector<int> fd = loadtest::ConnectMany(server.port, 1, 10s);
                if (fd.empty()) return note("no connection", "connect failed");
                std::string in;
                while (!stop) {
                    auto outcome = loadtest::Exchange(fd[0], in, request, 10s);
                    if (outcome.kind == loadtest::Outcome::kTimedOut) {
                        note("timed out", "no whole answer within 10 s");
                        break;
                    }
                    if (outcome.kind == loadtest::Outcome::kClosedEarly) {
                        note("closed", "the connection closed before a whole answer");
                        break;
                    }
                    if (outcome.status == 404) {
                        note("404");
                        continue;
                    }
                    if (outcome.status != 200) {
                        note("status " + std::to_string(outcome.status), outcome.body.substr(0, 80));
                        continue;
                    }
                    const std::string& body = outcome.body;
                    bool whole;
                    if (c.rendered) {
                        // The page around the document: a document read half-written still
                        // renders, and the template around it is never cut.
                        whole = body.rfind("<!DOCTYPE html>\n", 0) == 0 &&
                                body.size() >= 22 &&
                                body.compare(body.size() - 22, 22, "</main></body></html>\n") == 0;
                    } else {
                        // A plain file read while it was written: a prefix of one version.
                        int version = -1;
                        std::sscanf(body.c_str(), "version %d", &version);
                        whole = version >= 0 ? c.content(version).compare(0, body.size(),
                                                                         body) == 0
                                             : body.size() <= 8 &&
                                                   std::string("version ").compare(
                                                       0, body.size(), body) == 0;
                    }
                    if (whole) {
                        note("200");
                    } else {
                        note("torn 200", body.substr(0, 80));
                    }
                }
                ::close(fd[0]);
            });
        }

        const fs::path target = public_dir / c.file;
        const fs::path spare = public_dir / (std::string(c.file) + ".new");
        for (int change = 1; change <= kChanges; ++change) {
            const std::string text = c.content(change);
            switch (change % 3) {
                case 0: {
                    // In place: truncated, then written in two steps.
                    std::FILE* file = std::fopen(target.c_str(), "wb");
                    EXPECT_NE(file, nullptr);
                    if (!file) break;
                    std::fwrite(text.data(), 1, text.size() / 2, file);
                    std::fflush(file);
                    std::this_thread::sleep_for(1ms);
                    std::fwrite(text.data() + text.size() / 2, 1, text.size() - text.size() / 2,
                                file);
                    std::fclose(file);
                    break;
                }
                case 1:
                    loadtest::WriteFile(spare, text);
                    fs::rename(spare, target);
                    break;
                default:
                    fs::remove(target);
                    std::this_thread::sleep_for(2ms);
                    loadtest::WriteFile(target, text);
                    break;
            }
            std::this_thread::sleep_for(3ms);
        }
        stop = true;
        for (auto& reader : readers) reader.join();

        size_t total = 0;
        for (const auto& [kind, count] : outcomes) total += count;
        EXPECT_EQ(outcomes["200"] + outcomes["404"], total) << ::testing::PrintToString(bad);
        EXPECT_GT(outcomes["200"], 0u);
        ASSERT_TRUE(server.Running()) << server.StderrTail();
        figures += std::string(figures.empty() ? "" : "; ") + c.target + " " +
                   std::to_string(outcomes["200"]) + "x200 " + std::to_string(outcomes["404"]) +
                   "x404";
    }
    loadtest::ReportFigure(loadtest::TestKey(),
                           "changing files: " + std::to_string(kChanges) + " changes each, " +
                               figures + ", peak RSS " + loadtest::MiB(server.PeakKiB()));
    ExpectCleanStop(server);
}
