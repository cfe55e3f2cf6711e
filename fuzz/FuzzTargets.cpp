/*
 * Runs arbitrary input bytes through the renderer, the configuration loader and the request path
 * in-process, and checks rules that must hold whatever the bytes are. A fault is reported as text,
 * with the empty string meaning that none was found; the connection check keeps its fault in the
 * outcome, next to the statuses and the output. Where it can, a check compares against an answer
 * worked out separately, such as the unchanged text or the separately decoded JSON. The renderer
 * and the fixture site are built on first use and then shared by later inputs, so state they keep
 * can carry over from one input to the next.
 */
#include "FuzzTargets.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "Application/Kovra.h"
#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequestParser.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPSession.h"
#include "Managers/SettingsManager.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Fuzz {

namespace http = boost::beast::http;

std::string SourceDir() { return KOVRA_FUZZ_DIR; }

namespace {

// A file that cannot be opened gives an empty string, not an error, because the iterator of a
// failed stream equals the end iterator at once. Callers have to treat empty text as a possible
// read failure.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `word` must be given in lower case: "qlo" is found in "[[QLO]]", while
// "QLO" would match nothing. An empty word is found in any text.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size() && Lower(text[i + j]) == word[j]) ++j;
        if (j == word.size()) return true;
    }
    return false;
}

// ------------------------------------------------------------------------------ render

Modules::Quirlo::Quirlo& Renderer() {
    // One renderer for the whole run, as a server keeps one: its ids cache then sees the
    // long life it has in production.
    static Modules::Quirlo::Quirlo* renderer = Modules::Quirlo::NewQuirlo().release();
    // The pointer was released from its owner and is never deleted, so no destructor runs at exit
    // and the reference stays valid for the whole process.
    return *renderer;
}

// ------------------------------------------------------------------------------ config

bool IsChainKey(std::string_view key) {
    // A case-sensitive search anywhere in the key, so "my_settings_2" counts as well. Matching too
    // much only skips the read-back check in LoadConfiguration; matching too little would report
    // faults for values that a further source replaced.
    return key.find("settings") != key.npos || key.find("secrets") != key.npos;
}

// ------------------------------------------------------------------------------ request

struct Site {
    Models::KovraModel kovra;
    Drivers::HTTPDriver driver;
};

// The fixture site, built once per process through the same start-up as the server, from
// the fixture settings with each application's root set to the fixture folder (so nothing
// depends on the working directory) and without the default configuration files.
const Site& FixtureSite() {
    // The initialiser of a function-local static runs once, even with several threads, and later
    // calls only return the pointer. The site is never deleted.
    static const Site* site = [] {
        const std::string folder = SourceDir() + "/site";
        Utils::Value settings;
        // A missing or broken fixture aborts the process, since it is a fault of the set-up and
        // must not be taken for a finding about an input.
        if (!Utils::JSONDecode(ReadWhole(folder + "/Kovra.settings.json"), settings) ||
            !settings.Is<Utils::DictionaryPtr>()) {
            std::fprintf(stderr, "fuzz: cannot read the fixture site in %s\n", folder.c_str());
            std::abort();
        }
        Utils::Dictionary& entries = *Utils::Get<Utils::DictionaryPtr>(settings);
        if (auto apps = entries.find("applications"); apps != entries.end()) {
            if (auto* dictionary = apps->second.As<Utils::DictionaryPtr>()) {
                for (auto& [name, application] : **dictionary) {
                    // An application entry that is not a dictionary is left as it is. For the
                    // others the whole "paths" value is replaced, not added to, and this has to
                    // happen before NewKovra receives the settings.
                    if (auto* fields = application.As<Utils::DictionaryPtr>())
                        (**fields)["paths"] = Utils::MakeList({Utils::Value(folder)});
                }
            }
        }
        entries["default_settings_files"] = Utils::MakeList();
        entries["default_secrets_files"] = Utils::MakeList();
        auto* made = new Site;
        made->kovra = Application::NewKovra(settings, nullptr);
        made->driver.kovra = made->kovra;
        made->driver.autorun = false;
        return made;
    }();
    return *site;
}

// Expects a head that begins like "HTTP/1.1 404": the version and its space take 9 characters, so
// the digits sit at 9 to 11 and add up as 4, 40, 404. A head shorter than 9 characters makes
// substr throw, and characters other than digits are not rejected.
unsigned StatusOf(std::string_view head) {
    unsigned status = 0;
    for (char c : head.substr(9, 3)) status = status * 10 + static_cast<unsigned>(c - '0');
    return status;
}

// No field gives nullopt; a repeated or malformed one gives the largest 64-bit value, which no
// real body size equals, so the caller's comparison fails. The leading CR LF in the search ties
// the match to the start of a line, and the name is matched in exactly this spelling.
std::optional<std::uint64_t> ContentLength(std::string_view head) {
    const std::string_view field = "\r\nContent-Length: ";
    const std::size_t at = head.find(field);
    if (at == head.npos) return std::nullopt;
    if (head.find(field, at + 1) != head.npos) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t length = 0;
    for (std::size_t i = at + field.size(); i < head.size() && head[i] != '\r'; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::numeric_limits<std::uint64_t>::max();
        length = length * 10 + static_cast<std::uint64_t>(head[i] - '0');
    }
    return length;
}

// Statuses that dispatch and the response writer may give: files, ranges and validators,
// missing files, views, colon targets, unclaimed domains.
bool DispatchStatus(unsigned status) {
    // Holds only for answers that come out of dispatch. The 400, 413 and 431 of refused requests
    // are absent because ServeConnection makes those through error_response, which does not ask
    // here.
    switch (status) {
        case 200:
        case 206:
        case 304:
        case 404:
        case 416:
        case 500:
        case 501:
        case 502:
        case 503:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ------------------------------------------------------------------------------ targets

std::string CheckResponseHead(std::string_view head) {
    // The shortest head accepted is 12 characters of version and status, as in "HTTP/1.1 200",
    // plus the 4 of the closing CR LF CR LF. The size test also keeps `head.size() - 4` below from
    // wrapping around.
    if (!(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) || head.size() < 16)
        return "response head without a status line";
    // find gives the first empty line, so this one test catches a head without any, one with an
    // empty line too early, and one with bytes after its end.
    if (head.find("\r\n\r\n") != head.size() - 4)
        return "response head not ended by one empty line";
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0') return "NUL in the response head";
        // Together with the next test this lets CR and LF appear only as a pair, so a stray line
        // break from request data inside a field value is noticed.
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return "bare LF in the response head";
        if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
            return "bare CR in the response head";
    }
    return {};
}

std::string RenderDocument(std::string_view data) {
    const std::string path = SourceDir() + "/site/Pages/fuzzed.md";
    auto [html, options] = Renderer().Process(data, Modules::Quirlo::QLO.HTML, path);
    // Tested first because the check for empty options below dereferences the pointer.
    if (!options) return "Process returned no options dictionary";
    // Without a block mark or an options block nothing is Quirlo: the text passes unchanged.
    if (!ContainsNoCase(data, "qlo") && !ContainsNoCase(data, "quirlo") &&
        !ContainsNoCase(data, "markdown")) {
        // The words are looked for anywhere in the text, not just in real marks, so a mere mention
        // of "markdown" skips the comparison. That loses some checks but raises no false faults.
        if (html != data) return "text without any block changed by Process";
        if (!options->empty()) return "options read from a text without an options block";
    }
    return {};
}

// Runs the text through LoadJSON twice, first for dictionaries only and then for any value, and
// last through the settings manager. `loaded` may be null; otherwise it receives the number of
// dictionaries the first pass gave.
std::string LoadConfiguration(std::string_view data, int* loaded) {
    const Utils::Value text{std::string(data)};
    // Names are resolved as the server resolves them, against the working folder and the
    // folders around an executable: the fixture "executable" puts a few settings files that
    // name each other, in loops too, within reach of short names ("a.json").
    static const std::string executable = SourceDir() + "/config-files/loader";
    Drivers::URLPathDriver driver(Models::KovraModel{}, executable);
    Models::KovraModel kovra;
    kovra.Request = &driver;

    // Decoded separately as the reference: what LoadJSON and the settings manager give back for
    // inline JSON is compared with this value.
    Utils::Value decoded;
    const bool is_json = Utils::JSONDecode(data, decoded);
    const bool is_dictionary = is_json && decoded.Is<Utils::DictionaryPtr>();

    int dictionaries = 0;
    std::string fault;
    driver.LoadJSON(
        text,
        [&](const Utils::Value& found) {
            if (!found.Is<Utils::DictionaryPtr>()) fault = "LoadJSON gave a non-dictionary";
            ++dictionaries;
            if (is_dictionary && !(found == decoded))
                fault = "LoadJSON changed an inline dictionary";
        },
        true);
    // Written before the faults are returned, so the caller has the count even when the check
    // fails.
    if (loaded) *loaded = dictionaries;
    if (!fault.empty()) return fault;
    if (is_dictionary && dictionaries != 1) return "an inline dictionary not given exactly once";

    int wholes = 0;
    driver.LoadJSON(
        text,
        [&](const Utils::Value& found) {
            ++wholes;
            if (is_json && (decoded.Is<Utils::DictionaryPtr>() || decoded.Is<Utils::ListPtr>()) &&
                !(found == decoded))
                fault = "LoadJSON changed an inline list or dictionary";
        },
        false);
    if (!fault.empty()) return fault;
    if (is_json && (decoded.Is<Utils::DictionaryPtr>() || decoded.Is<Utils::ListPtr>()) &&
        wholes != 1)
        return "an inline list or dictionary not given exactly once";

    // The whole settings phase on the text, given as the first source the phase loads, so
    // that what it loads can name the sources after it: chains, secrets, header keys.
    const Utils::Value inputs = Utils::MakeDictionary({
        {"default_settings_files", text},
        {"default_secrets_files", Utils::MakeList()},
    });
    // Built for every input, JSON or not, so the loading itself is exercised even when there is
    // nothing to compare afterwards.
    std::unique_ptr<Managers::SettingsManager> settings =
        Managers::NewSettingsManager(kovra, inputs);
    if (is_dictionary) {
        // An object that names no further source is the settings: each of its keys reads back
        // as it stands, header keys aside.
        const Utils::Dictionary& entries = *Utils::Get<Utils::DictionaryPtr>(decoded);
        // One chain key is enough to give up the comparison for all keys, since a source loaded
        // through it may set any of the others.
        bool chained = false;
        for (const auto& entry : entries) chained = chained || IsChainKey(entry.first);
        if (!chained) {
            for (const auto& [name, value] : entries) {
                if (!Utils::IsKey(std::string_view(name))) continue;
                // Header keys must have the opposite result: reading one back has to give null,
                // and a stored value is the fault.
                const bool header = Utils::IsKovraKey(Utils::Value(name), "Kovra");
                const Utils::Value got = settings->Get(Utils::Value(name), Utils::Value());
                if (!header && !(got == value)) return "setting \"" + name + "\" not read back";
                if (header && !got.IsNull()) return "header key \"" + name + "\" stored";
            }
        }
    }
    return {};
}

// Plays a whole connection from one buffer: each turn of the outer loop parses a request from the
// front of `rest`, dispatches it and checks the answer. What follows a complete request stays in
// `rest` as the next one, so pipelined requests are covered.
RequestOutcome ServeConnection(std::string_view data) {
    const Site& site = FixtureSite();
    const HTTP::HTTPLimits limits;
    RequestOutcome outcome;
    HTTP::HTTPRequestHead head;
    HTTP::HTTPRequest request;
    std::string out;
    std::string_view rest = data;

    // `head` outlives the single request, so its version is used only once this request's header
    // is done; before that the answer falls back to 11, which is HTTP/1.1 in Beast's numbering.
    // Callers break out with `complete` still false, which ends the connection.
    auto error_response = [&](unsigned status, bool header_done) {
        HTTP::HTTPSession::FormatErrorResponse(status, header_done ? head.version : 11, out);
        outcome.statuses.push_back(status);
        outcome.output += out;
        if (std::string fault = CheckResponseHead(out); !fault.empty()) outcome.fault = fault;
        if (StatusOf(out) != status) outcome.fault = "error response with another status";
    };

    while (!rest.empty() && outcome.fault.empty()) {
        // A new parser for each request, so the body limit and the count of head bytes start
        // afresh.
        HTTP::HTTPRequestParser parser(head);
        parser.body_limit(limits.body_limit);
        std::size_t head_bytes = 0;
        bool head_checked = false;
        bool complete = false;
        // As the session does: put what is there until the request is complete, it fails, or
        // the parser wants more than the connection ever sent.
        while (!rest.empty()) {
            // Taken before put, because put may finish the head, and the bytes it used must still
            // count towards the head.
            const bool in_head = !parser.is_header_done();
            if (in_head) {
                // The head limit covers all puts of one request together: with a limit of 100 and
                // 60 bytes already taken, the next put may use 40. The value is clamped below
                // because header_limit takes 32 bits.
                const std::size_t left = limits.head_limit - head_bytes;
                if (left == 0) {
                    error_response(431, false);
                    break;
                }
                parser.header_limit(static_cast<std::uint32_t>(
                    std::min<std::size_t>(left, std::numeric_limits<std::uint32_t>::max())));
            }
            boost::beast::error_code ec;
            const std::size_t used =
                parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (in_head) head_bytes += used;
            // need_more is no failure, only a request that is not complete yet; other errors are
            // answered with 431, 413 or 400.
            if (ec && ec != http::error::need_more) {
                const unsigned status =
                    ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431
                    : ec == http::error::body_limit                                       ? 413
                                                                                          : 400;
                error_response(status, parser.is_header_done());
                break;
            }
            if (parser.is_header_done() && !head_checked) {
                // Checked once, as soon as the header is done, so a request with several hosts is
                // refused before dispatch sees it.
                head_checked = true;
                if (head.host_fields > 1) {
                    error_response(400, true);
                    break;
                }
            }
            if (parser.is_done()) {
                complete = true;
                break;
            }
            // No further bytes will arrive, so after need_more or a put that used nothing, another
            // turn would see the same input again and could loop for ever.
            if (ec || used == 0) break;
        }
        // A refused request closes the connection; one cut short waits for bytes that never
        // come.
        if (!complete) break;

        request.Method = head.method;
        request.Target = head.target;
        if (auto host = HTTP::AbsoluteTargetHost(head.target))
            request.Host.assign(host->data(), host->size());
        else
            request.Host = head.host;
        request.Headers = head.headers;

        HTTP::HTTPResponseWriter writer;
        try {
            site.driver.listen(writer, request);
        } catch (const std::exception& error) {
            outcome.fault = std::string("dispatch threw: ") + error.what();
            break;
        } catch (...) {
            outcome.fault = "dispatch threw";
            break;
        }
        const bool is_head = head.verb == http::verb::head;
        const HTTP::HTTPResponseFraming framing = HTTP::HTTPSession::FormatResponse(
            writer, is_head, head.version, parser.keep_alive(), out);
        // Appended before the checks, so the outcome also shows an answer that fails them.
        outcome.output += out;
        if (std::string fault = CheckResponseHead(out); !fault.empty()) {
            outcome.fault = fault;
            break;
        }
        const unsigned status = StatusOf(out);
        outcome.statuses.push_back(status);
        if (!DispatchStatus(status) || static_cast<int>(status) != writer.Status()) {
            outcome.fault = "dispatch answered status " + std::to_string(writer.Status());
            break;
        }
        const std::optional<std::uint64_t> length = ContentLength(out);
        // A missing length is a fault too, since an empty optional equals no number. HEAD is not
        // exempt: its answer states the size of the body it leaves out.
        if (status != 304 && status != 204 && length != writer.BodySize()) {
            outcome.fault = "Content-Length differs from the body";
            break;
        }
        if (framing.body && !is_head) {
            // A file's bytes are not read here; a fixed marker stands in the output for them.
            if (writer.File())
                outcome.output += "<file body>";
            else
                outcome.output += writer.Body();
        }
        // Input left after an answer that closes the connection is never parsed.
        if (framing.close) break;
    }
    return outcome;
}

}  // namespace Fuzz
