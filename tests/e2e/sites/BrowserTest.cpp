// The demo site in a real browser: headless Chromium loads the home page, runs its script
// and hands back the DOM, in which the menu, the title and the licence badges must stand.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "e2e/sites/SiteProcess.h"

namespace {

const char* const chromium = "/usr/bin/chromium";

// Runs `command` and returns what it wrote on standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 65536> buffer;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), got);
    ::pclose(pipe);
    return out;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(DemoSiteInBrowser, HomePageShowsMenuTitleAndLicences) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";

    // The demo's own settings, moved from its public port to a free loopback one.
    sites_test::SiteProcess site(
        std::string(KOVRA_SOURCE_DIR) + "/example",
        [](const std::filesystem::path& root, int port) {
            auto file = root / "Kovra.go.settings.json";
            std::string text = sites_test::ReadFile(file);
            const std::string from = "\"port\": 38080";
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(),
                         "\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port));
            sites_test::WriteFile(file, text);
        });
    ASSERT_TRUE(site.Ready()) << site.Stderr();

    std::string profile = (site.root / "chromium-profile").string();
    std::string dom = Output(
        std::string("timeout 90 ") + chromium +
        " --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run"
        " --disable-component-update --disable-sync --user-data-dir=" +
        profile + " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" +
        std::to_string(site.port) + "/ 2>/dev/null");
    ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM";

    EXPECT_NE(dom.find("<title>Welcome to Kovra · Kovra</title>"), std::string::npos);
    EXPECT_NE(dom.find("<h1>Welcome to Kovra</h1>"), std::string::npos);

    size_t menu = dom.find("<nav class=\"main-menu\">");
    ASSERT_NE(menu, std::string::npos) << dom;
    size_t menu_end = dom.find("</nav>", menu);
    std::string nav = dom.substr(menu, menu_end - menu);
    EXPECT_EQ(Count(nav, "<li>"), 7u) << nav;
    EXPECT_NE(nav.find("href=\"/docs/\""), std::string::npos);
    EXPECT_NE(nav.find(">Reference</span>"), std::string::npos);
    // The page script marked the current page in the menu.
    EXPECT_NE(nav.find("aria-current=\"page\""), std::string::npos) << nav;

    size_t licenses = dom.find("<span class=\"licenses\">");
    ASSERT_NE(licenses, std::string::npos) << dom;
    EXPECT_NE(dom.find("class=\"license gpl-v3\"", licenses), std::string::npos);
    EXPECT_NE(dom.find("class=\"license cc-by-nc-sa-4\"", licenses), std::string::npos);
    EXPECT_NE(dom.find("The Kovra developers. All rights reserved.", licenses), std::string::npos);

    // The rendered document itself, completed by the page script.
    EXPECT_NE(dom.find("<h2 class=\"qlo-title\""), std::string::npos);
    EXPECT_NE(dom.find("data-menu-processed=\"true\""), std::string::npos);
}

}  // namespace
