/*
 * Checks which content type a file name gets, at two levels. The first three tests pass whole
 * paths through Drivers::GetMime, whose answers also depend on the types registered on the
 * machine. The last two write their own types file to a temporary tree, build an HTTP::MimeTypes
 * from it and ask Find about bare extensions, so their made-up kv extensions do not depend on the
 * machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "HTTP/Mime.h"
#include "Support/TempTree.h"

namespace {

// In tests that call Find, `path` holds just the extension with its leading dot, not a path.
struct MimeCase {
    const char* path;
    const char* type;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed path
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

TEST(Mime, NoExtensionOrUnknownExtensionIsOctetStream) {
    // A dot counts only in the last path component, with either slash as separator: "dir.d/file"
    // has no extension, and "name." has an empty one.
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
        // Scripts are announced as application/javascript, whatever the system registers.
        {"app.js", "application/javascript"},
        {"APP.JS", "application/javascript"},
    });
}

TEST(Mime, TypesFilesFollowTheRegistrationRules) {
    TempTree tree;
    std::string file = tree.Write("mime.types",
                                  "# text/x-commented kvc\n"
                                  "text/plain\t\tjs kvtxt\n"
                                  "text/x-kovra kvr\n"
                                  "application/x-kovra kvb kvb2 # kvcomment\n"
                                  "text/x-set;charset=latin1 kvs\n"
                                  "application/x-upper KVX\n"
                                  "application/x-lower kvx\n"
                                  "not-a-type kvn\n"
                                  "\n"
                                  "   \n");
    // A listed path with no file behind it must not disturb what mime.types registers.
    const HTTP::MimeTypes types({file, tree.Path("missing.types"), tree.Path("")});
    // KVX and kvx are registered with different types so that the result shows which lookup
    // matched: ".Kvx" has no entry of its own and falls back to ".kvx". Text types without a
    // charset gain utf-8, while application types stay bare.
    const std::vector<MimeCase> cases = {
        // A plain-text registration never takes over scripts.
        {".js", "text/javascript; charset=utf-8"},
        {".kvtxt", "text/plain; charset=utf-8"},
        {".kvr", "text/x-kovra; charset=utf-8"},
        {".kvb", "application/x-kovra"},
        {".kvb2", "application/x-kovra"},
        {".kvcomment", "application/octet-stream"},
        {".kvc", "application/octet-stream"},
        {".kvs", "text/x-set;charset=latin1"},
        {".kvn", "application/octet-stream"},
        // The exact spelling first, then the lower-case one.
        {".KVX", "application/x-upper"},
        {".Kvx", "application/x-lower"},
        {".kvx", "application/x-lower"},
        {".", "application/octet-stream"},
        {"kvr", "application/octet-stream"},
    };
    for (const MimeCase& c : cases) EXPECT_EQ(types.Find(c.path), c.type) << c.path;
}

// A type attribute that merely mentions a charset is not one.
TEST(Mime, CharsetIsAddedOnlyWhereNoneIsGiven) {
    TempTree tree;
    std::string file = tree.Write("mime.types",
                                  "text/x-fmt;format=charset kvf\n"
                                  "text/x-cs;Charset=iso-8859-1 kvcs\n");
    const HTTP::MimeTypes types({file});
    // Here "charset" is the value of `format`, not a parameter name, so utf-8 is still appended.
    EXPECT_EQ(types.Find(".kvf"), "text/x-fmt;format=charset; charset=utf-8");
    // The parameter name is matched whatever its case, so "Charset" keeps a second one from being
    // added.
    EXPECT_EQ(types.Find(".kvcs"), "text/x-cs;Charset=iso-8859-1");
}

}  // namespace
