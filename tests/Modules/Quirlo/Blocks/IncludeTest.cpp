// Includes: resolution relative to the including document, rendering by file name, the
// section written around the content, and the bounds on nesting and cycles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleInclude.h"
#include "Support/TempTree.h"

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
    void Write(const std::string& relative, const std::string& content) {
        tree_.Write(relative, content);
    }
    std::string Path(const std::string& relative) const { return tree_.Path(relative); }

    TempTree tree_{"quirlo-include"};
};

// Builds the markup expected around an included file. The path goes unescaped into four places, so
// a caller whose path holds special characters must pass it already escaped. The found flag
// changes only data-include, and the content is placed as it stands, which lets calls be nested
// for nested includes.
std::string Section(const std::string& relative, bool found, const std::string& content) {
    return R"(<section data-path=")" + relative + R"(" data-include=")" +
           (found ? "true" : "false") + R"(">)" + R"(<div class="link"><a href=")" + relative +
           R"(" target="_self" title=")" + relative + R"(">)" + relative + "</a></div>" + content +
           "</section>";
}

// The wrapper that a "```qlo" block gets when a whole document is processed. Text passed straight
// to Raw gets none, so it appears only where an included file is itself a whole document.
const std::string kBlockOpen =
    R"(<div class="qlo quirlo" data-dictionary-processed="false" data-menu-processed="false">)";
const std::string kBlockClose = R"(<div class="qlo-process-and-loaded"></div></div>)";

// The including document is never written to disk. Its path serves only to find the directory in
// which part.md is looked up.
TEST_F(IncludeTree, PlainQuirloTextIsAnalysed) {
    Write("docs/part.md", "**bold** text");
    EXPECT_EQ(Raw("[[include part.md]]", Path("docs/index.md")),
              Section("part.md", true, "<p><b>bold</b> text</p>"));
}

TEST_F(IncludeTree, WholeDocumentIsProcessedAndItsIncludesResolveBesideIt) {
    Write("docs/sub/page.q.md", "before\n```qlo\n[[include x.md]]\n```\nafter");
    // The two files named x.md differ, so the test tells which directory was used. The inner
    // include must resolve from docs/sub, where page.q.md lies, and not from the directory of the
    // outermost document.
    Write("docs/sub/x.md", "x");
    Write("docs/x.md", "wrong x");
    // Text outside the "```qlo" block passes through without paragraph tags, while x.md inside it
    // is analysed and gets them.
    EXPECT_EQ(Raw("[[include sub/page.q.md]]", Path("docs/index.md")),
              Section("sub/page.q.md", true,
                      "before\n" + kBlockOpen + "\n" + Section("x.md", true, "<p>x</p>") + "\n" +
                          kBlockClose + "\nafter"));
}

TEST_F(IncludeTree, OtherFilesAreInsertedUnchanged) {
    // The content holds both a "<" and a bold mark, so either escaping or analysing a file of this
    // kind would change it and fail the comparison.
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
    // A directory exists, so the section reports true, yet it has no content to insert. Apart from
    // the path, the result looks the same as for an empty file.
    EXPECT_EQ(Raw("[[include sub/]]", index), Section("sub/", true, ""));
    EXPECT_EQ(Raw("[[include empty.md]]", index), Section("empty.md", true, ""));
}

TEST_F(IncludeTree, DocumentPathMayBeItsDirectory) {
    Write("docs/part.md", "p");
    // The given path is an existing directory, so it is itself the base. Taking its parent would
    // look for part.md one level too high.
    EXPECT_EQ(Raw("[[include part.md]]", Path("docs")), Section("part.md", true, "<p>p</p>"));
}

// A refused include still writes its section, with data-include true because the file exists. Only
// the content is left out, so the page shows where the cycle was cut.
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
    // Four files more than the bound are written, so f16 is present on disk. Its empty content can
    // then come only from the depth bound and not from a missing file.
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
    // Reaching the bound ends only that branch: the paragraph after the outermost include must
    // still be rendered.
    EXPECT_TRUE(html.ends_with("<p>after</p>")) << html.substr(html.size() - 40);
}

// The chain is only nine files deep and has no cycle, so neither of those checks stops it and a
// bound on the total must. Without one there would be 1 + 4 + 16 and so on up to 65536, in all
// 87381 sections.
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
    // The limits are loose on purpose: enough sections must be written to show that wide trees
    // work, but far fewer than the full tree.
    EXPECT_GT(sections, 1024u);
    EXPECT_LT(sections, 8u * 1024u);
}

// One chain is 13 files deep, which stays within the bound of 16. If the four threads counted
// their depth together, the sum could pass the bound, and some renderings would lose the deepest
// text.
TEST_F(IncludeTree, ConcurrentRenderingsDoNotShareTheirDepth) {
    for (int i = 0; i < 12; ++i) {
        Write("c" + std::to_string(i) + ".md", "[[include c" + std::to_string(i + 1) + ".md]]");
    }
    Write("c12.md", "deepest");
    const std::string index = Path("index.md");
    const std::string expected = Raw("[[include c0.md]]", index);
    // Stops the test here if the reference rendering is itself cut short, since the threads would
    // otherwise compare against a wrong text and agree with it.
    ASSERT_NE(expected.find("deepest"), std::string::npos);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the counts are read only
    // after all threads are joined.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined before
        // the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                if (Raw("[[include c0.md]]", index) != expected) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST_F(IncludeTree, PathsAreWrittenAsText) {
    struct Case {
        std::string written;
        std::string shown;
    };
    // Each case pairs a path as written in the document with its escaped form. None of these files
    // exists at this point, so every section reports false and has no content.
    const Case cases[] = {
        {R"("><script>alert(1)</script>.md)", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.md"},
        {"a&b.css", "a&amp;b.css"},
        {"it's.txt", "it&#39;s.txt"},
        {"plain/part.md", "plain/part.md"},
    };
    for (const Case& c : cases) {
        const std::string html = Raw("[[include " + c.written + "]]", Path("index.md"));
        EXPECT_EQ(html, Section(c.shown, false, "")) << c.written;
        EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    }
    // The file is still looked up under the path as written.
    Write("a&b.css", "x{}");
    EXPECT_EQ(Raw("[[include a&b.css]]", Path("index.md")), Section("a&amp;b.css", true, "x{}"));
}

TEST_F(IncludeTree, IncludesShareTheIdsOfTheirRenderingAndEachRenderingStartsAfresh) {
    Write("part.md", "# Intro\n\n[[include sub/whole.q.md]]\n");
    Write("sub/whole.q.md", "```qlo\n# Intro\n\n[[include leaf.md]]\n```\n");
    Write("sub/leaf.md", "# Intro\n\nleaf\n");
    const std::string document = "```qlo\n# Intro\n\n[[include part.md]]\n\n# Intro\n\nend\n```\n";
    // Process renders the document as a whole, so all the nested files draw from one set of ids.
    // Separate calls would each begin again at "Intro".
    const std::string first = Renderer().Process(document, QLO.HTML, Path("index.md")).first;
    // In document order: the outer title, part.md, whole.q.md, leaf.md, the outer again.
    std::vector<std::string> ids;
    for (std::size_t at = first.find(" id=\""); at != std::string::npos;
         at = first.find(" id=\"", at + 1)) {
        // The searched text, a blank followed by id=", is five characters long, so the value
        // starts five after the match. The leading blank keeps attributes whose names merely end
        // in id from matching.
        const std::size_t from = at + 5;
        ids.push_back(first.substr(from, first.find('"', from) - from));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Intro", "Intro-2", "Intro-3", "Intro-4", "Intro-5"}));
    EXPECT_NE(first.find("leaf"), std::string::npos);
    // Ids handed out outside a rendering belong to no rendering.
    Renderer().Id("Intro");
    EXPECT_EQ(Renderer().Process(document, QLO.HTML, Path("index.md")).first, first);
}

TEST_F(IncludeTree, IncludesStopReadingOnceThePagePassesItsBound) {
    // One file is 102400 bytes. A hundred copies come to 10240000 bytes, well below the 64 MiB
    // limit of the first rendering, while the 1 MiB limit of the second has room for ten.
    const std::string big(100 * 1024, 'x');
    Write("big.txt", big);
    std::string document = "```qlo\n";
    for (int i = 0; i < 100; ++i) document += "[[include big.txt]]\n";
    document += "```\n";
    auto& renderer = Renderer();

    const auto unbounded = renderer.Render(document, QLO.HTML, Path("index.md"), 64u << 20, true);
    EXPECT_FALSE(unbounded.exceeded);
    EXPECT_EQ(unbounded.html, renderer.Process(document, QLO.HTML, Path("index.md")).first);
    EXPECT_GT(unbounded.html.size(), 100u * big.size());

    const auto bounded = renderer.Render(document, QLO.HTML, Path("index.md"), 1u << 20, true);
    EXPECT_TRUE(bounded.exceeded);
    // About ten copies fit; the includes after them read nothing.
    EXPECT_LT(bounded.html.size(), 2u << 20);
    std::size_t reads = 0;
    for (const auto& observation : bounded.observations) {
        // Only content observations stand for a file being read. Other kinds are left out of the
        // count, as they would blur the limits of 9 and 11.
        if (observation.kind == Modules::Quirlo::FileObservation::Kind::Content) ++reads;
    }
    EXPECT_LE(reads, 11u);
    EXPECT_GE(reads, 9u);

    // An include that exactly fills the budget fits; one byte more does not.
    const std::string one = "```qlo\n[[include big.txt]]\n```\n";
    // With the limit at exactly the size of the file nothing is exceeded, although the section
    // markup is written as well. The budget is thus spent by the included content and not by the
    // markup around it.
    EXPECT_FALSE(renderer.Render(one, QLO.HTML, Path("index.md"), big.size(), false).exceeded);
    EXPECT_TRUE(renderer.Render(one, QLO.HTML, Path("index.md"), big.size() - 1, false).exceeded);
}

TEST_F(IncludeTree, RecordedAnswersTellWhetherARenderingStillHolds) {
    using Modules::Quirlo::StillAnswers;
    Write("part.md", "# Part\n\n[[include sub/leaf.md]]\n");
    Write("sub/leaf.md", "leaf one");
    const std::string document = "```qlo\n[[include part.md]]\n\n[[include gone.md]]\n```\n";
    auto& renderer = Renderer();
    const auto rendering = renderer.Render(document, QLO.HTML, Path("index.md"), 64u << 20, true);
    // Puts every recorded question to the file system again, as it is now. One changed answer is
    // enough to make the whole rendering stale.
    auto holds = [&] {
        for (const auto& observation : rendering.observations) {
            if (!StillAnswers(observation)) return false;
        }
        return true;
    };
    bool read_leaf = false, asked_gone = false;
    for (const auto& observation : rendering.observations) {
        // The answer to a content question is the text of the file itself, so a change that keeps
        // the size, such as "leaf one" to "leaf two", is still noticed.
        if (observation.path.ends_with("leaf.md") && observation.answer == "leaf one")
            read_leaf = true;
        // A file that was not found must be recorded too. Otherwise the rendering would seem to
        // hold after the file appeared.
        if (observation.path.ends_with("gone.md")) asked_gone = true;
    }
    EXPECT_TRUE(read_leaf);
    EXPECT_TRUE(asked_gone);
    EXPECT_TRUE(holds());

    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    // The last two changes leave the content of gone.md empty, just as it reads while missing, so
    // only the recorded answer about its existence can reveal them.
    const Change changes[] = {
        {"same size, other bytes", [&] { Write("sub/leaf.md", "leaf two"); },
         [&] { Write("sub/leaf.md", "leaf one"); }},
        {"longer", [&] { Write("sub/leaf.md", "leaf one!"); },
         [&] { Write("sub/leaf.md", "leaf one"); }},
        {"deleted", [&] { fs::remove(Path("sub/leaf.md")); },
         [&] { Write("sub/leaf.md", "leaf one"); }},
        {"appeared", [&] { Write("gone.md", ""); }, [&] { fs::remove(Path("gone.md")); }},
        {"a directory now", [&] { fs::create_directories(Path("gone.md")); },
         [&] { fs::remove(Path("gone.md")); }},
    };
    for (const Change& change : changes) {
        change.make();
        EXPECT_FALSE(holds()) << change.what;
        // Each change is undone before the next one, and the rendering must then hold again. This
        // shows that the answers alone count, and that rewriting a file with the same bytes does
        // no harm.
        change.undo();
        EXPECT_TRUE(holds()) << change.what;
    }
}

TEST_F(IncludeTree, NothingWithoutHTML) {
    Write("part.md", "p");
    // The zero stands in place of the output flags, so HTML is not asked for. The file does exist,
    // so the empty result is not due to a failed lookup.
    EXPECT_EQ(Module("include", "[[include part.md]]", 0, Path("index.md")), "");
}

TEST_F(IncludeTree, FileHelpers) {
    Write("d/file.txt", "content");
    EXPECT_EQ(LoadFile(Path("d/file.txt")), "content");
    // A directory, a missing file and an empty path all load as an empty string, the same as an
    // empty file. A caller that must tell them apart has to ask PathExists.
    EXPECT_EQ(LoadFile(Path("d")), "");
    EXPECT_EQ(LoadFile(Path("d/none")), "");
    EXPECT_EQ(LoadFile(""), "");
    EXPECT_TRUE(PathExists(Path("d/file.txt")));
    EXPECT_TRUE(PathExists(Path("d")));
    EXPECT_FALSE(PathExists(Path("d/none")));
    EXPECT_EQ(GetDirectory(Path("d")), Path("d"));
    EXPECT_EQ(GetDirectory(Path("d/file.txt")), Path("d"));
    // A path that does not exist is taken for a file, so its last part is dropped even when the
    // directory before it is missing too. Only an existing directory is returned whole.
    EXPECT_EQ(GetDirectory(Path("d/none/x.md")), Path("d/none"));
}

TEST(IncludePaths, GetDirectoryOfPathsThatDoNotExist) {
    // These paths are worked out from their text. In "a//b/./c/../page.md" the double slash and
    // the dot vanish and ".." removes c, which leaves "a/b". At the root ".." has nothing to
    // remove, and a trailing slash keeps the last part as the directory.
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
    // The first ".." cancels a, but the second has nothing left to cancel in a relative path and
    // must be kept.
    EXPECT_EQ(CleanPath("a/../../b"), "../b");
    EXPECT_EQ(CleanPath("/a/./b/"), "/a/b");
}

}  // namespace
