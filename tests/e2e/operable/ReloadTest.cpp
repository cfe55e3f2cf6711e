// SIGHUP as an operator uses it: clients keep asking across two reloads and none fails,
// while each reload's configuration takes over; a configuration with problems is refused and
// the running one serves on; a server whose address changed moves there.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Eventually.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"

using namespace std::chrono_literals;

namespace {

// `folder` is the one thing that tells two configurations apart to a client. `server_extra` goes
// inside the "www" object right after the port and must bring its own leading comma, as in ,
// "access_log": "a.log"; left empty, the server's entry stays the same from one configuration to
// the next.
std::string Settings(int port, const std::string& folder, const std::string& server_extra = "") {
    return R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           server_extra + R"(}},
        "applications": {"site": {"domains": [""], "quirlo_html": "HTML/page.html",
                                  "routes": ["get:/ ./)" +
           folder + R"("]}}})";
}

// Each folder's who.txt holds the folder's name, so the body of an answer tells which
// configuration gave it. Four clients count these bodies while the main thread rewrites the
// settings and signals.
TEST(Reload, ClientsAcrossTwoReloadsSeeNoFailureAndTheNewConfiguration) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, "One"));
    for (const std::string folder : {"One", "Two", "Three"}) {
        kovra.Write(folder + "/who.txt", folder);
        // A page is rendered on the work pool: a reload while it waits there must not pull
        // its configuration away.
        kovra.Write(folder + "/page.md", "# " + folder + "\n");
    }
    kovra.Write("HTML/page.html", "<main>{contents}</main>");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();

    std::atomic<bool> stop{false};
    // Guards both seen and last_failure, which the client threads write; the counters beside them
    // are atomic.
    std::mutex seen_mutex;
    std::map<std::string, int> seen;
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    std::string last_failure;
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            std::optional<testhttp::Connection> connection;
            // Whether the present connection has carried an answer before. Only then can a missing
            // answer be put down to an idle close.
            bool reused = false;
            for (int n = 0; !stop; ++n) {
                if (!connection || !connection->Ok()) {
                    connection.emplace(port);
                    reused = false;
                }
                // Every third request is for the page, at a different point for each client:
                // client 0 asks for it at n = 0, 3, 6 and client 1 at n = 2, 5, 8. Rendering and
                // plain files are thus mixed at any moment of a reload.
                const bool page = (n + client) % 3 == 0;
                std::optional<testhttp::Response> answer;
                if (connection->Send(testhttp::Get(page ? "/page.md" : "/who.txt")))
                    answer = connection->Read();
                // A kept-alive connection the server closed as idle just as the request went
                // out carries no byte of an answer: every client sends such a request again
                // on a new connection, and so does this one.
                if (!answer && reused && connection->Pending().empty()) {
                    connection.reset();
                    // Cancels the loop's ++n, so the request sent again has the same target. The
                    // new connection has reused false, so a second silence counts as a failure.
                    --n;
                    continue;
                }
                reused = true;
                if (!answer || answer->status != 200) {
                    ++failures;
                    std::lock_guard lock(seen_mutex);
                    last_failure = answer ? std::to_string(answer->status) : "no answer";
                    connection.reset();
                    continue;
                }
                // Only who.txt has the bare folder name as its body; a rendered page comes wrapped
                // in the template and would not match a key.
                if (!page) {
                    std::lock_guard lock(seen_mutex);
                    ++seen[answer->body];
                }
                ++answered;
                // The server said it will close this connection, so the next request opens a new
                // one instead of running into the close.
                if (answer->Header("connection") == "close") connection.reset();
            }
        });
    }
    // Reads under the lock, as the clients are still writing. A body not seen yet is inserted with
    // a count of zero.
    auto seen_count = [&](const std::string& body) {
        std::lock_guard lock(seen_mutex);
        return seen[body];
    };
    // The first configuration must be answering under load before the first reload, or that reload
    // would disturb nobody.
    ASSERT_TRUE(testwait::Eventually([&] { return seen_count("One") >= 100; }));
    for (const std::string folder : {"Two", "Three"}) {
        // The second reload changes the server itself: a new one joins the port and the old
        // one hands over.
        kovra.Write("Kovra.go.settings.json",
                    Settings(port, folder, folder == "Three" ? R"(, "access_log": "a.log")" : ""));
        // The file is complete before the signal goes out, since the signal is what makes the
        // server read it.
        ASSERT_TRUE(kovra.Signal(SIGHUP));
        // The count is kept by body, so only answers from the new folder can satisfy this wait.
        EXPECT_TRUE(testwait::Eventually([&] { return seen_count(folder) >= 100; }))
            << folder << "\n"
            << kovra.Stderr();
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures, 0) << last_failure;
    // The three waits alone stand for 300 who.txt answers, and the pages come on top.
    EXPECT_GT(answered, 300);
    // The same process throughout.
    EXPECT_TRUE(kovra.Running());
    const std::string errors = kovra.Stderr();
    EXPECT_NE(errors.find("kovra: configuration reloaded"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Configuration problem"), std::string::npos) << errors;
    EXPECT_EQ(kovra.Stop(), 0);
    // Only the third configuration names a.log, so a line in it shows that the server's own
    // settings took over. It is read after the stop, when the log is complete.
    EXPECT_NE(testfs::ReadFile(kovra.Site() / "a.log").find("\"GET /who.txt HTTP/1.1\" 200"),
              std::string::npos);
}

// Each case overwrites the settings with a faulty configuration and signals; the test then waits
// for the refusal, looks for the problem's text and asks the site again.
TEST(Reload, AConfigurationWithProblemsIsRefusedAndTheRunningOneServesOn) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, "One"));
    kovra.Write("One/who.txt", "One");
    kovra.Write("Two/who.txt", "Two");
    kovra.Write("HTML/page.html", "{contents}");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();

    // The two cases that parse name the folder Two, so if one were adopted the answer would no
    // longer be "One".
    const struct {
        const char* what;
        std::string settings;
        std::string problem;
    } cases[] = {
        {"a file that does not parse", "{\"http_servers\": ,]", "syntax error"},
        {"a misspelt key",
         R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
             R"(}}, "applications": {"site": {"domains": [""],
                               "rotues": ["get:/ ./Two"]}}})",
         "rotues: unknown key; did you mean routes?"},
        {"a certificate that does not load",
         R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
             R"(, "certificate": "none.pem", "certificate_key": "none.key"}},
             "applications": {"site": {"domains": [""], "routes": ["get:/ ./Two"]}}})",
         "certificate none.pem"},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kovra.Write("Kovra.go.settings.json", c.settings);
        ASSERT_TRUE(kovra.Signal(SIGHUP));
        ++refusals;
        // Stderr holds the output of earlier cases as well, so the refusals are counted: the third
        // case waits for the third message and cannot pass on the first two.
        EXPECT_TRUE(testwait::Eventually([&] {
            std::string errors = kovra.Stderr();
            std::size_t count = 0;
            for (std::size_t at = errors.find("kovra: reload refused"); at != std::string::npos;
                 at = errors.find("kovra: reload refused", at + 1))
                ++count;
            return count >= refusals;
        })) << kovra.Stderr();
        EXPECT_NE(kovra.Stderr().find(c.problem), std::string::npos) << kovra.Stderr();
        // The problem named is the only one: the rest of each configuration is sound.
        EXPECT_EQ(kovra.Stderr().find("template"), std::string::npos) << kovra.Stderr();
        // Asked only after the refusal was reported, so the answer comes from whatever the server
        // kept after reading the bad file.
        auto answer = testhttp::Exchange(port, testhttp::Get("/who.txt"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "One");
    }
    EXPECT_EQ(kovra.Stop(), 0);
}

TEST(Reload, AServerWhoseAddressChangedMovesThere) {
    const int port = testhttp::FreePort();
    // Two calls may return the same number, as nothing holds the first port, so the draw is
    // repeated until they differ.
    int moved = testhttp::FreePort();
    while (moved == port) moved = testhttp::FreePort();
    KovraProcess kovra(Settings(port, "One"));
    kovra.Write("One/who.txt", "One");
    kovra.Write("HTML/page.html", "{contents}");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    kovra.Write("Kovra.go.settings.json", Settings(moved, "One"));
    ASSERT_TRUE(kovra.Signal(SIGHUP));
    // Each try opens a new connection; it succeeds once something listens on the new port.
    ASSERT_TRUE(testwait::Eventually([&] { return testhttp::Connection(moved).Ok(); }))
        << kovra.Stderr();
    EXPECT_EQ(testhttp::Exchange(moved, testhttp::Get("/who.txt"))->body, "One");
    // The old address drains and closes.
    EXPECT_TRUE(testwait::Eventually([&] { return !testhttp::Connection(port).Ok(); }))
        << kovra.Stderr();
    EXPECT_EQ(kovra.Stop(), 0);
}

}  // namespace
