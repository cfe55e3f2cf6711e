// Includes: resolution relative to the including document, rendering by file name, the
// section written around the content, and the bounds on nesting and cycles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleInclude.h"

namespace {

using namespace BlocksTest;
namespace fs = std::filesystem;
using Modules::Quirlo::CleanPath;
using Modules::Quirlo::GetDirectory;
using Modules::Quirlo::kMaxIncludeDepth;
using Modules::Quirlo::LoadFile;
using Modules::Quirlo::PathExists;

// A fresh directory tree for one test, removed afterwards.
class IncludeTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("quirlo-include-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void Write(const std::string& relative, const std::string& content) {
        const fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

    fs::path root_;
};

std::string Section(const std::string& relative, bool found, const std::string& content) {
    return R"(<section data-path=")" + relative + R"(" data-include=")" +
           (found ? "true" : "false") + R"(">)" + R"(<div class="link"><a href=")" + relative +
           R"(" target="_self" title=")" + relative + R"(">)" + relative + "</a></div>" + content +
           "</section>";
}

const std::string kBlockOpen =
    R"(<div class="qlo quirlo" data-dictionary-processed="false" data-menu-processed="false">)";
const std::string kBlockClose = R"(<div class="qlo-process-and-loaded"></div></div>)";

TEST_F(IncludeTree, PlainQuirloTextIsAnalysed) {
    Write("docs/part.md", "**bold** text");
    EXPECT_EQ(Raw("[[include part.md]]", Path("docs/index.md")),
              Section("part.md", true, "<p><b>bold</b> text</p>"));
}

TEST_F(IncludeTree, WholeDocumentIsProcessedAndItsIncludesResolveBesideIt) {
    Write("docs/sub/page.q.md", "before\n```qlo\n[[include x.md]]\n```\nafter");
    Write("docs/sub/x.md", "x");
    Write("docs/x.md", "wrong x");
    EXPECT_EQ(Raw("[[include sub/page.q.md]]", Path("docs/index.md")),
              Section("sub/page.q.md", true,
                      "before\n" + kBlockOpen + "\n" + Section("x.md", true, "<p>x</p>") + "\n" +
                          kBlockClose + "\nafter"));
}

TEST_F(IncludeTree, OtherFilesAreInsertedUnchanged) {
    Write("docs/style.css", "a < b { **x** }");
    EXPECT_EQ(Raw("[[include style.css]]", Path("docs/index.md")),
              Section("style.css", true, "a < b { **x** }"));
}

TEST_F(IncludeTree, MissingDirectoryAndEmptyFiles) {
    Write("docs/empty.md", "");
    Write("docs/sub/keep.txt", "k");
    Write("docs/part.md", "p");
    const std::string index = Path("docs/index.md");
    EXPECT_EQ(Raw("[[include missing.md]]", index), Section("missing.md", false, ""));
    // The blank is part of the name.
    EXPECT_EQ(Raw("[[include part.md ]]", index), Section("part.md ", false, ""));
    EXPECT_EQ(Raw("[[include sub/]]", index), Section("sub/", true, ""));
    EXPECT_EQ(Raw("[[include empty.md]]", index), Section("empty.md", true, ""));
}

TEST_F(IncludeTree, DocumentPathMayBeItsDirectory) {
    Write("docs/part.md", "p");
    EXPECT_EQ(Raw("[[include part.md]]", Path("docs")), Section("part.md", true, "<p>p</p>"));
}

TEST_F(IncludeTree, CycleIsRefusedWithAnEmptyContent) {
    Write("a.md", "A\n\n[[include b.md]]");
    Write("b.md", "B\n\n[[include a.md]]");
    // index -> a -> b -> a again: the inner a is already being included.
    EXPECT_EQ(
        Raw("[[include a.md]]", Path("index.md")),
        Section("a.md", true,
                "<p>A</p>\n" + Section("b.md", true, "<p>B</p>\n" + Section("a.md", true, ""))));
}

TEST_F(IncludeTree, SelfIncludeManyTimesEndsQuickly) {
    // Without cycle detection this would render 10^16 copies.
    std::string self;
    for (int i = 0; i < 10; ++i) self += "[[include self.md]]\n";
    Write("self.md", self);
    const std::string html = Raw("[[include self.md]]", Path("index.md"));
    // The outer include renders self.md once; each of its ten includes is refused.
    EXPECT_EQ(Count(html, "<section"), 11u);
}

TEST_F(IncludeTree, NestingIsBoundedAndTheRestStillRenders) {
    const int files = kMaxIncludeDepth + 4;
    for (int i = 0; i < files; ++i) {
        Write("f" + std::to_string(i) + ".md",
              "level " + std::to_string(i) + "\n\n[[include f" + std::to_string(i + 1) + ".md]]");
    }
    const std::string html = Raw("[[include f0.md]]\n\nafter", Path("index.md"));
    // f0 .. f15 render; f16 is written with an empty content; nothing deeper is read.
    EXPECT_EQ(Count(html, "<section"), static_cast<std::size_t>(kMaxIncludeDepth + 1));
    EXPECT_NE(html.find("level " + std::to_string(kMaxIncludeDepth - 1)), std::string::npos);
    EXPECT_EQ(html.find("level " + std::to_string(kMaxIncludeDepth)), std::string::npos);
    EXPECT_NE(html.find(Section("f16.md", true, "")), std::string::npos);
    EXPECT_TRUE(html.ends_with("<p>after</p>")) << html.substr(html.size() - 40);
}

TEST_F(IncludeTree, WideTreeOfIncludesIsBounded) {
    // Eight levels of distinct files, each including the next four times: 4^8 renderings
    // without a bound.
    for (int i = 0; i < 8; ++i) {
        std::string text;
        for (int k = 0; k < 4; ++k) text += "[[include w" + std::to_string(i + 1) + ".md]]\n";
        Write("w" + std::to_string(i) + ".md", text);
    }
    Write("w8.md", "leaf");
    const std::string html = Raw("[[include w0.md]]", Path("index.md"));
    const std::size_t sections = Count(html, "<section");
    EXPECT_GT(sections, 1024u);
    EXPECT_LT(sections, 8u * 1024u);
}

TEST_F(IncludeTree, ConcurrentRenderingsDoNotShareTheirDepth) {
    for (int i = 0; i < 12; ++i) {
        Write("c" + std::to_string(i) + ".md", "[[include c" + std::to_string(i + 1) + ".md]]");
    }
    Write("c12.md", "deepest");
    const std::string index = Path("index.md");
    const std::string expected = Raw("[[include c0.md]]", index);
    ASSERT_NE(expected.find("deepest"), std::string::npos);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                if (Raw("[[include c0.md]]", index) != expected) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST_F(IncludeTree, NothingWithoutHTML) {
    Write("part.md", "p");
    EXPECT_EQ(Module("include", "[[include part.md]]", 0, Path("index.md")), "");
}

TEST_F(IncludeTree, FileHelpers) {
    Write("d/file.txt", "content");
    EXPECT_EQ(LoadFile(Path("d/file.txt")), "content");
    EXPECT_EQ(LoadFile(Path("d")), "");
    EXPECT_EQ(LoadFile(Path("d/none")), "");
    EXPECT_EQ(LoadFile(""), "");
    EXPECT_TRUE(PathExists(Path("d/file.txt")));
    EXPECT_TRUE(PathExists(Path("d")));
    EXPECT_FALSE(PathExists(Path("d/none")));
    EXPECT_EQ(GetDirectory(Path("d")), Path("d"));
    EXPECT_EQ(GetDirectory(Path("d/file.txt")), Path("d"));
    EXPECT_EQ(GetDirectory(Path("d/none/x.md")), Path("d/none"));
}

TEST(IncludePaths, GetDirectoryOfPathsThatDoNotExist) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {"page.md", "."},
        {"/page.md", "/"},
        {"a/b/page.md", "a/b"},
        {"a//b/./c/../page.md", "a/b"},
        {"../x.md", ".."},
        {"/../x.md", "/"},
        {"a/b/", "a/b"},
    };
    for (const auto& [path, directory] : cases) {
        EXPECT_EQ(GetDirectory(path), directory) << path;
    }
    EXPECT_EQ(CleanPath("a/../../b"), "../b");
    EXPECT_EQ(CleanPath("/a/./b/"), "/a/b");
}

}  // namespace
