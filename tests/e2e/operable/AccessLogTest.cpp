// The access log as an operator meets it: rotated (rename, SIGUSR1) three times while
// clients keep asking, every request's line is in exactly one of the files; the combined
// format is read by GoAccess without a failed line; the JSON format carries what it promises.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Command.h"
#include "Support/Eventually.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TempTree.h"

using namespace std::chrono_literals;

namespace {

// `log_settings` is pasted as it stands into the "www" object, right after the port and a comma,
// so it must be one or more complete JSON members with no comma at either end, such as
// "access_log": "access.log".
std::string Settings(int port, const std::string& log_settings) {
    return R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           ", " + log_settings + R"(}},
        "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})";
}

// getline drops the newline and a final newline adds no empty entry: "a\nb\n" gives two lines. An
// empty file gives none, which is what the checks on empty logs and line counts rest on.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each request carries its own id in the query, and a client records the id once the 200 arrived.
// With the server gone, the ids found in the four log files are compared with the recorded ones in
// both directions.
TEST(AccessLog, ThreeRotationsUnderLoadLoseAndRepeatNoLine) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, R"("access_log": "logs/access.log")"));
    kovra.Write("Public/a.txt", "a");
    // The log's folder exists before the server starts, so opening the log does not depend on
    // anyone creating it.
    std::filesystem::create_directories(kovra.Site() / "logs");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // Guards ids while the clients run. After they are joined the test reads ids without it.
    std::mutex ids_mutex;
    std::vector<std::string> ids;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            std::optional<testhttp::Connection> connection;
            for (int n = 0; !stop; ++n) {
                // The connection is kept from request to request and replaced only when it is
                // missing or no longer usable.
                if (!connection || !connection->Ok()) connection.emplace(port);
                // Client and counter together make the id unique, and n advances after a failure
                // too: client 2's sixth request is "2-5".
                const std::string id = std::to_string(client) + "-" + std::to_string(n);
                std::optional<testhttp::Response> answer;
                if (connection->Send(testhttp::Get("/a.txt?id=" + id))) answer = connection->Read();
                if (!answer || answer->status != 200) {
                    // The id of a failed request is not recorded although its line may have been
                    // logged, so the comparison of ids holds only with failures at zero, as is
                    // expected below.
                    ++failures;
                    connection.reset();
                    continue;
                }
                std::lock_guard lock(ids_mutex);
                ids.push_back(id);
                ++answered;
            }
        });
    }
    const std::filesystem::path logs = kovra.Site() / "logs";
    for (int rotation = 1; rotation <= 3; ++rotation) {
        // The count is taken anew in each round: 200 more answers must arrive before the next
        // rename, so each file is written under load.
        const int before = answered;
        ASSERT_TRUE(testwait::Eventually([&] { return answered >= before + 200; }));
        // Renaming does not disturb a file that is open: until the server acts on the signal, its
        // lines still go to the renamed file.
        std::filesystem::rename(logs / "access.log",
                                logs / ("access.log." + std::to_string(rotation)));
        ASSERT_TRUE(kovra.Signal(SIGUSR1));
        // The next round renames access.log again, and rename throws when the file is not there,
        // so the reopened file must exist first.
        ASSERT_TRUE(
            testwait::Eventually([&] { return std::filesystem::exists(logs / "access.log"); }));
    }
    // Another 200 answers after the third rotation give the last access.log lines of its own.
    const int before = answered;
    ASSERT_TRUE(testwait::Eventually([&] { return answered >= before + 200; }));
    stop = true;
    // The clients end before the server is stopped, or its shutdown would count as failures. The
    // files are read after its exit, when no more lines can come.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(kovra.Stop(), 0);
    EXPECT_EQ(failures, 0);

    std::map<std::string, int> seen;
    for (const char* file : {"access.log.1", "access.log.2", "access.log.3", "access.log"}) {
        const std::vector<std::string> lines = Lines(testfs::ReadFile(logs / file));
        // Each file got lines of its own: the server wrote to every file in turn.
        EXPECT_FALSE(lines.empty()) << file;
        for (const std::string& line : lines) {
            const std::size_t at = line.find("?id=");
            ASSERT_NE(at, std::string::npos) << line;
            // The id ends at the space before the protocol: "/a.txt?id=2-5 HTTP/1.1" yields "2-5",
            // the 4 being the length of "?id=".
            const std::size_t end = line.find(' ', at);
            ++seen[line.substr(at + 4, end - at - 4)];
            // Status 200, the one byte of a.txt, and a dash each for the absent Referer and
            // User-Agent.
            EXPECT_NE(line.find("\" 200 1 \"-\" \"-\""), std::string::npos) << line;
        }
    }
    // Equal sizes rule out a logged id that no client recorded. This must come before the loop,
    // where seen[id] inserts a zero for a lost line; a repeated line reads 2.
    EXPECT_EQ(seen.size(), ids.size());
    for (const std::string& id : ids) EXPECT_EQ(seen[id], 1) << id;
}

// Eight awkward requests are logged, then the real GoAccess parses the log and its JSON report is
// checked for both failed and total lines.
TEST(AccessLog, GoAccessReadsTheCombinedLogWithoutAFailedLine) {
    const std::string goaccess = "/usr/bin/goaccess";
    if (::access(goaccess.c_str(), X_OK) != 0)
        GTEST_SKIP() << "goaccess is not installed (scripts/deps.sh installs it for make test)";
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, R"("access_log": "access.log")"));
    kovra.Write("Public/a.txt", "a");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    // What clients send that a careless log would break its lines or fields on.
    const std::vector<std::string> requests = {
        testhttp::Get("/a.txt"),
        "GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: Mo\"zilla \\ 5\r\nReferer: "
        "http://e.com/\"q\r\n\r\n",
        "GET /%22quoted%22?x=\xc3\xa9\"\\ HTTP/1.1\r\nHost: x\r\n\r\n",
        "HEAD /a.txt HTTP/1.0\r\n\r\n",
        "GET /missing HTTP/1.1\r\nHost: x\r\nUser-Agent: \x01\x7f\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",                             // no Host: 400
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n",  // past the head limit: 431
        "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const std::string& request : requests) {
        testhttp::Connection connection(port);
        ASSERT_TRUE(connection.Ok());
        // The result of sending is not checked, since a server may answer an oversized head before
        // taking all of it. The answer read next is what counts.
        connection.Send(request);
        // An answer to HEAD announces a length but has no body, so Read must be told not to wait
        // for one. The message is cut to 40 characters because of the 20000-byte target.
        EXPECT_TRUE(connection.Read(request.rfind("HEAD", 0) == 0)) << request.substr(0, 40);
    }
    EXPECT_EQ(kovra.Stop(), 0);
    const std::string log = kovra.Site() / "access.log";
    const std::vector<std::string> lines = Lines(testfs::ReadFile(log));
    // Refused requests are logged too, and a raw line break inside a field would raise the count.
    EXPECT_EQ(lines.size(), requests.size()) << testfs::ReadFile(log);

    TempTree tree("kovra-goaccess");
    const std::string report = tree.Path("report.json");
    // The machine's own GoAccess configuration is left out so that it cannot change the result,
    // and errors are sent to the captured text for the message below.
    const CommandResult run =
        RunCommand(goaccess + " '" + log + "' --log-format=COMBINED --no-global-config -o '" +
                   report + "' 2>&1");
    ASSERT_EQ(run.status, 0) << run.text;
    const nlohmann::json general = nlohmann::json::parse(tree.Read("report.json"))["general"];
    EXPECT_EQ(general["failed_requests"], 0) << general.dump();
    // No failed lines alone would also be true of a log that was not read, so the total must match
    // as well.
    EXPECT_EQ(general["total_requests"], requests.size()) << general.dump();
}

TEST(AccessLog, JSONLinesAndTheClientBehindATrustedProxy) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, R"("access_log": "access.json", "access_log_format": "json",
                                         "trusted_proxies": ["127.0.0.0/8"])"));
    kovra.Write("Public/a.txt", "abc");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    // The peer is on loopback and so is the last forwarded entry, both inside the trusted range;
    // the first entry is outside it and is therefore the client expected below.
    auto answer = testhttp::Exchange(
        port,
        "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9, 127.0.0.5\r\n"
        "User-Agent: probe\r\n\r\n");
    ASSERT_TRUE(answer);
    // Without a forwarded header the client is the peer itself. HTTP/1.0 needs no Host, so this
    // reaches the 404 instead of a 400.
    answer = testhttp::Exchange(port, "GET /none HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(kovra.Stop(), 0);
    const std::vector<std::string> lines = Lines(testfs::ReadFile(kovra.Site() / "access.json"));
    ASSERT_EQ(lines.size(), 2u);
    // Lines come in the order the answers finished, which two threads may swap.
    const bool in_order = nlohmann::json::parse(lines[0])["target"] == "/a.txt";
    const nlohmann::json first = nlohmann::json::parse(lines[in_order ? 0 : 1]);
    EXPECT_EQ(first["client"], "203.0.113.9");
    EXPECT_EQ(first["status"], 200);
    EXPECT_EQ(first["bytes"], 3);
    EXPECT_EQ(first["protocol"], "HTTP/1.1");
    EXPECT_EQ(first["user_agent"], "probe");
    // Over plain HTTP the field is still present, as an empty string.
    EXPECT_EQ(first["tls"], "");
    // The parser gives this type only to whole numbers that are not negative, so a fraction, a
    // minus sign or a quoted number fails here.
    EXPECT_TRUE(first["duration_us"].is_number_unsigned());
    const nlohmann::json second = nlohmann::json::parse(lines[in_order ? 1 : 0]);
    EXPECT_EQ(second["client"], "127.0.0.1");
    EXPECT_EQ(second["status"], 404);
    EXPECT_EQ(second["protocol"], "HTTP/1.0");
}

}  // namespace
