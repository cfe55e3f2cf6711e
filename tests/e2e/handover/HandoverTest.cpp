// A restart that fails no request: a new kovra starts beside the running one on the same port
// (reuse_port), the old one gets SIGTERM and ends, and clients asking all the while, over
// plain HTTP and HTTPS, see no failed connect or handshake, no reset and no short answer.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TLSClient.h"
#include "Support/TempTree.h"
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

namespace {

// A kovra on 127.0.0.1 with a plain server on `port` and an HTTPS one on `tls_port`, both in
// their ports' groups, whose who.txt holds `name`.
std::unique_ptr<KovraProcess> TwoServers(int port, int tls_port, const testtls::Certificate& made,
                                         const std::string& name) {
    auto kovra = std::make_unique<KovraProcess>("", "kovra-handover");
    kovra->Write("Public/who.txt", name);
    kovra->Write("Kovra.go.settings.json",
                 R"({"http_servers": {"plain": {"host": "127.0.0.1", "port": )" +
                     std::to_string(port) + R"(, "reuse_port": true},
                     "secure": {"host": "127.0.0.1", "port": )" +
                     std::to_string(tls_port) + R"(, "reuse_port": true, "certificate": ")" +
                     made.certificate + R"(", "certificate_key": ")" + made.key + R"("}},
                     "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    return kovra;
}

}  // namespace

// Handovers in a row under load over HTTPS beside plain HTTP: clients that make a new
// connection (and handshake) per request, and clients that keep their connection as long as
// the server keeps it. A connection accepted while the old instance stops, its handshake
// still to come, is served to the end; a kept one is closed with its last answer or, idle,
// at once. No request fails.
TEST(Handover, OverHTTPSNoRequestFailsWithNewOrKeptConnections) {
    TempTree tree("kovra-handover-tls");
    const testtls::Certificate made = testtls::MakeCertificate(tree);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    constexpr int kHandovers = 15;
    const int port = testhttp::FreePort();
    const int tls_port = testhttp::FreePort();
    std::vector<std::string> names;
    for (int i = 0; i <= kHandovers; ++i) names.push_back("instance " + std::to_string(i));
    auto running = TwoServers(port, tls_port, made, names[0]);
    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(running->WaitPort(tls_port)) << running->Stdout() << running->Stderr();

    const std::set<std::string> bodies(names.begin(), names.end());
    struct Load {
        const char* name;
        handovertest::ClientMode mode;
        int clients;
        int port;
    };
    const Load loads[] = {
        {"HTTPS, a connection per request", {true, false}, 2, tls_port},
        {"HTTPS, kept connections", {true, true}, 2, tls_port},
        {"plain, a connection per request", {false, false}, 1, port},
    };
    std::vector<std::unique_ptr<handovertest::ClientLoad>> clients;
    for (const Load& load : loads) {
        clients.push_back(
            std::make_unique<handovertest::ClientLoad>(load.port, "/who.txt", bodies, load.mode));
        clients.back()->Start(load.clients);
    }
    auto answered_by = [&](const std::string& name) {
        long total = 0;
        for (const auto& load : clients) total += load->AnsweredBy(name);
        return total;
    };
    auto wait_answered_by = [&](const std::string& name, long more) {
        const long since = answered_by(name);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (answered_by(name) < since + more && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return answered_by(name) >= since + more;
    };
    ASSERT_TRUE(wait_answered_by(names[0], 100));

    for (int next = 1; next <= kHandovers; ++next) {
        SCOPED_TRACE(names[next - 1] + " to " + names[next]);
        auto taking_over = TwoServers(port, tls_port, made, names[next]);
        ASSERT_TRUE(taking_over->Start());
        ASSERT_TRUE(wait_answered_by(names[next], 20)) << taking_over->Stderr();
        ASSERT_TRUE(running->Signal(SIGTERM));
        EXPECT_EQ(running->WaitExit(40s), 0) << running->Stdout() << running->Stderr();
        EXPECT_TRUE(wait_answered_by(names[next], 50));
        running = std::move(taking_over);
        // Restarts a few seconds apart, as an operator makes them: a SYN that a stopping
        // socket dropped is sent again after one second, then after two more, and a restart
        // within that window would meet the same client with a stopping socket again.
        std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(300ms);
    long failures = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->Stop();
        std::cout << loads[i].name << ": " << clients[i]->Summary();
        EXPECT_EQ(clients[i]->Failures(), 0) << loads[i].name << "\n" << clients[i]->Summary();
        failures += clients[i]->Failures();
    }
    // The kept connections were kept: far fewer connections than requests.
    EXPECT_LT(clients[1]->Connections() * 4, clients[1]->Requests()) << clients[1]->Summary();
    EXPECT_EQ(failures, 0);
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
