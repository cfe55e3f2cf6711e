#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Managers/HeldFolders.h"
#include "Managers/Routes/Fixture.h"
#include "Support/WorkingDirectory.h"

namespace fs = std::filesystem;
using Managers::HeldFolders;
using Utils::TextList;

namespace {

using Kind = HeldFolders::Kind;

Kind KindOf(HeldFolders& held, const std::string& path) {
    HeldFolders::Request request(held);
    return request.Look(path)->kind;
}

class HeldFoldersTest : public routes_test::RoutesFixture {
  protected:
    void SetUp() override {
        RoutesFixture::SetUp();
        if (!Utils::FileWatch::Shared().available()) GTEST_SKIP() << "no inotify here";
    }
};

}  // namespace

TEST_F(HeldFoldersTest, FoldersAreKnownOnlyWhereEveryStepIsWatchedAndNoLinkLies) {
    HeldFolders held(Utils::FileWatch::Shared());
    dir.Mkdir("real/Site");
    dir.Write("file", "x");
    ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
    EXPECT_EQ(KindOf(held, dir.Path("real/Site")), Kind::Present);
    EXPECT_EQ(KindOf(held, dir.Path("missing/deeper/Site")), Kind::Absent);
    EXPECT_EQ(KindOf(held, dir.Path("file/Site")), Kind::Absent);
    // A link on the way or ".." leaves the folder to the careful walk.
    EXPECT_EQ(KindOf(held, dir.Path("link/Site")), Kind::Unknown);
    EXPECT_EQ(KindOf(held, dir.Path("real/../real/Site")), Kind::Unknown);
    {
        WorkingDirectory in(dir.Path());
        EXPECT_EQ(KindOf(held, "./real/Site"), Kind::Present);
        EXPECT_EQ(KindOf(held, "real/Nothing"), Kind::Absent);
    }
    // Known to be there, it is not trusted until something needed a refresh: the first
    // question of a request about it answers Unknown, after an absent one it is held.
    HeldFolders::Request request(held);
    EXPECT_EQ(request.Look(dir.Path("real/Site"))->kind, Kind::Unknown);
    EXPECT_EQ(request.Look(dir.Path("missing/Site"))->kind, Kind::Absent);
    auto present = request.Look(dir.Path("real/Site"));
    ASSERT_EQ(present->kind, Kind::Present);
    EXPECT_GE(present->handle.Get(), 0);
}

// Three roots below the scratch folder, the route's folder under each: every change on the
// way to a folder, at any depth, shows on the very next request, as a walk of every root
// would answer it.
TEST_F(HeldFoldersTest, EveryChangeOnTheWayShowsOnTheNextRequest) {
    dir.Write("c/deep/Site/page.txt", "c");
    dir.Write("outside.txt", "secret");
    dir.Write("elsewhere/page.txt", "through a link");
    const TextList paths{dir.Path("a"), dir.Path("b"), dir.Path("c/deep")};
    const std::string route = R"({"domain": "site.test", "routes": ["get:/ ./Site"]})";
    auto site = Manager(route);
    auto answer = [&](Managers::RoutesManager& manager) {
        auto [response, claimed] =
            manager.Go(routes_test::Request("site.test", "/page.txt"), nullptr, paths);
        const int code = Utils::Get<int>(response->at("code"));
        if (code != 200) return std::to_string(code);
        return Utils::Get<std::string>(response->at("response"));
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string expected;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, "c"},
        {"a file appears under an earlier root", [&] { dir.Write("b/Site/page.txt", "b"); }, "b"},
        {"an empty folder appears under the first", [&] { dir.Mkdir("a/Site"); }, "b"},
        {"a file in it", [&] { dir.Write("a/Site/page.txt", "a"); }, "a"},
        {"that file deleted", [&] { fs::remove(dir.Path("a/Site/page.txt")); }, "b"},
        {"the folder replaced",
         [&] {
             fs::rename(dir.Path("b/Site"), dir.Path("b/Old"));
             dir.Write("b/Site/page.txt", "b again");
         },
         "b again"},
        {"the folder renamed away", [&] { fs::rename(dir.Path("b/Site"), dir.Path("b/Gone")); },
         "c"},
        {"a folder above the held one replaced",
         [&] {
             fs::rename(dir.Path("c"), dir.Path("c-old"));
             dir.Write("c/deep/Site/page.txt", "new c");
         },
         "new c"},
        {"the file a link that leaves the root",
         [&] {
             dir.Mkdir("b/Site");
             fs::create_symlink("../../outside.txt", dir.Path("b/Site/page.txt"));
         },
         "new c"},
        {"the first root's folder a link to another folder",
         [&] {
             fs::remove_all(dir.Path("a/Site"));
             fs::create_directory_symlink(dir.Path("elsewhere"), dir.Path("a/Site"));
         },
         "through a link"},
        {"the link gone", [&] { fs::remove(dir.Path("a/Site")); }, "new c"},
        {"every root emptied", [&] { fs::remove_all(dir.Path("c")); }, "404"},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(answer(*site), step.expected) << step.what;
        // A manager that knows nothing yet walks every root: the same answer.
        auto fresh = Manager(route);
        EXPECT_EQ(answer(*fresh), step.expected) << step.what << " (fresh)";
    }
}
