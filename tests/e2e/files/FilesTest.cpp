// The real server on loopback with a site whose folder holds the awkward cases: names that
// need escaping, dotfiles, links in and out of the folder, a pipe, files it may not read.
// The server runs as an ordinary user even when the tests run as root, so that a file's
// mode counts as it does in production.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kovra serving the awkward site until the object goes, as the user nobody when the tests
// run as root.
class FilesSite : public KovraProcess {
  public:
    FilesSite() : KovraProcess("", "kovra-files") {
        port = testhttp::FreePort();
        Write("Kovra.go.settings.json",
              R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                  R"(}},
                      "applications": {"site": {
                          "domains": [""], "paths": ["."],
                          "options": {"cache": {"Cache-Control": "max-age=60"}},
                          "routes": ["get:/ ./Public * cache"]}}})");
        Write("HTML/Kovra.quirlo.html", "<main>{contents}</main>");
        Write("secret.txt", "secret");
        Write("Public/hello.txt", "hello");
        Write("Public/my file.txt", "spaced");
        Write("Public/caf\xC3\xA9.txt", "accented");
        Write("Public/.env", "SECRET=1");
        Write("Public/.git/config", "[core]");
        Write("Public/.well-known/security.txt", "Contact: x");
        Write("Public/locked.txt", "locked", fs::perms::none);
        Write("Public/locked.md", "```qlo\n# Locked\n```\n", fs::perms::none);
        Write("Public/unlisted/index.html", "unlisted index");
        const fs::path root = Site();
        ::mkfifo((root / "Public/pipe").c_str(), 0644);
        fs::create_symlink("hello.txt", root / "Public/in");
        fs::create_symlink("../secret.txt", root / "Public/out");
        fs::create_symlink("..", root / "Public/up");
        // A folder that may be passed through but not listed.
        fs::permissions(root / "Public/unlisted",
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        RunAs(65534, 65534);
        ready_ = Start() && WaitPort(port);
    }
    ~FilesSite() { Stop(2000ms); }

    bool Ready() const { return ready_; }

    testhttp::Response Get(const std::string& target) const {
        auto response = testhttp::Exchange(
            port, "GET " + target + " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
        return response ? *response : testhttp::Response{};
    }

    int port = 0;

  private:
    bool ready_ = false;
};

class Files : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { site = new FilesSite(); }
    static void TearDownTestSuite() {
        delete site;
        site = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(site && site->Ready()) << site->Stderr(); }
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
             // Its index names are found whether the folder may be listed or not.
             Case{"/unlisted/", "unlisted index"},
         }) {
        testhttp::Response response = site->Get(c.target);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        EXPECT_EQ(response.Header("cache-control"), "max-age=60") << c.target;
    }
    // Without its slash, even where it may not be listed, the folder sends the client on.
    testhttp::Response unlisted = site->Get("/unlisted");
    EXPECT_EQ(unlisted.status, 301);
    EXPECT_EQ(unlisted.Header("location"), "/unlisted/");
}

TEST_F(Files, WhatMustNotBeServedIsNotFound) {
    for (const char* target :
         {// Encoded separators and NUL never reach the file system.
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
    std::string trace = site->WaitStderr("locked.md: cannot be opened", 2000ms);
    EXPECT_NE(trace.find("locked.txt: cannot be opened: Permission denied"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("locked.md: cannot be opened: Permission denied"), std::string::npos)
        << trace;
}

}  // namespace
