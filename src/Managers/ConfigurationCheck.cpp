/*
 * Compares the configuration with tables of known keys and wanted kinds, and reports each mistake
 * as a line of text instead of stopping at the first. CheckConfiguration goes through the setting
 * stores, then the named files, then the server and application entries. CheckMembers links the
 * parts: a known key has its value judged by CheckKind, an unknown one is given a suggestion from
 * ClosestName. The route checks read the applications already built in `kovra`, so they are
 * skipped when those are not there.
 */
#include "Managers/ConfigurationCheck.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPAddress.h"
#include "HTTP/HTTPTLSContext.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/RoutesManager.h"
#include "Managers/SettingsManager.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Managers {

namespace {

using Utils::Value;
using Names = std::span<const std::string_view>;

// What a value must be for the code that reads it to use it.
enum class Want {
    // CheckKind accepts whatever stands under such a key, so only the key's name is checked.
    Anything,
    Number,       // a JSON number
    Port,         // a whole number 0-65535
    Flag,         // true or false
    Text,         // a text
    Texts,        // a text or a list of texts
    HeaderSets,   // {"set": {"Header": "value", ...}, ...}
    TextMembers,  // {"name": "text", ...}
    Menu,         // a list of menu entries
    LogFormat,    // "combined" or "json"
    Proxies,      // an address or CIDR, or a list of them
    Address,      // "host:port"
};

// One row of the tables below. The name is a view of a string literal, which lives as long as the
// program, so tables and lookups can share it without copies.
struct Key {
    std::string_view name;
    Want want;
};

// The keys that say where further configuration comes from, read at the top only.
constexpr Key kLoadingKeys[] = {
    {"default_settings_files", Want::Anything},
    {"default_settings", Want::Anything},
    {"settings_files", Want::Anything},
    {"settings", Want::Anything},
    {"default_secrets_files", Want::Anything},
    {"default_secrets", Want::Anything},
    {"secrets_files", Want::Anything},
    {"secrets", Want::Anything},
    {"default_i18n_files", Want::Anything},
    {"default_i18n", Want::Anything},
    {"i18n_files", Want::Anything},
    {"i18n", Want::Anything},
    {"default_applications_files", Want::Anything},
    {"applications_files", Want::Anything},
    {"default_applications", Want::Anything},
    {"applications", Want::Anything},
    {"default_http_servers_files", Want::Anything},
    {"default_http_servers", Want::Anything},
    {"http_servers_files", Want::Anything},
    {"http_servers", Want::Anything},
    {"metrics_address", Want::Address},
    {"drain_seconds", Want::Number},
};

// A server entry's keys; a key missing from the entry is looked up at the top as well.
constexpr Key kServerKeys[] = {
    {"http_driver_host", Want::Text},
    {"http_host", Want::Text},
    {"host", Want::Text},
    {"http_driver_port", Want::Port},
    {"http_port", Want::Port},
    {"port", Want::Port},
    {"http_driver_listener", Want::Anything},
    {"http_listener", Want::Anything},
    {"listener", Want::Anything},
    {"http_driver_autorun", Want::Flag},
    {"http_autorun", Want::Flag},
    {"autorun", Want::Flag},
    {"http_driver_reuse_port", Want::Flag},
    {"http_reuse_port", Want::Flag},
    {"reuse_port", Want::Flag},
    {"http_driver_certificate", Want::Text},
    {"http_certificate", Want::Text},
    {"certificate", Want::Text},
    {"http_driver_certificate_key", Want::Text},
    {"http_certificate_key", Want::Text},
    {"certificate_key", Want::Text},
    {"access_log", Want::Text},
    {"access_log_format", Want::LogFormat},
    {"trusted_proxies", Want::Proxies},
    {"http_driver_certificates", Want::Anything},
    {"http_certificates", Want::Anything},
    {"certificates", Want::Anything},
    {"http_driver_hsts", Want::Number},
    {"http_hsts", Want::Number},
    {"hsts", Want::Number},
    {"http_driver_http2", Want::Flag},
    {"http_http2", Want::Flag},
    {"http2", Want::Flag},
    // Checked where it is read (a port, on a plain server only).
    {"http_driver_redirect_https", Want::Anything},
    {"http_redirect_https", Want::Anything},
    {"redirect_https", Want::Anything},
};

// An application entry's keys for its routes; also looked up at the top.
constexpr Key kRouteKeys[] = {
    {"alternative_domains", Want::TextMembers},
    {"default_routes_domains", Want::Texts},
    {"default_routes_domain", Want::Texts},
    {"default_domains", Want::Texts},
    {"default_domain", Want::Texts},
    {"domains", Want::Texts},
    {"domain", Want::Texts},
    {"quirlo_html", Want::Text},
    {"page_size_limit", Want::Number},
    {"page_reuse_bytes", Want::Number},
    {"live_reload", Want::Flag},
    {"options", Want::HeaderSets},
    {"route_options", Want::HeaderSets},
    {"routes_options", Want::HeaderSets},
    {"follow_symlinks_outside", Want::Flag},
    {"serve_dotfiles", Want::Flag},
    {"default_routes_files", Want::Anything},
    {"default_routes", Want::Anything},
    {"routes_files", Want::Anything},
    {"routes", Want::Anything},
    // Checked where they are read (each rule, page and user is named when wrong).
    {"redirects", Want::Anything},
    {"error_pages", Want::Anything},
    {"clean_urls", Want::Anything},
    {"users", Want::Anything},
};

// An application entry's own keys (its attributes and paths), read from the entry alone.
constexpr Key kAttributeKeys[] = {
    {"application_licenses", Want::Anything},
    {"application_license", Want::Anything},
    {"licenses", Want::Anything},
    {"license", Want::Anything},
    {"application_menu", Want::Menu},
    {"menu", Want::Menu},
    {"application_git", Want::Text},
    {"git", Want::Text},
    {"application_name", Want::Text},
    {"name", Want::Text},
    {"project", Want::Text},
    {"application_link", Want::Text},
    {"application_url", Want::Text},
    {"application_web", Want::Text},
    {"link", Want::Text},
    {"url", Want::Text},
    {"web", Want::Text},
    {"application_logo", Want::Text},
    {"logo", Want::Text},
    {"application_logo_light", Want::Text},
    {"logo_light", Want::Text},
    {"application_logo_dark", Want::Text},
    {"logo_dark", Want::Text},
    {"application_snake", Want::Text},
    {"snake", Want::Text},
    {"charset", Want::Text},
    {"application_class", Want::Texts},
    {"class", Want::Texts},
    {"application_scripts", Want::Texts},
    {"application_script", Want::Texts},
    {"scripts", Want::Texts},
    {"script", Want::Texts},
    {"application_styles", Want::Texts},
    {"application_style", Want::Texts},
    {"styles", Want::Texts},
    {"style", Want::Texts},
    {"application_dictionaries", Want::Texts},
    {"application_dictionary", Want::Texts},
    {"dictionaries", Want::Texts},
    {"dictionary", Want::Texts},
    {"application_authors", Want::Texts},
    {"application_author", Want::Texts},
    {"authors", Want::Texts},
    {"author", Want::Texts},
    {"path", Want::Texts},
    {"paths", Want::Texts},
};

// The keys naming files whose absence loading passes over: the built-in lists of places
// are left out, since most of those places are empty by design.
constexpr std::string_view kNamedFileKeys[] = {
    "settings_files",     "settings",     "secrets_files",      "secrets",
    "default_i18n_files", "default_i18n", "i18n_files",         "i18n",
    "applications_files", "applications", "http_servers_files", "http_servers",
};

// A table of keys as one lookup.
class KeyTable {
  public:
    // emplace keeps the first kind given for a name, so if two groups held the same key, the
    // earlier group would decide.
    explicit KeyTable(std::initializer_list<std::span<const Key>> groups) {
        for (std::span<const Key> group : groups) {
            for (const Key& key : group) {
                wants_.emplace(key.name, key.want);
                names_.push_back(key.name);
            }
        }
    }
    // Null means the key is unknown here. Otherwise the pointer leads into the table itself and is
    // good for as long as the table lives.
    const Want* Find(std::string_view name) const {
        auto it = wants_.find(name);
        return it == wants_.end() ? nullptr : &it->second;
    }
    // The names in table order, not sorted; ClosestName settles a tie in favour of the earlier
    // one, so this order can decide a suggestion.
    Names All() const { return names_; }

  private:
    std::map<std::string_view, Want, std::less<>> wants_;
    std::vector<std::string_view> names_;
};

// Built on the first call and kept from then on, which keeps the pointers and spans it hands out
// valid. The attribute keys are left out, since they are read from an application entry alone:
// "menu" at the top is therefore unknown.
const KeyTable& TopKeys() {
    static const KeyTable table{kLoadingKeys, kServerKeys, kRouteKeys};
    return table;
}
const KeyTable& ServerKeys() {
    static const KeyTable table{kServerKeys};
    return table;
}
// The loading and server keys are not part of it, so "metrics_address" inside an application entry
// is reported as read elsewhere.
const KeyTable& ApplicationKeys() {
    static const KeyTable table{kRouteKeys, kAttributeKeys};
    return table;
}
// Used after the table of the place at hand has failed, to tell a key in the wrong place from one
// that exists nowhere.
const KeyTable& EveryKey() {
    static const KeyTable table{kLoadingKeys, kServerKeys, kRouteKeys, kAttributeKeys};
    return table;
}

// The top-level stores pass an empty `where`, and their messages then start with the key itself.
void Problem(const std::string& where, const std::string& what) {
    Models::ReportConfigurationProblem(where.empty() ? what : where + ": " + what);
}

// A value as the user wrote it, cut short.
// The pieces of a problem's text as one, in a single allocation.
std::string Joined(std::initializer_list<std::string_view> pieces) {
    // The pieces are views, so a temporary such as the result of Shown has to be written inside
    // the call, where it lives until the whole expression is done.
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces) text += piece;
    return text;
}

std::string Shown(const Value& value) {
    std::string text = Utils::JSONEncode(value);
    if (text.empty()) text = Utils::ToString(value);
    // A text of 61 bytes becomes its first 57 and three dots, so the result is never longer than
    // 60.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// The words are made to stand before "where ... is wanted". Both list kinds share one wording
// because the difference between them means nothing to whoever wrote the configuration.
std::string_view KindName(const Value& value) {
    switch (value.kind()) {
        case Utils::Kind::Null:
            return "null";
        case Utils::Kind::Flag:
            return "a flag";
        case Utils::Kind::Float:
        case Utils::Kind::Integer:
        case Utils::Kind::Int64:
            return "a number";
        case Utils::Kind::Text:
            return "a text";
        case Utils::Kind::List:
        case Utils::Kind::TextList:
            return "a list";
        case Utils::Kind::Dictionary:
            return "an object";
        default:
            return "a program value";
    }
}

// A flag is not a number here, so true under a port key is reported instead of being read as 1.
bool IsNumber(const Value& value) {
    return value.Is<double>() || value.Is<int>() || value.Is<std::int64_t>();
}

// Lists may be nested, as in ["a", ["b", "c"]], and an empty list passes; a null or a number among
// the elements fails the whole value.
bool IsTexts(const Value& value) {
    if (value.Is<std::string>() || value.Is<Utils::TextList>()) return true;
    const Utils::ListPtr* list = value.As<Utils::ListPtr>();
    if (!list || !*list) return false;
    return std::all_of((*list)->begin(), (*list)->end(),
                       [](const Value& element) { return IsTexts(element); });
}

// A trusted proxy: an IPv4 or IPv6 address, with or without a /prefix.
bool IsAddressOrNetwork(const std::string& text) {
    // The reason ParseNetwork gives is dropped, because the caller words its own message around
    // the text.
    std::string error;
    return HTTP::ParseNetwork(text, error).has_value();
}

void CheckMenu(const std::string& where, const std::string& key, const Value& value) {
    const Utils::ListPtr* list = value.As<Utils::ListPtr>();
    if (!list || !*list) {
        Problem(where, key + ": " + std::string(KindName(value)) +
                           " where a list of menu entries is wanted");
        return;
    }
    std::size_t position = 0;
    for (const Value& entry : **list) {
        // Counted before the tests, so entries that are in order count too and the first one is
        // number 1.
        ++position;
        if (entry.Is<std::string>()) continue;
        const Utils::ListPtr* fields = entry.As<Utils::ListPtr>();
        // The size is tested before element 0 is read. Only the link has to be a text; the kinds
        // of target, name and title are not looked at.
        const bool shaped = fields && *fields && (*fields)->size() >= 3 && (*fields)->size() <= 4 &&
                            (**fields)[0].Is<std::string>();
        if (shaped) continue;
        Problem(where, key + ": entry " + std::to_string(position) + " " + Shown(entry) +
                           ": a menu entry is a link text, or a list [link, target, name] or "
                           "[link, target, name, title]");
    }
}

// Says what is wrong with `value` under `key`, when anything is.
void CheckKind(const std::string& where, const std::string& key, Want want, const Value& value) {
    // A null is treated like a key that was left out, not as a value of the wrong kind.
    if (value.IsNull() && want != Want::Anything) return;
    const std::string head = key + ": ";
    // Builds the common message. The text "8080" under "http_port" gives: http_port: a text
    // ("8080") where a port number is wanted; write it without quotes.
    auto wrong = [&](std::string_view wanted, std::string_view hint = {}) {
        std::string text = head + std::string(KindName(value)) + " (" + Shown(value) + ") where " +
                           std::string(wanted) + " is wanted";
        if (!hint.empty()) text += "; " + std::string(hint);
        Problem(where, text);
    };
    switch (want) {
        case Want::Anything:
            return;
        case Want::Number: {
            if (!IsNumber(value)) {
                wrong("a number", value.Is<std::string>() ? "write it without quotes" : "");
            } else if (Utils::Get<double>(value) < 0) {
                Problem(where, head + Shown(value) + " is below 0; a number of bytes is wanted");
            }
            return;
        }
        case Want::Port: {
            if (!IsNumber(value)) {
                wrong("a port number", value.Is<std::string>() ? "write it without quotes" : "");
                return;
            }
            // The fallback of -1 lies outside the range, so a number that cannot be read as a
            // double is reported as no port.
            const double port = Utils::Get<double>(value, -1);
            // The range is tested first because converting a double that does not fit an int is
            // undefined. Written as a negation, the test catches NaN too. 8080.5 is in range but
            // becomes 8080 as an int, differs and is reported; 80.0 passes.
            if (!(port >= 0 && port <= 65535) ||
                port != static_cast<double>(static_cast<int>(port)))
                Problem(where, head + Shown(value) + " is not a port: a whole number 0-65535");
            return;
        }
        case Want::Flag:
            if (!value.Is<bool>()) wrong("true or false");
            return;
        case Want::Text:
            if (!value.Is<std::string>()) wrong("a text");
            return;
        case Want::Texts:
            if (!IsTexts(value)) wrong("a text or a list of texts");
            return;
        case Want::Menu:
            CheckMenu(where, key, value);
            return;
        case Want::LogFormat: {
            const std::string* text = value.As<std::string>();
            if (!text) {
                wrong("\"combined\" or \"json\"");
            } else if (*text != "combined" && *text != "json") {
                Problem(where, head + "\"" + *text +
                                   "\" is no log format; \"combined\" or "
                                   "\"json\" is wanted");
            }
            return;
        }
        case Want::Address: {
            const std::string* text = value.As<std::string>();
            // SplitHostPort needs somewhere to put the parts; here only its success counts and
            // both are dropped.
            std::string host;
            unsigned short port = 0;
            if (!text) {
                wrong("a text \"host:port\"", "for example \"127.0.0.1:9105\"");
            } else if (!HTTP::SplitHostPort(*text, host, port)) {
                Problem(where, head + "\"" + *text +
                                   "\" is not \"host:port\"; for example \"127.0.0.1:9105\"");
            }
            return;
        }
        case Want::Proxies: {
            if (!IsTexts(value)) {
                wrong("an address or a list of addresses (CIDR allowed)");
                return;
            }
            for (const std::string& text : Utils::GetStrings(value)) {
                // Each address is judged alone, so one wrong entry does not hide the next.
                if (!IsAddressOrNetwork(text))
                    Problem(where, Joined({head, "\"", text,
                                           "\" is neither an address nor a network such as "
                                           "10.0.0.0/8"}));
            }
            return;
        }
        case Want::TextMembers: {
            const Utils::DictionaryPtr* members = value.As<Utils::DictionaryPtr>();
            if (!members || !*members) {
                wrong("an object of texts");
                return;
            }
            for (const auto& [name, member] : **members) {
                if (!member.Is<std::string>())
                    Problem(where, head + name + ": " + std::string(KindName(member)) + " (" +
                                       Shown(member) + ") where a text is wanted");
            }
            return;
        }
        case Want::HeaderSets: {
            const Utils::DictionaryPtr* sets = value.As<Utils::DictionaryPtr>();
            if (!sets || !*sets) {
                wrong(
                    "an object of header sets, such as {\"cors\": "
                    "{\"Access-Control-Allow-Origin\": "
                    "\"*\"}}");
                return;
            }
            for (const auto& [name, set] : **sets) {
                const Utils::DictionaryPtr* headers = set.As<Utils::DictionaryPtr>();
                // A set of the wrong kind has no headers to look into, so it gets one message and
                // the loop goes on to the next set.
                if (!headers || !*headers) {
                    Problem(where, Joined({head, "header set \"", name, "\": ", KindName(set),
                                           " where an object of headers is wanted"}));
                    continue;
                }
                for (const auto& [header, text] : **headers) {
                    if (!text.Is<std::string>())
                        Problem(where, Joined({head, "header set \"", name, "\": header \"", header,
                                               "\": ", KindName(text), " (", Shown(text),
                                               ") where a text is wanted"}));
                }
            }
            return;
        }
    }
}

// Each member of `store` against `table`: unknown keys with the closest known one, known keys
// whose value has the wrong kind.
void CheckMembers(const std::string& where, std::string_view unknown_what, const Value& store,
                  const KeyTable& table) {
    const Utils::DictionaryPtr* members = store.As<Utils::DictionaryPtr>();
    // A store that is not a dictionary is passed over in silence, which is why CheckServer and
    // CheckApplication report a wrong kind themselves before calling this.
    if (!members || !*members) return;
    for (const auto& [name, value] : **members) {
        // Header keys mark parts of a file ("Kovra_menu_start", "menu_end"); nothing reads
        // them, by design.
        if (Utils::IsKovraKey(Value(name), "Kovra")) continue;
        if (const Want* want = table.Find(name)) {
            CheckKind(where, name, *want, value);
            continue;
        }
        std::string text = name + ": " + std::string(unknown_what);
        // A slip of a key that belongs here is tried before the other places. The suggestion is
        // drawn from this table alone, so it never names a key that would be unknown here again.
        std::string closest = ClosestName(name, table.All());
        if (!closest.empty()) {
            text += "; did you mean " + closest + "?";
        } else if (EveryKey().Find(name)) {
            text += "; it is read elsewhere (";
            // The server table is asked first, then the application table, and the loading keys
            // are what is left. "menu" at the top resembles no key there, is found among the
            // application keys and gets "in an application entry)".
            text += ServerKeys().Find(name)        ? "in a server entry)"
                    : ApplicationKeys().Find(name) ? "in an application entry)"
                                                   : "at the top of the settings)";
        }
        Problem(where, text);
    }
}

// The file names a source holds (texts that are not inline JSON), in order.
void CollectFileNames(const Value& source, Utils::TextList& names, int depth = 0) {
    // Decoded text can hold further texts and lists, so the depth is bounded; whatever lies deeper
    // than 16 levels yields no names.
    if (depth > 16) return;
    // Text that decodes as JSON is inline configuration and is searched in turn: "[\"a.json\",
    // \"b.json\"]" yields two names, while an object matches no branch and yields none. Text that
    // does not decode is taken as a file name.
    if (const std::string* text = source.As<std::string>()) {
        Value decoded;
        if (Utils::JSONDecode(*text, decoded))
            CollectFileNames(decoded, names, depth + 1);
        else
            names.push_back(*text);
    } else if (const Utils::ListPtr* list = source.As<Utils::ListPtr>(); list && *list) {
        for (const Value& element : **list) CollectFileNames(element, names, depth + 1);
    } else if (const Utils::TextList* texts = source.As<Utils::TextList>()) {
        for (const std::string& text : *texts) CollectFileNames(Value(text), names, depth + 1);
    }
}

void CheckNamedFiles(const Models::KovraModel& kovra) {
    for (std::string_view key : kNamedFileKeys) {
        Utils::TextList names;
        CollectFileNames(kovra.Settings->Get(Value(key), Value()), names);
        for (const std::string& name : names) {
            const std::string path = kovra.Request->GetAbsolutePath(name);
            // Existence is tested first because access fails for a missing file as well, and the
            // two cases need different messages: the missing file is shown as it was written, the
            // unreadable one by its full path.
            if (!Drivers::FileExists(path)) {
                Problem(std::string(key), "file \"" + name + "\" not found");
            } else if (::access(path.c_str(), R_OK) != 0) {
                Problem(std::string(key), "file \"" + path + "\" cannot be read");
            }
        }
    }
}

// Every dictionary of entries the keys give, in order: (name, entry).
template <typename Visit>
void ForEachEntry(const Models::KovraModel& kovra, std::initializer_list<std::string_view> keys,
                  Visit&& visit) {
    // A name given by several sources is visited once for each, in key order; the visitor decides
    // which entry wins.
    for (std::string_view key : keys) {
        kovra.Request->LoadJSON(
            kovra.Settings->Get(Value(key), Value()),
            [&](const Value& loaded) {
                const Utils::DictionaryPtr* entries = loaded.As<Utils::DictionaryPtr>();
                // Loaded values that are no dictionary hold no entries and are skipped without a
                // message.
                if (!entries || !*entries) return;
                for (const auto& [name, entry] : **entries) visit(name, entry);
            },
            true);
    }
}

void CheckServer(const Models::KovraModel& kovra, const std::string& name, const Value& entry,
                 bool load_certificates) {
    const std::string where = "server \"" + name + "\"";
    if (!entry.Is<Utils::DictionaryPtr>()) {
        Problem(where, std::string(KindName(entry)) + " where an object of settings is wanted");
        return;
    }
    CheckMembers(where, "unknown key", entry, ServerKeys());
    auto text = [&](Utils::TextList keys) {
        return Utils::Get<std::string>(kovra.Settings->Get(Value(std::move(keys)), entry));
    };
    // The server would not start with a log it cannot write.
    if (const std::string log = text({"access_log"}); !log.empty()) {
        const std::filesystem::path path = kovra.Request->GetAbsolutePath(log);
        std::error_code error;
        const bool exists = std::filesystem::exists(path, error);
        // A bare name such as "access.log" has an empty parent path, so "." stands in and the
        // tests look at the working directory.
        const std::filesystem::path folder =
            path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        // A log that exists must be writable itself. One that does not exist yet needs a folder in
        // which it can be created, which takes both write and search permission on that folder.
        if (exists ? ::access(path.c_str(), W_OK) != 0
                   : !std::filesystem::is_directory(folder, error) ||
                         ::access(folder.c_str(), W_OK | X_OK) != 0)
            Problem(where, "access_log: \"" + log + "\" cannot be written" +
                               (exists ? ""
                                       : " (its folder " + folder.string() +
                                             " is missing or not writable)"));
    }
    // Loading certificates reads the key files, so it is left to the caller whether that happens;
    // the other server checks are done either way.
    if (!load_certificates) return;
    std::string certificate = text({"http_driver_certificate", "http_certificate", "certificate"});
    std::string key =
        text({"http_driver_certificate_key", "http_certificate_key", "certificate_key"});
    // With neither file named there is nothing to load. With just one of them Make is still called
    // and gets the other as an empty text, so half a pair is put before it too.
    if (certificate.empty() && key.empty()) return;
    if (!certificate.empty()) certificate = kovra.Request->GetAbsolutePath(certificate);
    if (!key.empty()) key = kovra.Request->GetAbsolutePath(key);
    std::string error;
    // The context is made just to see whether it can be and is dropped at once; what counts is the
    // error text.
    if (!HTTP::HTTPTLSContext::Make(certificate, key, error)) Problem(where, error);
}

void CheckApplication(const Models::KovraModel& kovra, const std::string& name,
                      const Value& entry) {
    const std::string where = "application \"" + name + "\"";
    if (!entry.Is<Utils::DictionaryPtr>()) {
        Problem(where, std::string(KindName(entry)) + " where an object of settings is wanted");
        return;
    }
    CheckMembers(where, "unknown key", entry, ApplicationKeys());

    // The cast gives null when there is no manager or it is of another type. The keys of the entry
    // have been checked by then, and only the route checks are left out.
    const auto* applications =
        dynamic_cast<const Managers::ApplicationsManager*>(kovra.Applications);
    if (!applications) return;
    auto found = applications->applications.find(name);
    if (found == applications->applications.end()) return;
    // An application without routes gives a null pointer here, which the cast passes on as null.
    const auto* routes = dynamic_cast<const RoutesManager*>(found->second.Routes.get());
    if (!routes) return;

    std::vector<std::string_view> sets;
    // The lookup takes the entry along, so header sets defined at the top of the settings are
    // found for applications that define none.
    Value table = kovra.Settings->Get(
        Value(Utils::TextList{"options", "route_options", "routes_options"}), entry);
    std::vector<std::string> set_names;
    if (const Utils::DictionaryPtr* given = table.As<Utils::DictionaryPtr>(); given && *given) {
        for (const auto& [set, headers] : **given) {
            // A set that is not an object does not count as defined, so a route that names it is
            // reported as well.
            if (headers.Is<Utils::DictionaryPtr>()) set_names.push_back(set);
        }
    }
    // The views are taken only after `set_names` has stopped growing: a growing vector moves its
    // strings, and a short string carries its characters with it, which would leave earlier views
    // pointing at freed memory.
    sets.reserve(sets.size() + set_names.size());
    for (const std::string& set : set_names) sets.push_back(set);

    for (const Models::RoutesModel& route : routes->routes) {
        const std::string place = where + ": route \"" + route.Text + "\"";
        for (const std::string& set : route.OptionSets) {
            // The names must match exactly, letter case included. A route that asks for "CORS"
            // where "cors" is defined is reported, and since ClosestName lowers the asked name,
            // the suggestion is "cors".
            if (std::find(set_names.begin(), set_names.end(), set) != set_names.end()) continue;
            std::string text = "header set \"" + set + "\" does not exist";
            if (std::string closest = ClosestName(set, sets); !closest.empty())
                text += "; did you mean " + closest + "?";
            else if (set_names.empty())
                text += " (no header sets are defined: \"options\": {\"" + set + "\": {...}})";
            Problem(place, text);
        }
        if (route.Type == Models::ROUTE_VIEW) {
            Problem(place, "\"" + route.View +
                               "\" names a view, and there are none: every request it matches "
                               "answers 503; a folder is written as a path, such as \"./" +
                               route.View + "\"");
        } else if (route.Type == Models::ROUTE_OTHER) {
            Problem(place,
                    "a target of the form name:thing is not served: every request it "
                    "matches answers 500; a folder is written as a path, such as "
                    "\"./Public\"");
        }
    }
}

}  // namespace

// Measures the lowered `name` against each known name, keeps the nearest and returns it if it is
// near enough, or an empty text if not. The known names are compared as they stand, so a capital
// letter in one of them costs an edit.
std::string ClosestName(std::string_view name, std::span<const std::string_view> known) {
    // Optimal string alignment distance: a swap of neighbours counts as one edit.
    auto distance = [](std::string_view a, std::string_view b) {
        // d[i][j] is the number of edits that turn the first i characters of `a` into the first j
        // of `b`. The extra row and column stand for the empty beginning.
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        // Reaching an empty text from i characters takes i deletions, and the next loop does the
        // same for insertions.
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                // The three ways to get here are dropping a character of `a`, adding one of `b`,
                // or putting one in place of the other, which is free when they are equal.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // For "prot" and "port" this finds "ro" against "or" at i = j = 3 and takes
                // d[1][1] + 1 = 1, where two replacements would cost 2. The tests on i and j keep
                // the indexes from going below zero.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        return d[a.size()][b.size()];
    };
    // Names are short; anything longer than this is no typing slip of a known one.
    if (name.size() > 64) return {};
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string best;
    std::size_t best_distance = 0;
    for (std::string_view candidate : known) {
        const std::size_t d = distance(lower, candidate);
        // An empty `best` means that nothing has been compared yet. The strict comparison keeps
        // the earlier of two equally near names.
        if (best.empty() || d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    // One edit in four characters at most, and never more than three.
    const std::size_t allowed = std::min<std::size_t>(3, std::max<std::size_t>(1, name.size() / 4));
    // Names of up to 7 characters are allowed one edit, 8 to 11 two, and longer ones three. So
    // "listner" finds "listener" at one edit, but "lisner", with 6 characters and two edits away,
    // does not.
    if (best.empty() || best_distance > allowed) return {};
    return best;
}

void CheckConfiguration(const Models::KovraModel& kovra, bool load_certificates) {
    // The raw stores read below are offered by SettingsManager, so with another implementation of
    // the settings nothing is checked.
    const auto* settings = dynamic_cast<const SettingsManager*>(kovra.Settings);
    if (!settings || !kovra.Request) return;
    // Each store is checked by itself, before merging, so a wrong key that stands in two of them
    // is reported for both.
    CheckMembers("", "unknown setting", settings->StartupValues(), TopKeys());
    CheckMembers("", "unknown setting", settings->LoadedSettings(), TopKeys());
    CheckMembers("secrets", "unknown setting", settings->LoadedSecrets(), TopKeys());
    CheckNamedFiles(kovra);

    // emplace keeps the first entry of a name, so for servers the earlier source wins. Entries are
    // collected before they are checked, so that one which loses to another of the same name is
    // not reported.
    std::map<std::string, Value> servers;
    ForEachEntry(
        kovra,
        {"default_http_servers_files", "default_http_servers", "http_servers_files",
         "http_servers"},
        [&](const std::string& name, const Value& entry) { servers.emplace(name, entry); });
    for (const auto& [name, entry] : servers) CheckServer(kovra, name, entry, load_certificates);

    // Here the last entry of a name wins, as in ApplicationsManager::Add with `overwrite` set. The
    // key order matches NewApplicationsManager too, so the entry checked is the one its routes
    // were built from.
    std::map<std::string, Value> applications;
    ForEachEntry(kovra,
                 {"default_applications_files", "applications_files", "default_applications",
                  "applications"},
                 [&](const std::string& name, const Value& entry) {
                     applications.insert_or_assign(name, entry);
                 });
    for (const auto& [name, entry] : applications) CheckApplication(kovra, name, entry);
}

}  // namespace Managers
