// A plain server that sends every client to HTTPS: where it sends them, which host values it
// refuses, and that no application is asked.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Drivers/HTTPDriver.h"
#include "Drivers/HTTPSRedirect.h"
#include "HTTP/HTTPResponseWriter.h"
#include "Utils/Utils.h"

using Utils::Value;

namespace {

// One row of the table below. `port` is the HTTPS port to redirect to, while a port inside `host`
// is the one the client wrote. A null `location` has to be tested for before it is compared.
struct LocationCase {
    const char* host;
    const char* target;
    int port;
    const char* location;  // nullptr: refused
};

// Holds no state: it carries the row, so the test body runs once for each LocationCase.
class HTTPSLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(HTTPSLocation, SameHostAndTargetOnTheHTTPSPort) {
    const LocationCase& c = GetParam();
    const std::optional<std::string> location = Drivers::HTTPSLocation(c.host, c.target, c.port);
    if (!c.location) {
        // The message is built only when the expectation fails, which is when `location` holds a
        // value, so `*location` is not read from an empty optional.
        EXPECT_FALSE(location) << c.host << " " << c.target << " -> " << *location;
        return;
    }
    // ASSERT leaves the test on an empty result, because the comparison after it dereferences the
    // optional.
    ASSERT_TRUE(location) << c.host << " " << c.target;
    EXPECT_EQ(*location, c.location);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HTTPSLocation,
    ::testing::Values(
        LocationCase{"example.org", "/", 443, "https://example.org/"},
        // The client's port is dropped; the HTTPS port is written unless it is 443.
        LocationCase{"example.org:8080", "/a/b?x=1&y=%20", 443,
                     "https://example.org/a/b?x=1&y=%20"},
        LocationCase{"Example.ORG:80", "/docs/", 8443, "https://Example.ORG:8443/docs/"},
        LocationCase{"example.org.", "/", 443, "https://example.org./"},
        LocationCase{"127.0.0.1:38080", "/x", 8443, "https://127.0.0.1:8443/x"},
        LocationCase{"[::1]:8080", "/x", 443, "https://[::1]/x"},
        LocationCase{"[2001:db8::7]", "/", 4443, "https://[2001:db8::7]:4443/"},
        LocationCase{"my_host-1", "/", 443, "https://my_host-1/"},
        // The whole target, whatever it holds after its first "/".
        LocationCase{"a.example", "//b.example/x", 443, "https://a.example//b.example/x"},
        // Host values that are no host: refused.
        LocationCase{"", "/", 443, nullptr}, LocationCase{":8080", "/", 443, nullptr},
        LocationCase{"evil.example/x", "/", 443, nullptr},
        LocationCase{"user@evil.example", "/", 443, nullptr},
        LocationCase{"a.example\r\nSet-Cookie: x=1", "/", 443, nullptr},
        LocationCase{"a.example\\evil", "/", 443, nullptr},
        LocationCase{"a..example", "/", 443, nullptr},
        LocationCase{"a.example:80x", "/", 443, nullptr},
        LocationCase{"a.example:80:81", "/", 443, nullptr}, LocationCase{"[::1", "/", 443, nullptr},
        LocationCase{"[::1]x", "/", 443, nullptr},
        LocationCase{"[evil.example]", "/", 443, nullptr},
        LocationCase{"[::1%eth0]", "/", 443, nullptr}, LocationCase{"a example", "/", 443, nullptr},
        // A target that is no path.
        LocationCase{"a.example", "*", 443, nullptr}, LocationCase{"a.example", "", 443, nullptr}));

// A label may have at most 63 characters: 64 are refused, and substr(1) drops one to show that 63
// pass.
TEST(HTTPSLocation, LongNamesAndLabelsAreRefused) {
    const std::string label(64, 'a');
    EXPECT_FALSE(Drivers::HTTPSLocation(label + ".example", "/", 443));
    EXPECT_TRUE(Drivers::HTTPSLocation(label.substr(1) + ".example", "/", 443));
    // Each round adds nine characters, so the loop ends at 261 and "example" makes it 268. The
    // labels are short, which leaves the total length as the reason for the refusal.
    std::string name;
    while (name.size() < 260) name += "abcdefgh.";
    EXPECT_FALSE(Drivers::HTTPSLocation(name + "example", "/", 443));
}

TEST(HTTPSRedirectPort, AWholePortNumberOrNothing) {
    // Three kinds of answer: 0 for a default-constructed Value, the port itself for a whole number
    // from 1 to 65535, and -1 for the rest. A string is not converted, so "443" gives -1. 1e300
    // does not fit an int, so the range has to be settled before a conversion to one.
    const std::pair<Value, int> cases[] = {
        {Value(), 0},       {Value(443.0), 443},  {Value(8443), 8443}, {Value(65535.0), 65535},
        {Value(0.0), -1},   {Value(65536.0), -1}, {Value(443.5), -1},  {Value(-443.0), -1},
        {Value("443"), -1}, {Value(true), -1},    {Value(1e300), -1},
    };
    for (const auto& [value, port] : cases)
        EXPECT_EQ(Drivers::HTTPSRedirectPort(value), port) << Utils::ToString(value);
}

// Applications that must never be asked.
class NoApplications : public Interfaces::ApplicationsInterface {
  public:
    Utils::DictionaryPtr Go(const Interfaces::RequestModelInterface&) override {
        ++asked;
        return nullptr;
    }
    // Counted rather than failed on the spot, so one check at the end of the test covers
    // redirected and refused requests alike.
    int asked = 0;
};

TEST(HTTPDriverListen, ARedirectingServerSendsEveryRequestToHTTPSAndAsksNoApplication) {
    // Declared before the driver, which is given its address, so it is destroyed after the driver.
    NoApplications applications;
    Drivers::HTTPDriver driver;
    driver.kovra.Applications = &applications;
    driver.redirect_https = 8443;
    for (const char* method : {"GET", "POST", "HEAD"}) {
        // A new writer for each method, so a status or header left by the previous request cannot
        // satisfy the checks.
        HTTP::HTTPResponseWriter writer;
        driver.listen(writer, HTTP::HTTPRequest{method, "site.example:8080", "/a?b=c", {}});
        // 308 tells the client to repeat the same method and body at the new address, so a POST
        // stays a POST.
        EXPECT_EQ(writer.Status(), 308) << method;
        EXPECT_EQ(writer.Headers().at("Location"), "https://site.example:8443/a?b=c") << method;
        EXPECT_EQ(writer.Body(), "");
    }
    // With a slash in the host there is no address to send the client to: the answer is 400
    // without a Location header.
    HTTP::HTTPResponseWriter refused;
    driver.listen(refused, HTTP::HTTPRequest{"GET", "evil.example/x", "/", {}});
    EXPECT_EQ(refused.Status(), 400);
    EXPECT_FALSE(refused.Headers().contains("Location"));
    EXPECT_EQ(applications.asked, 0);
}

}  // namespace
