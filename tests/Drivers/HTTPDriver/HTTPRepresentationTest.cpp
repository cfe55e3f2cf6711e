// What a response dictionary of the file or the document branch becomes for a request that
// carries validators, ranges or accepted encodings, without sockets: status, headers and
// body as the writer holds them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Drivers/HTTPDriver.h"
#include "HTTP/HTTPCompression.h"
#include "HTTP/HTTPConditional.h"
#include "Support/Decode.h"
#include "Support/Gunzip.h"
#include "Support/TempTree.h"
#include "Utils/Check.h"
#include "Utils/Value.h"

using HTTP::HTTPRequest;
using HTTP::HTTPResponseWriter;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::Value;

std::string CodingSuffix(const std::string& coding) {
    return coding == "br" ? ".br" : coding == "zstd" ? ".zst" : ".gz";
}

namespace {

// 2023-11-14T22:13:20Z and some nanoseconds.
constexpr std::int64_t kModified = 1700000000123456789;
const char* const kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// A file branch answer for `body` (text when the type is text, bytes otherwise).
DictionaryPtr FileAnswer(const std::string& body, const std::string& mime = "text/plain",
                         int code = 200) {
    auto answer = std::make_shared<Dictionary>();
    (*answer)["ok"] = Value(true);
    (*answer)["code"] = Value(code);
    (*answer)["mime"] = Value(mime);
    if (mime.starts_with("text/"))
        (*answer)["response"] = Value(body);
    else
        (*answer)["response"] = Value(Utils::Bytes{body});
    (*answer)["file"] = Value("/site/Public/file");
    (*answer)["size"] = Value(static_cast<std::int64_t>(body.size()));
    (*answer)["modified"] = Value(kModified);
    return answer;
}

DictionaryPtr DocumentAnswer(const std::string& page) {
    auto answer = std::make_shared<Dictionary>();
    (*answer)["ok"] = Value(true);
    (*answer)["code"] = Value(200);
    (*answer)["mime"] = Value("text/html;charset=utf-8");
    (*answer)["response"] = Value(page);
    (*answer)["document"] = Value("/site/Public/page.md");
    return answer;
}

struct Asked {
    const char* method = "GET";
    const char* if_none_match = "";
    const char* if_modified_since = "";
    const char* range = "";
    const char* if_range = "";
    const char* accept_encoding = "";
};

HTTPRequest Request(const Asked& asked) {
    HTTPRequest request;
    request.Method = asked.method;
    request.Target = "/file";
    request.Headers.IfNoneMatch = asked.if_none_match;
    request.Headers.IfModifiedSince = asked.if_modified_since;
    request.Headers.Range = asked.range;
    request.Headers.IfRange = asked.if_range;
    request.Headers.AcceptEncoding = asked.accept_encoding;
    return request;
}

HTTPResponseWriter Answer(const DictionaryPtr& response, const Asked& asked = {}) {
    HTTPResponseWriter writer;
    Drivers::WriteHTTPResponse(writer, response, Request(asked));
    return writer;
}

// The answer as a network thread (a writer that can defer) leaves it: written there, or,
// when it was left to the work pool (`deferred`), as the work writes it later.
HTTPResponseWriter NetworkAnswer(const DictionaryPtr& response, const Asked& asked,
                                 bool& deferred) {
    HTTPResponseWriter network;
    network.AllowDefer(true);
    Drivers::WriteHTTPResponse(network, response, Request(asked));
    HTTPResponseWriter::Work work = network.TakeDeferred();
    deferred = static_cast<bool>(work);
    if (!work) return network;
    EXPECT_EQ(network.Body(), "");
    HTTPResponseWriter pooled;
    work(pooled);
    return pooled;
}

// The tag of a body compressed here in `coding`, from the identity's tag: weak, and naming
// the coding inside its quotes.
std::string CodedTag(const std::string& etag, const std::string& coding) {
    std::string inner = etag.starts_with("W/") ? etag.substr(2) : etag;
    return "W/" + inner.substr(0, inner.size() - 1) + "-" + coding + "\"";
}

std::string Header(const HTTPResponseWriter& writer, const std::string& name) {
    auto it = writer.Headers().find(name);
    return it == writer.Headers().end() ? "<absent>" : it->second;
}

// A scratch file for the answers sent from disk, gone with the object.
class DiskFile {
    // First: `path` lies in it.
    TempTree tree_;

  public:
    explicit DiskFile(const std::string& content)
        : tree_("kovra-representation"), path(tree_.Write("body.webm", content)) {}

    // A file branch answer for a file too large to have been read: no "response". With
    // `handle`, the descriptor dispatch opened travels with it, as dispatch hands it over.
    DictionaryPtr Answer(int code = 200, const std::string& mime = "video/webm",
                         bool handle = false) const {
        struct stat info {};
        ::stat(path.c_str(), &info);
        auto answer = std::make_shared<Dictionary>();
        (*answer)["ok"] = Value(true);
        (*answer)["code"] = Value(code);
        (*answer)["mime"] = Value(mime);
        if (handle) {
            auto fd = std::make_shared<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            (*answer)["file_handle"] = Value(Utils::Function{
                [fd](const Utils::List&) { return Value(std::exchange(*fd, -1)); }});
        }
        (*answer)["file"] = Value(path);
        (*answer)["size"] = Value(static_cast<std::int64_t>(info.st_size));
        (*answer)["modified"] = Value(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                      info.st_mtim.tv_nsec);
        return answer;
    }

    const std::string path;
};

// The bytes a file body would send.
std::string FileBytes(const HTTPResponseWriter& writer) {
    const auto& file = writer.File();
    if (!file) return "<no file body>";
    std::string bytes(file->length, '\0');
    ssize_t got = ::pread(file->fd, bytes.data(), bytes.size(), static_cast<off_t>(file->offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
    return bytes;
}

}  // namespace

TEST(Representation, WithoutTheNewKeysNothingChangesWhateverTheRequestAsks) {
    const std::string body = Text(5000);
    auto plain = [&body] {
        return std::make_shared<Dictionary>(Dictionary{{"ok", Value(true)},
                                                       {"code", Value(200)},
                                                       {"mime", Value("text/plain")},
                                                       {"response", Value(body)}});
    };
    HTTPResponseWriter expected;
    Drivers::WriteHTTPResponse(expected, plain());
    HTTPResponseWriter answered =
        Answer(plain(), {"GET", "*", kLastModified, "bytes=0-1", "", "gzip"});
    EXPECT_EQ(answered.Status(), 200);
    EXPECT_EQ(answered.Headers(), expected.Headers());
    EXPECT_EQ(answered.Body(), body);
}

TEST(Representation, FileAnswersCarryValidatorsAndTheSameBody) {
    const std::string body = Text(5000);
    HTTPResponseWriter writer = Answer(FileAnswer(body));
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), body);
    const std::map<std::string, std::string> expected{
        {"Content-Type", "text/plain"},
        {"Last-Modified", kLastModified},
        {"Etag", HTTP::FileETag(body.size(), kModified)},
        {"Accept-Ranges", "bytes"},
    };
    EXPECT_EQ(writer.Headers(), expected);

    // Not a 200: the answer is written as it always was.
    HTTPResponseWriter late = Answer(FileAnswer(body, "text/plain", 503), {"GET", "*"});
    EXPECT_EQ(late.Status(), 503);
    EXPECT_EQ(late.Body(), body);
    EXPECT_EQ(Header(late, "Etag"), "<absent>");
}

TEST(Representation, ConditionalRequests) {
    const std::string body = Text(3000);
    const std::string etag = HTTP::FileETag(body.size(), kModified);
    const std::string weak = "W/" + etag;
    const struct {
        Asked asked;
        int status;
    } cases[] = {
        {{"GET", ""}, 200},
        {{"GET", etag.c_str()}, 304},
        {{"HEAD", etag.c_str()}, 304},
        {{"GET", weak.c_str()}, 304},
        {{"GET", "\"other\", W/\"x\""}, 200},
        {{"GET", "*"}, 304},
        {{"GET", "", kLastModified}, 304},
        {{"GET", "", "Wed, 15 Nov 2023 00:00:00 GMT"}, 304},
        {{"GET", "", "Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
        {{"GET", "", "not a date"}, 200},
        // If-None-Match wins over the date.
        {{"GET", "\"other\"", kLastModified}, 200},
        // Only GET and HEAD are answered 304.
        {{"POST", etag.c_str()}, 200},
    };
    for (const auto& c : cases) {
        auto answer = FileAnswer(body);
        (*answer)["options"] =
            Value(Utils::MakeDictionary({{"Cache-Control", Value("max-age=60")}}));
        HTTPResponseWriter writer = Answer(answer, c.asked);
        SCOPED_TRACE(std::string(c.asked.method) + " " + c.asked.if_none_match + " / " +
                     c.asked.if_modified_since);
        EXPECT_EQ(writer.Status(), c.status);
        EXPECT_EQ(Header(writer, "Etag"), etag);
        EXPECT_EQ(Header(writer, "Last-Modified"), kLastModified);
        EXPECT_EQ(Header(writer, "Cache-Control"), "max-age=60");
        if (c.status == 304) {
            EXPECT_EQ(writer.BodySize(), 0u);
            EXPECT_EQ(Header(writer, "Content-Type"), "<absent>");
        } else {
            EXPECT_EQ(writer.Body(), body);
            EXPECT_EQ(Header(writer, "Content-Type"), "text/plain");
        }
    }
}

TEST(Representation, RouteValidatorsAreTheOnesSentAndCompared) {
    auto answer = FileAnswer("hello");
    (*answer)["options"] = Value(Utils::MakeDictionary({{"etag", Value("\"pinned\"")}}));
    EXPECT_EQ(Answer(answer, {"GET", "\"pinned\""}).Status(), 304);
    HTTPResponseWriter writer = Answer(answer, {"GET", HTTP::FileETag(5, kModified).c_str()});
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(Header(writer, "Etag"), "\"pinned\"");
}

TEST(Representation, RangesOfAFileInMemory) {
    const std::string body = Text(1000);
    const std::string etag = HTTP::FileETag(body.size(), kModified);
    const std::string weak = "W/" + etag;
    const struct {
        Asked asked;
        int status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {{"GET", "", "", "bytes=0-99"}, 206, body.substr(0, 100), "bytes 0-99/1000"},
        {{"GET", "", "", "bytes=990-"}, 206, body.substr(990), "bytes 990-999/1000"},
        {{"GET", "", "", "bytes=-10"}, 206, body.substr(990), "bytes 990-999/1000"},
        {{"HEAD", "", "", "bytes=0-99"}, 206, body.substr(0, 100), "bytes 0-99/1000"},
        {{"GET", "", "", "bytes=1000-"}, 416, "", "bytes */1000"},
        {{"GET", "", "", "bytes=0-1,5-6"}, 200, body, "<absent>"},
        {{"GET", "", "", "bytes=9-1"}, 200, body, "<absent>"},
        {{"POST", "", "", "bytes=0-99"}, 200, body, "<absent>"},
        {{"GET", "", "", "bytes=0-99", etag.c_str()}, 206, body.substr(0, 100), "bytes 0-99/1000"},
        {{"GET", "", "", "bytes=0-99", "\"stale\""}, 200, body, "<absent>"},
        {{"GET", "", "", "bytes=0-99", weak.c_str()}, 200, body, "<absent>"},
        {{"GET", "", "", "bytes=0-99", kLastModified}, 206, body.substr(0, 100), "bytes 0-99/1000"},
        {{"GET", "", "", "bytes=0-99", "Mon, 13 Nov 2023 00:00:00 GMT"}, 200, body, "<absent>"},
        // A matching If-None-Match answers 304 before any range.
        {{"GET", etag.c_str(), "", "bytes=0-99"}, 304, "", "<absent>"},
        // Never compressed in parts.
        {{"GET", "", "", "bytes=0-99", "", "gzip"}, 206, body.substr(0, 100), "bytes 0-99/1000"},
    };
    for (const auto& c : cases) {
        HTTPResponseWriter writer = Answer(FileAnswer(body), c.asked);
        SCOPED_TRACE(std::string(c.asked.method) + " " + c.asked.range + " if-range " +
                     c.asked.if_range);
        EXPECT_EQ(writer.Status(), c.status);
        EXPECT_EQ(writer.Body(), c.body);
        EXPECT_EQ(Header(writer, "Content-Range"), c.content_range);
        EXPECT_EQ(Header(writer, "Accept-Ranges"), "bytes");
        EXPECT_EQ(Header(writer, "Content-Encoding"), "<absent>");
        EXPECT_EQ(Header(writer, "Content-Type"),
                  c.status == 200 || c.status == 206 ? "text/plain" : "<absent>");
    }
}

// The coding is the best one the client takes (br, then zstd, then gzip among equal
// qualities), and only large text is compressed.
TEST(Representation, LargeTextGoesInTheBestCodingTaken) {
    const std::string text = Text(4096);
    const std::string etag = HTTP::FileETag(text.size(), kModified);
    const struct {
        DictionaryPtr answer;
        const char* accept;
        const char* coding;  // "" for none
    } cases[] = {
        {FileAnswer(text), "gzip, deflate", "gzip"},
        {FileAnswer(text, "application/json"), "*", "br"},
        {FileAnswer(text, "image/svg+xml"), "br, gzip;q=0.5", "br"},
        {FileAnswer(text), "gzip, zstd, br", "br"},
        {FileAnswer(text), "gzip, zstd", "zstd"},
        {FileAnswer(text), "br;q=0.5, gzip", "gzip"},
        {FileAnswer(text), "br;q=0, *", "zstd"},
        {FileAnswer(text), "zstd;q=0.9, gzip;q=0.9", "zstd"},
        {FileAnswer(text), "", ""},
        {FileAnswer(text), "gzip;q=0", ""},
        {FileAnswer(text), "br", "br"},
        {FileAnswer(text), "compress, deflate", ""},
        // The client would rather have the body as it is.
        {FileAnswer(text), "identity, gzip;q=0.5", ""},
        {FileAnswer(Text(1024)), "gzip", ""},
        {FileAnswer(text, "image/png"), "gzip", ""},
        {FileAnswer(text, "application/octet-stream"), "br, zstd, gzip", ""},
    };
    for (const auto& c : cases) {
        const std::string mime = Utils::Get<std::string>((*c.answer)["mime"]);
        const std::string original = c.answer->at("response").Is<std::string>()
                                         ? *c.answer->at("response").As<std::string>()
                                         : c.answer->at("response").As<Utils::Bytes>()->data;
        HTTPResponseWriter writer = Answer(c.answer, {"GET", "", "", "", "", c.accept});
        SCOPED_TRACE(mime + " accept " + c.accept);
        EXPECT_EQ(writer.Status(), 200);
        EXPECT_EQ(Header(writer, "Content-Type"), mime);
        if (*c.coding) {
            EXPECT_EQ(Header(writer, "Content-Encoding"), c.coding);
            EXPECT_EQ(Header(writer, "Vary"), "Accept-Encoding");
            // Not the identity's bytes: the tag no longer promises them, and names the coding.
            EXPECT_EQ(Header(writer, "Etag"), CodedTag(etag, c.coding));
            EXPECT_LT(writer.Body().size(), original.size());
            EXPECT_EQ(coding_test::Decode(c.coding, writer.Body()), original);
        } else {
            EXPECT_EQ(Header(writer, "Content-Encoding"), "<absent>");
            EXPECT_EQ(Header(writer, "Vary"), "<absent>");
            EXPECT_EQ(writer.Body(), original);
        }
    }
}

TEST(Representation, GzipKeepsTheRouteHeadersAndAnswersTheWeakTag) {
    const std::string text = Text(4096);
    const std::string etag = HTTP::FileETag(text.size(), kModified);
    const std::string weak = CodedTag(etag, "gzip");

    auto varied = FileAnswer(text);
    (*varied)["options"] = Value(Utils::MakeDictionary({{"Vary", Value("Origin")}}));
    HTTPResponseWriter writer = Answer(varied, {"GET", "", "", "", "", "gzip"});
    EXPECT_EQ(Header(writer, "Vary"), "Origin, Accept-Encoding");

    // A route that encodes its files itself is left alone.
    auto encoded = FileAnswer(text);
    (*encoded)["options"] = Value(Utils::MakeDictionary({{"Content-Encoding", Value("br")}}));
    writer = Answer(encoded, {"GET", "", "", "", "", "gzip"});
    EXPECT_EQ(Header(writer, "Content-Encoding"), "br");
    EXPECT_EQ(writer.Body(), text);

    // The tag a client got with the compressed body revalidates it, and the 304 says again
    // which variant it stands for.
    writer = Answer(FileAnswer(text), {"GET", weak.c_str(), "", "", "", "gzip"});
    EXPECT_EQ(writer.Status(), 304);
    EXPECT_EQ(Header(writer, "Etag"), weak);
    EXPECT_EQ(Header(writer, "Vary"), "Accept-Encoding");
    // Another coding's tag, or the identity's, is another representation's.
    const struct {
        std::string tag;
        const char* accept;
        int status;
    } revalidations[] = {
        {weak, "br", 200},
        {etag, "gzip", 200},
        {CodedTag(etag, "br"), "br", 304},
        {CodedTag(etag, "zstd"), "zstd", 304},
        {CodedTag(etag, "zstd"), "", 200},
        {etag, "", 304},
    };
    for (const auto& c : revalidations) {
        writer = Answer(FileAnswer(text), {"GET", c.tag.c_str(), "", "", "", c.accept});
        EXPECT_EQ(writer.Status(), c.status) << c.tag << " accept " << c.accept;
    }

    // HEAD gets the headers of GET, length included.
    HTTPResponseWriter get = Answer(FileAnswer(text), {"GET", "", "", "", "", "gzip"});
    HTTPResponseWriter head = Answer(FileAnswer(text), {"HEAD", "", "", "", "", "gzip"});
    EXPECT_EQ(head.Headers(), get.Headers());
    EXPECT_EQ(head.BodySize(), get.BodySize());
}

TEST(Representation, DocumentsCarryAWeakTagOfThePage) {
    const std::string page = "<html>" + Text(3000) + "</html>";
    const std::string etag = HTTP::DocumentETag(page);
    HTTPResponseWriter writer = Answer(DocumentAnswer(page));
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), page);
    const std::map<std::string, std::string> expected{
        {"Content-Type", "text/html;charset=utf-8"},
        {"Etag", etag},
    };
    EXPECT_EQ(writer.Headers(), expected);

    writer = Answer(DocumentAnswer(page), {"GET", etag.c_str()});
    EXPECT_EQ(writer.Status(), 304);
    EXPECT_EQ(writer.BodySize(), 0u);
    EXPECT_EQ(Header(writer, "Etag"), etag);
    EXPECT_EQ(Header(writer, "Content-Type"), "<absent>");
    // The weak comparison ignores the prefix.
    EXPECT_EQ(Answer(DocumentAnswer(page), {"GET", etag.substr(2).c_str()}).Status(), 304);
    EXPECT_EQ(Answer(DocumentAnswer(page + " "), {"GET", etag.c_str()}).Status(), 200);
    // A page has no date and no ranges.
    EXPECT_EQ(Answer(DocumentAnswer(page), {"GET", "", kLastModified}).Status(), 200);
    writer = Answer(DocumentAnswer(page), {"GET", "", "", "bytes=0-9"});
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), page);
    EXPECT_EQ(Header(writer, "Accept-Ranges"), "<absent>");

    for (const char* coding : {"gzip", "zstd", "br"}) {
        writer = Answer(DocumentAnswer(page), {"GET", "", "", "", "", coding});
        EXPECT_EQ(Header(writer, "Content-Encoding"), coding);
        EXPECT_EQ(Header(writer, "Etag"), CodedTag(etag, coding));
        EXPECT_EQ(coding_test::Decode(coding, writer.Body()), page);
    }
}

TEST(Representation, ATagDispatchKeptWithThePageIsTheOneSent) {
    const std::string page = "<html>" + Text(3000) + "</html>";
    // Not the page's hash, so that a tag computed here again would show.
    const std::string kept = "W/\"kept\"";
    auto with_tag = [&] {
        DictionaryPtr answer = DocumentAnswer(page);
        (*answer)["etag"] = Value(kept);
        return answer;
    };
    HTTPResponseWriter writer = Answer(with_tag());
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), page);
    // The validator, and no header of its own.
    const std::map<std::string, std::string> expected{
        {"Content-Type", "text/html;charset=utf-8"},
        {"Etag", kept},
    };
    EXPECT_EQ(writer.Headers(), expected);
    EXPECT_EQ(Answer(with_tag(), {"GET", kept.c_str()}).Status(), 304);
    EXPECT_EQ(Answer(with_tag(), {"GET", HTTP::DocumentETag(page).c_str()}).Status(), 200);
    // A route's own ETag still wins.
    DictionaryPtr routed = with_tag();
    (*routed)["options"] = Value(Utils::MakeDictionary({{"ETag", Value("\"route\"")}}));
    EXPECT_EQ(Header(Answer(routed), "Etag"), "\"route\"");
    // An empty kept tag is no tag: the page's own is computed.
    DictionaryPtr empty = DocumentAnswer(page);
    (*empty)["etag"] = Value(std::string());
    EXPECT_EQ(Header(Answer(empty), "Etag"), HTTP::DocumentETag(page));
}

TEST(Representation, ACodingKeptWithThePageIsSentAsItIs) {
    const std::string page = "<html>" + Text(3000) + "</html>";
    const std::string etag = HTTP::DocumentETag(page);
    // Not a compression of the page, so that one made here again would show; the identity
    // and a coding it does not keep fall back to compressing the page.
    std::vector<std::string> asked;
    DictionaryPtr answer = DocumentAnswer(page);
    (*answer)["etag"] = Value(etag);
    (*answer)["coded"] = Value(Utils::Function{[&asked](const Utils::List& in) -> Value {
        asked.push_back(Utils::Get<std::string>(in.at(0)));
        if (asked.back() != "gzip") return Value();
        return Value(Utils::SharedBody{std::make_shared<const std::string>("kept gzip")});
    }});
    HTTPResponseWriter writer = Answer(answer, {"GET", "", "", "", "", "gzip"});
    EXPECT_EQ(writer.Body(), "kept gzip");
    EXPECT_EQ(Header(writer, "Content-Encoding"), "gzip");
    EXPECT_EQ(Header(writer, "Etag"), CodedTag(etag, "gzip"));
    writer = Answer(answer, {"GET", "", "", "", "", "zstd"});
    EXPECT_EQ(coding_test::Decode("zstd", writer.Body()), page);
    writer = Answer(answer);
    EXPECT_EQ(writer.Body(), page);
    // Asked only for what goes out compressed, once each.
    EXPECT_EQ(asked, (std::vector<std::string>{"gzip", "zstd"}));
}

TEST(Representation, LargeFilesGoFromDiskWholeOrInPart) {
    const std::string content = Text(20000);
    DiskFile file(content);
    DictionaryPtr answer = file.Answer();
    const std::string etag =
        HTTP::FileETag(content.size(), *answer->at("modified").As<std::int64_t>());

    HTTPResponseWriter whole = Answer(answer, {"GET", "", "", "", "", "gzip"});
    EXPECT_EQ(whole.Status(), 200);
    ASSERT_TRUE(whole.File());
    EXPECT_EQ(whole.File()->offset, 0u);
    EXPECT_EQ(whole.BodySize(), content.size());
    EXPECT_EQ(FileBytes(whole), content);
    EXPECT_EQ(Header(whole, "Etag"), etag);
    EXPECT_EQ(Header(whole, "Accept-Ranges"), "bytes");
    EXPECT_EQ(Header(whole, "Content-Type"), "video/webm");
    EXPECT_EQ(Header(whole, "Content-Encoding"), "<absent>");

    HTTPResponseWriter part = Answer(answer, {"GET", "", "", "bytes=19990-"});
    EXPECT_EQ(part.Status(), 206);
    EXPECT_EQ(Header(part, "Content-Range"), "bytes 19990-19999/20000");
    EXPECT_EQ(FileBytes(part), content.substr(19990));

    HTTPResponseWriter none = Answer(answer, {"GET", "", "", "bytes=20000-"});
    EXPECT_EQ(none.Status(), 416);
    EXPECT_FALSE(none.File());
    EXPECT_EQ(Header(none, "Content-Range"), "bytes */20000");

    HTTPResponseWriter same = Answer(answer, {"GET", etag.c_str()});
    EXPECT_EQ(same.Status(), 304);
    EXPECT_FALSE(same.File());

    // Under another status the file still goes whole, without validators.
    HTTPResponseWriter late = Answer(file.Answer(503));
    EXPECT_EQ(late.Status(), 503);
    EXPECT_EQ(FileBytes(late), content);
    EXPECT_EQ(Header(late, "Etag"), "<absent>");
}

TEST(Representation, ALargeFileGoneSinceDispatchIsNotFound) {
    DictionaryPtr answer;
    {
        DiskFile file("short-lived");
        answer = file.Answer();
    }
    HTTPResponseWriter writer = Answer(answer);
    EXPECT_EQ(writer.Status(), 404);
    EXPECT_EQ(writer.BodySize(), 0u);
    EXPECT_FALSE(writer.File());
    EXPECT_EQ(Header(writer, "Content-Type"), "<absent>");
}

// A text file too large to have been read at dispatch is still compressed for a client that
// takes gzip, up to a bound: read and compressed on the work pool, with the descriptor
// dispatch opened (it must survive the trip). Other files, other clients and larger files go
// from disk as they lie.
TEST(Representation, TextFilesFromDiskAreCompressedOnThePoolUpToABound) {
    const std::string content = Text(HTTP::kPoolCompressedBodySize * 2);
    DiskFile file(content);
    const struct {
        const char* name;
        std::string mime;
        const char* accept;
        const char* coding;  // "" for none
    } cases[] = {
        {"text, gzip taken", "text/css; charset=utf-8", "gzip", "gzip"},
        {"JSON, any encoding", "application/json", "*", "br"},
        {"text, zstd taken", "text/css; charset=utf-8", "zstd", "zstd"},
        {"text, no coding taken", "text/css; charset=utf-8", "deflate", ""},
        {"video", "video/webm", "gzip", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictionaryPtr answer = file.Answer(200, c.mime, true);
        const std::string etag =
            HTTP::FileETag(content.size(), *answer->at("modified").As<std::int64_t>());
        bool deferred = false;
        const HTTPResponseWriter sent =
            NetworkAnswer(answer, {"GET", "", "", "", "", c.accept}, deferred);
        EXPECT_EQ(deferred, *c.coding != 0);
        EXPECT_EQ(sent.Status(), 200);
        EXPECT_EQ(Header(sent, "Content-Type"), c.mime);
        if (*c.coding) {
            EXPECT_FALSE(sent.File());
            EXPECT_EQ(Header(sent, "Content-Encoding"), c.coding);
            EXPECT_EQ(Header(sent, "Vary"), "Accept-Encoding");
            EXPECT_EQ(Header(sent, "Etag"), CodedTag(etag, c.coding));
            EXPECT_EQ(coding_test::Decode(c.coding, sent.Body()), content);
        } else {
            EXPECT_EQ(Header(sent, "Content-Encoding"), "<absent>");
            EXPECT_EQ(Header(sent, "Etag"), etag);
            EXPECT_EQ(FileBytes(sent), content);
        }
    }

    // The compressed variant revalidates with its weak tag, and HEAD tells GET's length.
    DictionaryPtr answer = file.Answer(200, "text/plain", true);
    const std::string weak = CodedTag(
        HTTP::FileETag(content.size(), *answer->at("modified").As<std::int64_t>()), "gzip");
    HTTPResponseWriter same = Answer(answer, {"GET", weak.c_str(), "", "", "", "gzip"});
    EXPECT_EQ(same.Status(), 304);
    EXPECT_EQ(Header(same, "Vary"), "Accept-Encoding");
    HTTPResponseWriter get =
        Answer(file.Answer(200, "text/plain"), {"GET", "", "", "", "", "gzip"});
    HTTPResponseWriter head =
        Answer(file.Answer(200, "text/plain"), {"HEAD", "", "", "", "", "gzip"});
    EXPECT_EQ(Header(get, "Content-Encoding"), "gzip");
    EXPECT_EQ(head.Headers(), get.Headers());
    EXPECT_EQ(head.BodySize(), get.BodySize());
    // A range is of the file's own bytes.
    HTTPResponseWriter part =
        Answer(file.Answer(200, "text/plain"), {"GET", "", "", "bytes=0-9", "", "gzip"});
    EXPECT_EQ(part.Status(), 206);
    EXPECT_EQ(FileBytes(part), content.substr(0, 10));

    // Past the bound the file goes as it lies.
    DiskFile large(Text(Drivers::kMaxCompressedFileSize + 1));
    HTTPResponseWriter whole =
        Answer(large.Answer(200, "text/plain"), {"GET", "", "", "", "", "gzip"});
    EXPECT_EQ(Header(whole, "Content-Encoding"), "<absent>");
    ASSERT_TRUE(whole.File());
    EXPECT_EQ(whole.BodySize(), Drivers::kMaxCompressedFileSize + 1);
}

// On a network thread (a writer that can defer), compressing a large body is left to the
// work pool; a small one is compressed at once. The work written later gives the same answer
// a writer without a pool gets, and the bytes compressed once are reused for the next client.
TEST(Representation, LargeBodiesAreCompressedOnThePoolAndOnce) {
    const struct {
        const char* name;
        std::size_t size;
        bool deferred;
    } cases[] = {
        {"small text", 2 * 1024, false},
        {"text over the pool threshold", HTTP::kPoolCompressedBodySize + 1, true},
    };
    for (const auto& c : cases) {
        const std::string page = Text(c.size);
        bool deferred = false;
        const HTTPResponseWriter answer =
            NetworkAnswer(DocumentAnswer(page), {"GET", "", "", "", "", "gzip"}, deferred);
        EXPECT_EQ(deferred, c.deferred) << c.name;
        EXPECT_EQ(answer.Status(), 200) << c.name;
        EXPECT_EQ(Header(answer, "Content-Encoding"), "gzip") << c.name;
        EXPECT_EQ(gzip_test::Gunzip(answer.Body()), page) << c.name;

        // The same bytes again: the very compressed bytes come back from the store.
        auto first = HTTP::GzipCompressShared(page);
        auto second = HTTP::GzipCompressShared(page);
        ASSERT_TRUE(first && second) << c.name;
        EXPECT_EQ(first.get(), second.get()) << c.name;
        EXPECT_EQ(*first, answer.Body()) << c.name;
        // The answer sends the stored compressed bytes themselves, not a copy of them.
        EXPECT_EQ(answer.SharedBody(), first) << c.name;
        // Other bytes of the same length are other bytes.
        std::string changed = page;
        changed[c.size / 2] ^= 1;
        auto other = HTTP::GzipCompressShared(changed);
        ASSERT_TRUE(other) << c.name;
        EXPECT_EQ(gzip_test::Gunzip(*other), changed) << c.name;
    }
}

namespace {

// A text file and the precompressed copies beside it, with the opener dispatch gives the
// answer; every open it is asked for is counted.
class CopiesBeside {
    TempTree tree_{"kovra-sidecars"};

  public:
    std::string text = Text(4096);
    std::shared_ptr<int> opens = std::make_shared<int>(0);

    // A copy `suffix` holding `bytes`, dated `modified` (nanoseconds since the epoch).
    void Copy(const std::string& suffix, const std::string& bytes, std::int64_t modified) {
        const std::string path = tree_.Write("app.css" + suffix, bytes);
        const timespec at{modified / 1000000000, modified % 1000000000};
        const timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The file branch answer for app.css (dated kModified), in memory or from disk.
    DictionaryPtr Answer(bool from_disk = false, const std::string& mime = "text/css") const {
        DictionaryPtr answer = FileAnswer(text, mime);
        if (from_disk) {
            const std::string path = tree_.Write("app.css", text);
            const timespec times[2] = {{kModified / 1000000000, kModified % 1000000000},
                                       {kModified / 1000000000, kModified % 1000000000}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            answer->erase("response");
            (*answer)["file"] = Value(path);
        }
        const std::string folder = tree_.Path();
        (*answer)["sidecar"] =
            Value(Utils::Function{[folder, opens = opens](const Utils::List& arguments) {
                ++*opens;
                const std::string path =
                    folder + "/app.css" + Utils::Get<std::string>(arguments[0]);
                return Value(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            }});
        return answer;
    }
};

// The tag of a copy on disk: strong, of its own size and date, naming its coding.
std::string CopyTag(std::size_t size, std::int64_t modified, const std::string& coding) {
    const std::string tag = HTTP::FileETag(size, modified);
    return tag.substr(0, tag.size() - 1) + "-" + coding + "\"";
}

}  // namespace

// A precompressed copy beside a text file goes in its place when the client takes its coding
// and it is not older than the file; one open per coding taken, none for a range, for a type
// that is not text or for a client that takes no coding.
TEST(Representation, PrecompressedCopiesGoInPlaceOfTheFile) {
    const std::int64_t kNewer = kModified + 60000000000;
    // In the same second as the file, a little before it.
    const std::int64_t kOlder = kModified - 1000;
    const struct {
        const char* name;
        std::map<std::string, std::pair<std::string, std::int64_t>> copies;
        Asked asked;
        const char* mime;
        const char* coding;  // of the answer; "" for none
        const char* copy;    // the copy sent; "" when compressed here or sent as it is
        int opens;
    } cases[] = {
        {"best copy taken",
         {{".br", {"BR", kNewer}}, {".gz", {"GZ", kNewer}}},
         {"GET", "", "", "", "", "gzip, br"},
         "text/css",
         "br",
         "BR",
         1},
        {"client's choice",
         {{".br", {"BR", kNewer}}, {".gz", {"GZ", kNewer}}},
         {"GET", "", "", "", "", "gzip, br;q=0.5"},
         "text/css",
         "gzip",
         "GZ",
         1},
        {"missing copies tried in order",
         {{".gz", {"GZ", kNewer}}},
         {"GET", "", "", "", "", "br, zstd, gzip"},
         "text/css",
         "gzip",
         "GZ",
         3},
        {"same instant",
         {{".zst", {"ZST", kModified}}},
         {"GET", "", "", "", "", "zstd"},
         "text/css",
         "zstd",
         "ZST",
         1},
        {"a moment older: compressed here",
         {{".zst", {"ZST", kOlder}}},
         {"GET", "", "", "", "", "zstd"},
         "text/css",
         "zstd",
         "",
         1},
        {"older copy passed over",
         {{".br", {"BR", kOlder}}, {".gz", {"GZ", kNewer}}},
         {"GET", "", "", "", "", "br, gzip"},
         "text/css",
         "gzip",
         "GZ",
         2},
        {"empty copy passed over",
         {{".br", {"", kNewer}}},
         {"GET", "", "", "", "", "br"},
         "text/css",
         "br",
         "",
         1},
        {"no copy: compressed here",
         {},
         {"GET", "", "", "", "", "zstd"},
         "text/css",
         "zstd",
         "",
         1},
        {"refused coding not tried",
         {{".br", {"BR", kNewer}}},
         {"GET", "", "", "", "", "br;q=0, gzip"},
         "text/css",
         "gzip",
         "",
         1},
        {"no coding taken", {{".br", {"BR", kNewer}}}, {"GET"}, "text/css", "", "", 0},
        {"a range is of the file",
         {{".br", {"BR", kNewer}}},
         {"GET", "", "", "bytes=0-9", "", "br"},
         "text/css",
         "",
         "",
         0},
        {"not text",
         {{".br", {"BR", kNewer}}},
         {"GET", "", "", "", "", "br"},
         "image/png",
         "",
         "",
         0},
        {"HEAD",
         {{".br", {"BR", kNewer}}},
         {"HEAD", "", "", "", "", "br"},
         "text/css",
         "br",
         "BR",
         1},
    };
    for (bool from_disk : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (from_disk ? " (from disk)" : ""));
            CopiesBeside beside;
            for (const auto& [suffix, copy] : c.copies)
                beside.Copy(suffix, copy.first, copy.second);
            HTTPResponseWriter writer = Answer(beside.Answer(from_disk, c.mime), c.asked);
            EXPECT_EQ(*beside.opens, c.opens);
            const bool ranged = *c.asked.range != 0;
            EXPECT_EQ(writer.Status(), ranged ? 206 : 200);
            EXPECT_EQ(Header(writer, "Content-Encoding"), *c.coding ? c.coding : "<absent>");
            EXPECT_EQ(Header(writer, "Content-Type"), c.mime);
            const std::string sent = writer.File() ? FileBytes(writer) : std::string(writer.Body());
            if (*c.copy) {
                const std::int64_t date = c.copies.at(CodingSuffix(c.coding)).second;
                EXPECT_EQ(Header(writer, "Etag"), CopyTag(std::strlen(c.copy), date, c.coding));
                EXPECT_EQ(Header(writer, "Last-Modified"), HTTP::FormatHTTPDate(date / 1000000000));
                EXPECT_EQ(Header(writer, "Vary"), "Accept-Encoding");
                EXPECT_EQ(writer.BodySize(), std::strlen(c.copy));
                if (c.asked.method == std::string("GET")) {
                    EXPECT_EQ(sent, c.copy);
                }
            } else if (*c.coding) {
                EXPECT_EQ(coding_test::Decode(c.coding, sent), beside.text);
            } else {
                EXPECT_EQ(sent, ranged ? beside.text.substr(0, 10) : beside.text);
            }
        }
    }
}

// A file too small to be compressed is not worth an open per coding: its copies are not
// looked for.
TEST(Representation, NoCopyIsLookedForBesideASmallFile) {
    CopiesBeside beside;
    beside.text = Text(HTTP::kMinCompressedBodySize);
    beside.Copy(".br", "BR", kModified + 60000000000);
    for (bool from_disk : {false, true}) {
        HTTPResponseWriter writer =
            Answer(beside.Answer(from_disk), {"GET", "", "", "", "", "br, gzip"});
        EXPECT_EQ(*beside.opens, 0);
        EXPECT_EQ(Header(writer, "Content-Encoding"), "<absent>");
        EXPECT_EQ(writer.File() ? FileBytes(writer) : std::string(writer.Body()), beside.text);
    }
}

// The copy's own tag revalidates it; the file's tag, or another coding's, does not.
TEST(Representation, APrecompressedCopyRevalidatesByItsOwnTag) {
    const std::int64_t kNewer = kModified + 60000000000;
    CopiesBeside beside;
    beside.Copy(".br", "BR", kNewer);
    const std::string copy_tag = CopyTag(2, kNewer, "br");
    const std::string file_tag = HTTP::FileETag(beside.text.size(), kModified);
    const struct {
        std::string tag;
        const char* accept;
        int status;
    } cases[] = {
        {copy_tag, "br", 304},   {"W/" + copy_tag, "br", 304},
        {file_tag, "br", 200},   {CodedTag(file_tag, "br"), "br", 200},
        {copy_tag, "gzip", 200}, {file_tag, "", 304},
    };
    for (const auto& c : cases) {
        HTTPResponseWriter writer =
            Answer(beside.Answer(), {"GET", c.tag.c_str(), "", "", "", c.accept});
        EXPECT_EQ(writer.Status(), c.status) << c.tag << " accept " << c.accept;
        if (c.status == 304) {
            EXPECT_EQ(writer.BodySize(), 0u);
        }
    }
    HTTPResponseWriter since =
        Answer(beside.Answer(),
               {"GET", "", HTTP::FormatHTTPDate(kNewer / 1000000000).c_str(), "", "", "br"});
    EXPECT_EQ(since.Status(), 304);
    EXPECT_EQ(Header(since, "Etag"), copy_tag);
    EXPECT_EQ(Header(since, "Vary"), "Accept-Encoding");
    EXPECT_EQ(Header(since, "Content-Encoding"), "<absent>");
}
