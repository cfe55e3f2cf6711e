// Faults around a running server: clients that leave in the middle of a large response, and
// files that change or vanish while they are being served. The server keeps serving
// everyone else, gives back what the leavers held, answers every request whole, and still
// stops cleanly (exit status 0; in a sanitizer build LeakSanitizer's verdict too).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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
using loadtest::ExpectCleanStop;
using loadtest::kHello;
using loadtest::LoadServer;
namespace fs = std::filesystem;

namespace {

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

std::string ResidentList(const std::vector<long>& kib) {
    std::string text;
    for (long each : kib) {
        if (!text.empty()) text += '/';
        text += std::to_string(each / 1024);
    }
    return text + " MiB";
}

}  // namespace

// Waves of clients ask for a large file and leave after the head, after part of the body,
// or at once without reading, half of them with a reset: a 4 MiB and a 12 MiB file (both
// above the 64 KiB the server reads into memory, so sent from the open file). Others are served all
// the while, each file still comes whole afterwards, and what a leaver held is given back:
// - descriptors: once the leavers are gone, the server holds no more than it did before them,
//   give or take the bystander's connection (a socket or file kept per leaver would show by
//   the hundred, in every build);
// - memory: the peak resident size stays below what one wave could make the server hold at
//   once (40 answers of 4 MiB from memory) plus 64 MiB, about 224 MiB, where keeping each
//   leaver's answer would pass 800 MiB by the fifth wave. (The allocator keeps up to a wave's
//   worth of freed memory for reuse, and when it steps up varies from run to run, so the
//   bound is on the total, not on the growth between waves.) Under AddressSanitizer freed
//   memory stays in its quarantine, so there the memory bound is LeakSanitizer's check at
//   exit.
TEST(LoadFaults, ClientsThatLeaveMidResponseCostNothingLasting) {
    constexpr int kWaves = 5;
    constexpr int kPerWave = 40;
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"big.bin", 4 * 1024 * 1024}, {"huge.bin", 12 * 1024 * 1024}};

    LoadServer server;
    server.MakeSite();
    std::vector<std::string> contents;
    for (const auto& file : files) {
        std::string content(file.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>('a' + (i + file.size / 1024) % 26);
        }
        loadtest::WriteFile(server.site / "Public" / file.name, content);
        contents.push_back(std::move(content));
    }
    ASSERT_TRUE(server.Start()) << server.StderrTail();
    auto warm = testhttp::Exchange(server.port, kHello);
    ASSERT_TRUE(warm);
    std::this_thread::sleep_for(200ms);
    const long files_before = server.OpenFiles();
    // The bystander's own connection, open or closing at the moment of counting.
    constexpr long kBystanderFiles = 2;

    Bystander bystander(server.port);
    std::string figures;
    char buffer[65536];
    for (size_t f = 0; f < std::size(files); ++f) {
        SCOPED_TRACE(files[f].name);
        const std::string request =
            "GET /" + std::string(files[f].name) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        std::vector<long> resident;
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
        const long files_after = server.WaitOpenFilesAtMost(files_before + kBystanderFiles);
        EXPECT_LE(files_after, files_before + kBystanderFiles)
            << "descriptors kept after the leavers went";

        auto whole = testhttp::Exchange(server.port, request);
        ASSERT_TRUE(whole) << "the file no longer comes whole";
        EXPECT_EQ(whole->status, 200);
        EXPECT_TRUE(whole->body == contents[f]);
        figures += std::string(figures.empty() ? "" : "; ") + std::to_string(kWaves * kPerWave) +
                   " left " + loadtest::MiB(static_cast<long>(files[f].size / 1024)) +
                   " answers, RSS after each wave " + ResidentList(resident) + ", descriptors " +
                   std::to_string(files_before) + " before and " + std::to_string(files_after) +
                   " after";
    }
    bystander.Stop();
    const long peak = server.PeakKiB();
    loadtest::ReportFigure(loadtest::TestKey(),
                           "leavers: " + figures + "; " + std::to_string(bystander.served.load()) +
                               " requests answered meanwhile, peak RSS " + loadtest::MiB(peak));
    EXPECT_EQ(bystander.failed.load(), 0u);
    EXPECT_GT(bystander.served.load(), 0u);
    if (!loadtest::kSanitized) {
        // 4 MiB a leaver: the in-memory file is the one that can be held whole.
        EXPECT_LT(peak, kPerWave * 4 * 1024 + 64 * 1024);
    }
    ExpectCleanStop(server);
}

// 300 clients ask for a 7 MiB file and never read a byte of it. A file that large is sent
// from the open file as the socket takes it (sendfile), never copied into a connection's
// memory: the resident size grows by at most 64 MiB, where a copy per connection would be
// 2 GiB. The server keeps serving meanwhile, and the file still comes whole.
TEST(LoadFaults, ClientsThatNeverReadALargeFileHoldNoCopyOfIt) {
    constexpr int kClients = 300;
    constexpr size_t kSize = 7 * 1024 * 1024;
    LoadServer server;
    server.MakeSite();
    std::string content(kSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    loadtest::WriteFile(server.site / "Public" / "seven.bin", content);
    ASSERT_TRUE(server.Start()) << server.StderrTail();
    ASSERT_TRUE(testhttp::Exchange(server.port, kHello));
    std::this_thread::sleep_for(200ms);
    const long before = server.ResidentKiB();

    const std::string request = "GET /seven.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<int> fds = loadtest::ConnectMany(server.port, kClients, 20s);
    ASSERT_EQ(fds.size(), static_cast<size_t>(kClients));
    const auto deadline = loadtest::Clock::now() + 20s;
    for (int fd : fds) ASSERT_TRUE(loadtest::SendAll(fd, request, deadline));
    // Every one of them has its answer begun: the head and as much of the body as the
    // socket buffers take are waiting in its socket.
    std::this_thread::sleep_for(1500ms);
    int begun = 0;
    for (int fd : fds) {
        char head[16];
        if (::recv(fd, head, sizeof head, MSG_PEEK) == static_cast<ssize_t>(sizeof head) &&
            std::string_view(head, 12) == "HTTP/1.1 200")
            ++begun;
    }
    const long during = server.ResidentKiB();
    auto plain = testhttp::Exchange(server.port, kHello);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "hello\n");
    auto whole = testhttp::Exchange(server.port, request);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == content);
    loadtest::CloseAll(fds);

    loadtest::ReportFigure(loadtest::TestKey(),
                           std::to_string(kClients) +
                               " clients never reading a 7 MiB file: " + std::to_string(begun) +
                               " answers begun, RSS " + loadtest::MiB(before) + " before, " +
                               loadtest::MiB(during) + " while they wait");
    EXPECT_EQ(begun, kClients);
    if (!loadtest::kSanitized) {
        EXPECT_LE(during - before, 64 * 1024);
    }
    ExpectCleanStop(server);
}

// 300 clients ask for a rendered page of some 7.5 MB and never read a byte of it. The page is
// kept once, in the page store, and every answer sends those very bytes: the resident size
// grows by at most 64 MiB and twice the page, where a copy per connection would be 2 GiB. The
// server keeps serving meanwhile, and the page still comes whole.
TEST(LoadFaults, ClientsThatNeverReadALargePageShareOneCopyOfIt) {
    constexpr int kClients = 300;
    LoadServer server;
    server.MakeSite();
    std::string document;
    for (int i = 0; document.size() < 7'500'000; ++i)
        document += "Paragraph " + std::to_string(i) + " of a long page, plain words only.\n\n";
    loadtest::WriteFile(server.site / "Public" / "long.md", document);
    ASSERT_TRUE(server.Start()) << server.StderrTail();
    const std::string request = "GET /long.md HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Rendered once and stored; the resident size is measured from there.
    auto first = testhttp::Exchange(server.port, request);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const long page = static_cast<long>(first->body.size());
    ASSERT_GT(page, 7'000'000);
    std::this_thread::sleep_for(200ms);
    const long before = server.ResidentKiB();

    std::vector<int> fds = loadtest::ConnectMany(server.port, kClients, 20s);
    ASSERT_EQ(fds.size(), static_cast<size_t>(kClients));
    // Every one of them has its answer begun. The page is made from the files again for
    // each, on the work pool, before it is found in the store: the requests go in batches
    // that the pool's queue holds.
    constexpr std::size_t kBatch = 100;
    int begun = 0;
    for (std::size_t from = 0; from < fds.size(); from += kBatch) {
        const std::size_t to = std::min(fds.size(), from + kBatch);
        const auto deadline = loadtest::Clock::now() + 60s;
        for (std::size_t i = from; i < to; ++i)
            ASSERT_TRUE(loadtest::SendAll(fds[i], request, deadline));
        for (std::size_t i = from; i < to; ++i) {
            pollfd entry{fds[i], POLLIN, 0};
            char head[16];
            if (::poll(&entry, 1, 60000) == 1 &&
                ::recv(fds[i], head, sizeof head, MSG_PEEK | MSG_WAITALL) ==
                    static_cast<ssize_t>(sizeof head) &&
                std::string_view(head, 12) == "HTTP/1.1 200")
                ++begun;
        }
    }
    const long during = server.ResidentKiB();
    auto plain = testhttp::Exchange(server.port, kHello);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "hello\n");
    auto whole = testhttp::Exchange(server.port, request);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == first->body);
    loadtest::CloseAll(fds);

    loadtest::ReportFigure(loadtest::TestKey(),
                           std::to_string(kClients) + " clients never reading a " +
                               loadtest::MiB(page / 1024) + " page: " + std::to_string(begun) +
                               " answers begun, RSS " + loadtest::MiB(before) + " before, " +
                               loadtest::MiB(during) + " while they wait");
    EXPECT_EQ(begun, kClients);
    if (!loadtest::kSanitized) {
        EXPECT_LE(during - before, 64 * 1024 + 2 * page / 1024);
    }
    ExpectCleanStop(server);
}

// A document and plain files rewritten in place (truncated, then written in two steps),
// replaced by rename, and deleted and created again, while several clients keep asking for
// them on kept connections. Every answer is a whole response, never a hang: 200 with the
// page around a rendered version (for the document) or with bytes the file held (for a plain
// file; read while it was being rewritten, they may mix two versions, as with any file
// changed in place while it is read), or 404 while the file is missing.
//
// A file above the 64 KiB the server reads into memory is sent from the open file,
// after its length has been promised: when it is truncated in place meanwhile, the promise
// cannot be kept, and the server closing the connection early is the one honest answer
// (the client sees the answer cut short). Only completeness is checked there; rename and
// delete never cut it, since the open file stays whole.
TEST(LoadFaults, FilesChangedOrDeletedWhileRequestedGetWholeAnswers) {
    constexpr int kReaders = 4;
    LoadServer server;
    server.MakeSite();
    const fs::path public_dir = server.site / "Public";
    auto document = [](int version) {
        return "```qlo\n# Version " + std::to_string(version) + "\n\n" +
               std::string(2000, static_cast<char>('a' + version % 26)) + "\n```\n";
    };
    auto plain = [](int version) {
        // Under the 64 KiB the server reads into memory at dispatch.
        return "version " + std::to_string(version) + "\n" +
               std::string(60 * 1024, static_cast<char>('a' + version % 26));
    };
    auto huge = [](int version) {
        return "version " + std::to_string(version) + "\n" +
               std::string(9 * 1024 * 1024, static_cast<char>('a' + version % 26));
    };
    enum Check { kPage, kFileBytes, kWholeOrCut };
    const struct {
        const char* target;
        const char* file;
        std::function<std::string(int)> content;
        Check check;
        int changes;
        std::chrono::milliseconds pause;
    } cases[] = {
        {"/page.md", "page.md", document, kPage, 300, 3ms},
        {"/plain.txt", "plain.txt", plain, kFileBytes, 300, 3ms},
        {"/huge.txt", "huge.txt", huge, kWholeOrCut, 30, 20ms},
    };
    for (const auto& c : cases) loadtest::WriteFile(public_dir / c.file, c.content(0));
    ASSERT_TRUE(server.Start()) << server.StderrTail();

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
                        if (c.check != kWholeOrCut) {
                            note("closed", "the connection closed before a whole answer");
                            break;
                        }
                        note("cut short");
                        ::close(fd[0]);
                        in.clear();
                        fd = loadtest::ConnectMany(server.port, 1, 10s);
                        if (fd.empty()) return note("no connection", "reconnect failed");
                        continue;
                    }
                    if (outcome.status == 404) {
                        note("404");
                        continue;
                    }
                    if (outcome.status == 500 && outcome.body.empty() && c.check == kWholeOrCut) {
                        // Truncated between its length being taken and its first piece
                        // being read: nothing was sent yet, so the answer is an honest 500.
                        note("emptied");
                        continue;
                    }
                    if (outcome.status != 200) {
                        note("status " + std::to_string(outcome.status),
                             outcome.body.empty() ? "(no body)" : outcome.body.substr(0, 80));
                        continue;
                    }
                    const std::string& body = outcome.body;
                    bool whole = true;
                    if (c.check == kPage) {
                        // The page around the document: a document read half-written still
                        // renders, and the template around it is never cut.
                        whole = body.rfind("<!DOCTYPE html>\n", 0) == 0 && body.size() >= 22 &&
                                body.compare(body.size() - 22, 22, "</main></body></html>\n") == 0;
                    } else if (c.check == kFileBytes) {
                        // A plain file read while it was written may be any mix of what the
                        // file held, but nothing else: no byte the file never had, and no
                        // more bytes than it ever held.
                        whole = body.size() <= c.content(c.changes).size() &&
                                body.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 \n") ==
                                    std::string::npos;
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
        for (int change = 1; change <= c.changes; ++change) {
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
            std::this_thread::sleep_for(c.pause);
        }
        stop = true;
        for (auto& reader : readers) reader.join();

        size_t total = 0;
        for (const auto& [kind, count] : outcomes) total += count;
        EXPECT_EQ(outcomes["200"] + outcomes["404"] + outcomes["cut short"] + outcomes["emptied"],
                  total)
            << ::testing::PrintToString(bad);
        EXPECT_GT(outcomes["200"], 0u);
        ASSERT_TRUE(server.Running()) << server.StderrTail();
        if (!figures.empty()) figures += "; ";
        figures += std::string(c.target) + " " + std::to_string(c.changes) + " changes, " +
                   std::to_string(outcomes["200"]) + "x200 " + std::to_string(outcomes["404"]) +
                   "x404";
        if (c.check == kWholeOrCut)
            figures += " " + std::to_string(outcomes["cut short"]) + " cut short";
    }
    loadtest::ReportFigure(loadtest::TestKey(), "changing files: " + figures + ", peak RSS " +
                                                    loadtest::MiB(server.PeakKiB()));
    ExpectCleanStop(server);
}
