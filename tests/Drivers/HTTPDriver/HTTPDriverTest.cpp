// The handler side of the HTTP layer, without sockets: how a response dictionary becomes
// status, headers and body, how a server entry becomes a driver, and how the servers
// manager picks its entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPSession.h"
#include "HTTP/Mime.h"
#include "Managers/HTTPServersManager.h"
#include "Models/DebugModel.h"
#include "Models/RenderDeferral.h"
#include "Models/ResponseModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

using HTTP::HTTPResponseWriter;
using Utils::Bytes;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::Value;

namespace {

// A text that does not decode is reported with its content, but the test goes on: ASSERT cannot be
// used in a function that returns a value.
Value Json(std::string_view text) {
    Value v;
    EXPECT_TRUE(Utils::JSONDecode(text, v)) << text;
    return v;
}

// The returned pointer is the sole holder of the new dictionary, which is what lets
// WriteHTTPResponse take a body over.
DictionaryPtr Dict(Dictionary entries) { return std::make_shared<Dictionary>(std::move(entries)); }

// Applications that answer with a fixed dictionary and remember what they were asked.
class FakeApplications : public Interfaces::ApplicationsInterface {
  public:
    explicit FakeApplications(DictionaryPtr answer) : answer_(std::move(answer)) {}
    // Gives out the same dictionary on each call and stays a holder of it, so the writer has to
    // copy the body and the answer can be used again.
    DictionaryPtr Go(const Interfaces::RequestModelInterface& request) override {
        domain = request.GetDomain();
        method = request.GetMethod();
        url = request.GetURL();
        port = request.GetPort();
        return answer_;
    }
    // These hold the latest request only; another call overwrites them.
    std::string domain, method, url;
    int port = 0;

  private:
    DictionaryPtr answer_;
};

// Settings that hold nothing but what a test puts into `values`, searched after the call's
// own inputs the way the settings manager does.
class FakeSettings : public Interfaces::SettingsInterface {
  public:
    // The inputs stand before values in the list, so a key found there wins. The default may be a
    // null pointer, in which case a missing key gives a null Value.
    Value Get(const Value& keys, const Value& inputs, const Value* _default) const override {
        Value sources = Utils::MakeList({inputs, values});
        auto found = Utils::get_value<Value>(Utils::GetKeys(keys), sources, nullptr);
        if (found.second) return found.first;
        return _default ? *_default : Value();
    }
    Value values = Utils::MakeDictionary();
};

// The response as a client reads it: FormatResponse's head, followed by the body when the
// framing says so, through Beast's response parser.
struct Formatted {
    boost::beast::http::response<boost::beast::http::string_body> message;
    // What FormatResponse decided: whether the body follows the head, and whether the connection
    // closes afterwards.
    HTTP::HTTPResponseFraming framing;
};

// Writes the response to text and reads it back, so the tests see what a client would. A wrong
// length shows up here, as a parse error, an unfinished message or bytes left over.
Formatted Format(const HTTPResponseWriter& writer, bool head, unsigned version, bool keep_alive) {
    Formatted formatted;
    std::string wire;
    formatted.framing = HTTP::HTTPSession::FormatResponse(writer, head, version, keep_alive, wire);
    // FormatResponse writes the head alone; the body is added when the framing asks for it.
    if (formatted.framing.body) wire += writer.Body();
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // A HEAD answer announces a length it does not carry.
    parser.skip(head);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // The parser stops after the head; the body takes another call.
    while (!ec && !parser.is_done() && used < wire.size()) {
        // put returns how many bytes it used, and the next round continues from there.
        used += parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    }
    // A response without a length ends when the connection does, so the parser has to be told that
    // no more bytes follow.
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << wire;
    EXPECT_TRUE(parser.is_done()) << wire;
    // Unused bytes would mean that the body is longer than the head announced.
    EXPECT_EQ(used, wire.size()) << wire;
    formatted.message = parser.release();
    return formatted;
}

// Takes the pointer by reference, so no further holder comes into being. A copy here would keep
// WriteHTTPResponse from taking the body over.
HTTPResponseWriter Written(const DictionaryPtr& response) {
    HTTPResponseWriter writer;
    Drivers::WriteHTTPResponse(writer, response);
    return writer;
}

}  // namespace

// Text and Bytes supply a body; a number, a list, null and even a reference to text leave it empty
// without changing the status. The byte strings are built with their length of 6, because the zero
// byte inside would otherwise end them early.
TEST(WriteHTTPResponse, BodyIsTheTextOrTheBytesAndEmptyOtherwise) {
    const struct {
        Value response;
        std::string body;
    } cases[] = {
        {Value("<p>hi</p>"), "<p>hi</p>"},
        {Value(Bytes{std::string("\x89PNG\0\x01", 6)}), std::string("\x89PNG\0\x01", 6)},
        {Value(), ""},
        {Value(5.0), ""},
        {Utils::MakeReference(Value("referenced")), ""},
        {Utils::MakeList({Value("a")}), ""},
    };
    for (const auto& c : cases) {
        auto writer = Written(Dict({{"code", Value(200)}, {"response", c.response}}));
        EXPECT_EQ(writer.Body(), c.body) << Utils::ToString(c.response);
        EXPECT_EQ(writer.Status(), 200);
    }
}

TEST(WriteHTTPResponse, TakesTheBodyOverOnlyFromADictionaryNobodyElseHolds) {
    // Far longer than the buffer a std::string keeps inside itself, so the bytes lie on the heap
    // and keep their address when the string is moved. That makes the address a test for moved or
    // copied.
    const std::string file(64 * 1024, 'f');
    for (bool shared : {false, true}) {
        DictionaryPtr response = Dict({{"code", Value(200)}, {"response", Value(Bytes{file})}});
        // Noted before the call, and later compared only as an address.
        const char* bytes = response->at("response").As<Bytes>()->data.data();
        // The second holder is the sole difference between the two rounds.
        DictionaryPtr other_holder = shared ? response : nullptr;
        auto writer = Written(response);
        EXPECT_EQ(writer.Body(), file) << shared;
        // Taken over: the very bytes that were read. Shared: a copy, the original intact.
        EXPECT_EQ(writer.Body().data() == bytes, !shared);
        if (shared) {
            EXPECT_EQ(other_holder->at("response").As<Bytes>()->data, file);
        }
    }
}

// The integer may stand behind a reference, but 200.0, the form in which a number comes out of
// JSON, does not count as a status.
TEST(WriteHTTPResponse, StatusComesFromAnIntegerCode) {
    const struct {
        Value code;
        int status;
    } cases[] = {
        {Value(200), 200},
        {Value(404), 404},
        {Utils::MakeReference(Value(503)), 503},
        // Anything but an integer is a fault of the dispatch: 500.
        {Value(200.0), 500},
        {Value("200"), 500},
        {Value(std::int64_t{200}), 500},
        {Value(), 500},
    };
    for (const auto& c : cases) {
        auto writer = Written(Dict({{"code", c.code}}));
        EXPECT_EQ(writer.Status(), c.status) << Utils::ToString(c.code);
    }
    // A dictionary without a code and a null pointer end in 500 too, so an incomplete answer does
    // not pass for a success.
    EXPECT_EQ(Written(Dict({{"ok", Value(true)}})).Status(), 500);
    EXPECT_EQ(Written(nullptr).Status(), 500);
}

TEST(WriteHTTPResponse, DefaultResponseIs502WithEmptyBodyAndContentType) {
    DictionaryPtr defaults = Models::NewDefaultResponse();
    // Comparing the whole dictionary also pins that there is neither a mime nor a response entry,
    // which is why the body and the content type below are empty.
    EXPECT_EQ(*defaults, (Dictionary{{"ok", Value(false)}, {"code", Value(502)}}));
    // Each call gives a fresh dictionary that callers change in place.
    (*defaults)["code"] = Value(200);
    EXPECT_EQ(Models::NewDefaultResponse()->at("code"), Value(502));

    auto writer = Written(Models::NewDefaultResponse());
    EXPECT_EQ(writer.Status(), 502);
    EXPECT_EQ(writer.Body(), "");
    // The writer keeps the empty type in its map; it is left out when the head is formatted.
    EXPECT_EQ(writer.Headers(), (std::map<std::string, std::string>{{"Content-Type", ""}}));
}

// Option names are brought to canonical case and their values written as display text: the JSON
// number 5 becomes "5" and the list becomes JSON text.
TEST(WriteHTTPResponse, MimeAndOptionsBecomeHeaders) {
    Value options = Json(R"({"cache-control":"no-store","X-COUNT":5,"x-flag":true,
                             "x-list":["a",1],"content-type":"text/plain"})");
    auto writer = Written(Dict(
        {{"code", Value(200)}, {"mime", Value("text/html; charset=utf-8")}, {"options", options}}));
    const std::map<std::string, std::string> expected = {
        {"Cache-Control", "no-store"},
        {"X-Count", "5"},
        {"X-Flag", "true"},
        {"X-List", R"(["a",1])"},
        // An options entry overrides the type dispatch set.
        {"Content-Type", "text/plain"},
    };
    EXPECT_EQ(writer.Headers(), expected);

    // The type may stand behind a reference, while a value that is not text gives an empty type.
    EXPECT_EQ(Written(Dict({{"code", Value(200)}, {"mime", Utils::MakeReference(Value("a/b"))}}))
                  .Headers()
                  .at("Content-Type"),
              "a/b");
    EXPECT_EQ(
        Written(Dict({{"code", Value(200)}, {"mime", Value(1.0)}})).Headers().at("Content-Type"),
        "");
    // Options that are not a dictionary add nothing.
    EXPECT_EQ(
        Written(Dict({{"code", Value(200)}, {"options", Json(R"([{"a":"b"}])")}})).Headers().size(),
        1u);
}

// A carriage return or line feed would end the header line and let the rest pass for another
// header. Such a header is dropped whole and not trimmed, as are names that are empty or hold a
// space or colon. The mime entry goes through the same check, so no Content-Type is left here,
// while status and body are not affected.
TEST(WriteHTTPResponse, HeaderValuesThatCouldSplitTheResponseAreDropped) {
    Dictionary options = {
        {"X-Good", Value("fine")},
        {"X-Cr", Value("a\rb")},
        {"X-Lf", Value("a\nSet-Cookie: x=1")},
        {"X-Nul", Value(std::string("a\0b", 3))},
        {"Bad Name", Value("v")},
        {"Bad:Name", Value("v")},
        {"", Value("v")},
    };
    auto writer = Written(Dict({{"code", Value(200)},
                                {"mime", Value("text/html\r\nX-Injected: 1")},
                                {"options", Value(options)},
                                {"response", Value("body")}}));
    EXPECT_EQ(writer.Headers(), (std::map<std::string, std::string>{{"X-Good", "fine"}}));
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), "body");
}

// The first letter and each letter after a dash become capitals and the others small, so
// "CONTENT-TYPE" gives "Content-Type". An underscore starts no new word, and a name with a
// character that is not allowed comes back unchanged.
TEST(HTTPResponseWriter, NamesAreCanonicalAndTheLastValueWins) {
    const struct {
        const char* name;
        const char* canonical;
    } names[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-a-b", "X-A-B"},
        {"etag", "Etag"},
        {"x--y", "X--Y"},
        {"1abc-def", "1abc-Def"},
        {"x_y", "X_y"},
        {"bad name", "bad name"},
    };
    for (const auto& n : names) EXPECT_EQ(HTTP::CanonicalHeaderKey(n.name), n.canonical);

    HTTPResponseWriter writer;
    EXPECT_TRUE(writer.SetHeader("x-a", "1"));
    EXPECT_TRUE(writer.SetHeader("X-A", "2"));
    // A refused value returns false and leaves the earlier "2" in place.
    EXPECT_FALSE(writer.SetHeader("X-A", "3\n"));
    EXPECT_EQ(writer.Headers(), (std::map<std::string, std::string>{{"X-A", "2"}}));
    // Deleting uses the canonical name as well, so the spelling "x-A" finds "X-A".
    writer.DeleteHeader("x-A");
    EXPECT_TRUE(writer.Headers().empty());

    // The first status decides; a body alone means 200.
    HTTPResponseWriter first;
    first.WriteHeader(404);
    first.WriteHeader(200);
    first.Write("a");
    first.Write("b");
    EXPECT_EQ(first.Status(), 404);
    EXPECT_EQ(first.Body(), "ab");
    HTTPResponseWriter body_only;
    // The first Write settles the status at 200, so the 500 after it comes too late. A handler has
    // to set its status before it writes the body.
    body_only.Write("x");
    body_only.WriteHeader(500);
    EXPECT_EQ(body_only.Status(), 200);
}

TEST(HTTPSessionResponse, HeadGetsTheHeadersAndLengthOfGetWithoutBody) {
    HTTPResponseWriter writer;
    writer.SetHeader("Content-Type", "text/plain");
    writer.WriteHeader(200);
    writer.Write("twelve bytes");

    // Beast writes HTTP/1.1 as version 11.
    auto get = Format(writer, false, 11, true).message;
    auto head = Format(writer, true, 11, true).message;
    EXPECT_EQ(get.body(), "twelve bytes");
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(get[boost::beast::http::field::content_length], "12");
    EXPECT_EQ(head[boost::beast::http::field::content_length], "12");
    EXPECT_EQ(head[boost::beast::http::field::content_type], "text/plain");
    EXPECT_TRUE(head.keep_alive());
    // The end of the message is known without closing the connection, so the connection can carry
    // another request.
    EXPECT_FALSE(head.need_eof());
}

// What the handler sets for Content-Length, Transfer-Encoding and Connection gives way to the
// server's own framing: 999 becomes 3, the length of "abc". Passing the handler's values on would
// let a client misjudge where the response ends. Other headers such as X-Kept go through, and an
// empty Content-Type is left out.
TEST(HTTPSessionResponse, FramingStaysWithTheServer) {
    HTTPResponseWriter writer;
    writer.SetHeader("Content-Length", "999");
    writer.SetHeader("Transfer-Encoding", "chunked");
    writer.SetHeader("Connection", "keep-alive");
    writer.SetHeader("Content-Type", "");
    writer.SetHeader("X-Kept", "yes");
    writer.WriteHeader(200);
    writer.Write("abc");
    // The last argument denies keep-alive, which must win over the handler's "keep-alive" header.
    auto formatted = Format(writer, false, 11, false);
    EXPECT_TRUE(formatted.framing.close);
    auto& response = formatted.message;
    namespace http = boost::beast::http;
    EXPECT_EQ(response[http::field::content_length], "3");
    EXPECT_EQ(response.count(http::field::transfer_encoding), 0u);
    EXPECT_EQ(response.count(http::field::content_type), 0u);
    EXPECT_EQ(response[http::field::connection], "close");
    EXPECT_EQ(response["X-Kept"], "yes");
    EXPECT_EQ(response.count(http::field::date), 1u);
    // Beast answers true because of "Connection: close", although the length is known.
    EXPECT_TRUE(response.need_eof());
}

TEST(HTTPSessionResponse, StatusesWithoutBodyOrOutOfRange) {
    namespace http = boost::beast::http;
    // 204 and 304 keep their status but lose the payload, as HTTP allows them no body. The codes
    // 0, 99, 150, 1000 and -1 are replaced by 500, and the payload is dropped with them.
    const struct {
        int status;
        unsigned written;
        const char* body;
    } cases[] = {
        {204, 204, ""}, {304, 304, ""},  {0, 500, ""},  {99, 500, ""},
        {150, 500, ""}, {1000, 500, ""}, {-1, 500, ""}, {599, 599, "payload"},
    };
    for (const auto& c : cases) {
        HTTPResponseWriter writer;
        writer.WriteHeader(c.status);
        writer.Write("payload");
        auto response = Format(writer, false, 11, true).message;
        EXPECT_EQ(response.result_int(), c.written) << c.status;
        EXPECT_EQ(response.body(), c.body) << c.status;
    }
}

// The host is split at its port, so "Example.org:8443" gives the domain with its case kept and the
// number 8443. The method is turned to small letters, and the target is passed on undecoded, "%32"
// included.
TEST(HTTPDriverListen, HandsTheRequestRecordToTheApplicationsAndWritesTheAnswer) {
    FakeApplications applications(Dict({{"ok", Value(true)},
                                        {"code", Value(200)},
                                        {"mime", Value("text/css; charset=utf-8")},
                                        {"response", Value("a{}")}}));
    Drivers::HTTPDriver driver;
    driver.kovra.Applications = &applications;
    HTTPResponseWriter writer;
    driver.listen(writer, HTTP::HTTPRequest{"GET", "Example.org:8443", "/s.css?v=%32", {}});

    EXPECT_EQ(applications.domain, "Example.org");
    EXPECT_EQ(applications.method, "get");
    EXPECT_EQ(applications.url, "/s.css?v=%32");
    EXPECT_EQ(applications.port, 8443);
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), "a{}");
    EXPECT_EQ(writer.Headers().at("Content-Type"), "text/css; charset=utf-8");

    // Without applications every request gets the default response.
    Drivers::HTTPDriver bare;
    HTTPResponseWriter bare_writer;
    bare.listen(bare_writer, HTTP::HTTPRequest{"GET", "x", "/", {}});
    EXPECT_EQ(bare_writer.Status(), 502);
    EXPECT_EQ(bare_writer.Body(), "");
}

// Applications whose every answer would be a rendered page: asked while rendering is deferred,
// they mark the answer the way the routes manager's document branch does.
class RenderingApplications : public Interfaces::ApplicationsInterface {
  public:
    // Counts the dispatches, and apart from them those made while rendering was deferred. The mark
    // is a plain true with no work in it, so the page can come about only through another
    // dispatch.
    DictionaryPtr Go(const Interfaces::RequestModelInterface& request) override {
        ++calls;
        if (Models::DeferRendering) {
            ++deferred;
            return Dict({{"ok", Value(true)}, {"code", Value(200)}, {"deferred", Value(true)}});
        }
        return Dict({{"ok", Value(true)},
                     {"code", Value(200)},
                     {"mime", Value("text/html")},
                     {"response", Value("page " + request.GetURL())}});
    }
    int calls = 0;
    int deferred = 0;
};

TEST(HTTPDriverListen, OnANetworkThreadRenderingIsDeferredToThePool) {
    RenderingApplications applications;
    Drivers::HTTPDriver driver;
    driver.kovra.Applications = &applications;
    const HTTP::HTTPRequest request{"GET", "h", "/doc", {}};

    // A writer of a network thread: the page is not rendered there, the work is handed on.
    Models::DebugFlush();
    // The trace is flushed before this, so that lines from earlier work do not end up in the
    // capture and spoil the count.
    testing::internal::CaptureStderr();
    HTTPResponseWriter network;
    // Tells the writer that work may be handed on; without it the driver renders at once, as the
    // direct writer below shows.
    network.AllowDefer(true);
    driver.listen(network, request);
    // The flag must be down again after listen, or later dispatches would be deferred as well.
    EXPECT_FALSE(Models::DeferRendering);
    // Takes the work out of the writer. An empty function means that the answer has already been
    // written.
    HTTPResponseWriter::Work work = network.TakeDeferred();
    ASSERT_TRUE(work);
    EXPECT_EQ(applications.deferred, 1);
    EXPECT_EQ(network.Body(), "");

    // On the pool the same request renders.
    HTTPResponseWriter pooled;
    // The work writes into the writer it is given, not into the one that deferred it.
    work(pooled);
    Models::DebugFlush();
    // Dispatched twice, traced once.
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
    EXPECT_NE(trace.find("get:h/doc"), std::string::npos) << trace;
    EXPECT_EQ(applications.calls, 2);
    // Still 1 after two calls: the second dispatch ran with the flag down and so rendered the
    // page.
    EXPECT_EQ(applications.deferred, 1);
    EXPECT_EQ(pooled.Status(), 200);
    EXPECT_EQ(pooled.Body(), "page /doc");

    // A writer that cannot defer renders at once, and nothing is marked.
    HTTPResponseWriter direct;
    driver.listen(direct, request);
    EXPECT_FALSE(direct.TakeDeferred());
    EXPECT_EQ(direct.Body(), "page /doc");
    EXPECT_EQ(applications.deferred, 1);

    // An answer that needs no rendering is written on the network thread itself.
    FakeApplications files(Dict({{"ok", Value(true)},
                                 {"code", Value(200)},
                                 {"mime", Value("text/css")},
                                 {"response", Value("a{}")}}));
    driver.kovra.Applications = &files;
    HTTPResponseWriter file_writer;
    file_writer.AllowDefer(true);
    driver.listen(file_writer, request);
    EXPECT_FALSE(file_writer.TakeDeferred());
    EXPECT_EQ(file_writer.Body(), "a{}");
}

// Applications that leave the rest of a page to a function, as the routes manager's document
// branch does on a network thread: the function finishes the answer it is given.
class FinishingApplications : public Interfaces::ApplicationsInterface {
  public:
    // Leaves a function under the deferred key where RenderingApplications leaves a plain true.
    // The function copies the URL because it runs after Go has returned, but it keeps a pointer to
    // this object, which must therefore outlive the work.
    DictionaryPtr Go(const Interfaces::RequestModelInterface& request) override {
        ++calls;
        DictionaryPtr answer = Dict({{"ok", Value(true)}, {"code", Value(200)}});
        const std::string url = request.GetURL();
        (*answer)[Models::kDeferredKey] = Value(Utils::Function{[this, url](const Utils::List& in) {
            ++finished;
            // No real pool runs in this test; the lowered flag is what stands for it.
            on_pool = !Models::DeferRendering;
            // The argument is the answer itself, completed in place. If something else were
            // passed, still_marked would stay true and the test would fail.
            if (const DictionaryPtr* given = in.at(0).As<DictionaryPtr>()) {
                still_marked = (*given)->contains(Models::kDeferredKey);
                (**given)["mime"] = Value("text/html");
                (**given)["response"] = Value("finished " + url);
            }
            return Value();
        }});
        return answer;
    }
    int calls = 0;
    int finished = 0;
    bool on_pool = false;
    // Starts as true so that the check passes only if the function ran and found the mark gone.
    bool still_marked = true;
};

TEST(HTTPDriverListen, WorkLeftByDispatchIsFinishedOnThePoolWithoutASecondDispatch) {
    FinishingApplications applications;
    Drivers::HTTPDriver driver;
    driver.kovra.Applications = &applications;
    const HTTP::HTTPRequest request{"GET", "h", "/doc", {}};

    HTTPResponseWriter network;
    network.AllowDefer(true);
    driver.listen(network, request);
    // Taking the work does not run it, so finished is still 0 below.
    HTTPResponseWriter::Work work = network.TakeDeferred();
    ASSERT_TRUE(work);
    EXPECT_EQ(applications.finished, 0);
    EXPECT_EQ(network.Body(), "");

    HTTPResponseWriter pooled;
    work(pooled);
    // The function finishes the first answer, whereas a plain mark costs a second dispatch.
    EXPECT_EQ(applications.calls, 1) << "dispatched once";
    EXPECT_EQ(applications.finished, 1);
    EXPECT_TRUE(applications.on_pool);
    EXPECT_FALSE(applications.still_marked) << "the work is taken out of the answer first";
    EXPECT_EQ(pooled.Status(), 200);
    EXPECT_EQ(pooled.Body(), "finished /doc");
    EXPECT_EQ(pooled.Headers().at("Content-Type"), "text/html");
    // The mark belongs to the driver and must not reach the client as a header.
    EXPECT_EQ(pooled.Headers().count("Deferred"), 0u);

    // Work that is dropped (a client gone, a full pool) is never run.
    HTTPResponseWriter dropped;
    dropped.AllowDefer(true);
    driver.listen(dropped, request);
    EXPECT_TRUE(dropped.TakeDeferred());
    EXPECT_EQ(applications.finished, 1);
}

TEST(NewHTTPDriver, ReadsHostPortListenerAndAutorunFromTheEntryThenTheSettings) {
    FakeSettings settings;
    settings.values = Json(R"({"http_host":"from-settings","port":1234})");
    Models::KovraModel kovra;
    kovra.Settings = &settings;

    // The entry is searched before the settings, and http_driver_host goes before http_host, which
    // goes before host. A key that is present decides even with an unusable value: the host 5
    // becomes empty and does not fall back to "from-settings". Port fractions are cut toward zero,
    // so 8080.7 gives 8080 and -3.9 gives -3.
    const struct {
        const char* entry;
        const char* host;
        std::int64_t port;
    } cases[] = {
        {R"({"autorun":false})", "from-settings", 1234},
        {R"({"autorun":false,"host":"h","port":8080.7})", "h", 8080},
        {R"({"autorun":false,"http_driver_host":"a","http_host":"b","host":"c"})", "a", 1234},
        {R"({"autorun":false,"http_port":-3.9})", "from-settings", -3},
        // A port written as text counts as absent from the entry, and the entry decides.
        {R"({"autorun":false,"port":"8080"})", "from-settings", 38080},
        {R"({"autorun":false,"port":null,"host":5})", "", 38080},
        {R"({"autorun":false,"port":1e300})", "from-settings", -1},
    };
    for (const auto& c : cases) {
        // autorun is false in each entry, so no driver starts serving and the table can hold ports
        // that could not be opened.
        auto driver = Drivers::NewHTTPDriver(kovra, Json(c.entry));
        EXPECT_EQ(driver->host, c.host) << c.entry;
        EXPECT_EQ(driver->port, c.port) << c.entry;
        EXPECT_FALSE(driver->autorun) << c.entry;
        EXPECT_FALSE(driver->server) << c.entry;
        ASSERT_TRUE(driver->listener && driver->listener->Handle) << c.entry;
    }
    // The driver registers the script type before anything is served.
    EXPECT_EQ(Drivers::GetMime("app.js"), "application/javascript");
}

TEST(NewHTTPDriver, TracesHostAndPortTwice) {
    Models::KovraModel kovra;
    Models::DebugFlush();
    testing::internal::CaptureStderr();
    // The driver is dropped at once; the test needs just the trace that creating it leaves.
    Drivers::NewHTTPDriver(kovra, Json(R"({"host":"127.0.0.1","port":39001,"autorun":false})"));
    Models::DebugFlush();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
    // rfind from position 0 can match at the start only, so this asks whether the trace begins
    // with the prefix.
    EXPECT_EQ(trace.rfind(">[DEV]>[", 0), 0u) << trace;
    // Starting at 1 skips the first line's prefix and finds that of the second.
    auto second = trace.find(">[DEV]>[", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(trace.find("): 127.0.0.1:39001\n"), std::string::npos) << trace;
    // Searching from the second prefix makes sure that the second line names the address too.
    EXPECT_NE(trace.find("): 127.0.0.1:39001\n", second), std::string::npos) << trace;
}

TEST(NewHTTPDriver, AGivenListenerReplacesTheOwnHandler) {
    std::vector<std::string> seen;
    // The handler writes into seen by reference, so seen is declared first and outlives it.
    auto listener = std::make_shared<const Utils::Listener>(
        Utils::Listener{[&seen](HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
            seen.push_back(request.Target);
            writer.WriteHeader(201);
        }});
    // Built as a Dictionary because a listener cannot be written as JSON.
    Dictionary entry = {{"autorun", Value(false)}, {"listener", Value(listener)}};
    FakeApplications applications(Dict({{"code", Value(200)}}));
    Models::KovraModel kovra;
    kovra.Applications = &applications;
    auto driver = Drivers::NewHTTPDriver(kovra, Value(entry));
    // The very same listener must be installed, not a wrapper around it.
    ASSERT_EQ(driver->listener, listener);

    // Without one, the installed handler is the driver's own listen.
    auto own = Drivers::NewHTTPDriver(kovra, Json(R"({"autorun":false})"));
    HTTPResponseWriter writer;
    own->listener->Handle(writer, HTTP::HTTPRequest{"GET", "d", "/x", {}});
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(applications.url, "/x");
    // The given listener belongs to the first driver, so a request to the second must not reach
    // it.
    EXPECT_TRUE(seen.empty());
}

// The entry leaves autorun out, so creating the driver starts the serving task by itself.
TEST(NewHTTPDriver, AutorunIsOnByDefaultAndAFailedListenLeavesTheWaitGroup) {
    Utils::WaitGroup wait_group;
    Models::KovraModel kovra;
    kovra.WaitGroup = &wait_group;
    // Capturing has to begin before the driver exists, because the serving task may print its
    // error at any moment after that.
    testing::internal::CaptureStdout();
    // Ports end at 65535, so 70000 makes the listen fail on any machine, whatever ports are in use
    // there.
    auto driver = Drivers::NewHTTPDriver(kovra, Json(R"({"host":"127.0.0.1","port":70000})"));
    // Returns once the serving task has given up and taken its count back.
    wait_group.Wait();
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "Error: listen tcp 127.0.0.1:70000: invalid port\n");
    EXPECT_TRUE(driver->autorun);
    EXPECT_FALSE(driver->server);
}

// The defaults are taken before the http_servers list, so "a" keeps port 1 and not 2. "b" is text
// and is skipped, while "d" is read from an entry that is itself JSON text. "c" comes from its
// first entry, which names no port; the later one with port 3 is not merged into it.
TEST(HTTPServersManager, FirstEntryUnderANameWinsAndOnlyDictionariesBecomeServers) {
    FakeSettings settings;
    settings.values = Json(R"({
        "default_http_servers": {"a": {"port": 1, "autorun": false}},
        "http_servers_files": [],
        "http_servers": [
            {"a": {"port": 2, "autorun": false}, "b": "not an entry", "c": {"autorun": false}},
            "{\"d\": {\"port\": 4, \"autorun\": false}}",
            {"c": {"port": 3, "autorun": false}}
        ]})");
    // The record holds plain pointers, so the path driver and the settings are declared first and
    // outlive the manager.
    Drivers::URLPathDriver paths(Models::KovraModel{}, "");
    Models::KovraModel kovra;
    kovra.Request = &paths;
    kovra.Settings = &settings;

    auto manager = Managers::NewHTTPServersManager(kovra, Value());
    std::vector<std::string> names;
    for (const auto& [name, driver] : manager->servers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(manager->servers.at("a")->port, 1);
    EXPECT_EQ(manager->servers.at("c")->port, 38080);
    EXPECT_EQ(manager->servers.at("d")->port, 4);
    EXPECT_EQ(manager->kovra.Settings, &settings);

    // Adding again with overwrite replaces a named driver.
    manager->Add(Json(R"({"a": {"port": 9, "autorun": false}})"), true);
    EXPECT_EQ(manager->servers.at("a")->port, 9);
    // Without overwrite the name is already taken, so the driver with port 9 stays.
    manager->Add(Json(R"({"a": {"port": 10, "autorun": false}})"), false);
    EXPECT_EQ(manager->servers.at("a")->port, 9);
}
