/*
 * Checks which content type a path gets from its extension, and how new types join the table
 * behind that lookup. AddMime and AddMimeTypesFile change state that later GetMime calls read, and
 * no test undoes its additions, so they stay for the tests that follow. The extensions registered
 * here therefore start with kv, in either case, apart from one js entry that must have no effect.
 * ExpectTypes compares whole lists of paths, and the last test looks types up from several threads
 * while the main one adds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Drivers/Mime.h"
#include "Drivers/URLPathDriver/Fixtures.h"

namespace {

struct MimeCase {
    const char* path;
    const char* type;
};

// EXPECT rather than ASSERT lets the rows after a mismatch still run, and the path in the message
// tells which row failed.
void ExpectTypes(const std::vector<MimeCase>& cases) {
    for (const MimeCase& c : cases) EXPECT_EQ(Drivers::GetMime(c.path), c.type) << c.path;
}

TEST(Mime, BuiltInTypesAndLowerCaseRetry) {
    ExpectTypes({
        {"page.html", "text/html; charset=utf-8"},
        {"page.HTML", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"data.json", "application/json"},
        {"photo.JPG", "image/jpeg"},
        {"picture.avif", "image/avif"},
        {"module.mjs", "text/javascript; charset=utf-8"},
        {"app.wasm", "application/wasm"},
    });
}

// A dot counts just within the last path component, whichever separator comes before it, so
// dir.d/file has no extension. A dot with nothing after it gives none either.
TEST(Mime, NoExtensionOrUnknownExtensionIsOctetStream) {
    ExpectTypes({
        {"Makefile", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"dir.d\\file", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"x.no-such-extension-here", "application/octet-stream"},
    });
}

// What Debian's media-types package registers, laid over the built-in table.
TEST(Mime, SystemRegisteredTypes) {
    ExpectTypes({
        {"notes.txt", "text/plain; charset=utf-8"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"clip.mp4", "video/mp4"},
        {"font.woff2", "font/woff2"},
        {"archive.tar.gz", "application/gzip"},
        // Registered text types get the charset; the system's text/javascript replaces
        // nothing but the charset-less form.
        {"app.js", "text/javascript; charset=utf-8"},
    });
}

TEST(Mime, TypesFilesFollowTheRegistrationRules) {
    TempTree tree;
    // Each line tries one rule: a type is followed by its extensions, split by tabs or spaces; #
    // starts a comment, also after entries; a charset already given is kept; a first word without
    // a slash registers nothing; blank lines are skipped.
    std::string file = tree.Write("mime.types",
                                  "# text/x-commented kvc\n"
                                  "text/plain\t\tjs kvtxt\n"
                                  "text/x-kovra kvr\n"
                                  "application/x-kovra kvb kvb2 # kvcomment\n"
                                  "text/x-set;charset=latin1 kvs\n"
                                  "not-a-type kvn\n"
                                  "\n"
                                  "   \n");
    // Stops here on failure, as the expectations below mean nothing unless the file was read.
    ASSERT_TRUE(Drivers::AddMimeTypesFile(file));
    EXPECT_FALSE(Drivers::AddMimeTypesFile(tree.Path("missing.types")));
    EXPECT_FALSE(Drivers::AddMimeTypesFile(tree.Path("")));
    ExpectTypes({
        // A plain-text registration never takes over scripts.
        {"app.js", "text/javascript; charset=utf-8"},
        {"a.kvtxt", "text/plain; charset=utf-8"},
        {"a.kvr", "text/x-kovra; charset=utf-8"},
        {"a.kvb", "application/x-kovra"},
        {"a.kvb2", "application/x-kovra"},
        {"a.kvcomment", "application/octet-stream"},
        {"a.kvc", "application/octet-stream"},
        {"a.kvs", "text/x-set;charset=latin1"},
        {"a.kvn", "application/octet-stream"},
    });
}

TEST(Mime, AddedTypesReplaceEarlierOnesAndGetTheirCharset) {
    EXPECT_TRUE(Drivers::AddMime(".kvadd", "text/x-added"));
    EXPECT_EQ(Drivers::GetMime("a.kvadd"), "text/x-added; charset=utf-8");
    // The later registration wins, and the utf-8 charset goes with the old one, since it was added
    // for a text type.
    EXPECT_TRUE(Drivers::AddMime(".kvadd", "application/x-added"));
    EXPECT_EQ(Drivers::GetMime("a.kvadd"), "application/x-added");
    // The charset parameter is recognised whatever its letter case, so no second one is appended.
    EXPECT_TRUE(Drivers::AddMime(".kvcs", "text/x-cs; Charset=iso-8859-1"));
    EXPECT_EQ(Drivers::GetMime("a.kvcs"), "text/x-cs; Charset=iso-8859-1");
    // A type attribute that merely mentions a charset is not one.
    EXPECT_TRUE(Drivers::AddMime(".kvfmt", "text/x-fmt; format=charset"));
    EXPECT_EQ(Drivers::GetMime("a.kvfmt"), "text/x-fmt; format=charset; charset=utf-8");

    // An extension needs a leading dot and something after it. A refused call registers nothing,
    // as the lookup of a.kvnodot shows.
    EXPECT_FALSE(Drivers::AddMime("kvnodot", "text/x-no"));
    EXPECT_FALSE(Drivers::AddMime(".", "text/x-no"));
    EXPECT_EQ(Drivers::GetMime("a.kvnodot"), "application/octet-stream");

    // The exact spelling first, then the lower-case one.
    EXPECT_TRUE(Drivers::AddMime(".KVX", "application/x-upper"));
    EXPECT_TRUE(Drivers::AddMime(".kvx", "application/x-lower"));
    EXPECT_EQ(Drivers::GetMime("a.KVX"), "application/x-upper");
    // Kvx is not registered in that spelling, so the lookup falls back to kvx.
    EXPECT_EQ(Drivers::GetMime("a.Kvx"), "application/x-lower");
    EXPECT_EQ(Drivers::GetMime("a.kvx"), "application/x-lower");
}

TEST(Mime, LookupsWhileTypesAreAdded) {
    // Atomic because four reader threads may set it at the same time.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::string css = Drivers::GetMime("a.css");
                // Both answers are right here, since the lookup may run before or after the first
                // add.
                std::string later = Drivers::GetMime("a.kvrace");
                if (css != "text/css; charset=utf-8" ||
                    (later != "application/octet-stream" && later != "application/x-race"))
                    wrong = true;
            }
        });
    }
    for (int i = 0; i < 200; ++i) Drivers::AddMime(".kvrace", "application/x-race");
    // The readers hold the flag by reference and must end before it is judged; destroying a thread
    // that is still joinable would also end the process.
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(Drivers::GetMime("a.kvrace"), "application/x-race");
}

}  // namespace
