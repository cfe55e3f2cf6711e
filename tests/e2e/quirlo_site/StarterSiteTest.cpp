// A site of its own on Quirlo pages: example/starter with nothing of the demo's but the
// renderer's assets, copied in the one step the README gives. In headless Chromium its page
// must come out complete: code panels processed and styled as panels (not bullet lists),
// images swapped from the placeholder to their source, and translated sentences keeping
// their {project} value.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Support/Command.h"
#include "e2e/sites/SiteProcess.h"

namespace {

namespace fs = std::filesystem;

const char* const chromium = "/usr/bin/chromium";
const fs::path kExample = fs::path(KOVRA_SOURCE_DIR) / "example";

// The starter on a free loopback port, with the assets copied in as the README says, a
// picture for its image, and (for the test only) a script that switches the page to Spanish
// and notes how the browser lays out a code panel's data list.
std::unique_ptr<sites_test::SiteProcess> StarterSite() {
    return std::make_unique<sites_test::SiteProcess>(
        (kExample / "starter").string(), [](const fs::path& root, int port) {
            const std::string copy = "cd '" + (kExample / "Public").string() +
                                     "' && cp --parents css/quirlo.css js/quirlo.js "
                                     "images/Quirlo.png '" +
                                     (root / "Public").string() + "/'";
            ASSERT_EQ(RunCommand(copy).status, 0) << copy;
            fs::copy_file(kExample / "Public/images/landscape.png",
                          root / "Public/images/tide.png");

            const fs::path settings = root / "Kovra.go.settings.json";
            std::string text = sites_test::ReadFile(settings);
            const std::string from = "\"port\": 38081";
            const std::size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(),
                         "\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port));
            sites_test::WriteFile(settings, text);

            const fs::path page = root / "HTML/page.html";
            std::string html = sites_test::ReadFile(page);
            const std::size_t body = html.find("</body>");
            ASSERT_NE(body, std::string::npos);
            html.insert(body, R"(<script>
addEventListener("load", async () => {
    await window.Quirlo.translate("spanish");
    const data = document.querySelector(".qlo-code-block .data");
    document.body.setAttribute("data-test-data-list",
        getComputedStyle(data).display + " " + getComputedStyle(data).listStyleType);
});
</script>
)");
            sites_test::WriteFile(page, html);
        });
}

TEST(StarterSiteInBrowser, PageStandsOnItsOwnWithTheRendererAssets) {
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    auto site = StarterSite();
    ASSERT_TRUE(site->Ready()) << site->Stderr();
    const std::string profile = (site->root / "chromium-profile").string();
    const std::string dom =
        Output(std::string("timeout 90 ") + chromium +
               " --headless --no-sandbox --disable-gpu --disable-background-networking"
               " --no-first-run --disable-component-update --disable-sync --user-data-dir=" +
               profile + " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" +
               std::to_string(site->port) + "/ 2>/dev/null");
    ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM";

    EXPECT_NE(dom.find("<title>Tide tables · Tidewater</title>"), std::string::npos) << dom;
    // The code panel: processed by quirlo.js, its data list laid out by quirlo.css.
    EXPECT_NE(dom.find("class=\"qlo-code-block\" data-type=\"sh\" data-processed=\"true\""),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("data-test-data-list=\"flex none\""), std::string::npos) << dom;
    // The image left the placeholder for its first source that loads.
    EXPECT_NE(dom.find("<img src=\"/images/tide.png\" title=\"The tide at noon\""),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("data-type=\"image\" data-status=\"loaded\""), std::string::npos) << dom;
    // Translated on the page, with the sentence's {project} filled in.
    EXPECT_NE(dom.find(">Servido por Tidewater</p>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span data-i18n=\"lines\">Líneas</span>"), std::string::npos) << dom;
}

}  // namespace
