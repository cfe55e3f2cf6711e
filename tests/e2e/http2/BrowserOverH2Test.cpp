// The demo site over HTTPS in headless Chromium, which takes h2 when ALPN offers it: the page
// comes out whole (its script ran), and the server's access log shows that the page and every
// asset the browser asked for came over HTTP/2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Command.h"
#include "Support/TLSClient.h"
#include "Support/TempTree.h"
#include "e2e/sites/SiteProcess.h"

namespace {

const char* const chromium = "/usr/bin/chromium";

// The lines of the access log once they name every one of `targets`, or what there is after
// 30 s (the log writes its lines out every 100 ms).
std::vector<std::string> LogLines(const std::filesystem::path& log,
                                  const std::vector<std::string>& targets) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::vector<std::string> lines;
        std::istringstream text(std::filesystem::exists(log) ? sites_test::ReadFile(log) : "");
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        bool all = true;
        for (const std::string& target : targets) {
            bool seen = false;
            for (const std::string& line : lines)
                seen = seen || line.find("\"GET " + target + " ") != std::string::npos;
            all = all && seen;
        }
        if (all || std::chrono::steady_clock::now() > until) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

TEST(DemoSiteInBrowserOverH2, PageAndAssetsComeOverHTTP2) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    TempTree keys("kovra-h2-browser");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    std::filesystem::path log;
    // The demo's own settings, on a free loopback port, with a test certificate and a log.
    sites_test::SiteProcess site(
        std::string(KOVRA_SOURCE_DIR) + "/example",
        [&](const std::filesystem::path& root, int port) {
            log = root / "access.log";
            const auto file = root / "Kovra.go.settings.json";
            std::string text = sites_test::ReadFile(file);
            const std::string from = "\"port\": 38080";
            const std::size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(),
                         "\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                             ", \"certificate\": \"" + made.certificate +
                             "\", \"certificate_key\": \"" + made.key + "\", \"access_log\": \"" +
                             log.string() + "\"");
            sites_test::WriteFile(file, text);
        });
    ASSERT_TRUE(site.Ready()) << site.Stderr();

    // The certificate is the test's own: the browser is told to take it.
    const std::string profile = (site.root / "chromium-profile").string();
    const std::string dom = Output(
        std::string("timeout 90 ") + chromium +
        " --headless --no-sandbox --disable-gpu --disable-background-networking"
        " --no-first-run --disable-component-update --disable-sync --ignore-certificate-errors"
        " --user-data-dir=" +
        profile + " --virtual-time-budget=5000 --dump-dom https://127.0.0.1:" +
        std::to_string(site.port) + "/ 2>/dev/null");
    ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM";
    EXPECT_NE(dom.find("<h1>Welcome to Kovra</h1>"), std::string::npos);
    // The page script ran: the scripts came, and so did the rest of the page's assets.
    EXPECT_NE(dom.find("data-menu-processed=\"true\""), std::string::npos);

    const std::vector<std::string> assets = {"/", "/css/kovra.css", "/css/quirlo.css",
                                             "/js/quirlo.js", "/js/kovra.js"};
    const std::vector<std::string> lines = LogLines(log, assets);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (const std::string& target : assets) {
        SCOPED_TRACE(target);
        EXPECT_NE(all.find("\"GET " + target + " HTTP/2.0\" 200 "), std::string::npos) << all;
    }
    // Nothing at all came over HTTP/1.1.
    for (const std::string& line : lines)
        EXPECT_NE(line.find(" HTTP/2.0\" "), std::string::npos) << line;
}
