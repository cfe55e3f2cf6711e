// The pieces a protected route is built from: reading Basic credentials, password hashes,
// the digest the passed checks are kept under, the failure limiter and the passed-check cache.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Managers/AccessCache.h"
#include "Managers/BasicCredentials.h"
#include "Managers/CredentialDigest.h"
#include "Managers/FailureLimiter.h"
#include "Managers/PasswordHash.h"
#include "Utils/Utils.h"

namespace {

using Managers::BasicCredentials;
using Kind = Managers::BasicCredentials::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Written by `openssl passwd -6 -salt saltsalt secret`.
const std::string kOpenSSLSecret =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
    "H91p5hVO1";

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

TEST(BasicCredentials, ReadsTheHeaderAsTheSchemeDefinesIt) {
    const struct {
        std::string header;
        Kind kind;
        std::string user;
        std::string password;
    } cases[] = {
        {"", Kind::None, "", ""},
        {"   ", Kind::None, "", ""},
        {"Basic " + Utils::Base64Encode("alice:secret"), Kind::Given, "alice", "secret"},
        // The scheme in any letter case, several spaces; the closing "=" may be left out.
        {"bAsIc    YWxpY2U6c2VjcmV0", Kind::Given, "alice", "secret"},
        {"Basic Ym9iOng", Kind::Given, "bob", "x"},
        {"Basic YWxpY2U6", Kind::Given, "alice", ""},
        // Only the first colon divides: a password may hold more.
        {"Basic " + Utils::Base64Encode("bob:a:b:c"), Kind::Given, "bob", "a:b:c"},
        {"Basic " + Utils::Base64Encode("jos\xC3\xA9:p\xC3\xA4ss"), Kind::Given, "jos\xC3\xA9",
         "p\xC3\xA4ss"},
        {"Bearer abc.def.ghi", Kind::OtherScheme, "", ""},
        {"Digest username=\"alice\"", Kind::OtherScheme, "", ""},
        {"Basicx YWxpY2U6c2VjcmV0", Kind::OtherScheme, "", ""},
        {"Basic", Kind::Malformed, "", ""},
        {"Basic ***", Kind::Malformed, "", ""},
        {"Basic " + Utils::Base64Encode("no colon"), Kind::Malformed, "", ""},
        {"Basic " + Utils::Base64Encode(":password"), Kind::Malformed, "", ""},
        {"Basic " + Utils::Base64Encode("alice:line\nbreak"), Kind::Malformed, "", ""},
        {"Basic " + Utils::Base64Encode("al\x01ice:x"), Kind::Malformed, "", ""},
        // Two headers, joined: one Authorization only.
        {"Basic YWxpY2U6c2VjcmV0, Basic Ym9iOng=", Kind::Malformed, "", ""},
        {"Basic YWxpY2U6c2VjcmV0=", Kind::Malformed, "", ""},  // "=" where none belongs
        {"Basic YWxpY2U6c2VjcmV0==x", Kind::Malformed, "", ""},
        {"Basic YWxpY2U6c2VjcmV0YR", Kind::Malformed, "", ""},  // bits left over
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const BasicCredentials read = Managers::ReadBasicCredentials(c.header);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.user, c.user);
        EXPECT_EQ(read.password, c.password);
    }
}

TEST(PasswordHash, ChecksTheFormsToolsWrite) {
    const struct {
        std::string hash;
        std::string right;
    } cases[] = {
        {kOpenSSLSecret, "secret"},
        {"$6$rounds=1000$saltsalt$LAV5VE5Y7w1d73x1mFNspYWUpazfmwv2SoepNXNKJ/otop/"
         "Zok96Hr8Q13LEv0DRY/"
         "x8v0/crpIjl8NJSAqXV/",
         "secret"},
        {"$5$rounds=1000$saltsalt$eKLZU9t9OoPWrqOQsoTIKG0aYkZ5rGOoOQhiIvoSWX2", "secret"},
        {"$2b$04$0M.HLy6Gch73c1YtXlT/se2ScYZMafb5pBzYAbtF4zAvKru7G242S", "secret"},
        {"$6$rounds=1000$utf8salt$OpZOd7Z6fs247tFRowSK4POjOkwzln6NkNUZLqA2YmUhKK/yOfC/"
         "fOG9Qg.bG3dDMOTH4eMGIOSC9BuZWAeA4/",
         "p\xC3\xA4ssw\xC3\xB6rd"},
        {Managers::HashPassword("fresh one"), "fresh one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(Managers::PasswordHashProblem(c.hash), "");
        EXPECT_TRUE(Managers::PasswordMatches(c.right, c.hash));
        EXPECT_FALSE(Managers::PasswordMatches(c.right + "x", c.hash));
        EXPECT_FALSE(Managers::PasswordMatches("", c.hash));
        EXPECT_FALSE(Managers::PasswordMatches(c.hash, c.hash));
    }
    EXPECT_TRUE(Managers::HashPassword("x").starts_with("$y$"));
    // Two hashes of one password differ by their salt.
    EXPECT_NE(Managers::HashPassword("same"), Managers::HashPassword("same"));
}

TEST(PasswordHash, RefusesWhatIsNoSlowSaltedHash) {
    const struct {
        std::string hash;
        std::string problem_holds;
    } cases[] = {
        {"", "empty"},
        {"secret", "plain text"},
        {"hunter2$", "plain text"},
        {"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", "form not taken"},  // MD5: fast, refused
        {"$apr1$abc$def", "form not taken"},
        {"$6$", "does not read"},
        {"$2b$99$0M.HLy6Gch73c1YtXlT/se2ScYZMafb5pBzYAbtF4zAvKru7G242S", "does not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_NE(Managers::PasswordHashProblem(c.hash).find(c.problem_holds), std::string::npos)
            << Managers::PasswordHashProblem(c.hash);
        // The text that stands in place of a hash is never a password that passes.
        EXPECT_FALSE(Managers::PasswordMatches(c.hash, c.hash));
    }
}

TEST(CredentialDigest, IsSha256AndHmacOfIt) {
    auto hex = [](const std::array<std::uint8_t, 32>& digest) {
        return Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    };
    EXPECT_EQ(hex(Managers::Sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(Managers::Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(Managers::Sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex(Managers::CredentialDigest("Jefe").Of("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Keys drawn at random: the same credentials give different names in two processes.
    EXPECT_NE(Managers::CredentialDigest().Of("alice:secret"),
              Managers::CredentialDigest().Of("alice:secret"));
}

TEST(FailureLimiter, StopsAClientAfterTenFailuresWithinAMinute) {
    Managers::FailureLimiter limiter;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 9; ++i) limiter.Fail("192.0.2.7", start + seconds(i));
    EXPECT_FALSE(limiter.Refused("192.0.2.7", start + seconds(9)));
    limiter.Fail("192.0.2.7", start + seconds(9));
    // The oldest of the ten leaves the window at start + 60 s.
    EXPECT_EQ(limiter.Refused("192.0.2.7", start + seconds(10)), seconds(50));
    EXPECT_EQ(limiter.Refused("192.0.2.7", start + seconds(59) + std::chrono::milliseconds(500)),
              seconds(1));
    EXPECT_FALSE(limiter.Refused("192.0.2.7", start + seconds(60)));
    // Other clients are not held back.
    EXPECT_FALSE(limiter.Refused("192.0.2.8", start + seconds(10)));
    // Ten failures spread over more than a minute never stop anyone.
    for (int i = 0; i < 30; ++i) limiter.Fail("198.51.100.1", start + seconds(i * 7));
    EXPECT_FALSE(limiter.Refused("198.51.100.1", start + seconds(29 * 7)));
}

TEST(FailureLimiter, CountsAnIPv6HostByItsNetworkAndStaysBounded) {
    EXPECT_EQ(Managers::FailureLimiter::ClientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(Managers::FailureLimiter::ClientKey("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(Managers::FailureLimiter::ClientKey("192.0.2.1"), "192.0.2.1");
    const Clock::time_point now = Clock::now();
    {
        Managers::FailureLimiter limiter(3, seconds(60), 100);
        for (int i = 0; i < 3; ++i) limiter.Fail("2001:db8:1:2::" + std::to_string(i + 1), now);
        EXPECT_TRUE(limiter.Refused("2001:db8:1:2::99", now));
        EXPECT_FALSE(limiter.Refused("2001:db8:1:3::1", now));
    }
    // A table of two: the third address and every later one share one count, so that many
    // addresses together are stopped as one client.
    Managers::FailureLimiter limiter(3, seconds(60), 2);
    limiter.Fail("10.0.0.1", now);
    limiter.Fail("10.0.0.2", now);
    for (int i = 3; i < 6; ++i) limiter.Fail("10.0.0." + std::to_string(i), now);
    EXPECT_TRUE(limiter.Refused("10.0.0.200", now));
    EXPECT_FALSE(limiter.Refused("10.0.0.1", now));
    // Once the tracked ones expire, a new address gets a count of its own again.
    EXPECT_FALSE(limiter.Refused("10.0.0.200", now + seconds(61)));
}

TEST(AccessCache, RemembersForItsLifetimeWithinItsBound) {
    Managers::AccessCache cache(seconds(120), 2);
    const Clock::time_point now = Clock::now();
    cache.Keep("d1", "alice", now);
    EXPECT_EQ(cache.Find("d1", now + seconds(119)), "alice");
    EXPECT_FALSE(cache.Find("d1", now + seconds(120)));
    EXPECT_FALSE(cache.Find("unknown", now));
    cache.Keep("d1", "alice", now);
    cache.Keep("d2", "bob", now + seconds(1));
    cache.Keep("d3", "carol", now + seconds(2));  // full: the one expiring soonest goes
    EXPECT_FALSE(cache.Find("d1", now + seconds(3)));
    EXPECT_EQ(cache.Find("d2", now + seconds(3)), "bob");
    EXPECT_EQ(cache.Find("d3", now + seconds(3)), "carol");
}

}  // namespace
