// Routes that name permissions, on the real binary: users from a secrets file, HTTP Basic
// credentials, the failure limit, what the trace keeps quiet about, and what --check and
// --hash-password say.

#include <gtest/gtest.h>

#include <string>

#include "Managers/PasswordHash.h"
#include "Support/Command.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Utils/Utils.h"

using namespace std::chrono_literals;

namespace {

// Written by `openssl passwd -6 -salt saltsalt secret`.
const std::string kOpenSSLSecret =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
    "H91p5hVO1";

// The routes are pasted in as they stand, so they must be a JSON array already. The application's
// name, "Demo", is what the tests expect back as the realm of the login challenge.
std::string Settings(int port, const std::string& routes) {
    return R"({"http_servers": {"main": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(}}, "applications": {"site": {"domains": [""], "name": "Demo", "routes": )" + routes +
           "}}}";
}

// The input becomes the format string of printf inside single quotes, so a backslash and n in it
// turn into a real newline before the program reads them. A single quote or a percent sign in the
// input would change the command or its output.
CommandResult HashPassword(const std::string& input) {
    return RunCommand("printf '" + input + "' | " + std::string(KOVRA_BIN) + " --hash-password");
}

// An empty authorization leaves the header out altogether, which is how the cases without
// credentials are made. Each request asks for the connection to be closed, so no case depends on
// the connection of the one before.
std::string Request(const std::string& target, const std::string& authorization) {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: demo.test\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    return text + "Connection: close\r\n\r\n";
}

std::string Basic(const std::string& user_password) {
    return "Basic " + Utils::Base64Encode(user_password);
}

TEST(ProtectedRoutes, AnswerByTheCredentialsTheRequestCarries) {
    const CommandResult made = HashPassword("open sesame\\n");
    ASSERT_EQ(made.status, 0);
    ASSERT_TRUE(made.text.starts_with("$y$")) << made.text;
    // The trailing newline is cut off because the hash goes into a JSON string below.
    const std::string alice_hash = made.text.substr(0, made.text.size() - 1);

    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, R"(["get:/ ./Public", "get:/admin/ ./Admin admin x"])"));
    kovra.Write("Public/open.txt", "open");
    kovra.Write("Admin/secret.txt", "top secret");
    // The two users cover two hash schemes, the program's own $y$ and the $6$ of openssl. Bob's
    // password is right but he lacks "admin", so he gets 403 where a wrong password gets 401.
    kovra.Write("Kovra.go.secrets.json",
                R"({"users": {"alice": {"password": ")" + alice_hash +
                    R"(", "permissions": ["admin"]}, "bob": {"password": ")" + kOpenSSLSecret +
                    R"(", "permissions": ["editors"]}}})");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port));

    const std::string challenge = R"(Basic realm="Demo", charset="UTF-8")";
    const struct {
        const char* what;
        std::string target;
        std::string authorization;
        int status;
        std::string body;
        std::string challenge;
        std::string cache_control;
    } cases[] = {
        {"none", "/admin/secret.txt", "", 401, "", challenge, "no-store"},
        {"wrong password", "/admin/secret.txt", Basic("alice:open sesam"), 401, "", challenge,
         "no-store"},
        {"right user", "/admin/secret.txt", Basic("alice:open sesame"), 200, "top secret", "",
         "private"},
        {"again, remembered", "/admin/secret.txt", Basic("alice:open sesame"), 200, "top secret",
         "", "private"},
        {"wrong user", "/admin/secret.txt", Basic("bob:secret"), 403, "", "", "no-store"},
        {"malformed header", "/admin/secret.txt", "Basic alice:open", 401, "", challenge,
         "no-store"},
        {"unknown scheme", "/admin/secret.txt", "Bearer abc", 401, "", challenge, "no-store"},
        {"open route", "/open.txt", "", 200, "open", "", ""},
    };
    // The order of the rows matters, as they all go to one server that remembers. The row "again,
    // remembered" needs the success before it, and only "open sesam" is meant to count as a wrong
    // password: the rows after the limit is explained rely on exactly one failure here, 1 + 9 =
    // 10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = testhttp::Exchange(port, Request(c.target, c.authorization));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->Header("www-authenticate"), c.challenge);
        EXPECT_EQ(response->Header("cache-control"), c.cache_control);
    }

    // Nine more wrong passwords from this address (the table gave one), whoever they are for:
    // then no new password is checked for it.
    for (int i = 0; i < 9; ++i) {
        // The guesses are made for bob, yet the next request, for alice, is the one turned away:
        // failures add up by address, not by user.
        auto response = testhttp::Exchange(
            port, Request("/admin/secret.txt", Basic("bob:guess" + std::to_string(i))));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 401) << i;
    }
    auto stopped =
        testhttp::Exchange(port, Request("/admin/secret.txt", Basic("alice:open sesame!")));
    ASSERT_TRUE(stopped);
    // This password is wrong as well, so 429 in place of 401 shows that the limit answered before
    // the password was checked.
    EXPECT_EQ(stopped->status, 429);
    // The leading "0" lets a missing header read as 0 and fail the check below, where std::stoi
    // would throw on an empty string; "037" still reads as 37.
    const int retry_after = std::stoi("0" + stopped->Header("retry-after"));
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 60);
    // Credentials that passed a moment ago still pass.
    auto passed =
        testhttp::Exchange(port, Request("/admin/secret.txt", Basic("alice:open sesame")));
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 200);

    // The trace names the requests, never their credentials (it is written out every 100 ms).
    const std::string trace = kovra.WaitStderr("/admin/secret.txt", std::chrono::seconds(5));
    EXPECT_NE(trace.find("/admin/secret.txt"), std::string::npos) << trace;
    // The Base64 form is looked for as well as the plain password, since the header carries the
    // encoded one and anybody can decode it.
    for (const std::string& secret :
         {Utils::Base64Encode("alice:open sesame"), std::string("open sesame"),
          std::string("guess"), std::string("Authorization")})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

// With --check the program reports on its configuration and exits, so the test waits for the exit
// status, not for a port, and reads the messages once the process has ended.
TEST(ProtectedRoutes, CheckSaysWhyTheyAreClosedAndWhereThereIsNoHTTPS) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings(port, R"(["get:/ ./Public", "get:/admin/ ./Public admin x"])"));
    kovra.Write("Public/open.txt", "open");
    // The only user with the permission has an unusable password, so one mistake yields two
    // problems: the entry itself, and routes that nobody can enter.
    kovra.Write("Kovra.go.secrets.json",
                R"({"users": {"carol": {"password": "plain text", "permissions": ["admin"]}}})");
    ASSERT_TRUE(kovra.Start({"--check"}));
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string said = kovra.Stderr();
    for (const std::string& expected : {
             std::string("Configuration problem: user \"carol\" of the setting \"users\": "
                         "\"password\" holds a password in plain text, not a hash"),
             std::string("Configuration problem: routes name permissions, but the setting "
                         "\"users\""),
             std::string("they answer 403 to everyone"),
             std::string("Configuration warning: server \"main\" serves without HTTPS, and "
                         "routes of \"site\" name permissions"),
         })
        EXPECT_NE(said.find(expected), std::string::npos) << expected << "\n" << said;
    // The closing quote in the search matters: the message itself says "in plain text, not a
    // hash", so looking for the bare words would find that and fail.
    EXPECT_EQ(said.find("plain text\""), std::string::npos) << "the password itself is not shown";
}

TEST(HashPassword, PrintsAHashOfTheFirstLine) {
    const struct {
        std::string input;
        int status;
    } cases[] = {
        {"secret\\n", 0}, {"secret\\r\\n", 0}, {"secret", 0}, {"secret\\nsecond line\\n", 0},
        {"", 1},          {"\\n", 1},
    };
    // The first line is hashed whether it ends in a newline, in a carriage return and newline, or
    // in nothing. An empty first line is refused with status 1 and nothing on standard output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const CommandResult made = HashPassword(c.input);
        EXPECT_EQ(made.status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(made.text, "");
            continue;
        }
        ASSERT_TRUE(made.text.starts_with("$y$") && made.text.ends_with("\n")) << made.text;
        // The first newline being the last character proves that exactly one line was printed.
        EXPECT_EQ(made.text.find('\n'), made.text.size() - 1);
        const std::string hash = made.text.substr(0, made.text.size() - 1);
        EXPECT_TRUE(Managers::PasswordMatches("secret", hash));
        // Had the carriage return of "secret\r\n" been hashed too, this would match and the check
        // above would not.
        EXPECT_FALSE(Managers::PasswordMatches("secret\r", hash));
    }
}

}  // namespace
