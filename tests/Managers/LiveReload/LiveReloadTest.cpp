// The live-preview watcher on its own: where the script goes into a page, an event for a save
// in a watched tree (a folder made later included), many saves at once sent as few events,
// closed streams dropped, and every stream ended when the watcher goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Managers/LiveReload.h"
#include "Support/Eventually.h"
#include "Support/TempTree.h"

using namespace std::chrono_literals;
using Managers::LiveReload;

namespace {

// A stream as the watcher sees it: counts the events, and can be closed.
struct FakeStream {
    std::atomic<int> events{0};
    std::atomic<bool> open{true};
    std::atomic<int> closes{0};

    LiveReload::Client Client() {
        return {[this](std::string_view event) {
                    if (!open) return false;
                    if (event == "reload") ++events;
                    return true;
                },
                [this] { return open.load(); },
                [this] {
                    ++closes;
                    open = false;
                }};
    }
};

const std::string kScript = LiveReload::AddScript("");

}  // namespace

TEST(LiveReloadScript, GoesBeforeTheLastBodyEndInAnyCaseOrAtTheEnd) {
    ASSERT_NE(kScript.find("new EventSource(\"/.kovra/live-reload\")"), std::string::npos);
    struct Case {
        const char* name;
        std::string page;
        std::string expected;
    };
    const Case cases[] = {
        {"lower case", "<html><body>x</body></html>", "<html><body>x" + kScript + "</body></html>"},
        {"upper case", "<BODY>x</BODY>", "<BODY>x" + kScript + "</BODY>"},
        {"the last of two (one quoted in the text)", "<p>&lt;/body&gt; </body>b</body>",
         "<p>&lt;/body&gt; </body>b" + kScript + "</body>"},
        {"no body end: appended", "<p>fragment</p>", "<p>fragment</p>" + kScript},
        {"a cut tag is no tag", "text </bod", "text </bod" + kScript},
        {"the end at the start", "</body>", kScript + "</body>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LiveReload::AddScript(c.page), c.expected);
    }
}

TEST(LiveReloadWatcher, SavesInTheTreeAndInFoldersMadeLaterSendEvents) {
    TempTree tree("kovra-live");
    tree.Write("site/a.md", "a");
    tree.Write("site/old/b.md", "b");
    LiveReload reload;
    ASSERT_EQ(reload.Problem(), "");
    reload.WatchTree(tree.Path("site"));
    FakeStream stream;
    reload.Subscribe(stream.Client());

    int seen = 0;
    auto expect_event = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(testwait::Eventually([&] { return stream.events > seen; }));
        // Whatever else the same save caused has come too.
        std::this_thread::sleep_for(300ms);
        seen = stream.events;
    };
    tree.Write("site/a.md", "a2");
    expect_event("a file at the top");
    tree.Write("site/old/b.md", "b2");
    expect_event("a file in a folder there at the start");
    std::filesystem::create_directory(tree.Path("site/new"));
    expect_event("a new folder");
    tree.Write("site/new/c.md", "c");
    expect_event("a file in the new folder");
    std::filesystem::remove(tree.Path("site/a.md"));
    expect_event("a deleted file");

    // A burst of saves: far fewer events than saves.
    for (int i = 0; i < 50; ++i) tree.Write("site/burst" + std::to_string(i) + ".md", "x");
    EXPECT_TRUE(testwait::Eventually([&] { return stream.events > seen; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stream.events - seen, 10);
}

TEST(LiveReloadWatcher, ClosedStreamsAreDroppedAndTheRestEndWithTheWatcher) {
    FakeStream gone;
    FakeStream staying;
    {
        LiveReload reload;
        reload.Subscribe(gone.Client());
        gone.open = false;
        // Subscribing looks at who is still there.
        reload.Subscribe(staying.Client());
        EXPECT_EQ(reload.Clients(), 1u);
    }
    EXPECT_EQ(gone.closes, 0);
    EXPECT_EQ(staying.closes, 1);
}
