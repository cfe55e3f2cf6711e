#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempTree.h"
#include "Utils/FileWatch.h"

namespace fs = std::filesystem;
using Utils::FileWatch;

namespace {

// Each way a folder can change: the stamp taken before it must stop holding at the next
// refresh, and a stamp of an untouched sibling folder must go on holding.
struct Change {
    const char* name;
    std::function<void(const TempTree&)> make;
};

}  // namespace

TEST(FileWatch, EveryKindOfChangeEndsTheStampOfItsFolderOnly) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    const std::vector<Change> changes = {
        {"a file created", [](const TempTree& t) { t.Write("site/new.txt", "x"); }},
        {"a file rewritten", [](const TempTree& t) { t.Write("site/page.md", "other"); }},
        {"a file deleted", [](const TempTree& t) { fs::remove(t.Path("site/page.md")); }},
        {"a file renamed within",
         [](const TempTree& t) { fs::rename(t.Path("site/page.md"), t.Path("site/moved.md")); }},
        {"a file renamed in",
         [](const TempTree& t) { fs::rename(t.Path("outside.md"), t.Path("site/in.md")); }},
        {"a file renamed out",
         [](const TempTree& t) { fs::rename(t.Path("site/page.md"), t.Path("out.md")); }},
        {"a file replaced by rename (how editors save)",
         [](const TempTree& t) {
             t.Write("site/.page.md.swp", "saved");
             fs::rename(t.Path("site/.page.md.swp"), t.Path("site/page.md"));
         }},
        {"permissions changed",
         [](const TempTree& t) { fs::permissions(t.Path("site/page.md"), fs::perms::owner_read); }},
        {"a folder made inside", [](const TempTree& t) { fs::create_directory(t.Path("site/d")); }},
        {"the folder deleted", [](const TempTree& t) { fs::remove_all(t.Path("site")); }},
        {"the folder renamed",
         [](const TempTree& t) { fs::rename(t.Path("site"), t.Path("site-old")); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TempTree tree;
        tree.Write("site/page.md", "text");
        tree.Write("outside.md", "o");
        tree.Write("sibling/keep.md", "k");
        const FileWatch::Stamp site = watch.Take(tree.Path("site"));
        const FileWatch::Stamp sibling = watch.Take(tree.Path("sibling"));
        ASSERT_TRUE(site.folder);
        ASSERT_TRUE(sibling.folder);
        watch.Refresh();
        EXPECT_TRUE(site.Holds());
        change.make(tree);
        watch.Refresh();
        EXPECT_FALSE(site.Holds());
        EXPECT_TRUE(sibling.Holds());
    }
}

TEST(FileWatch, AFolderThatWentIsWatchedAnewWhenItsPathIsAskedAgain) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    TempTree tree;
    tree.Write("site/a.md", "a");
    const FileWatch::Stamp before = watch.Take(tree.Path("site"));
    fs::rename(tree.Path("site"), tree.Path("old"));
    tree.Write("site/a.md", "b");
    watch.Refresh();
    EXPECT_FALSE(before.Holds());
    // The same path now names another folder: its stamp follows that one.
    const FileWatch::Stamp after = watch.Take(tree.Path("site"));
    ASSERT_TRUE(after.folder);
    EXPECT_NE(after.folder, before.folder);
    watch.Refresh();
    EXPECT_TRUE(after.Holds());
    tree.Write("old/a.md", "changed where the path no longer leads");
    watch.Refresh();
    EXPECT_TRUE(after.Holds());
    tree.Write("site/a.md", "c");
    watch.Refresh();
    EXPECT_FALSE(after.Holds());
}

// A folder above a watched one renamed: the path now leads to another folder, and asking for
// it again watches that one, not the one that moved away with its parent.
TEST(FileWatch, APathBelowAFolderThatWentIsWatchedAnewToo) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    TempTree tree;
    tree.Write("site/Public/a.txt", "a");
    const FileWatch::Stamp above = watch.Take(tree.Path("site"));
    const FileWatch::Stamp before = watch.Take(tree.Path("site/Public"));
    ASSERT_TRUE(above.folder);
    ASSERT_TRUE(before.folder);
    fs::rename(tree.Path("site"), tree.Path("old"));
    tree.Write("site/Public/a.txt", "new");
    watch.Refresh();
    EXPECT_FALSE(above.Holds());
    const FileWatch::Stamp after = watch.Take(tree.Path("site/Public"));
    ASSERT_TRUE(after.folder);
    EXPECT_NE(after.folder, before.folder);
    watch.Refresh();
    tree.Write("site/Public/b.txt", "b");
    watch.Refresh();
    EXPECT_FALSE(after.Holds());
}

TEST(FileWatch, WhatCannotBeWatchedGivesAStampThatNeverHolds) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    TempTree tree;
    const std::string file = tree.Write("file.md", "x");
    for (const std::string& path : {tree.Path("missing"), file, std::string()}) {
        SCOPED_TRACE(path);
        const FileWatch::Stamp stamp = watch.Take(path);
        EXPECT_FALSE(stamp.folder);
        EXPECT_FALSE(stamp.Holds());
    }
}

// A change written before a thread refreshes is seen by that thread, whatever other threads
// are reading from the queue at the same moment.
// Refresh waits for another thread's read; TryRefresh declines instead, and when it does read,
// it sees as much as Refresh would.
TEST(FileWatch, ConcurrentRefreshesNeverMissAChangeWrittenBeforeThem) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    TempTree tree;
    tree.Write("site/a.md", "0");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) watch.Refresh();
        });
    }
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "TryRefresh" : "Refresh");
        int missed = 0;
        int checked = 0;
        for (int round = 0; round < 300; ++round) {
            const FileWatch::Stamp stamp = watch.Take(tree.Path("site"));
            watch.Refresh();
            tree.Write("site/a.md", std::to_string(round));
            bool refreshed = !trying;
            if (trying) {
                // Declined while a reader holds the queue; a preempted one holds it a while.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                while (!(refreshed = watch.TryRefresh()) &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            } else {
                watch.Refresh();
            }
            if (!refreshed) continue;
            ++checked;
            if (stamp.Holds()) ++missed;
        }
        EXPECT_EQ(missed, 0);
        EXPECT_GT(checked, 100);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
}

// Name stamps end only where a path could now lead elsewhere: names made, removed or moved,
// a folder's permissions; what files hold, or their permissions, leaves them holding.
TEST(FileWatch, NameStampsEndOnlyWhenWhereAPathLeadsCanChange) {
    FileWatch watch;
    if (!watch.available()) GTEST_SKIP() << "no inotify here";
    struct NameChange {
        const char* name;
        std::function<void(const TempTree&)> make;
        bool ends;
    };
    const std::vector<NameChange> changes = {
        {"a file rewritten", [](const TempTree& t) { t.Write("site/page.md", "other"); }, false},
        {"a file's permissions",
         [](const TempTree& t) { fs::permissions(t.Path("site/page.md"), fs::perms::owner_read); },
         false},
        {"a file created", [](const TempTree& t) { t.Write("site/new.md", "x"); }, true},
        {"a file deleted", [](const TempTree& t) { fs::remove(t.Path("site/page.md")); }, true},
        {"a file renamed",
         [](const TempTree& t) { fs::rename(t.Path("site/page.md"), t.Path("site/b.md")); }, true},
        {"a link made", [](const TempTree& t) { fs::create_symlink("/etc", t.Path("site/link")); },
         true},
        {"a folder's permissions inside",
         [](const TempTree& t) { fs::permissions(t.Path("site/d"), fs::perms::owner_all); }, true},
        {"the folder's own permissions",
         [](const TempTree& t) { fs::permissions(t.Path("site"), fs::perms::owner_all); }, true},
        {"the folder renamed",
         [](const TempTree& t) { fs::rename(t.Path("site"), t.Path("site-old")); }, true},
    };
    for (const NameChange& change : changes) {
        SCOPED_TRACE(change.name);
        TempTree tree;
        tree.Write("site/page.md", "text");
        tree.Mkdir("site/d");
        const FileWatch::NameStamp names = watch.TakeNames(tree.Path("site"));
        const FileWatch::Stamp all = watch.Take(tree.Path("site"));
        ASSERT_TRUE(names.folder);
        watch.Refresh();
        ASSERT_TRUE(names.Holds());
        change.make(tree);
        watch.Refresh();
        EXPECT_EQ(names.Holds(), !change.ends);
        // Every change still counts for the stamps of everything.
        EXPECT_FALSE(all.Holds());
    }
}
