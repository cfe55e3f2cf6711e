// Broken configuration files at start: a settings file that is invalid JSON, empty, a
// directory, or valid JSON behind a UTF-8 byte-order mark contributes nothing, and the server
// starts with what it can load. Each broken kind is met twice: as a default settings file
// (Kovra.go.settings.json in the working directory) and as a file named in a chain between
// valid ones, whose loading must go on past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "e2e/load/LoadServer.h"

using namespace std::chrono_literals;
using loadtest::LoadServer;
namespace fs = std::filesystem;

namespace {

// A settings text with a server of its own on `port`, for the broken files that are JSON at
// heart: had the file been loaded, that port would listen.
std::string ServerSettings(const std::string& name, int port) {
    return "{\"http_servers\":{\"" + name +
           "\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}}}";
}

struct Broken {
    const char* kind;
    // Makes the broken file at `path`; `port` is the port it would open if it were loaded.
    void (*make)(const fs::path& path, int port);
};

const Broken kBroken[] = {
    {"invalid JSON",
     [](const fs::path& path, int port) {
         std::string text = ServerSettings("broken", port);
         loadtest::WriteFile(path, text.substr(0, text.size() - 1));  // the last brace lost
     }},
    {"empty", [](const fs::path& path, int) { loadtest::WriteFile(path, ""); }},
    {"a directory", [](const fs::path& path, int) { fs::create_directories(path); }},
    {"byte-order mark",
     [](const fs::path& path, int port) {
         loadtest::WriteFile(path, "\xEF\xBB\xBF" + ServerSettings("broken", port));
     }},
};

}  // namespace

TEST(LoadConfiguration, BrokenSettingsFilesAreSkippedAndTheServerStartsWithTheRest) {
    long peak = 0;
    int started = 0;
    for (const Broken& broken : kBroken) {
        SCOPED_TRACE(broken.kind);
        LoadServer server;
        const int port = testhttp::FreePort();
        const int broken_port = testhttp::FreePort();
        const int chained_port = testhttp::FreePort();
        ASSERT_TRUE(port != broken_port && port != chained_port && broken_port != chained_port);

        // The working directory's default file is the broken one.
        broken.make(server.site / "Kovra.go.settings.json", broken_port);
        // Another default file, found above the executable's folder, is valid: it starts the
        // server and names a chain in which the broken kind sits between two valid files.
        loadtest::WriteFile(
            server.root / "JSON" / "Kovra.go.settings.json",
            "{\"http_servers\":{\"main\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                "}},\"settings_files\":[\"JSON/first.json\",\"JSON/broken.json\","
                "\"JSON/last.json\"]}");
        loadtest::WriteFile(
            server.site / "JSON" / "first.json",
            "{\"default_applications\":{\"site\":{\"domains\":[\"\"],\"paths\":[\".\"],"
            "\"routes\":[\"get:/ ./Public\"]}}}");
        broken.make(server.site / "JSON" / "broken.json", chained_port);
        loadtest::WriteFile(server.site / "JSON" / "last.json",
                            "{\"applications\":{\"other\":{\"domains\":[\"other.test\"],"
                            "\"paths\":[\".\"],\"routes\":[\"get:/ ./Other\"]}}}");
        loadtest::WriteFile(server.site / "Public" / "hello.txt", "hello\n");
        loadtest::WriteFile(server.site / "Other" / "hello.txt", "other\n");

        server.port = port;
        ASSERT_TRUE(server.Start()) << "the valid server never listened\n" << server.StderrTail();
        // The valid files before and after the broken one in the chain were both loaded (under
        // two keys, since a later file's value for the same key replaces the earlier one).
        auto site = testhttp::Exchange(port, testhttp::Get("/hello.txt"));
        ASSERT_TRUE(site);
        EXPECT_EQ(site->status, 200);
        EXPECT_EQ(site->body, "hello\n");
        auto other = testhttp::Exchange(port, testhttp::Get("/hello.txt", "other.test"));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 200);
        EXPECT_EQ(other->body, "other\n");
        // Nothing of the broken files was taken.
        EXPECT_FALSE(testhttp::Connection(broken_port).Ok());
        EXPECT_FALSE(testhttp::Connection(chained_port).Ok());
        EXPECT_EQ(server.Stdout(), "");
        peak = std::max(peak, server.PeakKiB());
        ++started;

        auto status = server.Stop();
        ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
        EXPECT_EQ(*status, 0) << server.StderrTail();
    }
    loadtest::ReportFigure(loadtest::TestKey(),
                           "configuration: " + std::to_string(started) +
                               " starts with a broken settings file (invalid JSON, empty, a "
                               "directory, byte-order mark) served from the valid ones, peak RSS " +
                               loadtest::MiB(peak));
}
