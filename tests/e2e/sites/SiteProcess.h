#pragma once
// Runs the real server on a copy of a fixture site: the fixture folder is copied to a fresh
// temporary folder, "@PORT@" in its JSON files becomes a free loopback port, and the binary
// starts there as its working directory. The process is stopped by its pid when the object
// goes away.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/server/HTTPClient.h"

extern char** environ;

namespace sites_test {

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

class SiteProcess {
  public:
    // `fixture`: a folder below tests/e2e/sites/fixtures, or an absolute folder.
    // `prepare(root, port)` may change the copy before the server starts.
    template <class Prepare>
    SiteProcess(const std::string& fixture, Prepare prepare) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "kovra-site-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        root = pattern;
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
        Start(KOVRA_BIN);
    }
    explicit SiteProcess(const std::string& fixture)
        : SiteProcess(fixture, [](const std::filesystem::path&, int) {}) {}

    ~SiteProcess() {
        Stop();
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    bool Ready() const { return pid > 0 && ready; }

    // One GET on a fresh connection, with `host` as the Host header.
    testhttp::Response Get(const std::string& target, const std::string& host) const {
        auto response = testhttp::Exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        return response ? *response : testhttp::Response{};
    }

    std::string Stderr() const { return ReadFile(std::filesystem::path(root) / "stderr.txt"); }

    std::filesystem::path root;
    int port = 0;
    pid_t pid = -1;
    bool ready = false;

  private:
    void Start(const std::string& binary) {
        std::string out = (root / "stdout.txt").string();
        std::string err = (root / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) ready = testhttp::WaitListening(port);
    }

    void Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        // Bounded: a server that ignores the request is killed outright.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace sites_test
