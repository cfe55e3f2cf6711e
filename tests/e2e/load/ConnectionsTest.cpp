// The real server holding many connections at once, and clients too slow to finish a
// request head: nobody is refused or starved, the slow are cut at the head timeout, memory
// stays bounded, and the server still stops cleanly (exit status 0, which in a sanitizer
// build also means that LeakSanitizer found nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "e2e/load/LoadServer.h"
#include "e2e/load/RawClients.h"
#include "e2e/load/Sanitized.h"

using namespace std::chrono_literals;
using loadtest::ExpectCleanStop;
using loadtest::kHello;
using loadtest::LoadServer;

// 2,000 keep-alive connections are held open while every one of them keeps asking, and a
// newcomer is still served. Then they all go and 2,000 others come: the memory the first
// ones held must come back, and once the second wave has gone too the server holds no more
// descriptors than before the first.
//
// Memory bound: the peak resident size may exceed the size after start-up by at most 48 KiB
// a connection (about 94 MiB for 2,000). An idle connection keeps a few KiB, so this is
// generous, yet a connection that kept (or leaked) 100 KiB would cross it by far; a second
// wave of 2,000 connections after the first has gone may add at most 16 KiB a connection,
// so memory not given back by the first wave shows too. Under AddressSanitizer the freed
// memory sits in its quarantine (up to 256 MiB by design), so resident sizes say nothing
// there: the leak check is LeakSanitizer's at exit.
TEST(LoadConnections, TwoThousandKeepAliveConnectionsHeldWhileRequestsAreAnswered) {
    constexpr int kConnections = 2000;
    constexpr int kRounds = 10;
    constexpr long kHeldPerConnectionKiB = 48;
    constexpr long kSecondWavePerConnectionKiB = 16;
    const rlim_t need = kConnections + 256;
    if (loadtest::HardFileLimit() < need) {
        GTEST_SKIP() << "needs " << need << " open files; the hard limit (RLIMIT_NOFILE, ulimit "
                     << "-Hn) is " << loadtest::HardFileLimit();
    }
    ASSERT_GE(loadtest::RaiseFileLimit(need), need);

    LoadServer server;
    server.MakeSite();
    // Started with the usual soft limit of 1,024 open files: holding 2,000 connections
    // proves that the server raises it to the hard limit.
    server.soft_file_limit = 1024;
    ASSERT_TRUE(server.Start()) << server.StderrTail();
    auto warm = testhttp::Exchange(server.port, kHello);
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->status, 200);
    const long baseline = server.ResidentKiB();
    std::this_thread::sleep_for(200ms);
    const long files_before = server.OpenFiles();

    size_t answered = 0;
    auto wave = [&](std::vector<int>& fds) {
        fds = loadtest::ConnectMany(server.port, kConnections, 60s);
        ASSERT_EQ(fds.size(), static_cast<size_t>(kConnections));
        for (int round = 0; round < kRounds; ++round) {
            answered += loadtest::RequestRound(fds, kHello, 200, 60s);
            // Every connection answered and still open: none was dropped or refused.
            ASSERT_EQ(loadtest::OpenCount(fds), static_cast<size_t>(kConnections))
                << "round " << round;
            auto fresh = testhttp::Exchange(server.port, kHello);
            ASSERT_TRUE(fresh) << "a new connection was not served beside the held ones";
            EXPECT_EQ(fresh->status, 200);
            ++answered;
        }
    };

    std::vector<int> fds;
    wave(fds);
    const long first_wave = server.ResidentKiB();
    loadtest::CloseAll(fds);
    if (HasFatalFailure()) return;
    // Let the server see the first wave go before the second comes.
    std::this_thread::sleep_for(500ms);
    wave(fds);
    const long second_wave = server.ResidentKiB();
    const long peak = server.PeakKiB();
    loadtest::CloseAll(fds);
    if (HasFatalFailure()) return;
    // Every connection gone from the server too: no socket kept.
    const long files_after = server.WaitOpenFilesAtMost(files_before);

    loadtest::ReportFigure(loadtest::TestKey(),
                           "load: " + std::to_string(kConnections) + " connections held (twice), " +
                               std::to_string(answered) + " requests answered, peak RSS " +
                               loadtest::MiB(peak) + " (after start-up " + loadtest::MiB(baseline) +
                               ", with the first 2000 " + loadtest::MiB(first_wave) +
                               ", with the second 2000 " + loadtest::MiB(second_wave) +
                               "), server descriptors " + std::to_string(files_before) +
                               " before and " + std::to_string(files_after) + " after");
    EXPECT_LE(files_after, files_before);
    EXPECT_EQ(answered, static_cast<size_t>(2 * kRounds * (kConnections + 1)));
    if (!loadtest::kSanitized) {
        EXPECT_LT(peak - baseline, kConnections * kHeldPerConnectionKiB);
        EXPECT_LT(second_wave - first_wave, kConnections * kSecondWavePerConnectionKiB);
    }
    ExpectCleanStop(server);
}

// Clients that drip their request head one byte a second are answered 408 and cut once the
// head timeout (30 s) has passed, counted from their first byte; the deadline sweep may add
// up to half a second. Meanwhile everyone else is served without a pause.
TEST(LoadConnections, SlowHeaderClientsAreCutAtTheHeadTimeoutWhileOthersAreServed) {
    constexpr int kSlow = 20;
    constexpr auto kHeadTimeout = 30s;
    // The sweep's half second, plus room for a machine busy with other work.
    constexpr auto kSlack = 3s;

    LoadServer server;
    server.MakeSite();
    ASSERT_TRUE(server.Start()) << server.StderrTail();
    std::vector<int> slow = loadtest::ConnectMany(server.port, kSlow, 10s);
    ASSERT_EQ(slow.size(), static_cast<size_t>(kSlow));

    // The others: one request after another on fresh connections, each answer timed.
    std::atomic<bool> stop{false};
    std::atomic<size_t> served{0};
    std::atomic<size_t> failed{0};
    std::atomic<long> longest_gap_ms{0};
    std::thread others([&] {
        auto last = loadtest::Clock::now();
        while (!stop) {
            auto response = testhttp::Exchange(server.port, kHello);
            if (response && response->status == 200) {
                ++served;
            } else {
                ++failed;
            }
            const auto now = loadtest::Clock::now();
            const long gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longest_gap_ms) longest_gap_ms = gap;
            last = now;
            std::this_thread::sleep_for(20ms);
        }
    });

    // A head that never ends: no blank line in it.
    const std::string drip =
        "GET /slow HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a');
    struct Slow {
        std::string in;
        bool done = false;
        bool closed = false;
        std::chrono::milliseconds cut{0};
    };
    std::vector<Slow> state(kSlow);
    const auto start = loadtest::Clock::now();
    const auto give_up = start + kHeadTimeout + 15s;
    size_t byte = 0;
    char buffer[4096];
    while (loadtest::Clock::now() < give_up &&
           std::any_of(state.begin(), state.end(), [](const Slow& s) { return !s.done; })) {
        // One byte a second from each client that has not been answered yet.
        for (int i = 0; i < kSlow; ++i) {
            if (state[i].in.empty() && !state[i].done && byte < drip.size()) {
                ::send(slow[i], drip.data() + byte, 1, MSG_NOSIGNAL);
            }
        }
        ++byte;
        const auto next = start + std::chrono::seconds(byte);
        while (loadtest::Clock::now() < next) {
            std::vector<pollfd> entries;
            std::vector<int> who;
            for (int i = 0; i < kSlow; ++i) {
                if (state[i].done) continue;
                entries.push_back({slow[i], POLLIN, 0});
                who.push_back(i);
            }
            if (entries.empty()) break;
            if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (size_t k = 0; k < entries.size(); ++k) {
                if (entries[k].revents == 0) continue;
                Slow& s = state[who[k]];
                ssize_t got = ::recv(slow[who[k]], buffer, sizeof buffer, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (s.in.empty()) {
                    s.cut = std::chrono::duration_cast<std::chrono::milliseconds>(
                        loadtest::Clock::now() - start);
                }
                if (got <= 0) {
                    s.closed = true;
                    s.done = true;
                } else {
                    s.in.append(buffer, static_cast<size_t>(got));
                }
            }
        }
    }
    stop = true;
    others.join();

    std::chrono::milliseconds first_cut = std::chrono::hours(1), last_cut{0};
    for (int i = 0; i < kSlow; ++i) {
        SCOPED_TRACE("slow client " + std::to_string(i));
        ASSERT_TRUE(state[i].done) << "not cut within 45 s of its first byte";
        auto parsed = loadtest::ParseResponse(state[i].in);
        ASSERT_TRUE(parsed) << "closed without an answer: '" << state[i].in << "'";
        EXPECT_EQ(parsed->status, 408);
        EXPECT_TRUE(state[i].closed);
        EXPECT_GE(state[i].cut, kHeadTimeout - 1s);
        EXPECT_LE(state[i].cut, kHeadTimeout + kSlack);
        first_cut = std::min(first_cut, state[i].cut);
        last_cut = std::max(last_cut, state[i].cut);
    }
    loadtest::CloseAll(slow);
    const long peak = server.PeakKiB();
    char cut_text[64];
    std::snprintf(cut_text, sizeof cut_text, "%.1f-%.1f s", first_cut.count() / 1000.0,
                  last_cut.count() / 1000.0);
    loadtest::ReportFigure(
        loadtest::TestKey(),
        "slow head: " + std::to_string(kSlow) + " clients cut with 408 after " + cut_text + ", " +
            std::to_string(served.load()) + " requests answered meanwhile (longest pause " +
            std::to_string(longest_gap_ms.load()) + " ms), peak RSS " + loadtest::MiB(peak));
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_GT(served.load(), 0u);
    // Served all along, not only before or after the slow ones: no pause near the timeout.
    EXPECT_LT(longest_gap_ms.load(), 5000);
    ExpectCleanStop(server);
}
