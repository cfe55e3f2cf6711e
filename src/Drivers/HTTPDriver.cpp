#include "Drivers/HTTPDriver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Drivers/HTTPSRedirect.h"
#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPAccessLog.h"
#include "HTTP/HTTPCompression.h"
#include "HTTP/HTTPConditional.h"
#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPObserver.h"
#include "HTTP/HTTPServer.h"
#include "HTTP/HTTPTLSContext.h"
#include "HTTP/HTTPText.h"
#include "Models/DebugModel.h"
#include "Models/RenderDeferral.h"
#include "Models/RequestModel.h"
#include "Models/ResponseModel.h"
#include "Utils/Check.h"
#include "Utils/ScopedValue.h"
#include "Utils/Utils.h"
#include "Utils/WriteAll.h"

namespace Drivers {

using HTTP::HTTPRequest;
using HTTP::HTTPRequestHeaders;
using HTTP::HTTPResponseWriter;

namespace {

// A server entry's setting: the entry first, then everything the settings manager searches.
Utils::Value Lookup(const Models::KovraModel& kovra, Utils::TextList keys,
                    const Utils::Value& entry) {
    Utils::Value key_list(std::move(keys));
    if (kovra.Settings) return kovra.Settings->Get(key_list, entry);
    return Utils::GetValue<Utils::Value>(key_list, entry);
}

// The keys of a server entry's certificate chain and key.
const Utils::TextList kCertificateKeys{"http_driver_certificate", "http_certificate",
                                       "certificate"};
const Utils::TextList kCertificateKeyKeys{"http_driver_certificate_key", "http_certificate_key",
                                          "certificate_key"};
// Further pairs for other server names on the same port.
const Utils::TextList kCertificatesKeys{"http_driver_certificates", "http_certificates",
                                        "certificates"};

// JSON gives every port as a floating number; a fraction is cut toward zero. A number that
// no integer holds becomes -1, which Listen rejects as an invalid port.
std::int64_t PortOf(double number) {
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) return -1;
    return static_cast<std::int64_t>(number);
}

// The "drain_seconds" setting: a number of seconds from 0 (cut at once) to a day; anything
// else, or nothing, keeps the default.
std::chrono::milliseconds DrainLimit(const Utils::Value& setting) {
    constexpr double kMostSeconds = 24 * 60 * 60;
    const double seconds = Utils::Get<double>(setting, -1.0);
    if (!(seconds >= 0) || seconds > kMostSeconds) return HTTP::HTTPListenOptions::kDefaultDrain;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// One write(2) as a rule, so the line reaches a watcher of the output whole and at once.
void WriteOutputLine(const std::string& line) { Utils::WriteAll(STDOUT_FILENO, line); }

std::atomic<int> listen_tried{0};
std::atomic<int> listen_failed{0};

// A descriptor that is closed unless it is handed to the writer.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    bool Ok() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Header names as the writer stores them (canonical form).
constexpr HTTP::HTTPHeaderName kETag = "Etag";

const std::string* HeaderValue(const HTTPResponseWriter& writer, std::string_view name) {
    return writer.Header(name);
}

void SetIfAbsent(HTTPResponseWriter& writer, HTTP::HTTPHeaderName name, std::string_view value) {
    if (!value.empty() && !HeaderValue(writer, name.Text())) writer.SetKnownHeader(name, value);
}

// A compressed body is another representation: caches must key it by Accept-Encoding.
void AddVaryAcceptEncoding(HTTPResponseWriter& writer) {
    const std::string* vary = HeaderValue(writer, "Vary");
    if (!vary || vary->empty()) {
        writer.SetKnownHeader("Vary", "Accept-Encoding");
        return;
    }
    const std::string lower = HTTP::AsciiLower(*vary);
    if (lower.find("accept-encoding") != std::string::npos || lower.find('*') != std::string::npos)
        return;
    writer.SetKnownHeader("Vary", *vary + ", Accept-Encoding");
}

// Nanoseconds since the epoch to whole seconds, rounded down as the HTTP date of the time.
std::int64_t FloorSeconds(std::int64_t nanoseconds) {
    constexpr std::int64_t kSecond = 1000000000;
    std::int64_t seconds = nanoseconds / kSecond;
    return nanoseconds % kSecond < 0 ? seconds - 1 : seconds;
}

// The entries of an answer's dictionary that writing it reads, found in one walk over it: a
// search per entry would compare the same keys again for each.
struct AnswerFields {
    explicit AnswerFields(Utils::Dictionary* answer);

    Utils::Value* code = nullptr;
    Utils::Value* coded = nullptr;
    Utils::Value* document = nullptr;
    Utils::Value* etag = nullptr;
    Utils::Value* event_stream = nullptr;
    Utils::Value* file = nullptr;
    Utils::Value* file_handle = nullptr;
    Utils::Value* mime = nullptr;
    Utils::Value* modified = nullptr;
    Utils::Value* options = nullptr;
    Utils::Value* response = nullptr;
    Utils::Value* sidecar = nullptr;
    Utils::Value* size = nullptr;

    template <typename T>
    static const T* As(const Utils::Value* value) {
        return value ? value->As<T>() : nullptr;
    }

  private:
    // Where the entry of `key` goes; null for an entry not read here.
    Utils::Value** slot(std::string_view key);
};

// Whether `key` is `name`: a comparison of known length, which the compiler makes a few loads.
template <std::size_t N>
bool KeyIs(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

Utils::Value** AnswerFields::slot(std::string_view key) {
    if (key.empty()) return nullptr;
    switch (key.front()) {
        case 'c':
            return KeyIs(key, "code") ? &code : KeyIs(key, "coded") ? &coded : nullptr;
        case 'd':
            return KeyIs(key, "document") ? &document : nullptr;
        case 'e':
            return KeyIs(key, "etag")           ? &etag
                   : KeyIs(key, "event_stream") ? &event_stream
                                                : nullptr;
        case 'f':
            return KeyIs(key, "file") ? &file : KeyIs(key, "file_handle") ? &file_handle : nullptr;
        case 'm':
            return KeyIs(key, "mime") ? &mime : KeyIs(key, "modified") ? &modified : nullptr;
        case 'o':
            return KeyIs(key, "options") ? &options : nullptr;
        case 'r':
            return KeyIs(key, "response") ? &response : nullptr;
        case 's':
            return KeyIs(key, "sidecar") ? &sidecar : KeyIs(key, "size") ? &size : nullptr;
        default:
            return nullptr;
    }
}

AnswerFields::AnswerFields(Utils::Dictionary* answer) {
    if (!answer) return;
    for (auto& [key, value] : *answer) {
        if (Utils::Value** entry = slot(key)) *entry = &value;
    }
}

// The descriptor dispatch opened for a file too large to have been read, described in
// `found`; -1 when the answer names a file by its path only.
int TakeOpenedFile(const AnswerFields& fields, FileContent& found) {
    const Utils::Function* take = AnswerFields::As<Utils::Function>(fields.file_handle);
    if (!take || !take->call) return -1;
    const Utils::Value taken = take->call({});
    const int* fd = taken.As<int>();
    if (!fd || *fd < 0) return -1;
    if (DescribeOpenFile(*fd, found)) return *fd;
    ::close(*fd);
    return -1;
}

// The file an answer sends from disk: the descriptor dispatch opened, or, from a dispatch
// that opened none, the path. A path is never opened again where dispatch checked what it
// opened: by then it could lead elsewhere.
int OpenAnswerFile(const AnswerFields& fields, const std::string& path, FileContent& found) {
    if (fields.file_handle) return TakeOpenedFile(fields, found);
    return OpenFileForReading(path, found);
}

// A body in memory, as the response dictionary holds it.
struct MemoryBody {
    // The bytes; null when the answer has no body in memory.
    const std::string* bytes = nullptr;
    // The same bytes when they may be taken over: held by nobody else.
    std::string* owned = nullptr;
    // The same bytes when they are shared with other answers (a stored page).
    std::shared_ptr<const std::string> shared;
};

// A shared body goes out from where it lies, however many answers send it; a body held by
// nobody else is taken over: a file's bytes then go from the read straight to the network.
// Only a body that others still hold and cannot share is copied.
void WriteBody(HTTPResponseWriter& writer, const MemoryBody& body) {
    if (body.shared)
        writer.WriteShared(body.shared);
    else if (body.owned)
        writer.Write(std::move(*body.owned));
    else
        writer.Write(std::string_view(*body.bytes));
}

// One 200 answer of the file branch or the document branch on its way out: what it is made of
// and what the steps below learn of it.
struct Representation {
    Representation(HTTPResponseWriter& out, const HTTPRequest& asked_for,
                   const AnswerFields& answer, const MemoryBody& in_memory, const std::string* path)
        : writer(out),
          request(asked_for),
          fields(answer),
          memory(in_memory),
          body(in_memory.bytes),
          file_path(path),
          // A file sent from disk is described by the descriptor that is sent, whatever
          // dispatch saw before.
          file(path && !body ? OpenAnswerFile(answer, *path, found) : -1),
          length(body ? body->size() : found.size) {}

    HTTPResponseWriter& writer;
    const HTTPRequest& request;
    const AnswerFields& fields;
    // How the body in memory may be handed on.
    MemoryBody memory;
    // The body in memory; null for a file sent from disk, which `file_path` then names.
    const std::string* body;
    const std::string* file_path;
    FileContent found;
    OpenFile file;
    std::uint64_t length;
    // Whether the body is compressed here, in `coding`.
    bool compressible = false;
    HTTP::ContentCoding coding = HTTP::ContentCoding::Identity;
    // Whether a precompressed copy goes in place of the file.
    bool from_copy = false;
    // The file's date as its validators give it, for the precompressed copies beside it.
    std::optional<std::int64_t> file_modified_ns;
    // The validators the answer carries, as sent (a route's headers may have set them).
    std::string etag;
    std::optional<std::int64_t> last_modified;
    // UsableCodings, worked out once: the coding and the precompressed copies both ask.
    std::optional<std::vector<HTTP::ContentCoding>> usable;

    bool GetOrHead() const { return request.Method == "GET" || request.Method == "HEAD"; }
};

// A file's validators: Last-Modified and a strong tag of size and date, from the descriptor
// sent or from what dispatch read. False, with 404 written, when the file to send from disk
// is gone since dispatch found it.
bool AddFileValidators(Representation& r) {
    std::optional<std::int64_t> modified_ns;
    std::uint64_t size = 0;
    if (!r.body) {
        if (!r.file.Ok()) {
            // What the next request will be told.
            r.writer.DeleteHeader("Content-Type");
            r.writer.WriteHeader(404);
            return false;
        }
        size = r.found.size;
        modified_ns = r.found.modified_ns;
    } else if (const auto* given_size = AnswerFields::As<std::int64_t>(r.fields.size)) {
        if (const auto* given_time = AnswerFields::As<std::int64_t>(r.fields.modified)) {
            size = static_cast<std::uint64_t>(*given_size);
            modified_ns = *given_time;
        }
    }
    r.file_modified_ns = modified_ns;
    if (modified_ns) {
        SetIfAbsent(r.writer, "Last-Modified", HTTP::FormatHTTPDate(FloorSeconds(*modified_ns)));
        SetIfAbsent(r.writer, kETag, HTTP::FileETag(size, *modified_ns));
    }
    SetIfAbsent(r.writer, "Accept-Ranges", "bytes");
    return true;
}

// A document's weak tag of the page's bytes: the one dispatch kept with a reused page, else
// computed here.
void AddDocumentValidator(Representation& r) {
    if (HeaderValue(r.writer, kETag.Text())) return;
    const std::string* kept = AnswerFields::As<std::string>(r.fields.etag);
    r.writer.SetKnownHeader(kETag, kept && !kept->empty() ? *kept : HTTP::DocumentETag(*r.body));
}

// The codings a body may go out in, best first: those the client takes when no route set an
// encoding of its own and its type is text that gains from it; none otherwise.
std::vector<HTTP::ContentCoding> UsableCodings(const HTTPRequest& request,
                                               const HTTPResponseWriter& writer) {
    const HTTPRequestHeaders& asked = request.Headers;
    if (asked.AcceptEncoding.empty()) return {};
    // A client that takes none ("identity") is answered before the response is looked at.
    std::vector<HTTP::ContentCoding> codings = HTTP::AcceptedCodings(asked.AcceptEncoding);
    if (codings.empty() || HeaderValue(writer, "Content-Encoding")) return {};
    const std::string* type = HeaderValue(writer, "Content-Type");
    if (!HTTP::IsCompressibleType(type ? *type : std::string_view())) return {};
    return codings;
}

// Whether a body of `size` bytes is worth compressing here; a file sent `from_disk` only up
// to kMaxCompressedFileSize.
bool WorthCompressing(std::uint64_t size, bool from_disk) {
    return size > HTTP::kMinCompressedBodySize && (!from_disk || size <= kMaxCompressedFileSize);
}

// The coding a body of `size` bytes is compressed in here: the best of UsableCodings, when
// worth it. The identity when it goes out as it is.
HTTP::ContentCoding WantsCompression(const HTTPRequest& request, const HTTPResponseWriter& writer,
                                     std::uint64_t size, bool from_disk) {
    if (!WorthCompressing(size, from_disk)) return HTTP::ContentCoding::Identity;
    const std::vector<HTTP::ContentCoding> codings = UsableCodings(request, writer);
    return codings.empty() ? HTTP::ContentCoding::Identity : codings.front();
}

const std::vector<HTTP::ContentCoding>& Usable(Representation& r) {
    if (!r.usable) r.usable = UsableCodings(r.request, r.writer);
    return *r.usable;
}

// Whether a file answered from disk (too large to have been read at dispatch) goes out
// compressed, by the size dispatch found; it is then read and compressed on the work pool.
bool WantsCompressedFile(const HTTPRequest& request, const HTTPResponseWriter& writer,
                         const AnswerFields& fields) {
    const std::int64_t* size = AnswerFields::As<std::int64_t>(fields.size);
    return size && *size >= 0 &&
           WantsCompression(request, writer, static_cast<std::uint64_t>(*size), true) !=
               HTTP::ContentCoding::Identity;
}

// Decides whether the body is compressed here, and in which coding.
void ChooseCompression(Representation& r) {
    r.coding = HTTP::ContentCoding::Identity;
    if ((r.body || r.file.Ok()) && WorthCompressing(r.length, !r.body) && !Usable(r).empty())
        r.coding = Usable(r).front();
    r.compressible = r.coding != HTTP::ContentCoding::Identity;
}

// `etag` with the coding's name added inside its quotes: every coding of the same bytes has
// a tag of its own, which no comparison takes for another's.
std::string CodedETag(std::string_view etag, HTTP::ContentCoding coding) {
    const std::string suffix = "-" + std::string(HTTP::CodingName(coding));
    if (etag.size() >= 2 && etag.back() == '"')
        return std::string(etag.substr(0, etag.size() - 1)) + suffix + "\"";
    return std::string(etag) + suffix;
}

// Compressed here, the bytes are not the same from one build of the library to the next:
// their tag is weak, and names the coding.
void SetCompressedETag(HTTPResponseWriter& writer, HTTP::ContentCoding coding) {
    if (const std::string* etag = HeaderValue(writer, kETag.Text()))
        writer.SetKnownHeader(kETag, HTTP::WeakETag(CodedETag(*etag, coding)));
}

bool IsConditional(const Representation& r) {
    return !r.request.Headers.IfNoneMatch.empty() || !r.request.Headers.IfModifiedSince.empty();
}

bool IsRanged(const Representation& r) { return r.file_path && !r.request.Headers.Range.empty(); }

void ReadValidators(Representation& r) {
    if (const std::string* value = HeaderValue(r.writer, kETag.Text())) r.etag = *value;
    if (const std::string* value = HeaderValue(r.writer, "Last-Modified"))
        r.last_modified = HTTP::ParseHTTPDate(*value);
}

// 304 when the client's copy is current; false when it is not (or it asked no question). A
// body to be compressed here is compared by its coded tag, except for a range, which is sent
// from the body as it is.
bool AnswerNotModified(Representation& r) {
    if (!IsConditional(r)) return false;
    const bool coded = r.compressible && !IsRanged(r);
    const std::string tag =
        coded && !r.etag.empty() ? HTTP::WeakETag(CodedETag(r.etag, r.coding)) : r.etag;
    if (!HTTP::IsNotModified(r.request.Headers, tag, r.last_modified)) return false;
    if (coded) {
        SetCompressedETag(r.writer, r.coding);
        AddVaryAcceptEncoding(r.writer);
    }
    // A 304 names the variant by its tag and Vary; it has no content to encode.
    if (r.from_copy) r.writer.DeleteHeader("Content-Encoding");
    r.writer.DeleteHeader("Content-Type");
    r.writer.WriteHeader(304);
    return true;
}

// 206 with the part asked for, or 416 when no part of it exists; false when the whole is
// to be sent (no range, an If-Range that does not hold, a range that cannot be read).
bool AnswerRange(Representation& r) {
    const HTTPRequestHeaders& asked = r.request.Headers;
    if (!IsRanged(r)) return false;
    if (!HTTP::IfRangeHolds(asked.IfRange, r.etag, r.last_modified,
                            static_cast<std::int64_t>(std::time(nullptr))))
        return false;
    const HTTP::RangeResult range = HTTP::EvaluateRange(asked.Range, r.length);
    if (range.answer == HTTP::RangeAnswer::Unsatisfiable) {
        r.writer.SetKnownHeader("Content-Range", HTTP::UnsatisfiedContentRange(r.length));
        r.writer.DeleteHeader("Content-Type");
        r.writer.WriteHeader(416);
        return true;
    }
    if (range.answer != HTTP::RangeAnswer::Partial) return false;
    r.writer.SetKnownHeader("Content-Range", HTTP::ContentRange(range.range, r.length));
    r.writer.WriteHeader(206);
    if (r.body)
        r.writer.Write(std::string_view(*r.body).substr(range.range.offset, range.range.length));
    else
        r.writer.WriteFile(r.file.Release(), range.range.offset, range.range.length);
    return true;
}

// The body in `coding`: the form the dispatch keeps with it ("coded", a stored page's), else
// compressed or found again by its bytes.
std::shared_ptr<const std::string> StoredCoding(const Representation& r) {
    const HTTP::ContentCoding coding = r.coding;
    if (!r.file_path) {
        if (const auto* coded = AnswerFields::As<Utils::Function>(r.fields.coded);
            coded && coded->call) {
            const Utils::Value answer =
                coded->call({Utils::Value(std::string(HTTP::CodingName(coding)))});
            if (const Utils::SharedBody* body = answer.As<Utils::SharedBody>()) return body->text;
        }
    }
    return HTTP::CompressShared(coding, *r.body);
}

// 200 with the whole body: compressed when the client takes a coding and it pays, else as it
// is (a precompressed copy chosen before goes as it is, its encoding already set).
void AnswerWhole(Representation& r) {
    r.writer.WriteHeader(200);
    std::string read;
    if (r.compressible && !r.body) {
        // A file that changed size since it was opened goes out as it lies, cut where it
        // ends: its compressed bytes would not be the file the validators describe.
        if (Drivers::ReadOpenFile(r.file.Get(), r.length, read) && read.size() == r.length) {
            r.body = &read;
            r.memory = MemoryBody{&read, &read, nullptr};
        } else
            r.compressible = false;
    }
    if (r.compressible) {
        // The same bytes are compressed once for every client that asks: a stored page
        // keeps its own compressed forms, anything else is found by its bytes.
        if (auto compressed = StoredCoding(r)) {
            r.writer.SetKnownHeader("Content-Encoding", HTTP::CodingName(r.coding));
            AddVaryAcceptEncoding(r.writer);
            SetCompressedETag(r.writer, r.coding);
            // Shared with every answer that sends the same bytes, and with the store.
            r.writer.WriteShared(std::move(compressed));
            return;
        }
    }
    if (r.body)
        WriteBody(r.writer, r.memory);
    else
        r.writer.WriteFile(r.file.Release(), 0, r.length);
}

// The codings whose precompressed copy is looked for beside a file, best first: those the
// client takes, for text over kMinCompressedBodySize, when dispatch can open the copies
// below the route's folder.
std::vector<HTTP::ContentCoding> SidecarCodings(Representation& r) {
    // A body too small to be worth compressing is not worth an open per coding either.
    if (!r.file_modified_ns || r.length <= HTTP::kMinCompressedBodySize || !r.fields.sidecar)
        return {};
    return Usable(r);
}

// Sends the first copy among `codings` that is there and not older than the file, in place
// of the file: its own validators (a strong tag, as its bytes are fixed, naming the coding),
// Content-Encoding and Vary. Each copy costs one open at most.
void UseSidecar(Representation& r, const std::vector<HTTP::ContentCoding>& codings) {
    if (codings.empty()) return;
    const Utils::Function* open = AnswerFields::As<Utils::Function>(r.fields.sidecar);
    if (!open || !open->call) return;
    for (HTTP::ContentCoding coding : codings) {
        const Utils::Value opened =
            open->call({Utils::Value(std::string(HTTP::CodingSuffix(coding)))});
        const int* fd = opened.As<int>();
        if (!fd || *fd < 0) continue;
        OpenFile copy(*fd);
        FileContent found;
        // An empty file is no compressed stream of anything: a copy left unfinished.
        if (!DescribeOpenFile(copy.Get(), found) || found.size == 0 ||
            found.modified_ns < *r.file_modified_ns)
            continue;
        r.file.Reset(copy.Release());
        r.found = found;
        r.length = found.size;
        r.body = nullptr;
        r.memory = MemoryBody{};
        r.compressible = false;
        r.coding = HTTP::ContentCoding::Identity;
        r.from_copy = true;
        r.writer.SetKnownHeader("Content-Encoding", HTTP::CodingName(coding));
        AddVaryAcceptEncoding(r.writer);
        r.writer.SetKnownHeader(kETag,
                                CodedETag(HTTP::FileETag(found.size, found.modified_ns), coding));
        r.writer.SetKnownHeader("Last-Modified",
                                HTTP::FormatHTTPDate(FloorSeconds(found.modified_ns)));
        return;
    }
}

// A 200 answer of the file branch or the document branch: validators, then the conditional
// request, the range and the encoding the request asks for. `body` is the body in memory
// (no bytes for a file sent from disk, `file_path` then names it).
// Returns false, the answer unfinished, when a large body is to be compressed and the writer
// can defer: the whole answer is then to be written again on the work pool.
bool WriteRepresentation(HTTPResponseWriter& writer, const HTTPRequest& request,
                         const AnswerFields& fields, const MemoryBody& memory,
                         const std::string* file_path) {
    Representation r(writer, request, fields, memory, file_path);
    const std::string* body = memory.bytes;
    if (file_path) {
        if (!AddFileValidators(r)) return true;
    } else {
        AddDocumentValidator(r);
    }
    ChooseCompression(r);
    // Compressing a large body would hold a network thread for milliseconds.
    // (A file from disk was sent to the pool before its descriptor was taken.)
    const bool to_pool =
        r.compressible && body && body->size() > HTTP::kPoolCompressedBodySize && writer.CanDefer();
    if (file_path && r.GetOrHead() && !IsRanged(r)) {
        const std::vector<HTTP::ContentCoding> codings = SidecarCodings(r);
        // Looked for once, where the answer is written.
        if (!codings.empty() && to_pool) return false;
        UseSidecar(r, codings);
    }
    if (r.GetOrHead()) {
        if (IsConditional(r) || IsRanged(r)) ReadValidators(r);
        if (AnswerNotModified(r) || AnswerRange(r)) return true;
    }
    if (to_pool && r.compressible) return false;
    AnswerWhole(r);
    return true;
}

// Opens the writer's event stream and hands it to `subscribe` as a dictionary of functions:
// "send" (a text: queued as one event; false once the stream is gone), "open", "close". They
// hold the stream weakly: once its connection has gone they report it gone, whoever keeps them.
void OpenEventStream(HTTPResponseWriter& writer, const Utils::Function& subscribe) {
    const std::weak_ptr<HTTP::HTTPEventStream> stream = writer.OpenEventStream();
    Utils::Function send{[stream](const Utils::List& arguments) {
        const std::shared_ptr<HTTP::HTTPEventStream> open = stream.lock();
        const std::string* text = arguments.empty() ? nullptr : arguments[0].As<std::string>();
        return Utils::Value(open && text && open->Send(*text));
    }};
    Utils::Function is_open{[stream](const Utils::List&) {
        const std::shared_ptr<HTTP::HTTPEventStream> open = stream.lock();
        return Utils::Value(open && open->IsOpen());
    }};
    Utils::Function close{[stream](const Utils::List&) {
        if (const std::shared_ptr<HTTP::HTTPEventStream> open = stream.lock()) open->Close();
        return Utils::Value();
    }};
    subscribe.call({Utils::MakeDictionary({{"send", Utils::Value(std::move(send))},
                                           {"open", Utils::Value(std::move(is_open))},
                                           {"close", Utils::Value(std::move(close))}})});
}

}  // namespace

void WriteHTTPResponse(HTTPResponseWriter& writer, const Utils::DictionaryPtr& response) {
    static const HTTPRequest kPlainGet{"GET", {}, {}, {}};
    WriteHTTPResponse(writer, response, kPlainGet);
}

void WriteHTTPResponse(HTTPResponseWriter& writer, const Utils::DictionaryPtr& response,
                       const HTTPRequest& request) {
    const AnswerFields fields(response.get());

    // A dictionary held by nobody else gives its body away instead of having it copied: a
    // file's bytes then go from the read straight to the network. A shared body is shared.
    MemoryBody memory;
    std::string* held = nullptr;
    if (Utils::Value* given = fields.response) {
        if (std::string* text = given->As<std::string>())
            held = text;
        else if (Utils::Bytes* bytes = given->As<Utils::Bytes>())
            held = &bytes->data;
        else if (const Utils::SharedBody* shared = given->As<Utils::SharedBody>())
            memory.shared = shared->text;
    }
    memory.bytes = held ? held : memory.shared.get();
    if (held && response.use_count() == 1) memory.owned = held;
    const std::string* body = memory.bytes;

    // The type is set from where the answer holds it: a copy would be one more allocation.
    if (const std::string* text = AnswerFields::As<std::string>(fields.mime))
        writer.SetKnownHeader("Content-Type", *text);
    else
        writer.SetKnownHeader("Content-Type",
                              fields.mime ? Utils::Get<std::string>(*fields.mime) : std::string());

    if (const Utils::Value* value = fields.options) {
        if (const Utils::DictionaryPtr* options = value->As<Utils::DictionaryPtr>()) {
            for (const auto& [name, header] : **options) {
                writer.SetHeader(name, Utils::ToString(header));
            }
        }
    }

    // An event stream's answer has no body: a page or a file never pays for the look-up.
    if (const Utils::Value* value = body ? nullptr : fields.event_stream) {
        if (const Utils::Function* subscribe = value->As<Utils::Function>();
            subscribe && subscribe->call)
            return OpenEventStream(writer, *subscribe);
    }

    // Every dispatch result carries an integer code; anything else is a fault inside.
    int code = 500;
    if (const Utils::Value* value = fields.code) {
        if (const int* number = Utils::detail::Peel<int>(*value)) code = *number;
    }

    // What the file branch and the document branch add: the served file's path (with no body
    // when it is too large to have been read), or the document's.
    const std::string* file_path = AnswerFields::As<std::string>(fields.file);
    const Utils::Value* document_value = fields.document;
    const bool document = document_value && document_value->Is<std::string>() && body;
    if (code == 200 && (file_path || document)) {
        // A file from disk to be compressed goes to the pool before its descriptor is taken,
        // so that the answer written there finds it in the dictionary.
        if ((file_path && !body && writer.CanDefer() &&
             WantsCompressedFile(request, writer, fields)) ||
            !WriteRepresentation(writer, request, fields, memory, file_path)) {
            writer.Defer([response, request](HTTPResponseWriter& later) {
                WriteHTTPResponse(later, response, request);
            });
        }
        return;
    }

    writer.WriteHeader(code);
    if (body)
        WriteBody(writer, memory);
    else if (file_path) {
        // A large file under another status (a later route answered for it): sent whole.
        FileContent found;
        int fd = OpenAnswerFile(fields, *file_path, found);
        if (fd >= 0) writer.WriteFile(fd, 0, found.size);
    }
}

namespace {

bool MarkedDeferred(const Utils::DictionaryPtr& response) {
    if (!response) return false;
    auto it = response->find(Models::kDeferredKey);
    if (it == response->end()) return false;
    const bool* flag = it->second.As<bool>();
    return flag && *flag;
}

// The rest of the answer that dispatch left to be done off the network thread, taken out of
// the dictionary (so that nothing in it holds the work any longer); empty when none.
Utils::Function TakeDeferredWork(const Utils::DictionaryPtr& response) {
    if (!response) return {};
    auto it = response->find(Models::kDeferredKey);
    if (it == response->end()) return {};
    Utils::Function* work = it->second.As<Utils::Function>();
    if (!work || !work->call) return {};
    Utils::Function taken = std::move(*work);
    response->erase(it);
    return taken;
}

}  // namespace

void HTTPDriver::listen(HTTPResponseWriter& writer, const HTTPRequest& request) const {
    if (redirect_https > 0) {
        // Traced as every request is; no application is asked.
        Models::NewRequestModel(request.Method, request.Host, request.Target);
        AnswerHTTPSRedirect(writer, request, redirect_https);
        return;
    }
    // On a network thread, dispatch renders nothing: a static file is answered at once, and
    // a document waits for the work pool instead of holding up every connection of the loop.
    const bool network_thread = writer.CanDefer();
    Utils::DictionaryPtr response;
    {
        const Utils::ScopedValue deferring(Models::DeferRendering, network_thread);
        Models::RequestModel model =
            Models::NewRequestModel(request.Method, request.Host, request.Target);
        model.Authorization = request.Headers.Authorization;
        model.Peer = request.Peer;
        // "identity" alone, or codings this server has none of, take no compressed form.
        model.Codings = !request.Headers.AcceptEncoding.empty() &&
                        !HTTP::AcceptedCodings(request.Headers.AcceptEncoding).empty();
        response =
            kovra.Applications ? kovra.Applications->Go(model) : Models::NewDefaultResponse();
    }
    if (Utils::Function rest = network_thread ? TakeDeferredWork(response) : Utils::Function{};
        rest.call) {
        writer.Defer([response = std::move(response), rest = std::move(rest),
                      request](HTTPResponseWriter& later) mutable {
            // Finished on the pool from what dispatch found; then this is the only holder of
            // the answer, so its body is handed on, not copied.
            Utils::DictionaryPtr answer = std::move(response);
            rest.call({Utils::Value(answer)});
            rest = Utils::Function{};
            WriteHTTPResponse(later, answer, request);
        });
        return;
    }
    if (network_thread && MarkedDeferred(response)) {
        // The driver lives as long as the server's handler, and the server finishes or drops
        // its deferred work before the handler goes.
        writer.Defer([this, request](HTTPResponseWriter& later) {
            const Utils::ScopedValue repeated(Models::DispatchRepeated, true);
            listen(later, request);
        });
        return;
    }
    WriteHTTPResponse(writer, response, request);
}

void HTTPDriver::Run() {
    HTTP::RaiseOpenFilesLimit();
    Utils::ListenerPtr handler_listener = listener;
    HTTP::HTTPLimits limits;
    std::string log_error;
    std::shared_ptr<HTTP::HTTPAccessLog> log;
    if (!access_log.empty()) {
        log = HTTP::HTTPAccessLog::Open(access_log,
                                        access_log_format == "json"
                                            ? HTTP::HTTPAccessLog::Format::JSON
                                            : HTTP::HTTPAccessLog::Format::Combined,
                                        log_error);
    }
    limits.observer = std::make_shared<const HTTP::HTTPResponseObserver>(
        name.empty() ? host + ":" + std::to_string(port) : name, log, trusted_proxies);
    server = std::make_shared<HTTP::HTTPServer>(
        [handler_listener](HTTPResponseWriter& writer, const HTTPRequest& request) {
            if (handler_listener && handler_listener->Handle) {
                handler_listener->Handle(writer, request);
            }
        },
        limits);
    Utils::WaitGroup* wait_group = kovra.WaitGroup;
    // Counted before the task exists, so the main routine cannot see zero in between.
    if (wait_group) wait_group->Add(1);
    listen_tried.fetch_add(1);
    HTTP::HTTPListenOptions options;
    options.reuse_port = reuse_port;
    options.take_over = take_over;
    options.certificate = certificate;
    options.certificate_key = certificate_key;
    options.certificates = certificates;
    options.hsts = hsts;
    options.http2 = http2;
    options.h2c = http2;
    options.drain = drain;
    std::thread([running = server, wait_group, host = host, port = port,
                 options = std::move(options), log_error = std::move(log_error),
                 on_listen = on_listen]() mutable {
        // A log that cannot be written is a server that cannot say what it serves: it does
        // not start, as with a broken certificate.
        std::string error = !log_error.empty() ? log_error : running->Listen(host, port, options);
        if (on_listen) on_listen(error);
        if (error.empty())
            running->Serve(HTTP::HTTPServerThreads());
        else {
            WriteOutputLine("Error: " + error + "\n");
            listen_failed.fetch_add(1);
        }
        // Let go of the server, and of what OpenSSL holds for this thread, before the count
        // reaches zero and the process may end.
        running.reset();
        HTTP::ReleaseTLSThreadState();
        if (wait_group) wait_group->Done();
    }).detach();
}

bool ServesTLS(const Models::KovraModel& kovra, const Utils::Value& inputs) {
    const Utils::Value pairs = Lookup(kovra, kCertificatesKeys, inputs);
    if (const Utils::ListPtr* list = pairs.As<Utils::ListPtr>(); list && *list && !(*list)->empty())
        return true;
    return !Utils::Get<std::string>(Lookup(kovra, kCertificateKeys, inputs)).empty() &&
           !Utils::Get<std::string>(Lookup(kovra, kCertificateKeyKeys, inputs)).empty();
}

ListenCounts GetListenCounts() { return {listen_tried.load(), listen_failed.load()}; }

void HTTPDriver::Stop() {
    if (server) server->Stop();
}

std::shared_ptr<HTTPDriver> NewHTTPDriver(const Models::KovraModel& kovra,
                                          const Utils::Value& inputs, const std::string& name,
                                          bool start) {
    auto driver = std::make_shared<HTTPDriver>();
    driver->kovra = kovra;
    driver->name = name;
    driver->access_log = Utils::Get<std::string>(Lookup(kovra, {"access_log"}, inputs));
    driver->access_log_format = Utils::Get<std::string>(
        Lookup(kovra, {"access_log_format"}, inputs), driver->access_log_format);
    for (const std::string& proxy : Utils::GetStrings(Lookup(kovra, {"trusted_proxies"}, inputs))) {
        // A proxy that is no address is named by the configuration check; it trusts nothing.
        std::string ignored;
        if (auto network = HTTP::ParseNetwork(proxy, ignored))
            driver->trusted_proxies.push_back(*network);
    }
    driver->host =
        Utils::Get<std::string>(Lookup(kovra, {"http_driver_host", "http_host", "host"}, inputs));
    const double default_port = 38080;
    driver->port = PortOf(Utils::Get<double>(
        Lookup(kovra, {"http_driver_port", "http_port", "port"}, inputs), default_port));
    driver->listener = Utils::Get<Utils::ListenerPtr>(
        Lookup(kovra, {"http_driver_listener", "http_listener", "listener"}, inputs));
    const bool default_autorun = true;
    driver->autorun = Utils::Get<bool>(
        Lookup(kovra, {"http_driver_autorun", "http_autorun", "autorun"}, inputs), default_autorun);
    driver->reuse_port = Utils::Get<bool>(
        Lookup(kovra, {"http_driver_reuse_port", "http_reuse_port", "reuse_port"}, inputs), false);
    driver->certificate = Utils::Get<std::string>(Lookup(kovra, kCertificateKeys, inputs));
    driver->certificate_key = Utils::Get<std::string>(Lookup(kovra, kCertificateKeyKeys, inputs));
    const Utils::Value pairs = Lookup(kovra, kCertificatesKeys, inputs);
    if (const Utils::ListPtr* list = pairs.As<Utils::ListPtr>(); list && *list) {
        for (const Utils::Value& entry : **list) {
            const Utils::DictionaryPtr* pair = entry.As<Utils::DictionaryPtr>();
            HTTP::HTTPCertificatePair read;
            if (pair && *pair) {
                if (auto it = (*pair)->find("certificate"); it != (*pair)->end())
                    read.certificate = Utils::Get<std::string>(it->second);
                if (auto it = (*pair)->find("certificate_key"); it != (*pair)->end())
                    read.certificate_key = Utils::Get<std::string>(it->second);
            }
            // An entry of the wrong shape stays in the list, empty, for the error to name.
            driver->certificates.push_back(std::move(read));
        }
    }
    const double hsts =
        Utils::Get<double>(Lookup(kovra, {"http_driver_hsts", "http_hsts", "hsts"}, inputs), 0.0);
    driver->hsts = hsts > 0 && hsts < 1e12 ? static_cast<std::int64_t>(hsts) : 0;
    // On by default over HTTPS (ALPN offers it); on a plain port only when asked for, since
    // h2c by prior knowledge is for a proxy in front that is known to speak it.
    const bool tls = (!driver->certificate.empty() && !driver->certificate_key.empty()) ||
                     !driver->certificates.empty();
    driver->http2 =
        Utils::Get<bool>(Lookup(kovra, {"http_driver_http2", "http_http2", "http2"}, inputs), tls);
    driver->drain = DrainLimit(Lookup(kovra, {"drain_seconds"}, Utils::Value()));
    // Only a plain server sends its clients elsewhere; a mistaken value serves as if unset
    // (--check names it).
    if ((driver->certificate.empty() || driver->certificate_key.empty()) &&
        driver->certificates.empty())
        driver->redirect_https = std::max(
            0, HTTPSRedirectPort(Lookup(
                   kovra, {"http_driver_redirect_https", "http_redirect_https", "redirect_https"},
                   inputs)));
    // Found where every other file the server reads is found: as written, then below the
    // executable's folder and its parents. A name found nowhere stays as written, for the
    // error line to name.
    if (kovra.Request) {
        auto resolve = [&](std::string& file) {
            if (!file.empty()) file = kovra.Request->GetAbsolutePath(file);
        };
        resolve(driver->certificate);
        resolve(driver->certificate_key);
        for (HTTP::HTTPCertificatePair& pair : driver->certificates) {
            resolve(pair.certificate);
            resolve(pair.certificate_key);
        }
        if (!driver->access_log.empty())
            driver->access_log = kovra.Request->GetAbsolutePath(driver->access_log);
    }

    Models::DebugPrint(driver->host + ":" + std::to_string(driver->port));
    Models::DebugPrint(driver->host, ":", driver->port);

    if (!driver->listener || !driver->listener->Handle) {
        // Bound to a copy taken now, as the stored driver is; a reload may put another in
        // the slot.
        auto slot = std::make_shared<HTTPHandlerSlot>();
        slot->current.store(std::make_shared<const HTTPDriver>(*driver));
        driver->handler_slot = slot;
        driver->listener = std::make_shared<const Utils::Listener>(
            Utils::Listener{[slot](HTTPResponseWriter& writer, const HTTPRequest& request) {
                std::shared_ptr<const HTTPDriver> current = slot->current.load();
                current->listen(writer, request);
                // Work left for the pool still belongs to this configuration.
                if (HTTPResponseWriter::Work work =
                        writer.CanDefer() ? writer.TakeDeferred() : nullptr) {
                    writer.Defer([current, work = std::move(work)](HTTPResponseWriter& later) {
                        work(later);
                    });
                }
            }});
    }
    if (driver->autorun && start) {
        HTTPDriver running = *driver;
        running.Run();
        driver->running_server = running.server;
    }
    return driver;
}

}  // namespace Drivers
