// The demo site in a real browser: headless Chromium loads the home page, runs its script
// and hands back the DOM, in which the menu, the title and the licence badges must stand;
// from that DOM every link of the site is followed.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "Support/Command.h"
#include "e2e/sites/SiteProcess.h"

namespace {

const char* const chromium = "/usr/bin/chromium";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The demo's own settings, moved from its public port to a free loopback one.
std::unique_ptr<sites_test::SiteProcess> DemoSite() {
    return std::make_unique<sites_test::SiteProcess>(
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
}

// The DOM of `target` once the browser has run the page's script.
std::string DumpDom(const sites_test::SiteProcess& site, const std::string& target) {
    std::string profile = (site.root / "chromium-profile").string();
    return Output(std::string("timeout 90 ") + chromium +
                  " --headless --no-sandbox --disable-gpu --disable-background-networking"
                  " --no-first-run --disable-component-update --disable-sync --user-data-dir=" +
                  profile + " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" +
                  std::to_string(site.port) + target + " 2>/dev/null");
}

TEST(DemoSiteInBrowser, HomePageShowsMenuTitleAndLicences) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    auto site = DemoSite();
    ASSERT_TRUE(site->Ready()) << site->Stderr();
    std::string dom = DumpDom(*site, "/");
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

// The same-site addresses that `html` links to (href and src), resolved against the page at
// `page` as a browser resolves them; fragments dropped.
std::vector<std::string> SiteLinks(const std::string& page, const std::string& html) {
    std::vector<std::string> values;
    for (const char* name : {" href=\"", " src=\""}) {
        for (size_t at = html.find(name); at != std::string::npos; at = html.find(name, at)) {
            at += std::strlen(name);
            size_t end = html.find('"', at);
            if (end == std::string::npos) break;
            values.push_back(html.substr(at, end - at));
        }
    }
    std::vector<std::string> links;
    for (std::string link : values) {
        link = link.substr(0, link.find('#'));
        const size_t colon = link.find(':');
        const bool has_scheme = colon != std::string::npos && colon < link.find_first_of("/?");
        if (link.empty() || link.starts_with("//") || has_scheme)
            continue;  // another site, or mailto:, tel:, data: ...
        if (!link.starts_with("/")) link = page.substr(0, page.rfind('/') + 1) + link;
        // "." and ".." segments, as the browser removes them before asking.
        std::vector<std::string> segments;
        std::string query;
        if (size_t q = link.find('?'); q != std::string::npos) {
            query = link.substr(q);
            link.resize(q);
        }
        std::stringstream parts(link.substr(1));
        for (std::string segment; std::getline(parts, segment, '/');) {
            if (segment == ".") continue;
            if (segment == "..") {
                if (!segments.empty()) segments.pop_back();
                continue;
            }
            segments.push_back(segment);
        }
        std::string resolved;
        for (const std::string& segment : segments) resolved += "/" + segment;
        if (resolved.empty() || link.ends_with("/")) resolved += "/";
        links.push_back(resolved + query);
    }
    return links;
}

TEST(DemoSiteInBrowser, EveryLinkFromTheHomePageLeadsSomewhere) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    auto site = DemoSite();
    ASSERT_TRUE(site->Ready()) << site->Stderr();
    // The home page as the browser has it, links its script adds included; from there on
    // every page the server sends is followed.
    std::string dom = DumpDom(*site, "/");
    ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM";

    // The examples that show a missing file on purpose: each gets the site's error page.
    const std::set<std::string> missing_on_purpose{"/docs/parts/missing.md", "/images/missing.png",
                                                   "/no-such-page"};
    // A folder asked without its slash and moved pages: followed to where they lead.
    const std::set<std::string> redirected{"/docs", "/guide", "/manual/code"};
    std::map<std::string, int> status;
    std::vector<std::string> queue = SiteLinks("/", dom);
    status["/"] = 200;
    while (!queue.empty() && status.size() < 500) {
        std::string target = queue.back();
        queue.pop_back();
        if (status.count(target)) continue;
        testhttp::Response response = site->Get(target, "localhost");
        status[target] = response.status;
        if (response.status >= 300 && response.status < 400) {
            const std::string location = response.Header("location");
            EXPECT_TRUE(location.starts_with("/") && !location.starts_with("//"))
                << target << " -> " << location;
            queue.push_back(location);
            continue;
        }
        if (response.status == 404) {
            EXPECT_NE(response.body.find("Nothing lives at this address"), std::string::npos)
                << target << " is not answered with the site's error page";
            EXPECT_EQ(response.Header("content-type"), "text/html;charset=utf-8") << target;
        }
        if (response.status != 200 || response.Header("content-type").find("text/html") != 0)
            continue;
        EXPECT_EQ(response.body.find("{title}"), std::string::npos)
            << target << " has a placeholder left in it";
        for (std::string& link : SiteLinks(target, response.body)) queue.push_back(link);
    }

    for (const auto& [target, code] : status) {
        if (missing_on_purpose.count(target)) {
            EXPECT_EQ(code, 404) << target;
        } else if (redirected.count(target)) {
            EXPECT_TRUE(code == 301 || code == 302) << target << ": " << code;
        } else {
            EXPECT_EQ(code, 200) << target;
        }
    }
    // The crawl reached the include examples, nested ones included.
    for (const char* target :
         {"/docs/includes.md", "/docs/parts/part.md", "/docs/part.md", "/docs/parts/whole.q.md",
          "/docs/parts/card.html", "/docs/parts/missing.md", "/css/kovra.css", "/js/kovra.js",
          "/docs/text", "/docs", "/guide", "/manual/code", "/docs/code.md", "/no-such-page"}) {
        EXPECT_TRUE(status.count(target)) << target << " was not reached";
    }
}

// The href of the menu link the page script marked as the current page; empty when none.
std::string CurrentMenuLink(const std::string& dom) {
    const size_t mark = dom.find("aria-current=\"page\"");
    if (mark == std::string::npos) return {};
    const size_t open = dom.rfind("<a ", mark);
    const size_t href = dom.find("href=\"", open);
    if (open == std::string::npos || href == std::string::npos || href > mark) return {};
    const size_t end = dom.find('"', href + 6);
    return dom.substr(href + 6, end - href - 6);
}

TEST(DemoSiteInBrowser, AddressesLeadWhereTheSiteSendsThem) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    auto site = DemoSite();
    ASSERT_TRUE(site->Ready()) << site->Stderr();
    const struct {
        const char* target;
        const char* title;
        const char* current;  // the menu link of the page the browser ends on, "" for none
    } cases[] = {
        // A folder without its slash: the browser is sent on, and the page knows it is at
        // /docs/ (its relative links resolve there).
        {"/docs", "Reference", "/docs/"},          {"/guide", "Reference", "/docs/"},
        {"/manual/code", "Code", "/docs/code.md"}, {"/docs/text", "Text", ""},
        {"/no-such-page", "Page not found", ""},
    };
    for (const auto& c : cases) {
        const std::string dom = DumpDom(*site, c.target);
        ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM for " << c.target;
        EXPECT_NE(dom.find("<title>" + std::string(c.title) + " · Kovra</title>"),
                  std::string::npos)
            << c.target;
        EXPECT_EQ(CurrentMenuLink(dom), c.current) << c.target;
    }
}

}  // namespace
