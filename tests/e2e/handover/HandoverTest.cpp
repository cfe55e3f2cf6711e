// A restart that fails no request: a new kovra starts beside the running one on the same port
// (reuse_port), the old one gets SIGTERM and ends, and clients asking all the while, each
// request on a new connection, see no failed connect, no reset and no short answer.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "e2e/handover/ClientLoad.h"

using namespace std::chrono_literals;

namespace {

// A kovra on 127.0.0.1:`port` in the port's group, whose who.txt holds `name`.
std::unique_ptr<KovraProcess> Instance(int port, const std::string& name) {
    auto kovra = std::make_unique<KovraProcess>("", "kovra-handover");
    kovra->Write("Public/who.txt", name);
    kovra->Write("Kovra.go.settings.json",
                 R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" +
                     std::to_string(port) + R"(, "reuse_port": true}},
                     "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    return kovra;
}

}  // namespace

TEST(Handover, ANewInstanceTakesOverThePortAndNoRequestFails) {
    const int port = testhttp::FreePort();
    const std::vector<std::string> names{"first", "second", "third"};
    auto running = Instance(port, names[0]);
    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(running->WaitPort(port)) << running->Stdout() << running->Stderr();

    handovertest::ClientLoad clients(port, "/who.txt", {names.begin(), names.end()});
    clients.Start(4);
    ASSERT_TRUE(clients.WaitAnsweredBy(names[0], 0, 200, 20s)) << clients.Summary();

    // Two handovers in a row: the instance that took over is the one that hands over next.
    for (std::size_t next = 1; next < names.size(); ++next) {
        SCOPED_TRACE(names[next - 1] + " to " + names[next]);
        auto taking_over = Instance(port, names[next]);
        ASSERT_TRUE(taking_over->Start());
        // Both serve now, the kernel spreading new connections over their sockets.
        ASSERT_TRUE(clients.WaitAnsweredBy(names[next], 0, 100, 20s))
            << clients.Summary() << taking_over->Stdout();
        EXPECT_EQ(taking_over->Stdout(), "");

        const auto stopping = std::chrono::steady_clock::now();
        ASSERT_TRUE(running->Signal(SIGTERM));
        EXPECT_EQ(running->WaitExit(20s), 0) << running->Stdout() << running->Stderr();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stopping);
        const long old_answers = clients.AnsweredBy(names[next - 1]);

        // The new instance alone serves on.
        const long since = clients.AnsweredBy(names[next]);
        EXPECT_TRUE(clients.WaitAnsweredBy(names[next], since, 200, 20s)) << clients.Summary();
        EXPECT_EQ(clients.AnsweredBy(names[next - 1]), old_answers)
            << "answers from an instance that has ended";
        std::cout << "handover " << names[next - 1] << " -> " << names[next]
                  << ": the old one ended " << took.count() << " ms after SIGTERM\n";
        running = std::move(taking_over);
    }
    std::this_thread::sleep_for(300ms);
    clients.Stop();
    std::cout << clients.Summary();
    EXPECT_EQ(clients.Failures(), 0) << clients.Summary();
    EXPECT_EQ(running->Stop(), 0) << running->Stderr();
}

// Without reuse_port a second instance fails as it always did, and says so, and the first
// serves on.
TEST(Handover, WithoutReusePortASecondInstanceOnTheTakenPortFails) {
    const int port = testhttp::FreePort();
    KovraProcess first("", "kovra-handover");
    first.Write("Public/who.txt", "first");
    const std::string settings =
        R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(}}, "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})";
    first.Write("Kovra.go.settings.json", settings);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitPort(port));

    KovraProcess second(settings, "kovra-handover");
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitExit(20s), 1);
    EXPECT_EQ(second.Stdout(), "Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                   ": bind: Address already in use\n");
    auto answer = testhttp::Exchange(port, testhttp::Get("/who.txt"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "first");
    EXPECT_EQ(first.Stop(), 0);
}
