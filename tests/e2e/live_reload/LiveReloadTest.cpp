// Live preview from the real server: with "live_reload" on, document pages carry the script
// and the stream at /.kovra/live-reload gets an event when the document, an include, the
// template, a file below a route folder, or a file in a folder made after start is saved;
// reading pages sends none; a graceful stop ends the streams; a page open in headless Chromium
// shows a save by itself. With it off there is no script,
// no stream and no watcher at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Support/Command.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::SlowClient;

namespace {

namespace fs = std::filesystem;

constexpr const char* kEvent = "data: reload\n\n";

// A site whose document includes a file outside the route folder, so that every kind of file
// a page is made of is there to be saved.
class LiveSite : public KovraProcess {
  public:
    explicit LiveSite(bool live) : KovraProcess("", "kovra-live") {
        port = testhttp::FreePort();
        Write("Kovra.go.settings.json",
              R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                  R"(}}, "applications": {"site": {"domains": ["localhost"], "paths": ["."], )"
                  R"("live_reload": )" +
                  (live ? "true" : "false") + R"(, "routes": ["get:/ ./Public"]}}})");
        Write("HTML/Kovra.quirlo.html",
              "<!DOCTYPE html><html><body><main>{contents}</main></BODY></html>");
        Write("Public/index.md", "```qlo\n# First\n\n[[include ../Parts/part.md]]\n```\n");
        Write("Public/plain.html", "<html><body>static</body></html>");
        Write("Public/sub/note.txt", "note");
        Write("Parts/part.md", "included\n");
        ready = Start() && WaitPort(port);
    }

    std::optional<testhttp::Response> Get(const std::string& target) const {
        return testhttp::Exchange(port, testhttp::Get(target));
    }

    // Descriptors of the server that are inotify instances.
    int InotifyDescriptors() const {
        int count = 0;
        const fs::path folder = "/proc/" + std::to_string(Pid()) + "/fd";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::error_code link_error;
            const fs::path target = fs::read_symlink(entry.path(), link_error);
            if (!link_error && target.string() == "anon_inode:inotify") ++count;
        }
        return count;
    }

    int port = 0;
    bool ready = false;
};

// One client of the stream; counts the events it has received.
class Listener {
  public:
    explicit Listener(int port) : client_(port) {
        ok_ = client_.Ok() &&
              client_.Send("GET /.kovra/live-reload HTTP/1.1\r\nHost: localhost\r\n\r\n");
        while (ok_ && client_.HeadLength() == 0)
            ok_ = client_.ReadUntil(client_.received.size() + 1);
        if (ok_) head = client_.received.substr(0, client_.HeadLength());
    }
    bool Ok() const { return ok_; }

    // Events received so far, after reading what has come within `wait`.
    std::size_t Count(std::chrono::milliseconds wait = 0ms) {
        if (wait.count() > 0) client_.ReadUntil(client_.received.size() + 1, wait);
        std::size_t count = 0;
        const std::string& all = client_.received;
        for (std::size_t at = all.find(kEvent); at != std::string::npos;
             at = all.find(kEvent, at + 1))
            ++count;
        return count;
    }
    // Waits (generously) for more than `seen` events.
    bool WaitMoreThan(std::size_t seen) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(100ms) > seen) return true;
            if (client_.ended) return false;
        }
        return false;
    }
    // Lets the events of one burst of changes all arrive; returns how many there are.
    std::size_t Settle() {
        std::size_t count = Count();
        for (;;) {
            const std::size_t later = Count(400ms);
            if (later == count) return count;
            count = later;
        }
    }
    bool ReadToEnd() { return client_.ReadToEnd(20000ms); }
    const std::string& Received() const { return client_.received; }

    std::string head;

  private:
    SlowClient client_;
    bool ok_ = false;
};

// Inotify descriptors a server has once it answered a request, live preview or not: the
// freshness checks' shared one.
constexpr int kFreshnessWatches = 1;

}  // namespace

TEST(LiveReload, OffMeansNoScriptNoStreamAndNoWatcher) {
    LiveSite site(false);
    ASSERT_TRUE(site.ready) << site.Stderr();
    auto page = site.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("EventSource"), std::string::npos) << page->body;
    auto stream = site.Get("/.kovra/live-reload");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 404);
    // The one the freshness checks of file lookups and stored pages share, and no other.
    EXPECT_EQ(site.InotifyDescriptors(), kFreshnessWatches);
}

TEST(LiveReload, OnlyDocumentPagesCarryTheScriptBeforeTheBodyEnds) {
    LiveSite site(true);
    ASSERT_TRUE(site.ready) << site.Stderr();
    auto page = site.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::size_t script = page->body.find("new EventSource(\"/.kovra/live-reload\")");
    ASSERT_NE(script, std::string::npos) << page->body;
    // Before the template's "</BODY>", whatever its case, and once.
    EXPECT_LT(script, page->body.find("</BODY>"));
    EXPECT_EQ(page->body.find("EventSource", script + 20), std::string::npos);
    // A static file is sent as it is on disk.
    auto plain = site.Get("/plain.html");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "<html><body>static</body></html>");
    EXPECT_EQ(site.InotifyDescriptors(), kFreshnessWatches + 1);
}

TEST(LiveReload, EverySaveOfWhatAPageIsMadeOfSendsAnEvent) {
    LiveSite site(true);
    ASSERT_TRUE(site.ready) << site.Stderr();
    Listener listener(site.port);
    ASSERT_TRUE(listener.Ok());
    EXPECT_EQ(listener.head.rfind("HTTP/1.1 200 ", 0), 0u) << listener.head;
    EXPECT_NE(testhttp::Lower(listener.head).find("content-type: text/event-stream"),
              std::string::npos)
        << listener.head;
    // The page once, so that the files its rendering read are known.
    ASSERT_TRUE(site.Get("/"));

    const fs::path root = site.Site();
    struct Case {
        const char* name;
        std::function<void()> save;
    };
    const Case cases[] = {
        {"the document", [&] { site.Write("Public/index.md", "```qlo\n# Second\n```\n"); }},
        {"an include outside the route folder", [&] { site.Write("Parts/part.md", "changed\n"); }},
        {"the template",
         [&] {
             site.Write("HTML/Kovra.quirlo.html",
                        "<html><body><div>{contents}</div></body></html>");
         }},
        {"a file below a route folder", [&] { site.Write("Public/sub/note.txt", "edited"); }},
        {"a save by rename over the include",
         [&] {
             site.Write("Parts/part.md.tmp", "renamed in\n");
             fs::rename(root / "Parts/part.md.tmp", root / "Parts/part.md");
         }},
        {"a folder made after start", [&] { fs::create_directory(root / "Public/later"); }},
        {"a file in that folder", [&] { site.Write("Public/later/new.md", "new"); }},
        // The watch on a new folder is in place before the event for it is sent.
        {"a folder inside that one", [&] { fs::create_directory(root / "Public/later/deeper"); }},
        {"a file in the deeper folder", [&] { site.Write("Public/later/deeper/x.md", "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = listener.Settle();
        c.save();
        EXPECT_TRUE(listener.WaitMoreThan(before)) << listener.Received();
    }

    // Reading pages and files changes nothing.
    const std::size_t before = listener.Settle();
    for (const char* target : {"/", "/plain.html", "/sub/note.txt", "/later/new.md"})
        ASSERT_TRUE(site.Get(target));
    EXPECT_EQ(listener.Count(500ms), before);
}

TEST(LiveReload, AGracefulStopEndsTheStreamsAndTheServerExits) {
    LiveSite site(true);
    ASSERT_TRUE(site.ready) << site.Stderr();
    Listener first(site.port);
    Listener second(site.port);
    ASSERT_TRUE(first.Ok() && second.Ok());
    ASSERT_TRUE(site.Signal(SIGTERM));
    for (Listener* listener : {&first, &second}) {
        ASSERT_TRUE(listener->ReadToEnd());
        // The chunked body's last chunk: the stream was ended, not cut.
        const std::string& received = listener->Received();
        EXPECT_EQ(received.substr(received.size() - 5), "0\r\n\r\n");
    }
    const std::optional<int> status = site.WaitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST(LiveReload, APageOpenInABrowserShowsASaveByItself) {
    const char* const chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    if (RunCommand("/usr/bin/python3 -c 'import websocket' 2>/dev/null").status != 0)
        GTEST_SKIP() << "python3-websocket is not installed";
    LiveSite site(true);
    ASSERT_TRUE(site.ready) << site.Stderr();
    site.Write("Public/index.md", "```qlo\nThe first words\n```\n");
    // The script opens the page, waits for the first words, saves the document and waits for
    // the new words, sending the browser nothing more after the page was opened.
    const std::string output =
        Output("timeout 150 /usr/bin/python3 " + std::string(KOVRA_SOURCE_DIR) +
               "/tests/e2e/live_reload/browser_reload.py " + chromium + " http://localhost:" +
               std::to_string(site.port) + "/ " + (site.Site() / "Public/index.md").string() +
               " '```qlo\nThe second words\n```\n' 'The first words' 'The second words' 2>&1");
    EXPECT_NE(output.find("SHOWN The second words"), std::string::npos) << output;
    EXPECT_NE(output.find("RELOADED"), std::string::npos) << output;
}
