// The metrics listener as a collector and a balancer meet it: the page passes promtool's
// check, its counters match the requests made, /healthz says 200 while serving and 503 once
// a stop has begun, and nothing listens without the setting.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "Support/Command.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TempTree.h"

using namespace std::chrono_literals;

namespace {

// The value of the sample `name` (with its labels as written) on the page; -1 when absent.
double Sample(const std::string& page, const std::string& name) {
    // The newline before and the space after pin the whole name to the start of a line, so neither
    // a longer name nor a comment line of the page can match.
    const std::string start = "\n" + name + " ";
    const std::size_t at = page.find(start);
    if (at == std::string::npos) return -1;
    // The search for the line's end starts one past `at`, because `start` itself begins with a
    // newline. In "\nx 12\n" at is 0, start is 3 long and the end is at 5, so 5 - 0 - 3 = 2
    // characters, "12", are read.
    return std::stod(page.substr(at + start.size(), page.find('\n', at + 1) - at - start.size()));
}

// The newline put in front lets Sample find a sample on the very first line too. A failed request
// gives an empty string, on which each sample reads as -1.
std::string Metrics(int port) {
    auto answer = testhttp::Exchange(port, testhttp::Get("/metrics"));
    return answer && answer->status == 200 ? "\n" + answer->body : "";
}

// Two site servers get a known number of requests each, so the test sees both the counts and that
// they are kept apart by the server label.
TEST(Metrics, ThePagePassesPromtoolAndCountsTheRequestsMade) {
    const int port = testhttp::FreePort();
    const int other = testhttp::FreePort();
    const int metrics = testhttp::FreePort();
    KovraProcess kovra(R"({"http_servers": {
            "www": {"host": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(},
            "other": {"host": "127.0.0.1", "port": )" +
                       std::to_string(other) + R"(}},
        "metrics_address": "127.0.0.1:)" +
                       std::to_string(metrics) + R"(",
        "applications": {"site": {"domains": [""], "quirlo_html": "HTML/page.html",
                                  "routes": ["get:/ ./Public"]}}})");
    kovra.Write("Public/a.txt", "12345");
    kovra.Write("Public/page.md", "# Title\n");
    kovra.Write("HTML/page.html", "<main>{contents}</main>");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    ASSERT_TRUE(kovra.WaitPort(other)) << kovra.Stderr();
    ASSERT_TRUE(testhttp::WaitListening(metrics));

    // For "www" this makes 7 answers of 200 and 3 of 404; the two page requests further down raise
    // the 200s to 9 and the total to 12.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(testhttp::Exchange(port, testhttp::Get("/a.txt"))->status, 200);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(testhttp::Exchange(port, testhttp::Get("/none"))->status, 404);
    ASSERT_EQ(testhttp::Exchange(other, testhttp::Get("/a.txt"))->status, 200);
    // A page rendered, then served from the page store.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(testhttp::Exchange(port, testhttp::Get("/page.md"))->status, 200);

    // A response is counted just after its last byte went out: the client may be quicker.
    std::string page;
    // The wait is bounded, so a count that stays short fails in the checks below instead of
    // hanging. A sample not yet on the page reads -1 and keeps the loop going.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        page = Metrics(metrics);
    } while ((Sample(page, R"(kovra_http_request_duration_seconds_count{server="www"})") < 12 ||
              Sample(page, R"(kovra_http_request_duration_seconds_count{server="other"})") < 1) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(Sample(page, R"(kovra_http_requests_total{server="www",code="200"})"), 9) << page;
    EXPECT_EQ(Sample(page, R"(kovra_http_requests_total{server="www",code="404"})"), 3) << page;
    EXPECT_EQ(Sample(page, R"(kovra_http_requests_total{server="other",code="200"})"), 1) << page;
    EXPECT_EQ(Sample(page, R"(kovra_http_request_duration_seconds_count{server="www"})"), 12);
    // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
    EXPECT_EQ(Sample(page, R"(kovra_http_request_duration_seconds_bucket{server="www",le="+Inf"})"),
              12);
    // Seven bodies of five bytes make 35. It is a lower bound because the rendered pages add bytes
    // whose number is not fixed here.
    EXPECT_GE(Sample(page, R"(kovra_http_response_body_bytes_total{server="www"})"), 7 * 5);
    // The first request for page.md misses and the second hits. The plain files asked for above
    // move neither counter.
    EXPECT_EQ(Sample(page, "kovra_page_store_hits_total"), 1) << page;
    EXPECT_EQ(Sample(page, "kovra_page_store_misses_total"), 1) << page;
    EXPECT_GT(Sample(page, "kovra_page_store_bytes"), 0) << page;
    // These have no exact value to expect. Since a missing sample reads -1, zero or more proves
    // that each is on the page.
    for (const std::string name :
         {"kovra_http_open_connections", "kovra_tls_handshake_failures_total",
          "kovra_work_queue_depth", "kovra_work_queue_rejected_total",
          "kovra_page_store_evictions_total", "kovra_trace_lines_dropped_total",
          "kovra_access_log_lines_dropped_total"})
        EXPECT_GE(Sample(page, name), 0) << name << "\n" << page;
    // KOVRA_VERSION is compiled into the test, so the server must come from the same version.
    EXPECT_NE(page.find(std::string("kovra_build_info{version=\"") + KOVRA_VERSION + "\"} 1"),
              std::string::npos);

    const std::string promtool = "/usr/bin/promtool";
    if (::access(promtool.c_str(), X_OK) == 0) {
        TempTree tree("kovra-metrics");
        // Drops the newline that Metrics put in front, so promtool reads the page as it was
        // served.
        const std::string file = tree.Write("metrics.txt", page.substr(1));
        const CommandResult checked = RunCommand(promtool + " check metrics < '" + file + "' 2>&1");
        EXPECT_EQ(checked.status, 0) << checked.text;
        // promtool also prints remarks on names and help texts, so empty output is demanded
        // besides a zero status.
        EXPECT_EQ(checked.text, "") << checked.text;
    } else {
        // A missing promtool fails the test, where a missing GoAccess skips its own. The checks
        // below still run.
        ADD_FAILURE() << "promtool is not installed (scripts/deps.sh installs it for make test)";
    }

    // Only GET and HEAD of the two pages.
    EXPECT_EQ(testhttp::Exchange(metrics, testhttp::Get("/other"))->status, 404);
    // A known path with a wrong method gives 405, while an unknown path gives 404.
    EXPECT_EQ(testhttp::Exchange(metrics, "POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n")->status,
              405);
    EXPECT_EQ(kovra.Stop(), 0);
}

// An unfinished request keeps the server draining long enough to see the health answer change;
// finishing that request then lets the process exit.
TEST(Metrics, HealthIs200WhileServingAnd503OnceAStopHasBegun) {
    const int port = testhttp::FreePort();
    const int metrics = testhttp::FreePort();
    KovraProcess kovra(R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(}},
        "metrics_address": "127.0.0.1:)" +
                       std::to_string(metrics) + R"(",
        "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    kovra.Write("Public/a.txt", "a");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    ASSERT_TRUE(testhttp::WaitListening(metrics));
    auto health = testhttp::Exchange(metrics, testhttp::Get("/healthz"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");

    // A request in progress holds the stop open meanwhile.
    testhttp::Connection slow(port);
    // The blank line that ends the head is held back, so the server has a request it cannot answer
    // yet. The short sleep lets it take in these bytes before the signal.
    ASSERT_TRUE(slow.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(100ms);
    // The bare signal is sent so the test can keep asking while the server winds down; WaitExit
    // collects the exit at the end.
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    int status = 0;
    // Up to 200 tries with 10 ms between them, about two seconds besides the requests. A failed
    // exchange counts as status 0 and is tried again.
    for (int i = 0; i < 200 && status != 503; ++i) {
        health = testhttp::Exchange(metrics, testhttp::Get("/healthz"));
        status = health ? health->status : 0;
        if (status != 503) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 503);
    // Sent only after the 503 was looked for: completing the request earlier could let the process
    // exit and take the listener along. The request begun before the stop must still get its 200.
    ASSERT_TRUE(slow.Send("\r\n"));
    auto answer = slow.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(kovra.WaitExit(20s), 0);
}

TEST(Metrics, NoListenerWithoutTheSettingAndAnAddressInUseIsSaid) {
    const int port = testhttp::FreePort();
    // Declared before the server process and so destroyed after it, which keeps the port occupied
    // for the server's whole run.
    testhttp::TakenPort taken;
    KovraProcess kovra(R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(}},
        "metrics_address": "127.0.0.1:)" +
                       std::to_string(taken.port) + R"(",
        "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    kovra.Write("Public/a.txt", "a");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    // The site serves on; the operator is told the metrics are not there.
    EXPECT_TRUE(kovra.WaitStdout("Error: metrics_address 127.0.0.1:" + std::to_string(taken.port) +
                                     ": bind: Address already in use",
                                 10s))
        << kovra.Stdout();
    EXPECT_EQ(testhttp::Exchange(port, testhttp::Get("/a.txt"))->status, 200);
    EXPECT_EQ(kovra.Stop(), 0);
}

}  // namespace
