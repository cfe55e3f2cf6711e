// Routes that name permissions, in dispatch: every matching route's list is enforced before a
// file is looked for, the answers carry what the HTTP layer needs, and the password check
// waits for the work pool.

#include <gtest/gtest.h>

#include <string>

#include "Managers/Routes/Fixture.h"
#include "Models/RenderDeferral.h"
#include "Support/CaptureStderr.h"
#include "Utils/Utils.h"

namespace {

using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::Value;

// SHA-512 crypt of "secret" and of "s3cret" at the lowest cost, so that the tests are quick.
const std::string kSecretHash =
    "$6$rounds=1000$saltsalt$LAV5VE5Y7w1d73x1mFNspYWUpazfmwv2SoepNXNKJ/otop/Zok96Hr8Q13LEv0DRY/"
    "x8v0/crpIjl8NJSAqXV/";
const std::string kS3cretHash =
    "$6$rounds=1000$othersal$"
    "1lLW76nAeZNdW4yPUJ5opBiMRLTWkpS4lNaf4rLUcJvdAC2qj58K4NDx1OXxfr7JFb1Q0t5"
    "kSnJcEfMBnOUcQ/";

std::string Basic(const std::string& user_password) {
    return "Basic " + Utils::Base64Encode(user_password);
}

// Sets DeferRendering for one scope, as the HTTP adapter does on a network thread.
class NetworkThread {
  public:
    NetworkThread() { Models::DeferRendering = true; }
    ~NetworkThread() { Models::DeferRendering = false; }
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;
};

struct Answer {
    int code = 0;
    std::string body;
    std::string user;  // empty: no "user"
    std::string header(const std::string& name) const {
        if (!options) return "-";
        auto it = options->find(name);
        return it == options->end() ? "-" : Utils::ToString(it->second);
    }
    DictionaryPtr options;
    DictionaryPtr response;
};

class AccessRoutes : public routes_test::RoutesFixture {
  protected:
    void SetUp() override {
        RoutesFixture::SetUp();
        dir.Write("Public/open.txt", "open");
        dir.Write("Admin/secret.txt", "top secret");
        dir.Write("Admin/page.md", "# Admin page");
        dir.Write("HTML/Kovra.quirlo.html", "{contents}");
        Utils::Value users;
        ASSERT_TRUE(Utils::JSONDecode(R"({"alice": {"password": ")" + kSecretHash +
                                          R"(", "permissions": ["admin"]},
                "bob": {"password": ")" + kS3cretHash +
                                          R"(", "permissions": ["editors"]}})",
                                      users));
        // As a secrets file gives it: through the settings, not the application's entry.
        (*settings.settings)["users"] = users;
        attributes = Utils::Get<DictionaryPtr>(Utils::MakeDictionary({{"project", Value("Demo")}}));
    }

    std::unique_ptr<Managers::RoutesManager> Site() {
        return Manager(R"({"domain": "site.test",
            "routes_options": {"cors": {"Access-Control-Allow-Origin": "*"}},
            "quirlo_html": "@/HTML/Kovra.quirlo.html",
            "routes": ["get:/ @/Public", "get:/admin/ @/Admin admin,staff cors",
                       "get:/open-admin/ @/Admin"]})");
    }

    Answer Go(Managers::RoutesManager& manager, const std::string& url,
              const std::string& authorization, const std::string& peer = "192.0.2.1") {
        Models::RequestModel request = routes_test::Request("site.test", url);
        request.Authorization = authorization;
        request.Peer = peer;
        auto [response, claimed] = manager.Go(request, attributes, {dir.Path()});
        EXPECT_TRUE(claimed);
        Answer answer;
        answer.response = response;
        const Dictionary& r = *response;
        if (auto deferred = r.find(Models::kDeferredKey); deferred != r.end()) {
            if (const Utils::Function* rest = deferred->second.As<Utils::Function>())
                rest->call({Value(response)});
        }
        answer.code = Utils::Get<int>(r.at("code"));
        if (auto body = r.find("response"); body != r.end())
            answer.body = Utils::ToString(body->second);
        if (auto user = r.find("user"); user != r.end())
            answer.user = Utils::Get<std::string>(user->second);
        if (auto options = r.find("options"); options != r.end())
            answer.options = Utils::Get<DictionaryPtr>(options->second);
        return answer;
    }

    DictionaryPtr attributes;
};

TEST_F(AccessRoutes, ATableOfRequests) {
    const struct {
        const char* what;
        std::string url;
        std::string authorization;
        int code;
        std::string body;  // what the body holds; empty: an empty body
        std::string user;
        std::string cache_control;
        std::string challenge;
    } cases[] = {
        {"none", "/admin/secret.txt", "", 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        {"wrong password", "/admin/secret.txt", Basic("alice:wrong"), 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        {"unknown user", "/admin/secret.txt", Basic("eve:secret"), 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        {"right user", "/admin/secret.txt", Basic("alice:secret"), 200, "top secret", "alice",
         "private", "-"},
        {"right user, a document", "/admin/page.md", Basic("alice:secret"), 200, "Admin page",
         "alice", "private", "-"},
        {"right user, no such file", "/admin/missing.txt", Basic("alice:secret"), 404, "", "alice",
         "private", "-"},
        {"wrong user", "/admin/secret.txt", Basic("bob:s3cret"), 403, "", "bob", "no-store", "-"},
        {"malformed header", "/admin/secret.txt", "Basic %%%", 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        {"unknown scheme", "/admin/secret.txt", "Bearer abc", 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        // Routes match without regard to letter case: so does the guard.
        {"other letter case", "/ADMIN/secret.txt", "", 401, "", "", "no-store",
         R"(Basic realm="Demo", charset="UTF-8")"},
        {"open route", "/open.txt", "", 200, "open", "", "-", "-"},
        {"open route, credentials ignored", "/open.txt", Basic("alice:wrong"), 200, "open", "", "-",
         "-"},
        {"the same folder by an open route", "/open-admin/secret.txt", "", 200, "top secret", "",
         "-", "-"},
    };
    auto site = Site();
    ASSERT_TRUE(site->access);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = Go(*site, c.url, c.authorization);
        EXPECT_EQ(answer.code, c.code);
        if (c.body.empty()) {
            EXPECT_EQ(answer.body, "");
        } else {
            EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
        }
        EXPECT_EQ(answer.user, c.user);
        EXPECT_EQ(answer.header("Cache-Control"), c.cache_control);
        EXPECT_EQ(answer.header("WWW-Authenticate"), c.challenge);
        // The route's own headers go with its answers only.
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"),
                  c.code == 200 && !c.user.empty() ? "*" : "-");
    }
}

TEST_F(AccessRoutes, ThePasswordIsCheckedOnTheWorkPoolOnce) {
    auto site = Site();
    DictionaryPtr first;
    {
        NetworkThread network;
        first = Go(*site, "/admin/secret.txt", Basic("alice:secret")).response;
        // Nothing looked up, nothing answered: the adapter dispatches again on the pool.
        EXPECT_TRUE(Utils::Get<bool>(first->at(Models::kDeferredKey)));
        EXPECT_FALSE(first->contains("response"));
        EXPECT_FALSE(first->contains("user"));
        // What needs no hash is answered on the spot.
        EXPECT_EQ(Go(*site, "/admin/secret.txt", "").code, 401);
        EXPECT_EQ(Go(*site, "/open.txt", "").code, 200);
    }
    // On the pool: checked, and remembered.
    EXPECT_EQ(Go(*site, "/admin/secret.txt", Basic("alice:secret")).code, 200);
    NetworkThread network;
    const Answer again = Go(*site, "/admin/secret.txt", Basic("alice:secret"));
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, "top secret");
}

TEST_F(AccessRoutes, TenFailuresFromOneClientGive429) {
    auto site = Site();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(
            Go(*site, "/admin/secret.txt", Basic("alice:guess" + std::to_string(i)), "198.51.100.7")
                .code,
            401);
    const Answer stopped = Go(*site, "/admin/secret.txt", Basic("alice:secret"), "198.51.100.7");
    EXPECT_EQ(stopped.code, 429);
    EXPECT_EQ(stopped.body, "");
    const int retry_after = std::stoi(stopped.header("Retry-After"));
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 60);
    // Another client is not held back; open routes stay open to the one that is.
    EXPECT_EQ(Go(*site, "/admin/secret.txt", Basic("alice:secret"), "198.51.100.8").code, 200);
    EXPECT_EQ(Go(*site, "/open.txt", "", "198.51.100.7").code, 200);
}

TEST_F(AccessRoutes, WithoutUsersProtectedRoutesAreClosedToAll) {
    settings.settings->erase("users");
    std::unique_ptr<Managers::RoutesManager> site;
    const std::string said = CaptureStderr([&] { site = Site(); });
    EXPECT_NE(
        said.find("Configuration problem: routes name permissions, but the setting \"users\""),
        std::string::npos)
        << said;
    for (const std::string& authorization : {std::string(), Basic("alice:secret")}) {
        const Answer answer = Go(*site, "/admin/secret.txt", authorization);
        EXPECT_EQ(answer.code, 403);
        EXPECT_EQ(answer.header("WWW-Authenticate"), "-");
    }
    EXPECT_EQ(Go(*site, "/open.txt", "").code, 200);
    // Without a protected route there is nothing to say and no guard.
    const std::string quiet = CaptureStderr([&] {
        EXPECT_FALSE(Manager(R"({"routes": ["get:/ @/Public", "get:/x @/Admin * cors"]})")->access);
    });
    EXPECT_EQ(quiet.find("users"), std::string::npos) << quiet;
}

TEST_F(AccessRoutes, AStoredProtectedPageIsNotTheAnswerOfAnotherRoute) {
    auto site = Site();
    ASSERT_TRUE(site->page_store);
    EXPECT_EQ(Go(*site, "/admin/page.md", Basic("alice:secret")).code, 200);
    EXPECT_EQ(site->page_store->count(), 1u);
    // The same document through the open route is a page of its own, made afresh...
    EXPECT_EQ(Go(*site, "/open-admin/page.md", "").code, 200);
    EXPECT_EQ(site->page_store->count(), 2u);
    // ...and the protected one is reused for the requests that pass its check.
    EXPECT_EQ(Go(*site, "/admin/page.md", Basic("alice:secret")).code, 200);
    EXPECT_EQ(site->page_store->count(), 2u);
}

}  // namespace
