/*
 * Tests how a driver finds, loads and walks files, starting from the path of an executable. That
 * path yields a list of root folders, GetAbsolutePath searches them in order, and the file and
 * JSON loaders find relative names in the same folders. Most tests first lay out a temporary tree
 * and then build a driver whose executable path points into it; the executable itself need not
 * exist. The JSON tests go through Loaded, which turns each value handed to the callback into
 * text, so both content and order can be compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "JsonText.h"
#include "Support/CaptureStderr.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"
#include "Utils/Patterns.h"
#include "Utils/Utils.h"

namespace {

using Drivers::URLPathDriver;
using Utils::TextList;
using Utils::Value;

// The constructor takes a model record, but nothing checked here depends on what it holds, so a
// default one does.
Models::KovraModel Record() { return Models::KovraModel{}; }

// Every value the callback receives, as JSON, in order.
std::vector<std::string> Loaded(const URLPathDriver& driver, const Value& inputs,
                                bool only_dictionaries) {
    // Values are encoded inside the callback, so nothing refers to them once the walk has
    // returned.
    std::vector<std::string> seen;
    driver.LoadJSON(
        inputs, [&](const Value& value) { seen.push_back(Utils::JSONEncode(value)); },
        only_dictionaries);
    return seen;
}

// The roots are the empty one, the executable itself, and then three steps that each cut off the
// last component: /opt/kovra/bin/kovra gives /opt/kovra/bin, /opt/kovra and /opt. An empty
// executable leaves just the empty root.
TEST(URLPathDriverRoots, FollowTheExecutableAndTwoParents) {
    struct Case {
        std::string executable;
        TextList roots;
        bool dos;
    };
    const Case cases[] = {
        {"/opt/kovra/bin/kovra",
         {"", "/opt/kovra/bin/kovra", "/opt/kovra/bin", "/opt/kovra", "/opt"},
         false},
        // A path without a separator left stays as it is, so the root repeats.
        {"/srv/kovra", {"", "/srv/kovra", "/srv", "/srv", "/srv"}, false},
        {"C:\\site\\bin\\server.exe",
         {"", "C:\\site\\bin\\server.exe", "C:\\site\\bin", "C:\\site", "C:"},
         true},
        {"C:\\server.exe", {"", "C:\\server.exe", "C:", "C:", "C:"}, true},
        {"", {""}, false},
    };
    for (const Case& c : cases) {
        URLPathDriver driver(Record(), c.executable);
        EXPECT_EQ(driver.GetRootPaths(), c.roots) << c.executable;
        // The separator follows the spelling of the executable path, not the system the test runs
        // on; a path without a backslash, the empty one included, gets the forward slash.
        EXPECT_EQ(driver.GetSlash(), c.dos ? "\\" : "/") << c.executable;
    }
}

TEST(URLPathDriverRoots, NewDriverStartsFromTheRunningExecutableAndTracesItsRoots) {
    std::unique_ptr<URLPathDriver> driver;
    std::string trace = CaptureStderr([&] { driver = Drivers::NewURLPathDriver(Record()); });
    std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
    // Despite its name, this gives the full path of the running executable, file name included,
    // and the same path becomes the second root.
    EXPECT_EQ(Drivers::GetCurrentDirectory(), executable);
    // Fatal, because the next lines index the first three roots.
    ASSERT_GE(driver->GetRootPaths().size(), 3u);
    EXPECT_EQ(driver->GetRootPaths()[0], "");
    EXPECT_EQ(driver->GetRootPaths()[1], executable);
    EXPECT_EQ(driver->GetRootPaths()[2], std::filesystem::path(executable).parent_path().string());

    std::string roots_json = Utils::JSONEncode(Value(driver->GetRootPaths()));
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(trace.rfind(">[DEV]>[", 0), 0u) << trace;
    // The file relative to the source tree, the function by its short name.
    EXPECT_NE(trace.find("]Drivers/URLPathDriver.cpp(Drivers::NewURLPathDriver): "),
              std::string::npos)
        << trace;
    std::string tail = "): " + roots_json + "\n";
    // Guards the subtraction below: with a shorter trace the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GT(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail);
}

// A run may mix both kinds of slash and still becomes one separator, that of the driver.
// Separators at the start or end are shortened but not dropped.
TEST(URLPathDriverPaths, FixPathCollapsesSeparatorRuns) {
    URLPathDriver unix_driver(Record(), "/opt/kovra/kovra");
    URLPathDriver dos_driver(Record(), "C:\\kovra\\kovra.exe");
    EXPECT_EQ(unix_driver.FixPath("a//b\\\\c"), "a/b/c");
    EXPECT_EQ(unix_driver.FixPath("/\\/x/"), "/x/");
    EXPECT_EQ(unix_driver.FixPath("plain"), "plain");
    EXPECT_EQ(dos_driver.FixPath("a//b\\\\c"), "a\\b\\c");
    EXPECT_EQ(dos_driver.FixPath(""), "");
    // The same as the separator pattern gives, bytes that are no UTF-8 included.
    for (const std::string path : {"//", "\\", "a/", "/a//", "x\\/\\y", "caf\xc3\xa9//\xff\xfe/z",
                                   "\xc3//\xa9", "no-separator"}) {
        // The pattern serves as the reference: FixPath has to give the same result for both
        // separators, also where the bytes around a run are not valid UTF-8.
        for (const URLPathDriver* driver : {&unix_driver, &dos_driver}) {
            EXPECT_EQ(driver->FixPath(path),
                      Utils::Patterns.Replace(path, Utils::Patterns.RE_SLASH, driver->GetSlash()))
                << path;
        }
    }
}

TEST(URLPathDriverPaths, AbsolutePathSearchesTheExecutableFolderAndItsParents) {
    TempTree tree;
    std::string in_bin = tree.Write("site/bin/JSON/a.json", "{}");
    std::string in_site = tree.Write("site/JSON/b.json", "{}");
    std::string in_top = tree.Write("c.json", "{}");
    tree.Mkdir("site/bin/folder");
    // The roots below the empty one are site/bin/kovra, site/bin, site and the top of the tree, so
    // the three files lie one level apart and each is found through a different root.
    URLPathDriver driver(Record(), tree.Path("site/bin/kovra"));

    EXPECT_EQ(driver.GetAbsolutePath("JSON/a.json"), in_bin);
    // A leading slash does not tie the path to the file system's root: when nothing is there, the
    // search goes on through the other roots.
    EXPECT_EQ(driver.GetAbsolutePath("/JSON/a.json"), in_bin);
    EXPECT_EQ(driver.GetAbsolutePath("JSON\\\\a.json"), in_bin);
    EXPECT_EQ(driver.GetAbsolutePath("/JSON/b.json"), in_site);
    EXPECT_EQ(driver.GetAbsolutePath("c.json"), in_top);
    // A directory is an entry too.
    EXPECT_EQ(driver.GetAbsolutePath("folder"), tree.Path("site/bin/folder"));
    // An absolute path is found as it stands, through the empty first root.
    EXPECT_EQ(driver.GetAbsolutePath(in_site), in_site);
    // Nowhere: the path comes back exactly as given, separators untouched.
    EXPECT_EQ(driver.GetAbsolutePath("JSON//missing.json"), "JSON//missing.json");
    // The explicit length of 13 keeps the NUL and the x after it. Cut at the NUL, the name would
    // be JSON/a.json, which exists, so getting the input back shows that it was not cut.
    EXPECT_EQ(driver.GetAbsolutePath(std::string("JSON/a.json\0x", 13)),
              std::string("JSON/a.json\0x", 13));
}

TEST(URLPathDriverPaths, ExtraRootsComeBeforeTheWorkingDirectory) {
    TempTree tree;
    tree.Write("work/x.json", "{}");
    std::string extra = tree.Write("extra/x.json", "{}");
    URLPathDriver driver(Record(), tree.Path("bin/kovra"));
    // The folder exists by now because writing work/x.json created it.
    WorkingDirectory here(tree.Path("work"));

    TextList roots = {tree.Path("missing"), tree.Path("extra")};
    // The first extra root does not exist and is passed over; the second has the file and wins
    // over the copy in the working directory.
    EXPECT_EQ(driver.GetAbsolutePath("x.json", &roots), extra);
    // The empty root adds nothing to a name, so a file in the working directory keeps its relative
    // form.
    EXPECT_EQ(driver.GetAbsolutePath("x.json"), "x.json");
    TextList none;
    // An empty list of extra roots behaves like no list at all.
    EXPECT_EQ(driver.GetAbsolutePath("x.json", &none), "x.json");
}

TEST(URLPathDriverFiles, LoadsWholeRegularFilesOnly) {
    TempTree tree;
    // The length is given because the content holds a NUL, where a plain literal would end; the
    // last byte is not valid UTF-8 either. Both loaders must return all four bytes.
    std::string binary("a\0b\xff", 4);
    tree.Write("bin/data.bin", binary);
    tree.Write("bin/page.txt", "hello\n");
    tree.Write("bin/empty.txt", "");
    tree.Mkdir("bin/folder");
    std::string fifo = tree.Path("bin/pipe");
    // Without the pipe the check further down would pass as a mere missing file, so failing to
    // create it ends the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    URLPathDriver driver(Record(), tree.Path("bin/kovra"));

    EXPECT_EQ(driver.LoadBinaryFile("data.bin").data, binary);
    EXPECT_EQ(driver.LoadFile("data.bin"), binary);
    EXPECT_EQ(driver.LoadFile("/page.txt"), "hello\n");
    EXPECT_EQ(driver.LoadFile("empty.txt"), "");
    // A missing file and a folder give the same empty text as an empty file, so callers cannot
    // tell these apart by the result.
    EXPECT_EQ(driver.LoadFile("missing.txt"), "");
    EXPECT_EQ(driver.LoadFile("folder"), "");
    // A pipe with no writer must neither block nor be read.
    EXPECT_EQ(driver.LoadFile("pipe"), "");
    EXPECT_EQ(driver.LoadBinaryFile("missing.bin").data, "");
    // The name is 13 bytes long with a NUL after page.txt. That file exists, so an empty result
    // shows the name was not shortened to it.
    EXPECT_EQ(driver.LoadFile(std::string("page.txt\0.png", 13)), "");
}

TEST(URLPathDriverFiles, ExtensionsExistenceAndDates) {
    struct Case {
        std::string path;
        std::string extension;
    };
    // The extension is what follows the last dot of the last component, in its original letter
    // case: archive.tar.gz gives gz, and .profile gives profile although nothing stands before the
    // dot.
    const Case cases[] = {
        {"a.txt", "txt"},
        {"archive.tar.gz", "gz"},
        {"Makefile", ""},
        {"dir.d/file", ""},
        {"dir.d\\file", ""},
        {".profile", "profile"},
        {"trailing.", ""},
        {"page.HTML", "HTML"},
        {"", ""},
        // Past ASCII the name is read as UTF-8: a broken sequence is no extension.
        {"caf\xc3\xa9.\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"a.\xff", ""},
        {"a.b\xc3", ""},
        {"a.\xc3\xa9/b", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Drivers::GetExtension(c.path), c.extension) << c.path;

    TempTree tree;
    std::string file = tree.Write("f.txt", "x");
    std::string folder = tree.Mkdir("d");
    EXPECT_TRUE(Drivers::FileExists(file));
    // A folder does not count as a file here, while LastDateModified below does give a date for
    // one.
    EXPECT_FALSE(Drivers::FileExists(folder));
    EXPECT_FALSE(Drivers::FileExists(tree.Path("missing")));
    EXPECT_FALSE(Drivers::FileExists(""));
    // Neither searches the roots: a relative name is taken as it stands.
    EXPECT_FALSE(Drivers::FileExists("f.txt"));

    // The first entry is the access time, the second the modification time. Setting a fixed second
    // allows an exact comparison instead of one against the clock.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    auto modified = Drivers::LastDateModified(file);
    ASSERT_TRUE(modified.has_value());
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count(),
        1700000000);
    EXPECT_FALSE(Drivers::LastDateModified(tree.Path("missing")).has_value());
    EXPECT_TRUE(Drivers::LastDateModified(folder).has_value());
}

TEST(URLPathDriverJSON, InlineJSONFilesAndLists) {
    TempTree tree;
    std::string pair = tree.Write("bin/pair.json", R"([{"a":1},{"b":2}])");
    // This file holds a single JSON string, the full path of pair.json, and serves the case of a
    // file that names another file.
    tree.Write("bin/quoted.json", "\"" + pair + "\"");
    tree.Write("bin/scalar.json", "42");
    tree.Write("bin/invalid.json", "{\"a\":");
    tree.Write("bin/bom.json", "\xEF\xBB\xBF{\"bom\":true}");
    URLPathDriver driver(Record(), tree.Path("bin/kovra"));

    using Seen = std::vector<std::string>;
    // A text may itself be JSON and is then parsed, while a dictionary that is already parsed goes
    // to the callback as it is.
    EXPECT_EQ(Loaded(driver, Value(R"({"x":"y"})"), true), Seen{R"({"x":"y"})"});
    EXPECT_EQ(Loaded(driver, Json(R"({"x":1})"), false), Seen{R"({"x":1})"});
    // Depth first, in list order; the missing file adds nothing.
    EXPECT_EQ(Loaded(driver, Json(R"(["pair.json", "missing.json", {"c":3}])"), true),
              (Seen{R"({"a":1})", R"({"b":2})", R"({"c":3})"}));
    // Without only_dictionaries a list goes whole, its elements unresolved.
    EXPECT_EQ(Loaded(driver, Value("pair.json"), false), Seen{R"([{"a":1},{"b":2}])"});
    EXPECT_EQ(Loaded(driver, Json(R"(["pair.json"])"), false), Seen{R"(["pair.json"])"});
    // A file holding a file name in quotes is followed.
    EXPECT_EQ(Loaded(driver, Value("quoted.json"), true), (Seen{R"({"a":1})", R"({"b":2})"}));
    // Nested lists inside inline JSON are walked too.
    EXPECT_EQ(Loaded(driver, Value(R"([[{"d":1}],[[{"e":2}]]])"), true),
              (Seen{R"({"d":1})", R"({"e":2})"}));

    // None of these reaches the callback: null, a boolean, a number, a file with a bare number,
    // JSON cut short, a byte order mark before the JSON in a file or inline, and a missing file. A
    // TextList is not walked as a list either, although its entry names a file that loads.
    for (const Value& nothing :
         {Value(), Value(true), Value(3.0), Value("scalar.json"), Value("invalid.json"),
          Value("bom.json"), Value("missing.json"), Value(TextList{"pair.json"}),
          Value("\xEF\xBB\xBF{\"inline\":1}")}) {
        EXPECT_TRUE(Loaded(driver, nothing, true).empty()) << Utils::ToString(nothing);
    }
}

TEST(URLPathDriverJSON, FilesThatLeadBackToThemselvesLoadOnce) {
    TempTree tree;
    std::string self = tree.Path("self.json");
    tree.Write("self.json", "[\"" + self + "\", {\"self\":1}]");
    std::string quoted_self = tree.Path("quoted.json");
    tree.Write("quoted.json", "\"" + quoted_self + "\"");
    std::string a = tree.Path("a.json");
    std::string b = tree.Path("b.json");
    tree.Write("a.json", "[\"" + b + "\", {\"from\":\"a\"}]");
    // The same file written another way is still the same file.
    tree.Write("b.json", "[\"" + tree.Path("./x/../a.json") + "\", {\"from\":\"b\"}]");
    // The detour through x in b.json resolves only if that folder exists, so it must be there
    // before anything is loaded.
    tree.Mkdir("x");
    // With an empty executable the sole root is the empty one, which is why the files name each
    // other by full path.
    URLPathDriver driver(Record(), "");

    using Seen = std::vector<std::string>;
    EXPECT_EQ(Loaded(driver, Value(self), true), Seen{R"({"self":1})"});
    EXPECT_TRUE(Loaded(driver, Value(quoted_self), true).empty());
    // a.json leads to b.json first, whose entry for a.json is skipped because that file is still
    // being walked. So b's dictionary arrives before a's own.
    EXPECT_EQ(Loaded(driver, Value(a), true), (Seen{R"({"from":"b"})", R"({"from":"a"})"}));
    // The same file twice side by side is no cycle: both load.
    Value twice(Utils::List{Value(b), Value(b)});
    // Each walk of b.json delivers two dictionaries, the one from a.json and its own, which makes
    // four for the pair.
    EXPECT_EQ(Loaded(driver, twice, true).size(), 4u);
}

TEST(URLPathDriverJSON, NestingIsBounded) {
    TempTree tree;
    // A chain of 20 distinct files, each naming the next.
    auto name = [](int i) {
        std::string text = "f";
        text += std::to_string(i);
        text += ".json";
        return text;
    };
    // Each file names its successor before its own dictionary, so the deepest file that is
    // followed delivers first. The last one names f20.json, which is not written.
    for (int i = 0; i < 20; ++i) {
        std::string content = "[\"";
        content += tree.Path(name(i + 1));
        content += "\", {\"i\":";
        content += std::to_string(i);
        content += "}]";
        tree.Write(name(i), content);
    }
    URLPathDriver driver(Record(), "");
    std::vector<std::string> seen = Loaded(driver, Value(tree.Path("f0.json")), true);
    // Sixteen files are followed, f0 to f15. The entry for f16 in f15 is dropped, but f15 still
    // delivers its own dictionary, so the numbers run from 15 down to 0.
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen.front(), R"({"i":15})");
    EXPECT_EQ(seen.back(), R"({"i":0})");

    // Lists nested far deeper than any configuration stop being followed.
    std::string deep = std::string(300, '[') + "{}" + std::string(300, ']');
    // Lists have a bound as well: 300 levels around a dictionary deliver nothing, 10 levels
    // deliver it. The exact limit between the two is left open.
    EXPECT_TRUE(Loaded(driver, Value(deep), true).empty());
    std::string shallow = std::string(10, '[') + "{}" + std::string(10, ']');
    EXPECT_EQ(Loaded(driver, Value(shallow), true).size(), 1u);
}

}  // namespace
