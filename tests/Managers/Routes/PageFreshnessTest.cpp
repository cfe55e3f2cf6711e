// A reused page is answered without reading its files while the folders they lie in are
// unchanged, and every change to what it was made from is seen by the very next request:
// each answer equals the one a manager that never reuses a page gives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Managers/PageStore.h"
#include "Managers/Routes/Fixture.h"

namespace {

using Managers::RoutesManager;
using Utils::Dictionary;

namespace fs = std::filesystem;

class PageFreshness : public routes_test::RoutesFixture {
  protected:
    void SetUp() override {
        RoutesFixture::SetUp();
        dir.Write("Public/docs/page.md", "```qlo\n# Page\n\n[[include part.md]]\n```\n");
        dir.Write("Public/docs/part.md", "part one\n");
        dir.Write("HTML/Kovra.quirlo.html", "<t1>{contents}");
        const std::string routes = R"(, "routes": ["get:/ @/Public"]})";
        reused = Manager(R"({"domain": "site.test")" + routes);
        fresh = Manager(R"({"domain": "site.test", "page_reuse_bytes": 0)" + routes);
        ASSERT_NE(reused->page_store, nullptr);
        ASSERT_EQ(fresh->page_store, nullptr);
    }

    // Status and body of one dispatch.
    static std::string Go(RoutesManager& manager, const std::string& url, const std::string& root) {
        auto [response, claimed] =
            manager.Go(routes_test::Request("site.test", url), nullptr, {root});
        const Dictionary& r = *response;
        std::string answer = std::to_string(Utils::Get<int>(r.at("code"))) + " ";
        if (auto body = r.find("response"); body != r.end())
            answer += Utils::ToString(body->second);
        return answer;
    }

    // The reused page's answer, checked against a fresh rendering.
    std::string Both(const std::string& url = "/docs/page.md") {
        const std::string answer = Go(*reused, url, dir.Path());
        EXPECT_EQ(answer, Go(*fresh, url, dir.Path())) << url;
        return answer;
    }

    static std::uint64_t Unread() { return Managers::GetPageStoreTotals().unread; }

    std::unique_ptr<RoutesManager> reused;
    std::unique_ptr<RoutesManager> fresh;
};

TEST_F(PageFreshness, EveryChangeIsSeenOnTheNextRequestAndThenReadNoMore) {
    const fs::path root = dir.Root();
    struct Case {
        std::string change;
        std::function<void()> apply;
        std::string shows;  // a part of the page after the change
    };
    const Case cases[] = {
        // Same sizes as before: nothing but the bytes tell.
        {"the document",
         [&] { dir.Write("Public/docs/page.md", "```qlo\n# Pag2\n\n[[include part.md]]\n```\n"); },
         "Pag2"},
        {"an include", [&] { dir.Write("Public/docs/part.md", "part two\n"); }, "part two"},
        {"the template", [&] { dir.Write("HTML/Kovra.quirlo.html", "<t2>{contents}"); }, "<t2>"},
        {"an include deleted", [&] { fs::remove(root / "Public/docs/part.md"); }, "<t2>"},
        {"an include created", [&] { dir.Write("Public/docs/part.md", "part new\n"); }, "part new"},
        {"an include replaced by a rename",
         [&] {
             dir.Write("Public/docs/next.md", "part next\n");
             fs::rename(root / "Public/docs/next.md", root / "Public/docs/part.md");
         },
         "part next"},
        {"the folder above renamed, another put in its place",
         [&] {
             dir.Write("Public/other/docs/page.md", "```qlo\n# Else\n\n[[include part.md]]\n```\n");
             dir.Write("Public/other/docs/part.md", "part else\n");
             fs::rename(root / "Public", root / "Old");
             fs::rename(root / "Old/other", root / "Public");
         },
         "part else"},
        {"an include turned into a link",
         [&] {
             dir.Write("Elsewhere/part.md", "part linked\n");
             fs::remove(root / "Public/docs/part.md");
             fs::create_symlink(root / "Elsewhere/part.md", root / "Public/docs/part.md");
         },
         "part linked"},
        {"the file behind the link", [&] { dir.Write("Elsewhere/part.md", "part behind\n"); },
         "part behind"},
    };
    Both();
    for (const Case& c : cases) {
        // Settled: the page is answered without a file read.
        Both();
        const std::uint64_t before = Unread();
        const std::string settled = Both();
        EXPECT_EQ(Unread(), before + 1) << "before: " << c.change;
        c.apply();
        const std::string changed = Both();
        EXPECT_NE(changed, settled) << c.change;
        EXPECT_NE(changed.find(c.shows), std::string::npos) << c.change << ": " << changed;
        EXPECT_EQ(changed.substr(0, 4), "200 ") << c.change;
    }
}

TEST_F(PageFreshness, AFileWithTwoNamesIsCheckedByItsBytesOnEveryRequest) {
    // A write through the other name is reported to the other folder: no stamp can hold.
    const fs::path root = dir.Root();
    dir.Mkdir("Other");
    fs::create_hard_link(root / "Public/docs/part.md", root / "Other/part.md");
    Both();
    const std::uint64_t before = Unread();
    const std::string first = Both();
    EXPECT_EQ(Unread(), before);
    {
        // Written in place, through the other name.
        std::FILE* file = std::fopen((root / "Other/part.md").c_str(), "r+");
        ASSERT_NE(file, nullptr);
        std::fputs("part 2wo\n", file);
        std::fclose(file);
    }
    const std::string changed = Both();
    EXPECT_NE(changed.find("part 2wo"), std::string::npos) << changed;
    EXPECT_EQ(Unread(), before);
}

TEST_F(PageFreshness, ValuesTheTemplateNamesPickTheirOwnPageTheOthersShareOne) {
    dir.Write("HTML/Kovra.quirlo.html", "{path}|{contents}");
    const std::string a = Both("/docs/page.md?a");
    const std::string b = Both("/docs/page.md?b");
    EXPECT_NE(a, b);
    const std::uint64_t before = Unread();
    EXPECT_EQ(Both("/docs/page.md?a"), a);
    EXPECT_EQ(Both("/docs/page.md?b"), b);
    EXPECT_EQ(Unread(), before + 2);
    // A template that does not name it: one page for every query.
    dir.Write("HTML/Kovra.quirlo.html", "{contents}");
    const std::string one = Both("/docs/page.md?a");
    EXPECT_EQ(Both("/docs/page.md?c"), one);
    EXPECT_EQ(Both("/docs/page.md?d"), one);
    EXPECT_EQ(reused->page_store->count(), 1U);
}

}  // namespace
