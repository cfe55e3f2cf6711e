#pragma once
// The real server on a copy of a fixture site: the fixture folder is copied into the server's
// site folder, "@PORT@" in its JSON files becomes a free loopback port, and the server starts
// there. It is asked to stop (SIGTERM) when the object goes, and killed if it lingers.

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/TempTree.h"

namespace sites_test {

using testfs::ReadFile;
using testfs::WriteFile;

class SiteProcess {
    // First, so that `root`, its site folder, can be taken from it.
    KovraProcess kovra_;

  public:
    // `fixture`: a folder below tests/e2e/sites/fixtures, or an absolute folder.
    // `prepare(root, port)` may change the copy before the server starts.
    template <class Prepare>
    SiteProcess(const std::string& fixture, Prepare prepare)
        : kovra_("", "kovra-site"), root(kovra_.Site()) {
        namespace fs = std::filesystem;
        fs::path source = fixture.starts_with("/")
                              ? fs::path(fixture)
                              : fs::path(KOVRA_SOURCE_DIR) / "tests/e2e/sites/fixtures" / fixture;
        fs::copy(source, root, fs::copy_options::recursive);
        port = testhttp::FreePort();
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
            std::string text = ReadFile(entry.path());
            for (size_t at = text.find("@PORT@"); at != std::string::npos;
                 at = text.find("@PORT@", at)) {
                text.replace(at, 6, std::to_string(port));
            }
            WriteFile(entry.path(), text);
        }
        prepare(root, port);
        ready_ = kovra_.Start() && kovra_.WaitPort(port);
    }
    explicit SiteProcess(const std::string& fixture)
        : SiteProcess(fixture, [](const std::filesystem::path&, int) {}) {}

    ~SiteProcess() { kovra_.Stop(std::chrono::seconds(2)); }
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    bool Ready() const { return ready_; }

    // One GET on a fresh connection, with `host` as the Host header.
    testhttp::Response Get(const std::string& target, const std::string& host) const {
        auto response = testhttp::Exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        return response ? *response : testhttp::Response{};
    }

    std::string Stderr() const { return kovra_.Stderr(); }
    // Standard error once it holds `text` (the trace is written a moment later), or as it is
    // after `timeout`.
    std::string WaitStderr(const std::string& text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return kovra_.WaitStderr(text, timeout);
    }

    // The site folder, the server's working directory.
    const std::filesystem::path root;
    int port = 0;

  private:
    bool ready_ = false;
};

}  // namespace sites_test
