/*
 * Checks how a method, a host value and a target become a request model, and how that model
 * appears in the debug trace and in its JSON forms. The parsing tests read each result both from
 * the field and from its getter, so the two have to agree. The trace test captures the stderr of
 * the whole process, so the debug output has to be flushed on both sides of the call it observes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Models/DebugModel.h"
#include "Models/RequestModel.h"
#include "Utils/Utils.h"

using Models::NewRequestModel;

namespace {

// One host value with the domain and port expected from it. The port falls back to 80 when the
// second part is absent or is no whole signed 32-bit number: 2147483647 is kept, while 2147483648,
// one more, gives 80.
struct HostCase {
    const char* host;
    const char* domain;
    int port;
};

}  // namespace

TEST(NewRequestModel, SplitsTheHostValueIntoDomainAndPort) {
    const HostCase cases[] = {
        {"example.com:8080", "example.com", 8080},
        {"example.com", "example.com", 80},
        {"example.com:", "example.com", 80},
        {"example.com:http", "example.com", 80},
        {"Example.COM:81", "Example.COM", 81},
        {"", "", 80},
        {":9000", "", 9000},
        // Only the second part counts; the rest is ignored.
        {"a:82:83", "a", 82},
        // Signed 32-bit decimal, optional sign, digits only.
        {"a:+84", "a", 84},
        {"a:-5", "a", -5},
        {"a:2147483647", "a", 2147483647},
        {"a:-2147483648", "a", -2147483648},
        {"a:2147483648", "a", 80},
        {"a:99999999999999999999", "a", 80},
        {"a:+-1", "a", 80},
        {"a:--1", "a", 80},
        {"a:+", "a", 80},
        {"a:-", "a", 80},
        {"a: 85", "a", 80},
        {"a:85 ", "a", 80},
        {"a:8x", "a", 80},
        {"a:0x50", "a", 80},
        {"a:0085", "a", 85},
        // A bracketed IPv6 literal is split at its colons like anything else.
        {"[::1]:8080", "[", 80},
        {"[2001:db8::1]", "[2001", 80},
    };
    for (const HostCase& c : cases) {
        auto model = NewRequestModel("GET", c.host, "/");
        EXPECT_EQ(model.Domain, c.domain) << c.host;
        EXPECT_EQ(model.Port, c.port) << c.host;
        EXPECT_EQ(model.GetDomain(), c.domain) << c.host;
        EXPECT_EQ(model.GetPort(), c.port) << c.host;
    }
}

TEST(NewRequestModel, LowersTheMethodAndKeepsTheTargetByteForByte) {
    const struct {
        const char* method;
        const char* lower;
    } methods[] = {
        {"GET", "get"}, {"Post", "post"}, {"delete", "delete"}, {"M-SEARCH", "m-search"}};
    for (const auto& m : methods) {
        EXPECT_EQ(NewRequestModel(m.method, "h", "/").Method, m.lower);
        EXPECT_EQ(NewRequestModel(m.method, "h", "/").GetMethod(), m.lower);
    }

    // Escapes, dot segments, doubled slashes and the fragment must all survive, so nothing may
    // normalise the target. The bytes \xff\x80 are not valid UTF-8 and would change if the target
    // were decoded and encoded again.
    const std::string targets[] = {
        "/", "/a%20b/%2e%2E/c?q=%41&x=1#frag", "/caf\xc3\xa9?\xff\x80",
        "*", "http://Other.example:81/x?y",    "//double//slashes/../",
    };
    for (const std::string& target : targets) {
        auto model = NewRequestModel("GET", "h", target);
        EXPECT_EQ(model.URL, target);
        EXPECT_EQ(model.GetURL(), target);
    }
}

TEST(NewRequestModel, WritesOneTraceLineWithMethodHostAndTarget) {
    // Empties what earlier tests left pending, which would otherwise land in the capture and upset
    // the count of one line break below.
    Models::DebugFlush();
    testing::internal::CaptureStderr();
    NewRequestModel("GET", "Example.com:8080", "/a?b=c");
    Models::DebugFlush();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.rfind(">[DEV]>[", 0), 0u) << trace;
    EXPECT_NE(trace.find("RequestModel.cpp("), std::string::npos) << trace;
    const std::string item = "): get:Example.com:8080/a?b=c\n";
    // A shorter trace would make the unsigned subtraction below wrap around and substr throw, so
    // the test stops here instead.
    ASSERT_GE(trace.size(), item.size());
    EXPECT_EQ(trace.substr(trace.size() - item.size()), item) << trace;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);
}

TEST(RequestModel, JSONFormsHoldTheFieldsAsTexts) {
    auto model = NewRequestModel("GET", "example.com:8080", "/p?<q>");
    Utils::Dictionary item = model.ToJSONItem("");
    EXPECT_EQ(item, (Utils::Dictionary{{"domain", Utils::Value("example.com")},
                                       {"method", Utils::Value("get")},
                                       {"url", Utils::Value("/p?<q>")},
                                       {"port", Utils::Value("8080")}}));
    Utils::Dictionary prefixed = model.ToJSONItem("request_");
    EXPECT_EQ(prefixed.size(), 4u);
    EXPECT_EQ(prefixed.at("request_domain"), Utils::Value("example.com"));
    EXPECT_EQ(prefixed.at("request_port"), Utils::Value("8080"));
    EXPECT_EQ(model.ToJSON(""),
              R"({"domain":"example.com","method":"get","port":"8080","url":"/p?\u003cq\u003e"})");
}
