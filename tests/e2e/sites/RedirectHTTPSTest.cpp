// A plain server entry with "redirect_https": the real server sends every request, whatever
// its method or target, to the same host and target over HTTPS, and refuses host values that
// are no host.

#include <gtest/gtest.h>

#include <string>

#include "e2e/sites/SiteProcess.h"

namespace {

using sites_test::SiteProcess;

TEST(RedirectHTTPS, EveryRequestIsSentToTheSameHostAndTargetOverHTTPS) {
    SiteProcess site("basic", [](const std::filesystem::path& root, int port) {
        const auto file = root / "Kovra.go.settings.json";
        std::string text = sites_test::ReadFile(file);
        const std::string entry = "\"port\": " + std::to_string(port) + "}";
        const size_t at = text.find(entry);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, entry.size(),
                     "\"port\": " + std::to_string(port) + ", \"redirect_https\": 8443}");
        sites_test::WriteFile(file, text);
    });
    ASSERT_TRUE(site.Ready()) << site.Stderr();

    const struct {
        const char* request;
        int status;
        const char* location;  // "" when none
    } cases[] = {
        {"GET /marker.txt?x=1 HTTP/1.1\r\nHost: site.test:8080\r\n\r\n", 308,
         "https://site.test:8443/marker.txt?x=1"},
        {"POST /form HTTP/1.1\r\nHost: www.example.org\r\nContent-Length: 3\r\n\r\nabc", 308,
         "https://www.example.org:8443/form"},
        {"GET //other.test/x HTTP/1.1\r\nHost: site.test\r\n\r\n", 308,
         "https://site.test:8443//other.test/x"},
        // An absolute-form target names the host itself.
        {"GET http://abs.test:81/y HTTP/1.1\r\nHost: ignored.test\r\n\r\n", 308,
         "https://abs.test:8443/y"},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 308, "https://[::1]:8443/"},
        {"GET / HTTP/1.1\r\nHost: evil.test@site.test\r\n\r\n", 400, ""},
        {"GET / HTTP/1.1\r\nHost: site.test:x\r\n\r\n", 400, ""},
        {"GET / HTTP/1.0\r\n\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        auto response = testhttp::Exchange(site.port, c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, c.status) << c.request;
        EXPECT_EQ(response->Header("location"), c.location) << c.request;
    }
    // No application was asked: every request is traced, and none reached the routes.
    const std::string trace = site.WaitStderr("get:[::1]:80/");
    ASSERT_NE(trace.find("get:[::1]:80/"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("RoutesManager::Go"), std::string::npos) << trace;
}

}  // namespace
