// Stamps of the folders on the way to files: each kind of change to a file or to a folder
// above it makes them fail, and what cannot be watched gives none.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "Support/TempTree.h"
#include "Utils/PathStamps.h"

namespace {

namespace fs = std::filesystem;
using Utils::FileWatch;
using Utils::PathStamps;

TEST(PathStamps, EveryChangeOnTheWayFailsThem) {
    struct Case {
        std::string change;
        std::function<void(const fs::path&)> apply;
    };
    const Case cases[] = {
        {"file written", [](const fs::path& r) { testfs::WriteFile(r / "a/b/file", "y"); }},
        {"file deleted", [](const fs::path& r) { fs::remove(r / "a/b/file"); }},
        {"missing file created",
         [](const fs::path& r) { testfs::WriteFile(r / "a/b/missing", "m"); }},
        {"folder above renamed", [](const fs::path& r) { fs::rename(r / "a", r / "c"); }},
        {"folder of the file renamed", [](const fs::path& r) { fs::rename(r / "a/b", r / "a/d"); }},
        {"mode of a folder above",
         [](const fs::path& r) { fs::permissions(r / "a", fs::perms::owner_all); }},
        {"file behind a link written",
         [](const fs::path& r) { testfs::WriteFile(r / "target/file", "t2"); }},
        {"file given a second name, written through it",
         [](const fs::path& r) {
             fs::create_hard_link(r / "a/b/file", r / "target/second");
             std::FILE* file = std::fopen((r / "target/second").c_str(), "r+");
             ASSERT_NE(file, nullptr);
             std::fputs("z", file);
             std::fclose(file);
         }},
        {"link pointed elsewhere",
         [](const fs::path& r) {
             fs::remove(r / "a/link");
             fs::create_directory_symlink(r / "a", r / "a/link");
         }},
    };
    FileWatch watch;
    ASSERT_TRUE(watch.available());
    for (const Case& c : cases) {
        TempTree tree;
        const fs::path root = tree.Root();
        tree.Write("a/b/file", "x");
        tree.Write("target/file", "t");
        fs::create_directory_symlink(root / "target", root / "a/link");
        auto stamps =
            PathStamps::Take(watch, {(root / "a/b/file").string(), (root / "a/b/missing").string(),
                                     (root / "a/link/file").string()});
        ASSERT_NE(stamps, nullptr) << c.change;
        watch.Refresh();
        EXPECT_TRUE(stamps->Holds()) << c.change;
        // Reads change nothing.
        EXPECT_EQ(tree.Read("a/b/file"), "x");
        watch.Refresh();
        EXPECT_TRUE(stamps->Holds()) << c.change;
        c.apply(root);
        watch.Refresh();
        EXPECT_FALSE(stamps->Holds()) << c.change;
    }
}

TEST(PathStamps, ARelativePathIsFollowedFromTheWorkingFolder) {
    FileWatch watch;
    TempTree tree;
    tree.Write("a/file", "x");
    tree.Write("b/file", "y");
    const fs::path before = fs::current_path();
    fs::current_path(tree.Root());
    auto stamps = PathStamps::Take(watch, {"a/file", "./b/../a/file"});
    fs::current_path(before);
    ASSERT_NE(stamps, nullptr);
    // Another file of the same name elsewhere is not it.
    tree.Write("b/file", "y2");
    watch.Refresh();
    EXPECT_TRUE(stamps->Holds());
    tree.Write("a/file", "x2");
    watch.Refresh();
    EXPECT_FALSE(stamps->Holds());
}

TEST(PathStamps, WhatCannotBeWatchedGivesNone) {
    FileWatch watch;
    TempTree tree;
    const fs::path root = tree.Root();
    tree.Write("one", "1");
    fs::create_hard_link(root / "one", root / "two");
    // A file of two names, a kernel view, a path that is empty.
    EXPECT_EQ(PathStamps::Take(watch, {(root / "one").string()}), nullptr);
    EXPECT_EQ(PathStamps::Take(watch, {"/proc/self/status"}), nullptr);
    EXPECT_EQ(PathStamps::Take(watch, {""}), nullptr);
    tree.Write("three", "3");
    EXPECT_NE(PathStamps::Take(watch, {(root / "three").string()}), nullptr);
    // A loop of links is refused by the kernel too: its folder tells when it is replaced.
    fs::create_symlink(root / "loop", root / "loop");
    EXPECT_EQ(PathStamps::Take(watch, {(root / "loop/x").string()}), nullptr);
}

}  // namespace
