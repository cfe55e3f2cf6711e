// The metrics page as a collector reads it: histogram buckets that add up, labels that stay
// one label whatever the server's name holds, and a page promtool accepts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "HTTP/HTTPMetrics.h"
#include "Support/Command.h"
#include "Support/TempTree.h"

namespace {

std::string Line(const std::string& page, const std::string& start) {
    const std::size_t at = page.find("\n" + start);
    if (at == std::string::npos) return "";
    return page.substr(at + 1, page.find('\n', at + 1) - at - 1);
}

TEST(MetricsPage, BucketsAddUpAndOddServerNamesStayOneLabel) {
    const std::string name = "odd \"name\" \\ with\nline";
    auto server = HTTP::ServerMetrics(name);
    // The same record for the same name: a server started again counts on.
    EXPECT_EQ(HTTP::ServerMetrics(name), server);
    using std::chrono::microseconds;
    server->Count(200, 10, microseconds(500));        // <= 1 ms
    server->Count(200, 20, microseconds(3000));       // <= 5 ms
    server->Count(404, 0, microseconds(1000));        // exactly on a bound: in it
    server->Count(500, 5, microseconds(20'000'000));  // past the last bound
    server->Count(1200, 0, microseconds(1));          // no such status: timed, not by code

    const std::string page = "\n" + HTTP::RenderMetrics("1.2.3");
    const std::string label = R"(server="odd \"name\" \\ with\nline")";
    EXPECT_EQ(Line(page, "kovra_http_requests_total{" + label + ",code=\"200\"}"),
              "kovra_http_requests_total{" + label + ",code=\"200\"} 2");
    EXPECT_EQ(Line(page, "kovra_http_requests_total{" + label + ",code=\"404\"}"),
              "kovra_http_requests_total{" + label + ",code=\"404\"} 1");
    const std::string bucket = "kovra_http_request_duration_seconds_bucket{" + label + ",le=";
    const struct {
        const char* le;
        int count;
    } buckets[] = {{"0.001", 3}, {"0.0025", 3}, {"0.005", 4}, {"10", 4}, {"+Inf", 5}};
    for (const auto& b : buckets) {
        const std::string start = bucket + "\"" + b.le + "\"}";
        EXPECT_EQ(Line(page, start), start + " " + std::to_string(b.count)) << b.le;
    }
    EXPECT_EQ(Line(page, "kovra_http_request_duration_seconds_count{" + label + "}"),
              "kovra_http_request_duration_seconds_count{" + label + "} 5");
    EXPECT_EQ(Line(page, "kovra_http_response_body_bytes_total{" + label + "}"),
              "kovra_http_response_body_bytes_total{" + label + "} 35");
    EXPECT_EQ(Line(page, "kovra_build_info"), "kovra_build_info{version=\"1.2.3\"} 1");

    if (::access("/usr/bin/promtool", X_OK) != 0) {
        ADD_FAILURE() << "promtool is not installed (scripts/deps.sh installs it for make test)";
        return;
    }
    TempTree tree("kovra-metrics-page");
    const std::string file = tree.Write("page.txt", page.substr(1));
    const CommandResult checked =
        RunCommand("/usr/bin/promtool check metrics < '" + file + "' 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.text;
    EXPECT_EQ(checked.text, "");
}

}  // namespace
