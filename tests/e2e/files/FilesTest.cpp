// The real server on loopback with a site whose folder holds the awkward cases: names that
// need escaping, dotfiles, links in and out of the folder, a pipe, files it may not read.
// The server runs as an ordinary user even when the tests run as root, so that a file's
// mode counts as it does in production.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/server/HTTPClient.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// The site below a fresh temporary folder, and kovra serving it until the object goes.
class FilesSite {
  public:
    FilesSite() {
        std::string pattern = (fs::temp_directory_path() / "kovra-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        root = pattern;
        // An ordinary user must be able to pass the folder to reach the site.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
        port = testhttp::FreePort();
        WriteFile(root / "Kovra.go.settings.json",
                  R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" +
                      std::to_string(port) + R"(}},
                      "applications": {"site": {
                          "domains": [""], "paths": ["."],
                          "options": {"cache": {"Cache-Control": "max-age=60"}},
                          "routes": ["get:/ ./Public * cache"]}}})");
        WriteFile(root / "HTML/Kovra.quirlo.html", "<main>{contents}</main>");
        WriteFile(root / "secret.txt", "secret");
        WriteFile(root / "Public/hello.txt", "hello");
        WriteFile(root / "Public/my file.txt", "spaced");
        WriteFile(root / "Public/caf\xC3\xA9.txt", "accented");
        WriteFile(root / "Public/.env", "SECRET=1");
        WriteFile(root / "Public/.git/config", "[core]");
        WriteFile(root / "Public/.well-known/security.txt", "Contact: x");
        WriteFile(root / "Public/locked.txt", "locked");
        WriteFile(root / "Public/locked.md", "```qlo\n# Locked\n```\n");
        fs::permissions(root / "Public/locked.txt", fs::perms::none);
        fs::permissions(root / "Public/locked.md", fs::perms::none);
        ::mkfifo((root / "Public/pipe").c_str(), 0644);
        fs::create_symlink("hello.txt", root / "Public/in");
        fs::create_symlink("../secret.txt", root / "Public/out");
        fs::create_symlink("..", root / "Public/up");
        Start();
    }
    ~FilesSite() {
        Stop();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    FilesSite(const FilesSite&) = delete;
    FilesSite& operator=(const FilesSite&) = delete;

    bool Ready() const { return ready; }

    testhttp::Response Get(const std::string& target) const {
        auto response = testhttp::Exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
        return response ? *response : testhttp::Response{};
    }

    // What the server wrote on standard error, once `part` is in it or two seconds passed
    // (trace lines may be buffered for a moment).
    std::string StderrWith(const std::string& part) const {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            text = ReadFile(root / "stderr.txt");
            if (text.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return text;
    }

    fs::path root;
    int port = 0;

  private:
    void Start() {
        std::string out = (root / "stdout.txt").string();
        std::string err = (root / "stderr.txt").string();
        pid = ::fork();
        if (pid == 0) {
            int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
                ::chdir(root.c_str()) != 0)
                ::_exit(126);
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
            const char* binary = KOVRA_BIN;
            char* argv[] = {const_cast<char*>(binary), nullptr};
            ::execv(binary, argv);
            ::_exit(127);
        }
        ready = pid > 0 && testhttp::WaitListening(port);
    }

    void Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid = -1;
    bool ready = false;
};

class Files : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { site = new FilesSite(); }
    static void TearDownTestSuite() {
        delete site;
        site = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(site && site->Ready()) << ReadFile(site->root / "stderr.txt");
    }
    static FilesSite* site;
};
FilesSite* Files::site = nullptr;

TEST_F(Files, EverydayAddressesFindTheirFiles) {
    struct Case {
        const char* target;
        const char* body;
    };
    for (const Case& c : {
             Case{"/hello.txt?v=2", "hello"},
             Case{"/hello.txt?utm_source=x&y=%2f", "hello"},
             Case{"/my%20file.txt", "spaced"},
             Case{"/caf%C3%A9.txt", "accented"},
             Case{"/.well-known/security.txt", "Contact: x"},
             Case{"/in", "hello"},
         }) {
        testhttp::Response response = site->Get(c.target);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        EXPECT_EQ(response.Header("cache-control"), "max-age=60") << c.target;
    }
}

TEST_F(Files, WhatMustNotBeServedIsNotFound) {
    for (const char* target : {
             // Encoded separators and NUL never reach the file system.
             "/up%2fsecret.txt", "/up%5csecret.txt", "/hello.txt%00.png", "/%2e%2e/secret.txt",
             "/..%2fsecret.txt",
             // Links that lead out of the folder are not followed.
             "/out", "/up/secret.txt",
             // Dotfiles stay private.
             "/.env", "/.git/config", "/%2eenv",
             // A pipe is no file: no empty 200, and no request left hanging on it.
             "/pipe"}) {
        testhttp::Response response = site->Get(target);
        EXPECT_TRUE(response.status == 404 || response.status == 400)
            << target << " answered " << response.status;
        EXPECT_EQ(response.body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(response.body.find("SECRET"), std::string::npos) << target;
        EXPECT_FALSE(response.Has("cache-control")) << target;
    }
}

TEST_F(Files, UnreadableFilesAnswer403AndSayWhy) {
    for (const char* target : {"/locked.txt", "/locked.md"}) {
        testhttp::Response response = site->Get(target);
        EXPECT_EQ(response.status, 403) << target;
        EXPECT_EQ(response.body, "") << target;
        // A cache must not keep a failure: the route's headers are not given.
        EXPECT_FALSE(response.Has("cache-control")) << target;
    }
    std::string trace = site->StderrWith("locked.md: cannot be opened");
    EXPECT_NE(trace.find("locked.txt: cannot be opened: Permission denied"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("locked.md: cannot be opened: Permission denied"), std::string::npos)
        << trace;
}

}  // namespace
