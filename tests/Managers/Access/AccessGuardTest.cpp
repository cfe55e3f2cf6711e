// What a request to routes that name permissions gets, by its credentials and its client.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Managers/AccessGuard.h"
#include "Managers/UsersManager.h"
#include "Utils/Utils.h"

namespace {

using Managers::AccessDecision;
using Managers::AccessGuard;
using Kind = Managers::AccessDecision::Kind;
using Clock = std::chrono::steady_clock;

// SHA-512 crypt of "secret" and of "s3cret" at the lowest cost, so that the tests are quick.
const std::string kSecretHash =
    "$6$rounds=1000$saltsalt$LAV5VE5Y7w1d73x1mFNspYWUpazfmwv2SoepNXNKJ/otop/Zok96Hr8Q13LEv0DRY/"
    "x8v0/crpIjl8NJSAqXV/";
// Has its own salt and a different password from the hash above, so that one user's password can
// be shown to fail for the other.
const std::string kS3cretHash =
    "$6$rounds=1000$othersal$"
    "1lLW76nAeZNdW4yPUJ5opBiMRLTWkpS4lNaf4rLUcJvdAC2qj58K4NDx1OXxfr7JFb1Q0t5"
    "kSnJcEfMBnOUcQ/";

// A text that does not parse is reported by EXPECT_TRUE, but the test goes on with the value as
// the decoder left it; ASSERT_TRUE cannot be used in a function that returns a value.
Utils::Value Users(const std::string& json) {
    Utils::Value value;
    EXPECT_TRUE(Utils::JSONDecode(json, value)) << json;
    return value;
}

// The two users differ in form as well as rights: alice's permissions are a list, bob's a bare
// text, and the tests below rely on both being read. The hashes can be spliced into the JSON as
// they are, since they hold no quotes or backslashes.
std::shared_ptr<const Managers::UsersManager> AliceAndBob() {
    return Managers::NewUsersManager(Users(R"({"alice": {"password": ")" + kSecretHash +
                                           R"(", "permissions": ["admin", "editors"]},
            "bob": {"password": ")" + kS3cretHash +
                                           R"(", "permissions": "editors"}})"));
}

// Takes name and password as one text joined by a colon, the form that HTTP Basic authentication
// encodes.
std::string Basic(const std::string& user_password) {
    return "Basic " + Utils::Base64Encode(user_password);
}

// Decide is given pointers to these lists, so they live at namespace scope and outlast each call.
// The names within one list are alternatives; when several lists are given, each must be met.
const Utils::TextList kAdmin{"admin"};
const Utils::TextList kAdminOrPrivate{"private", "admin"};
const Utils::TextList kEditors{"editors"};

TEST(AccessGuard, AnswersEachKindOfRequest) {
    const struct {
        const char* what;
        std::string authorization;
        // One list for each route that names permissions. With none the answer is Open, and the
        // credentials are not judged even when the password is wrong.
        std::vector<const Utils::TextList*> lists;
        Kind kind;
        // Filled whenever the password was right, so a Forbidden answer names its user too, while
        // an Unauthorized one leaves it empty.
        std::string user;
    } cases[] = {
        {"no credentials", "", {&kAdmin}, Kind::Unauthorized, ""},
        {"wrong password", Basic("alice:wrong"), {&kAdmin}, Kind::Unauthorized, ""},
        {"another user's password", Basic("alice:s3cret"), {&kAdmin}, Kind::Unauthorized, ""},
        {"unknown user", Basic("mallory:secret"), {&kAdmin}, Kind::Unauthorized, ""},
        {"right user", Basic("alice:secret"), {&kAdmin}, Kind::Allowed, "alice"},
        {"one permission of the list",
         Basic("alice:secret"),
         {&kAdminOrPrivate},
         Kind::Allowed,
         "alice"},
        {"every route's list", Basic("alice:secret"), {&kAdmin, &kEditors}, Kind::Allowed, "alice"},
        {"wrong user", Basic("bob:s3cret"), {&kAdmin}, Kind::Forbidden, "bob"},
        {"one route's list lacking",
         Basic("bob:s3cret"),
         {&kEditors, &kAdmin},
         Kind::Forbidden,
         "bob"},
        {"malformed header", "Basic !!!", {&kAdmin}, Kind::Unauthorized, ""},
        {"unknown scheme", "Bearer abc", {&kAdmin}, Kind::Unauthorized, ""},
        {"open routes", "", {}, Kind::Open, ""},
        {"open routes, wrong password", Basic("alice:wrong"), {}, Kind::Open, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new guard for each case, because a guard remembers credentials that passed and counts
        // failures by client; sharing one would let earlier rows affect later ones.
        AccessGuard guard(AliceAndBob());
        // The final false lets the password be checked within this call, so no row can come out as
        // Deferred.
        const AccessDecision decision = guard.Decide(c.lists, c.authorization, "192.0.2.1", false);
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_EQ(decision.user, c.user);
    }
}

// The three texts are no users at all, an empty set, and one user whose password is not a hash and
// who is therefore left out. All three must end as the same empty set.
TEST(AccessGuard, WithoutUsersRefusesEveryone) {
    for (const std::string& users :
         {std::string("null"), std::string("{}"),
          std::string(R"({"alice": {"password": "secret", "permissions": ["admin"]}})")}) {
        SCOPED_TRACE(users);
        AccessGuard guard(Managers::NewUsersManager(Users(users)));
        EXPECT_TRUE(guard.Users().Empty());
        for (const std::string& authorization : {std::string(), Basic("alice:secret")}) {
            // Forbidden even when no credentials were sent: with no users, asking for a password
            // by a 401 would be pointless, as none could pass.
            const AccessDecision decision = guard.Decide({&kAdmin}, authorization, "a", false);
            EXPECT_EQ(decision.kind, Kind::Forbidden);
        }
    }
}

TEST(AccessGuard, LeavesOutUsersThatAreNotWellFormed) {
    auto users = Managers::NewUsersManager(Users(
        R"({"plain": {"password": "secret", "permissions": ["admin"]},
            "md5": {"password": "$1$saltsalt$9xy1btjgzLYfb7hivXtC//", "permissions": ["admin"]},
            "no password": {"permissions": ["admin"]},
            "not an object": "x",
            "a:b": {"password": ")" +
        kSecretHash + R"(", "permissions": ["admin"]},
            "carol": {"password": ")" +
        kSecretHash + R"(", "permissions": ["", "admin", 5]}})"));
    // Six entries go in and one stays. Dropped are a password that is not a hash, one hashed with
    // another crypt scheme, a missing password, an entry that is no object, and a name with a
    // colon, which Basic credentials could not tell from the start of the password.
    ASSERT_EQ(users->Users().size(), 1u);
    EXPECT_TRUE(users->Users().contains("carol"));
    // A bad item in the list costs only that item: the empty text and the number are dropped and
    // the user is kept.
    EXPECT_EQ(users->Users().at("carol").permissions, Utils::TextList{"admin"});
    EXPECT_FALSE(users->Holds("carol", ""));
}

// One guard serves the whole test and the order of calls matters: each expectation with true as
// the last argument depends on which credentials an earlier call with false has already checked.
TEST(AccessGuard, ChecksPasswordsOnlyWhereItMayAndRemembersThem) {
    AccessGuard guard(AliceAndBob());
    // On a network thread: the check is left for the work pool.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:secret"), "a", true).kind, Kind::Deferred);
    // The same answer as for the right password, since without hashing the guard cannot tell the
    // two apart.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:wrong"), "a", true).kind, Kind::Deferred);
    // What needs no hash is answered at once.
    EXPECT_EQ(guard.Decide({&kAdmin}, "", "a", true).kind, Kind::Unauthorized);
    EXPECT_EQ(guard.Decide({&kAdmin}, "Bearer x", "a", true).kind, Kind::Unauthorized);
    // Checked once, remembered: the next request passes on the network thread.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:secret"), "a", false).kind, Kind::Allowed);
    // Passing true is the point here: had the call before not been remembered, this would be
    // Deferred.
    const AccessDecision again = guard.Decide({&kAdmin}, Basic("alice:secret"), "a", true);
    EXPECT_EQ(again.kind, Kind::Allowed);
    EXPECT_EQ(again.user, "alice");
    // Remembered are these credentials, not the user: another password is checked afresh.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:secret2"), "a", true).kind, Kind::Deferred);
    // The permissions are weighed on every request, remembered or not.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("bob:s3cret"), "a", false).kind, Kind::Forbidden);
    // The call before ended in Forbidden, yet its password was right and is remembered; otherwise
    // this would be Deferred.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("bob:s3cret"), "a", true).kind, Kind::Forbidden);
    EXPECT_EQ(guard.Decide({&kEditors}, Basic("bob:s3cret"), "a", true).kind, Kind::Allowed);
}

TEST(AccessGuard, StopsAClientAfterTenFailedPasswords) {
    AccessGuard guard(AliceAndBob());
    // Time is handed to Decide as an argument, so the test can move ahead by seconds without
    // sleeping.
    const Clock::time_point start = Clock::now();
    // Known to pass before the failures begin.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:secret"), "192.0.2.1", false, start).kind,
              Kind::Allowed);
    for (int i = 0; i < 10; ++i) {
        // Even turns name an unknown user and odd ones a known user, five of each. Neither name
        // reaches ten, so the stop that follows must come from counting by client address.
        const std::string guess =
            Basic(i % 2 ? "alice:guess" + std::to_string(i) : "nobody:guess" + std::to_string(i));
        // The tenth failure is itself still answered Unauthorized; only requests after it are
        // stopped.
        EXPECT_EQ(guard.Decide({&kAdmin}, guess, "192.0.2.9", false, start).kind,
                  Kind::Unauthorized)
            << i;
    }
    // Requests without credentials and malformed ones are not failures: they never count.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(guard.Decide({&kAdmin}, "", "192.0.2.1", false, start).kind, Kind::Unauthorized);

    const Clock::time_point later = start + std::chrono::seconds(5);
    // Bob's right password has not been checked by this guard yet, so it is not remembered and the
    // stop applies. Bob also lacks the admin permission, and TooMany rather than Forbidden shows
    // that the stop comes first.
    const AccessDecision stopped =
        guard.Decide({&kAdmin}, Basic("bob:s3cret"), "192.0.2.9", false, later);
    EXPECT_EQ(stopped.kind, Kind::TooMany);
    // The wait runs from the first failure: 60 seconds less the 5 that have passed leaves 55.
    EXPECT_EQ(stopped.retry_after, std::chrono::seconds(55));
    // Even the right password is not checked for that client now, and on a network thread it
    // is refused at once rather than sent to the pool.
    EXPECT_EQ(guard.Decide({&kEditors}, Basic("bob:s3cret"), "192.0.2.9", true, later).kind,
              Kind::TooMany);
    // Credentials that passed a moment ago still pass; other clients are not held back.
    EXPECT_EQ(guard.Decide({&kAdmin}, Basic("alice:secret"), "192.0.2.9", false, later).kind,
              Kind::Allowed);
    EXPECT_EQ(guard.Decide({&kEditors}, Basic("bob:s3cret"), "192.0.2.10", false, later).kind,
              Kind::Allowed);
    // A minute after the first failure the client may try again.
    EXPECT_EQ(guard
                  .Decide({&kAdmin}, Basic("alice:nope"), "192.0.2.9", false,
                          start + std::chrono::seconds(60))
                  .kind,
              Kind::Unauthorized);
}

TEST(AccessGuard, RefusalsCarryTheirHeadersAndNothingOfTheRoute) {
    const struct {
        Kind kind;
        const char* user;
        int retry_after;
        int code;
        std::string header;
        std::string value;
    } cases[] = {
        {Kind::Unauthorized, "", 0, 401, "WWW-Authenticate", ""},
        {Kind::Forbidden, "bob", 0, 403, "Cache-Control", "no-store"},
        {Kind::TooMany, "", 42, 429, "Retry-After", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        AccessDecision decision;
        decision.kind = c.kind;
        decision.user = c.user;
        decision.retry_after = std::chrono::seconds(c.retry_after);
        // Filled as if a route had already answered, so the checks below can show that its body,
        // type, document and headers are gone after Refuse.
        Utils::Dictionary response{
            {"ok", Utils::Value(true)},
            {"code", Utils::Value(200)},
            {"mime", Utils::Value("text/html")},
            {"response", Utils::Value("secret page")},
            {"document", Utils::Value("/site/admin/index.md")},
            {"options", Utils::MakeDictionary({{"X-Route", Utils::Value("1")}})},
        };
        // The realm holds quotes and a line break. The quotes must come out escaped and the break
        // removed, so that the rest stays inside the quoted realm instead of starting a header of
        // its own.
        AccessGuard::Refuse(response, decision, "My \"Site\"\r\nX-Injected: 1");
        EXPECT_EQ(Utils::Get<int>(response["code"]), c.code);
        EXPECT_EQ(Utils::Get<std::string>(response["response"]), "");
        EXPECT_FALSE(response.contains("mime"));
        EXPECT_FALSE(response.contains("document"));
        const Utils::DictionaryPtr headers = Utils::Get<Utils::DictionaryPtr>(response["options"]);
        ASSERT_TRUE(headers);
        // The route's headers are replaced, not added to.
        EXPECT_FALSE(headers->contains("X-Route"));
        if (c.code == 401) {
            EXPECT_EQ(Utils::Get<std::string>((*headers)[c.header]),
                      R"(Basic realm="My \"Site\"X-Injected: 1", charset="UTF-8")");
        } else {
            EXPECT_EQ(Utils::Get<std::string>((*headers)[c.header]), c.value);
        }
        // Only the Forbidden row has a user, so only there may the response name one.
        EXPECT_EQ(response.contains("user"), !decision.user.empty());
    }
}

TEST(AccessGuard, MarksProtectedAnswersPrivateUnlessTheRouteSaysOtherwise) {
    const struct {
        Utils::Value options;
        std::string cache_control_key;
        std::string cache_control;
    } cases[] = {
        {Utils::Value(), "Cache-Control", "private"},
        {Utils::MakeDictionary({{"X-Frame-Options", Utils::Value("DENY")}}), "Cache-Control",
         "private"},
        {Utils::MakeDictionary({{"cache-control", Utils::Value("no-store")}}), "cache-control",
         "no-store"},
    };
    for (const auto& c : cases) {
        Utils::Dictionary response{{"code", Utils::Value(200)}};
        Utils::DictionaryPtr route_set;
        // A null value stands for a route that sets no headers; the response then has no options
        // at all and MarkPrivate has to create them.
        if (!c.options.IsNull()) {
            route_set = Utils::Get<Utils::DictionaryPtr>(c.options);
            response["options"] = c.options;
        }
        // Taken before the call to compare afterwards. In the second row the set holds one header
        // and must still hold one, although the response gains Cache-Control; adding it in place
        // would make two.
        const size_t route_set_size = route_set ? route_set->size() : 0;
        AccessGuard::MarkPrivate(response, "alice");
        EXPECT_EQ(Utils::Get<std::string>(response["user"]), "alice");
        const Utils::DictionaryPtr headers = Utils::Get<Utils::DictionaryPtr>(response["options"]);
        ASSERT_TRUE(headers);
        // Looked up under the route's own spelling: the lower-case key in the last row must be
        // recognised as the same header and keep its no-store.
        EXPECT_EQ(Utils::Get<std::string>((*headers)[c.cache_control_key]), c.cache_control);
        // The route's set, shared by every request, is left as it was.
        if (route_set) {
            EXPECT_EQ(route_set->size(), route_set_size);
        }
    }
}

}  // namespace
