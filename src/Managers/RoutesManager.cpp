#include "Managers/RoutesManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <tuple>

#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPCompression.h"
#include "HTTP/HTTPConditional.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Models/RenderDeferral.h"
#include "Models/ResponseModel.h"
#include "Modules/Quirlo/ModuleInclude.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Utils/Check.h"
#include "Utils/DictionaryEntries.h"
#include "Utils/FileWatch.h"
#include "Utils/PathStamps.h"
#include "Utils/Patterns.h"
#include "Utils/Text.h"
#include "Utils/Utils.h"

namespace Managers {

using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::TextList;
using Utils::Value;

const TextList default_indexes{"index.q.md", "index.md", "index.html", "index.htm"};
const std::string default_quirlo_html = "/HTML/Kovra.quirlo.html";
// Documents that build absolute links from {request_domain} point here unless an
// alternative domain of the application says otherwise.
const std::string default_request_domain = "localhost";

namespace {

// The keys a routes manager reads, in the order they are tried.
const TextList domain_keys{"default_routes_domains",
                           "default_routes_domain",
                           "default_domains",
                           "default_domain",
                           "domains",
                           "domain"};
const TextList options_keys{"options", "route_options", "routes_options"};
const TextList routes_keys{"default_routes_files", "default_routes", "routes_files", "routes"};

Value Setting(const Models::KovraModel& kovra, const Value& keys, const Value& inputs) {
    if (!kovra.Settings) return Utils::get_value<Value>(Utils::GetKeys(keys), inputs).first;
    return kovra.Settings->Get(keys, inputs);
}

// The date of a document as eight digits, year month day, in local time.
std::string VersionOf(std::time_t when) {
    // A document read again and again has the same date: the time zone is asked once.
    thread_local std::time_t last_when = 0;
    thread_local std::string last_version;
    if (!last_version.empty() && when == last_when) return last_version;
    std::tm local{};
    if (!localtime_r(&when, &local)) return {};
    char digits[16];
    size_t written = std::strftime(digits, sizeof digits, "%Y%m%d", &local);
    last_when = when;
    last_version.assign(digits, written);
    return last_version;
}

// A size setting: a number of bytes not below 0, else `fallback`.
std::uint64_t ByteCount(const Value& setting, std::uint64_t fallback) {
    const double given = Utils::Get<double>(setting, -1.0);
    if (!(given >= 0) || given > 9.0e18) return fallback;
    return static_cast<std::uint64_t>(given);
}

// Appends one field to a reuse key: its length, then its bytes, so that no two different
// sequences of fields give the same key.
void AppendField(std::string& key, std::string_view field) {
    const std::uint64_t size = field.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(field);
}

// Whether `page` holds the placeholder "{name}" (the only way a value reaches it; the
// placeholders' letters match in either case, their names exactly).
bool NamesPlaceholder(std::string_view page, std::string_view name) {
    for (size_t at = page.find(name); at != std::string_view::npos; at = page.find(name, at + 1)) {
        if (at > 0 && page[at - 1] == '{' && at + name.size() < page.size() &&
            page[at + name.size()] == '}')
            return true;
    }
    return false;
}

// A value as the keys hold it: its kind, then its text.
std::string KindAndText(const Value& value) {
    std::string text(1, static_cast<char>(value.kind()));
    text += Utils::ToString(value);
    return text;
}

bool StillValid(const PageStore::Page& page) {
    for (const Modules::Quirlo::FileObservation& observation : page.observations) {
        if (!Modules::Quirlo::StillAnswers(observation)) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<RoutesManager> NewRoutesManager(const Models::KovraModel& kovra,
                                                const Value& inputs) {
    auto manager = std::make_unique<RoutesManager>();
    manager->kovra = kovra;

    Value alternatives = Setting(kovra, Value("alternative_domains"), inputs);
    if (const DictionaryPtr* entries = alternatives.As<DictionaryPtr>(); entries && *entries) {
        manager->alternative_domains.emplace();
        for (const auto& [name, suffix] : **entries) {
            manager->alternative_domains->emplace(name, Utils::Get<std::string>(suffix));
        }
    }

    manager->domains = Utils::GetStrings(Setting(kovra, Value(domain_keys), inputs));
    manager->traced_domains = Utils::JSONEncode(Value(manager->domains));
    manager->indexes = default_indexes;
    manager->quirlo_html_file =
        Utils::Get<std::string>(Setting(kovra, Value("quirlo_html"), inputs), default_quirlo_html);
    manager->page_size_limit =
        ByteCount(Setting(kovra, Value("page_size_limit"), inputs), default_page_size_limit);
    if (const std::uint64_t reuse = ByteCount(Setting(kovra, Value("page_reuse_bytes"), inputs),
                                              default_page_reuse_bytes)) {
        manager->page_store = std::make_shared<PageStore>(static_cast<std::size_t>(reuse));
    }
    if (Utils::Get<bool>(Setting(kovra, Value("live_reload"), inputs))) {
        manager->live_reload = std::make_shared<LiveReload>();
        if (!manager->live_reload->Problem().empty())
            manager->problems.push_back("live_reload cannot watch files (" +
                                        manager->live_reload->Problem() + ")");
    }

    DictionaryPtr table;
    Value sets = Setting(kovra, Value(options_keys), inputs);
    if (const DictionaryPtr* entries = sets.As<DictionaryPtr>(); entries && *entries) {
        for (const auto& [name, set] : **entries) {
            const DictionaryPtr* headers = set.As<DictionaryPtr>();
            if (!headers || !*headers) continue;
            if (!table) table = std::make_shared<Dictionary>();
            (*table)[name] = Utils::MakeDictionary(**headers);
        }
    }

    manager->follow_symlinks_outside =
        Utils::Get<bool>(Setting(kovra, Value("follow_symlinks_outside"), inputs));
    manager->serve_dotfiles = Utils::Get<bool>(Setting(kovra, Value("serve_dotfiles"), inputs));
    manager->redirects =
        Redirects::Parse(Setting(kovra, Value("redirects"), inputs), manager->problems);
    manager->error_pages =
        ErrorPages::Parse(Setting(kovra, Value("error_pages"), inputs), manager->problems);
    const Value clean_urls = Setting(kovra, Value("clean_urls"), inputs);
    manager->clean_urls = Utils::Get<bool>(clean_urls);
    if (!clean_urls.IsNull() && !clean_urls.Is<bool>())
        manager->problems.emplace_back("clean_urls must be true or false");

    for (const std::string& key : routes_keys) {
        manager->Add(Setting(kovra, Value(key), inputs), true, table);
    }
    if (std::any_of(manager->routes.begin(), manager->routes.end(),
                    [](const Models::RoutesModel& route) { return !route.Permissions.empty(); })) {
        manager->access =
            std::make_shared<AccessGuard>(NewUsersManager(Setting(kovra, Value("users"), inputs)));
        if (manager->access->Users().Empty())
            Models::ReportConfigurationProblem(
                "routes name permissions, but the setting \"users\" (best kept in a secrets "
                "file) holds no user: they answer 403 to everyone");
    }
    return manager;
}

void RoutesManager::Add(const Value& inputs, bool overwrite, const DictionaryPtr& options) {
    add(inputs, overwrite, options, 0);
}

void RoutesManager::add(const Value& inputs, bool overwrite, const DictionaryPtr& options,
                        int depth) {
    if (const Utils::ListPtr* list = inputs.As<Utils::ListPtr>()) {
        if (!*list) return;
        for (const Value& element : **list) add(element, overwrite, options, depth);
        return;
    }
    if (const TextList* texts = inputs.As<TextList>()) {
        for (const std::string& text : *texts) add(Value(text), overwrite, options, depth);
        return;
    }
    const std::string* text = inputs.As<std::string>();
    if (!text) return;
    Models::RoutesModel route = Models::NewRoutesModel(*text, options);
    if (route.Ok) {
        add_route(std::move(route), overwrite);
        return;
    }
    // Not a route: JSON text or the name of a routes file.
    if (!kovra.Request || depth >= routes_files_depth_limit) return;
    if (Value decoded; !Utils::JSONDecode(*text, decoded) &&
                       !Drivers::FileExists(kovra.Request->GetAbsolutePath(*text))) {
        Models::ReportConfigurationProblem("route \"" + *text +
                                           "\" does not parse, and no routes file has that name");
        return;
    }
    kovra.Request->LoadJSON(
        inputs,
        [this, overwrite, &options, depth](const Value& value) {
            add(value, overwrite, options, depth + 1);
        },
        false);
}

void RoutesManager::add_route(Models::RoutesModel route, bool overwrite) {
    for (Models::RoutesModel& stored : routes) {
        if (!stored.IsSame(route)) continue;
        if (overwrite) {
            route.I = stored.I;
            stored = std::move(route);
        }
        return;
    }
    route.I = static_cast<int>(routes.size());
    routes.push_back(std::move(route));
}

std::pair<std::string, bool> RoutesManager::GetOwnFullPath(const std::string& subpath,
                                                           const TextList* roots) const {
    if (Drivers::FileExists(subpath)) return {subpath, true};
    if (!roots || !kovra.Request) return {subpath, false};
    std::string full_path = kovra.Request->GetAbsolutePath(subpath, roots);
    bool exists = Drivers::FileExists(full_path);
    return {std::move(full_path), exists};
}

RoutesManager::OwnFile RoutesManager::open_own_file(const std::string& subpath,
                                                    const TextList& roots) const {
    // GetOwnFullPath and a read of what it finds, with each candidate opened rather than
    // examined first: the file as it stands, then the first candidate that exists below the
    // roots, which is the answer whatever it is. Only "nothing there" moves on to the next
    // candidate; any other refusal leaves the answer to the examining way.
    OwnFile own;
    const auto* driver = dynamic_cast<const Drivers::URLPathDriver*>(kovra.Request);
    // Every path opened on the way, for whoever must know when the answer could change.
    std::vector<std::string> tried;
    auto examined = [&] {
        OwnFile slow;
        slow.traced = false;
        std::tie(slow.path, slow.found) = GetOwnFullPath(subpath, &roots);
        if (slow.found)
            slow.file = Drivers::FileHandle(Drivers::OpenFileForReading(slow.path, slow.info));
        return slow;
    };
    if (!driver || subpath.empty() || subpath.find('\0') != std::string::npos) return examined();
    // 1: the file itself; 0: nothing there; -1: ask the examining way.
    auto try_open = [&own, &tried](const std::string& path) {
        tried.push_back(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
        Drivers::FileHandle file(fd);
        own.path = path;
        if (Drivers::DescribeOpenFile(fd, own.info)) {
            own.found = true;
            own.file = std::move(file);
            return 1;
        }
        // Not a regular file: there, but it reads as nothing; a folder is not even found.
        struct stat status {};
        if (::fstat(fd, &status) != 0) return -1;
        own.found = !S_ISDIR(status.st_mode);
        return 1;
    };
    int outcome = try_open(subpath);
    if (outcome == 1 && own.found) {
        own.tried = std::move(tried);
        return own;
    }
    if (outcome < 0) return examined();
    own = OwnFile{};
    outcome = driver->ForEachCandidate(subpath, &roots, try_open);
    if (outcome < 0) return examined();
    if (outcome == 0) own.path = subpath;
    own.tried = std::move(tried);
    return own;
}

std::string RoutesManager::StringVariables(std::string_view _string, const Value& inputs) const {
    DictionaryPtr dictionary;
    if (const DictionaryPtr* given = inputs.As<DictionaryPtr>(); given && *given) {
        dictionary = *given;  // only read: no copy needed
    } else {
        dictionary = Utils::GetDictionary(inputs, false);
    }
    const Utils::PatternsModel& patterns = Utils::Patterns;
    return patterns.Replace(
        _string, patterns.RE_VIEWS_STRING_VARIABLES,
        Utils::Replacer([&](const Utils::PatternMatch& match) -> std::string {
            if (match.Groups.size() < 3) return match.Groups.empty() ? "" : match.Groups[0];
            if (!match.Groups[1].empty()) {
                auto found = dictionary->find(match.Groups[1]);
                return found == dictionary->end() ? match.Groups[0]
                                                  : Utils::ToString(found->second);
            }
            // Get is GetRaw followed by placeholder filling; filling only texts that hold a
            // brace spares copying the page's variables for every placeholder.
            const std::string& inner = match.Groups[2];
            std::string key = inner.find('{') == std::string::npos
                                  ? inner
                                  : Utils::StringVariables(inner, Value(dictionary));
            if (!kovra.I18N) return key;
            std::string sentence = kovra.I18N->GetRaw(Value(key), match.Groups[0]);
            if (sentence.find('{') == std::string::npos) return sentence;
            return Utils::StringVariables(sentence, Value(dictionary));
        }));
}

std::string RoutesManager::request_domain(const std::string& domain) const {
    if (!alternative_domains) return default_request_domain;
    for (const auto& [name, suffix] : *alternative_domains) {
        if (std::string_view(domain).ends_with(suffix)) return name;
    }
    return default_request_domain;
}

bool RoutesManager::file_branch(Dictionary& response, const std::string& full_path,
                                Drivers::FileHandle file, const Drivers::FileContent& info) const {
    std::string mime = Drivers::GetMime(full_path);
    std::string data;
    const bool large = info.size > file_memory_limit;
    if (!large && !Drivers::ReadOpenFile(file.Get(), info.size, data)) return false;
    Utils::Put(response, "ok", Value(true));
    Utils::Drop(response, "document");
    Utils::Drop(response, "etag");
    Utils::Put(response, "file", Value(full_path));
    Utils::Put(response, "size", Value(static_cast<std::int64_t>(info.size)));
    Utils::Put(response, "modified", Value(info.modified_ns));
    if (large) {
        // The HTTP layer sends it from disk, from the very descriptor opened here: a path
        // opened again could meet another file by then.
        Utils::Drop(response, "response");
        auto held = std::make_shared<Drivers::FileHandle>(std::move(file));
        Utils::Put(
            response, "file_handle",
            Value(Utils::Function{[held](const Utils::List&) { return Value(held->Release()); }}));
        Utils::Put(response, "mime", Value(std::move(mime)));
        return true;
    }
    Utils::Drop(response, "file_handle");
    if (mime.starts_with("text/")) {
        Utils::Put(response, "response", Value(std::move(data)));
    } else {
        Utils::Put(response, "response", Value(Utils::Bytes{std::move(data)}));
    }
    Utils::Put(response, "mime", Value(std::move(mime)));
    return true;
}

int RoutesManager::document_branch(Dictionary& response, DocumentWork& work) const {
    const std::string& full_path = work.full_path;
    Dictionary& variables = work.variables;
    const DictionaryPtr& settings = work.settings;
    // A page kept for reuse whose folders have not changed since it was checked is the
    // answer without a file read: its document and template are still what it was made
    // from. Otherwise every file is read again, and only the work of rendering and filling
    // is saved when all of them, and everything else the page is made from, are the same.
    // The document is read from the descriptor the lookup opened, and its date is that
    // descriptor's: one open serves both. A document larger than a page may be is not read.
    const bool too_large = work.info.size > page_size_limit;
    std::string version = VersionOf(static_cast<std::time_t>(work.info.modified_ns / 1000000000));
    std::string domain_name = request_domain(work.domain);

    Utils::Put(response, "ok", Value(true));
    // A page of an earlier matching route's file is no longer that file.
    Utils::Drop(response, "file");
    Utils::Drop(response, "size");
    Utils::Drop(response, "modified");
    Utils::Drop(response, "coded");
    Utils::Put(response, "document", Value(full_path));

    auto fail = [&] {
        Utils::Put(response, "ok", Value(false));
        Utils::Drop(response, "document");
        Utils::Drop(response, "etag");
        Utils::Drop(response, "mime");
        Utils::Drop(response, "coded");
        Utils::Put(response, "response", Value(std::string()));
        return 500;
    };
    auto refuse = [&](std::string_view what) {
        Models::DebugPrint(what, page_size_limit, "bytes:", full_path);
        return fail();
    };
    if (too_large) return refuse("document past the page size limit of");
    auto serve = [&](const std::shared_ptr<const PageStore::Page>& stored) {
        return serve_page(response, work, stored);
    };
    if (page_store) {
        if (std::shared_ptr<const PageStore::Page> stored = find_quick(work, version, domain_name))
            return serve(stored);
    }

    std::string document;
    if (!Drivers::ReadOpenFile(work.file.Get(), work.info.size, document)) document.clear();
    work.file = Drivers::FileHandle();
    OwnFile frame = find_template(work.paths);
    const std::string& template_path = frame.path;
    // A template larger than a page gives an empty page. One that cannot be read is a
    // failure, and said as one: an empty 200 would tell the client and every cache that all
    // went well.
    std::string page;
    const bool template_read =
        frame.file && (frame.info.size > page_size_limit ||
                       Drivers::ReadOpenFile(frame.file.Get(), frame.info.size, page));
    if (frame.file && frame.info.size > page_size_limit) page.clear();
    frame.file = Drivers::FileHandle();
    if (!template_read) {
        Models::DebugPrint("page template cannot be read: looked for ", quirlo_html_file, " and ",
                           default_quirlo_html, " (last tried: ", template_path, ") for ",
                           full_path);
        return fail();
    }

    // The key holds every input of the page but the answers the rendering gets from the
    // file system, which the stored page carries and which are checked one by one. The
    // translations are fixed at start-up.
    std::string key;
    std::vector<std::pair<std::string, std::string>> named;
    if (page_store) {
        key.reserve(document.size() + page.size() + 1024);
        AppendField(key, full_path);
        AppendField(key, template_path);
        AppendField(key, document);
        AppendField(key, page);
        AppendField(key, version);
        AppendField(key, domain_name);
        AppendField(key, work.access_scope);
        for (const Dictionary* source : {&variables, settings.get()}) {
            if (source == nullptr) {
                AppendField(key, "-");
                continue;
            }
            AppendField(key, std::to_string(source->size()));
            for (const auto& [name, value] : *source) {
                // A capture reaches the page only through a placeholder of the template
                // (the rendering never sees it): one the template does not name, a query
                // string most often, changes nothing and must not cost a rendering.
                if (source == &variables && !NamesPlaceholder(page, name)) continue;
                AppendField(key, name);
                const char kind = static_cast<char>(value.kind());
                AppendField(key, std::string_view(&kind, 1));
                AppendField(key, Utils::ToString(value));
                if (source == &variables) named.emplace_back(name, KindAndText(value));
            }
        }
        if (std::shared_ptr<const PageStore::Page> stored = page_store->Find(key)) {
            if (StillValid(*stored)) {
                // Found current the slow way: stamped again, it is found the quick way
                // until its folders change.
                if (stored->quick == work.quick)
                    page_store->Stamp(stored, stamp_page(work, frame.tried, document, page,
                                                         stored->observations));
                return serve(stored);
            }
            page_store->Forget(stored);
        }
    }

    Modules::Quirlo::Quirlo::Rendering rendering;
    if (kovra.Quirlo) {
        rendering = kovra.Quirlo->Render(document, Modules::Quirlo::QLO.HTML, full_path,
                                         static_cast<std::size_t>(page_size_limit),
                                         page_store != nullptr || live_reload != nullptr);
    }
    if (live_reload) {
        live_reload->WatchFileFolder(full_path);
        live_reload->WatchFileFolder(template_path);
        for (const Modules::Quirlo::FileObservation& observation : rendering.observations)
            live_reload->WatchFileFolder(observation.path);
    }
    const bool exceeded = rendering.exceeded || rendering.html.size() > page_size_limit;

    variables.insert_or_assign("contents", Value(std::move(rendering.html)));
    variables.insert_or_assign("version", Value(std::move(version)));
    variables.insert_or_assign("request_domain", Value(std::move(domain_name)));
    if (settings) {
        for (const auto& [name, value] : *settings) variables.insert_or_assign(name, value);
    }
    if (rendering.options) {
        for (const auto& [name, value] : *rendering.options)
            variables.insert_or_assign(name, value);
    }

    auto charset = variables.find("charset");
    std::string mime =
        "text/html;charset=" +
        (charset == variables.end() ? std::string() : Utils::Get<std::string>(charset->second));
    std::string body = exceeded
                           ? std::string()
                           : StringVariables(page, Utils::MakeDictionary(std::move(variables)));
    if (live_reload && !exceeded) body = LiveReload::AddScript(std::move(body));
    if (exceeded || body.size() > page_size_limit) return refuse("page past its size limit of");

    if (page_store) {
        auto stored = std::make_shared<PageStore::Page>();
        stored->key = std::move(key);
        stored->quick = work.quick;
        stored->held = settings;
        stored->named = std::move(named);
        stored->observations = std::move(rendering.observations);
        stored->body = std::move(body);
        stored->mime = std::move(mime);
        // Every later answer with this page sends this tag: it is computed here, once.
        stored->etag = HTTP::DocumentETag(stored->body);
        std::shared_ptr<const Utils::PathStamps> stamps =
            stamp_page(work, frame.tried, document, page, stored->observations);
        page_store->Keep(stored, std::move(stamps));
        // This answer, too, sends the stored bytes.
        return serve(stored);
    }
    Utils::Put(response, "mime", Value(std::move(mime)));
    Utils::Put(response, "response", Value(std::move(body)));
    return 200;
}

int RoutesManager::serve_page(Dictionary& response, DocumentWork& work,
                              const std::shared_ptr<const PageStore::Page>& stored) const {
    Utils::Put(response, "ok", Value(true));
    Utils::Drop(response, "file");
    Utils::Drop(response, "size");
    Utils::Drop(response, "modified");
    Utils::Put(response, "document", Value(work.full_path));
    // Every answer with a stored page sends the stored bytes themselves, its tag and its
    // compressed forms: a slow client holds the page, never a copy of it.
    Utils::Put(response, "mime", Value(stored->mime));
    Utils::Put(response, "response",
               Value(Utils::SharedBody{std::shared_ptr<const std::string>(stored, &stored->body)}));
    Utils::Put(response, "etag", Value(stored->etag));
    Utils::Put(
        response, "coded",
        Value(Utils::Function{[store = page_store, stored](const Utils::List& in) -> Value {
            const std::string* name = in.empty() ? nullptr : in[0].As<std::string>();
            if (!name) return Value();
            for (HTTP::ContentCoding coding :
                 {HTTP::ContentCoding::Gzip, HTTP::ContentCoding::Zstd, HTTP::ContentCoding::Br}) {
                if (HTTP::CodingName(coding) != *name) continue;
                std::shared_ptr<const std::string> coded = store->Coded(stored, coding);
                return coded ? Value(Utils::SharedBody{std::move(coded)}) : Value();
            }
            return Value();
        }}));
    work.file = Drivers::FileHandle();
    return 200;
}

std::shared_ptr<const PageStore::Page> RoutesManager::find_quick(
    DocumentWork& work, const std::string& version, const std::string& domain_name) const {
    if (!page_store) return nullptr;
    if (work.quick.empty()) work.quick = quick_key(work, version, domain_name);
    // One read of the watch when nothing changed: every change whose write returned before
    // it is counted against its name. The lookup's read in this request counted them already.
    if (!work.watch_read) Utils::FileWatch::Shared().Refresh();
    const Dictionary& variables = work.variables;
    auto fits = [&variables](const PageStore::Page& page) {
        for (const auto& [name, text] : page.named) {
            const auto given = variables.find(name);
            if (given == variables.end() || KindAndText(given->second) != text) return false;
        }
        return true;
    };
    return page_store->FindQuick(work.quick, fits);
}

bool RoutesManager::answer_stored(Dictionary& response, DocumentWork& work) const {
    if (!page_store || work.info.size > page_size_limit) return false;
    const std::string version =
        VersionOf(static_cast<std::time_t>(work.info.modified_ns / 1000000000));
    std::shared_ptr<const PageStore::Page> stored =
        find_quick(work, version, request_domain(work.domain));
    if (!stored) return false;
    serve_page(response, work, stored);
    return true;
}

std::string RoutesManager::quick_key(const DocumentWork& work, const std::string& version,
                                     const std::string& domain_name) const {
    // Everything the page is made from that is known without reading a file: the document
    // the lookup found, the roots the template is looked for below, the route's values by
    // name (which the template names is the page's to tell), the attributes.
    // The application's attributes are fixed once it is loaded (a reload makes new ones, and
    // nothing here writes to them): named by identity, and held by the page so that no other
    // dictionary can take their address while it is stored.
    const auto settings = reinterpret_cast<std::uintptr_t>(work.settings.get());
    const std::string roots = std::to_string(work.paths.size());
    const std::string names = std::to_string(work.variables.size());
    auto each_field = [&](auto&& take) {
        take(work.full_path);
        take(roots);
        for (const std::string& root : work.paths) take(root);
        take(version);
        take(domain_name);
        take(work.access_scope);
        take(names);
        for (const auto& [name, value] : work.variables) take(name);
        take(std::string_view(reinterpret_cast<const char*>(&settings), sizeof settings));
    };
    // The key's room is taken at once: grown field by field, it would be moved several times
    // on every request for a stored page.
    std::size_t room = 0;
    each_field([&room](std::string_view field) { room += sizeof(std::uint64_t) + field.size(); });
    std::string key;
    key.reserve(room);
    each_field([&key](std::string_view field) { AppendField(key, field); });
    return key;
}

RoutesManager::OwnFile RoutesManager::find_template(const TextList& paths) const {
    OwnFile frame = open_own_file(quirlo_html_file, paths);
    if (frame.found) return frame;
    OwnFile fallback = open_own_file(default_quirlo_html, paths);
    fallback.traced = fallback.traced && frame.traced;
    fallback.tried.insert(fallback.tried.begin(), frame.tried.begin(), frame.tried.end());
    return fallback;
}

std::shared_ptr<const Utils::PathStamps> RoutesManager::stamp_page(
    const DocumentWork& work, const std::vector<std::string>& template_tried,
    const std::string& document, const std::string& page,
    const std::vector<Modules::Quirlo::FileObservation>& observations) const {
    std::vector<std::string> paths{work.full_path};
    paths.insert(paths.end(), template_tried.begin(), template_tried.end());
    for (const Modules::Quirlo::FileObservation& observation : observations)
        paths.push_back(observation.path);
    // Taken first: a change after this moment is counted against a stamp, one before it
    // is found by the checks below.
    std::shared_ptr<const Utils::PathStamps> stamps =
        Utils::PathStamps::Take(Utils::FileWatch::Shared(), paths);
    if (!stamps) return nullptr;
    auto same_bytes = [](const std::string& path, const std::string& bytes) {
        Drivers::FileContent info;
        Drivers::FileHandle file(Drivers::OpenFileForReading(path, info));
        std::string now;
        return file && info.size == bytes.size() &&
               Drivers::ReadOpenFile(file.Get(), info.size, now) && now == bytes;
    };
    if (!same_bytes(work.full_path, document)) return nullptr;
    OwnFile frame = find_template(work.paths);
    frame.file = Drivers::FileHandle();
    if (!frame.traced || frame.tried != template_tried || !same_bytes(frame.path, page))
        return nullptr;
    for (const Modules::Quirlo::FileObservation& observation : observations) {
        if (!Modules::Quirlo::StillAnswers(observation)) return nullptr;
    }
    return stamps;
}

// What one file lookup gave: an open regular file, or why there is none. `code` is 0 when
// nothing was found (the route then sets no code), else the status the failure answers.
struct RoutesManager::Lookup {
    Drivers::FileHandle file;
    Drivers::FileContent info;
    std::string full_path;
    int code = 0;
    // The lookup read the watch (HeldFolders::Request::Read).
    bool watch_read = false;
    // Where the file was found: the route's folder below a root and the name below it, for
    // the precompressed copies beside it; empty when it was not found so.
    std::string folder;
    std::string name;
};

// One matching route of a request and what it did: the code it sets (none when a path
// route finds nothing), and for a path route the file it found or the failure it met.
struct RoutesManager::Step {
    const Models::RoutesModel* route = nullptr;
    Dictionary captured;
    bool evaluated = false;
    std::optional<int> code;
    Lookup lookup;
    // The request's path ends without a separator: a folder's index is not answered there.
    bool slash_needed = false;
    bool found() const { return code == 200 && lookup.file; }
    bool failed() const { return lookup.code != 0 && lookup.code != 200; }
};

// The answer as the matching routes build it, one after another.
struct RoutesManager::Walk {
    DictionaryPtr response;
    int code = 404;
    Step* found = nullptr;     // the route whose file or document is the body
    bool to_folder = false;    // the code is a redirect to the folder's address with its slash
    std::string user;          // the user let through protected routes; empty when open
    std::string access_scope;  // which protected routes, as DocumentWork keeps it
    bool codings = true;       // the client may take a compressed copy of a file
};

namespace {

// Out of descriptors or memory for now: nothing is known of the file, and the same request
// may succeed a moment later.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// How the errno of opening a file that is there maps to an answer: the file exists but may
// not be read (403); the server is out of descriptors or memory for now (503); anything else
// is a fault of ours or of the disk (500). Not-there errors never get here.
int StatusOfOpenError(int error) {
    if (error == EACCES || error == EPERM) return 403;
    return OutOfResources(error) ? 503 : 500;
}

// The errno values that mean "no such file here": the next root is tried. EXDEV and ELOOP
// are what the kernel answers for a link leading out of the folder.
bool NothingThere(int error) {
    return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP ||
           error == ENAMETOOLONG;
}

// The capture of a path route as a path below the route's folder: query string left out,
// %XX decoded, "\" a separator as everywhere else, no leading separator. Nothing when it
// may not name a file there.
std::optional<std::string> RelativeFilePath(const std::string& captured, bool dot_segments) {
    std::optional<std::string> decoded = Drivers::DecodeFilePath(captured);
    if (!decoded) return std::nullopt;
    std::string& path = *decoded;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    path.erase(0, path.find_first_not_of('/'));
    if (!Drivers::ServablePath(path, dot_segments)) return std::nullopt;
    return decoded;
}

// The route folder below a root, its separators made one.
std::string FolderBelowRoot(const Interfaces::URLPathInterface* paths, const std::string& root,
                            const std::string& slash, const std::string& folder) {
    std::string below = Drivers::UnderRoot(root, slash, folder);
    return paths ? paths->FixPath(below) : below;
}

// Where a route's folder is looked for: the folder below each root, in the order a path is
// resolved (as it stands, the application's paths, then the driver's own roots; a root met
// twice is tried once), and `again`, the place of the empty root among the others (as it
// stands the path counts only when it names a file: a folder there decides only where the
// empty root comes again). The same for every request of the route.
struct RootPlan {
    std::vector<std::string> below;
    size_t again = std::numeric_limits<size_t>::max();
};

RootPlan MakeRootPlan(const Interfaces::URLPathInterface* request, const std::string& folder,
                      const Utils::TextList& paths) {
    static const std::string kAsItStands;
    std::vector<const std::string*> roots{&kAsItStands};
    RootPlan plan;
    auto add_root = [&roots, &plan](const std::string& root) {
        if (root.empty() && plan.again > roots.size()) plan.again = roots.size();
        if (std::none_of(roots.begin(), roots.end(),
                         [&root](const std::string* known) { return *known == root; }))
            roots.push_back(&root);
    };
    for (const std::string& root : paths) add_root(root);
    if (auto* driver = dynamic_cast<const Drivers::URLPathDriver*>(request)) {
        for (const std::string& root : driver->GetRootPaths()) add_root(root);
    }
    const std::string slash = request ? request->GetSlash() : "/";
    plan.below.reserve(roots.size());
    for (const std::string* root : roots)
        plan.below.push_back(FolderBelowRoot(request, *root, slash, folder));
    return plan;
}

// The plan of `folder` for the manager numbered `manager`: each thread keeps the last few it
// worked out, so that a lookup makes no list of roots and joins no folder names.
const RootPlan& PlanFor(std::uint64_t manager, const Interfaces::URLPathInterface* request,
                        const std::string& folder, const Utils::TextList& paths) {
    struct Entry {
        std::uint64_t manager = 0;
        std::string folder;
        Utils::TextList paths;
        RootPlan plan;
    };
    constexpr std::size_t kKept = 16;
    thread_local std::array<Entry, kKept> kept;
    thread_local std::size_t next = 0;
    for (const Entry& entry : kept) {
        if (entry.manager == manager && entry.folder == folder && entry.paths == paths)
            return entry.plan;
    }
    Entry& entry = kept[next];
    next = (next + 1) % kKept;
    entry = Entry{manager, folder, paths, MakeRootPlan(request, folder, paths)};
    return entry.plan;
}

std::string Joined(const std::string& base, const std::string& slash, const std::string& name) {
    if (base.empty()) return name;
    if (name.empty()) return base;
    return base + slash + name;
}

}  // namespace

std::uint64_t RoutesManager::NextPlanId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

RoutesManager::Lookup RoutesManager::find_file(const std::string& folder,
                                               const std::string& relative, const TextList& paths,
                                               bool slash_needed) const {
    static const std::string kSlash = "/";
    const std::string& slash = kovra.Request ? kovra.Request->GetSlash() : kSlash;
    auto fix = [this](const std::string& path) {
        return kovra.Request ? kovra.Request->FixPath(path) : path;
    };
    const RootPlan& plan = PlanFor(plan_id_, kovra.Request, folder, paths);
    const size_t again = plan.again;
    auto folder_below = [&plan](size_t i) -> const std::string& { return plan.below[i]; };

    // What the lookup learns of each root's folder, worked out when first needed (most
    // requests end at the first root).
    struct Below {
        // What is known of the folder without a call: not there, or held open.
        std::shared_ptr<const HeldFolders::Folder> known;
        // Where nothing is known so.
        Drivers::FolderOpener opener;
    };
    // Kept on the stack for the few roots a site has.
    constexpr size_t kFewRoots = 8;
    std::array<Below, kFewRoots> few;
    std::vector<Below> many(plan.below.size() > kFewRoots ? plan.below.size() : 0);
    Below* below_roots = many.empty() ? few.data() : many.data();

    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    HeldFolders::Request held(*held_folders);
    // The file below root `i`: nothing when its folder is known to be missing, beneath the
    // held folder when it is known to be there; else in one call while no link lies on the
    // way and the folder has not been opened, else by opening the folder and walking beneath
    // it. "Nothing there" from the quick way means the same as from the careful one: the
    // next root.
    auto open_below = [&](size_t i, const std::string& name) -> int {
        Below& state = below_roots[i];
        const std::string& below = folder_below(i);
        if (!state.known) state.known = held.Look(below);
        if (state.known->kind == HeldFolders::Kind::Absent) return -ENOENT;
        if (state.known->kind == HeldFolders::Kind::Present)
            return Drivers::OpenBeneath(state.known->handle.Get(), name, kFlags,
                                        follow_symlinks_outside);
        return state.opener.Open(below, name, kFlags, follow_symlinks_outside);
    };

    // The names tried, in order: the path itself, its clean forms, then the index names of
    // the folder it may be. A path that can only name a folder starts at the index names.
    // Each is made only when the one before it found nothing.
    const bool named = !relative.empty() && !relative.ends_with('/');
    const size_t clean_forms =
        named && clean_urls && Drivers::GetExtension(relative).empty() ? 2 : 0;
    const size_t first_index = (named ? 1 : 0) + clean_forms;
    std::string candidate;
    auto name_at = [&](size_t n) -> const std::string& {
        if (named && n == 0) return relative;
        if (n < first_index) {
            candidate = relative + (n == 1 ? ".md" : ".html");
            return candidate;
        }
        candidate = Joined(relative, "/", indexes[n - first_index]);
        return candidate;
    };
    Lookup lookup;
    for (size_t n = 0; n < first_index + indexes.size(); ++n) {
        const std::string& name = name_at(n);
        bool folder_as_it_stands = false;
        for (size_t i = 0; i < plan.below.size(); ++i) {
            if (i == again && folder_as_it_stands) break;
            const int fd = open_below(i, name);
            auto full_path = [&] { return fix(Joined(folder_below(i), slash, name)); };
            bool a_folder = false;
            if (fd < 0) {
                if (-fd == EXDEV)
                    Models::DebugPrint(full_path(), ": not served, a link leads out of ", folder);
                if (NothingThere(-fd)) continue;
                // A folder that may be passed through but not listed still leads to its
                // index names.
                struct stat status {};
                a_folder = -fd == EACCES && ::stat(full_path().c_str(), &status) == 0 &&
                           S_ISDIR(status.st_mode);
                if (!a_folder) {
                    lookup.full_path = full_path();
                    Models::DebugPrint(lookup.full_path,
                                       ": cannot be opened: ", std::strerror(-fd));
                    lookup.code = StatusOfOpenError(-fd);
                    return lookup;
                }
            } else {
                Drivers::FileHandle file(fd);
                if (Drivers::DescribeOpenFile(file.Get(), lookup.info)) {
                    lookup.full_path = full_path();
                    // A folder's index answered at the folder's address without its slash
                    // would resolve every relative link of the page against the parent.
                    if (n >= first_index && slash_needed) {
                        lookup.code = 301;
                        return lookup;
                    }
                    lookup.file = std::move(file);
                    lookup.folder = folder_below(i);
                    lookup.name = name;
                    lookup.code = 200;
                    lookup.watch_read =
                        held.Read() && held_folders->Uses(Utils::FileWatch::Shared());
                    return lookup;
                }
                // What else it is matters only as the path stands (below).
                struct stat status {};
                a_folder = i == 0 && ::fstat(file.Get(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            // The first thing of that name is the answer: a folder leads to the index names,
            // and pipes, devices and sockets are not files to send; a file of the same name
            // below a later root is not reached. As the path stands only a file counts: a
            // folder there decides where the empty root comes again (roots[again]).
            if (i == 0 && a_folder) {
                folder_as_it_stands = true;
                continue;
            }
            break;
        }
    }
    return lookup;
}

void RoutesManager::add_sidecar_opener(Dictionary& response, const Lookup& lookup) const {
    // A body too small to be worth compressing has no copy looked for.
    if (lookup.info.size <= HTTP::kMinCompressedBodySize) return;
    auto given = response.find("mime");
    const std::string* mime = given == response.end() ? nullptr : given->second.As<std::string>();
    if (lookup.folder.empty() || lookup.name.empty() || !mime || !HTTP::IsCompressibleType(*mime))
        return;
    // Opened below the route's folder exactly as the file was: one call while no link lies on
    // the way, else beneath the folder opened once for every copy asked for.
    struct Opener {
        Drivers::FolderOpener opener;
        std::string path;
        std::string name;
        bool links = false;
        // The folder the file lies in, and the file's own name there: a copy noted missing
        // from that folder, while nothing on the way to it or in it has changed, is not
        // opened again. Most files have no copies, and a browser asks for three.
        std::shared_ptr<HeldFolders> held;
        std::string folder;
        std::string base;
        // The folder as one refresh of the watch found it, for all the copies of one answer;
        // null when it is not held open.
        std::optional<std::shared_ptr<const HeldFolders::Folder>> held_folder;
    };
    auto opener = std::make_shared<Opener>();
    opener->path = lookup.folder;
    opener->name = lookup.name;
    opener->links = follow_symlinks_outside;
    opener->held = held_folders;
    const size_t last_slash = lookup.name.rfind('/');
    opener->folder = last_slash == std::string::npos
                         ? lookup.folder
                         : lookup.folder + "/" + lookup.name.substr(0, last_slash);
    opener->base =
        last_slash == std::string::npos ? lookup.name : lookup.name.substr(last_slash + 1);
    Utils::Put(
        response, "sidecar",
        Value(Utils::Function{[opener = std::move(opener)](const Utils::List& arguments) -> Value {
            const std::string* suffix =
                arguments.empty() ? nullptr : arguments[0].As<std::string>();
            // A suffix names no other folder: it is added to the file's own name.
            if (!suffix || suffix->empty() ||
                suffix->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
                return Value(-1);
            if (!opener->held_folder) {
                std::shared_ptr<const HeldFolders::Folder> looked;
                if (opener->held)
                    looked = HeldFolders::Request(*opener->held).Look(opener->folder, true);
                if (looked && looked->kind != HeldFolders::Kind::Present) looked = nullptr;
                opener->held_folder = std::move(looked);
            }
            const std::shared_ptr<const HeldFolders::Folder>& folder = *opener->held_folder;
            const std::string copy = opener->base + *suffix;
            if (folder && folder->Missing(copy)) return Value(-1);
            constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
            const int fd =
                opener->opener.Open(opener->path, opener->name + *suffix, kFlags, opener->links);
            // Noted only when the name itself is not in the folder: a link whose target is
            // missing may lead somewhere once the target is made, without a name changing here.
            struct stat status {};
            if (fd == -ENOENT && folder &&
                ::fstatat(folder->handle.Get(), copy.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                folder->NoteMissing(copy);
            return Value(fd < 0 ? -1 : fd);
        }}));
}

void RoutesManager::answer_live_reload(Dictionary& response, const TextList& paths) const {
    // Every folder a lookup of the route tries, below each root in turn.
    for (const Models::RoutesModel& route : routes) {
        if (route.Type != Models::ROUTE_PATH) continue;
        for (const std::string& folder : MakeRootPlan(kovra.Request, route.Path, paths).below) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                live_reload->WatchTree(folder);
        }
    }
    Utils::Put(response, "ok", Value(true));
    Utils::Put(response, "code", Value(200));
    Utils::Put(response, "event_stream", LiveReload::Subscriber(live_reload));
}

void RoutesManager::evaluate(Step& step, const TextList& paths) const {
    if (step.evaluated) return;
    step.evaluated = true;
    const Models::RoutesModel& route = *step.route;
    if (route.Type == Models::ROUTE_VIEW) {
        step.code = 503;
        return;
    }
    if (route.Type != Models::ROUTE_PATH) {
        step.code = 500;
        return;
    }
    auto path = step.captured.find("path");
    if (path == step.captured.end() || !path->second.Is<std::string>()) {
        step.code = 501;
        return;
    }
    std::optional<std::string> relative =
        RelativeFilePath(*path->second.As<std::string>(), serve_dotfiles);
    if (!relative) return;
    step.lookup = find_file(route.Path, *relative, paths, step.slash_needed);
    if (step.lookup.code != 0) step.code = step.lookup.code;
}

void RoutesManager::combine(Step& step, Walk& walk) const {
    Dictionary& response = *walk.response;
    if (step.code) {
        walk.code = *step.code;
        walk.to_folder = step.lookup.code == 301;
    }
    if (step.found()) walk.found = &step;
    if (step.failed()) {
        // A failure answers for itself: no earlier route's body or headers go with it.
        walk.found = nullptr;
        Utils::Drop(response, "options");
    }
    Utils::Put(response, "code", Value(walk.code));
    if (step.route->Options && walk.code >= 200 && walk.code <= 299)
        Utils::Put(response, "options", Value(step.route->Options));
    // Out of descriptors or memory passes: the client is told when to come back.
    if (step.failed() && step.lookup.code == 503)
        Utils::Put(response, "options",
                   Utils::MakeDictionary({{"Retry-After", Value(std::string("1"))}}));
}

size_t RoutesManager::first_deciding(std::vector<Step>& steps, const TextList& paths) const {
    // The last route that sets a code decides the code. When it also found the body (or
    // failed, which leaves none) and the header sets are settled from it on, the routes
    // before it cannot change the answer: their files are not looked up at all.
    size_t last = steps.size();
    while (last > 0) {
        evaluate(steps[last - 1], paths);
        if (steps[last - 1].code) break;
        --last;
    }
    if (last == 0) return 0;
    const Step& decider = steps[last - 1];
    auto has_options = [](const Step& step) { return step.route->Options != nullptr; };
    const bool options_from_here =
        std::any_of(steps.begin() + (last - 1), steps.end(), has_options);
    const bool options_before = std::any_of(steps.begin(), steps.begin() + (last - 1), has_options);
    const bool settled =
        decider.failed() || (decider.found() && (options_from_here || !options_before));
    return settled ? last - 1 : 0;
}

bool RoutesManager::answer_with_found(Walk& walk, const DictionaryPtr& settings,
                                      const TextList& paths, const std::string& domain) const {
    if (!walk.found) return false;
    Step& step = *walk.found;
    Dictionary& response = *walk.response;
    const std::string& full_path = step.lookup.full_path;
    if (!std::string_view(full_path).ends_with(".md")) {
        if (file_branch(response, full_path, std::move(step.lookup.file), step.lookup.info)) {
            if (walk.codings) add_sidecar_opener(response, step.lookup);
            return true;
        }
        Models::DebugPrint(full_path, ": read failed: ", std::strerror(errno));
        Utils::Drop(response, "options");
        if (walk.code == 200) Utils::Put(response, "code", Value(500));
        return false;
    }
    DocumentWork work{std::move(step.lookup.file),
                      step.lookup.info,
                      full_path,
                      {},
                      settings,
                      paths,
                      domain,
                      walk.access_scope,
                      {},
                      step.lookup.watch_read};
    // Captures come from the request target: they reach the page only HTML-escaped.
    for (const auto& [name, value] : step.captured) {
        work.variables.emplace(name, Utils::HTMLEscape(Utils::Get<std::string>(value)));
    }
    if (Models::DeferRendering) {
        // A stored page still current is answered here: it needs no file read, no pool.
        if (answer_stored(response, work)) return true;
        // On a network thread: the adapter finishes the answer on its work pool, from the
        // document opened here (the manager lives as long as the process).
        auto held = std::make_shared<DocumentWork>(std::move(work));
        response[Models::kDeferredKey] = Value(Utils::Function{[this, held](const Utils::List& in) {
            const DictionaryPtr* answer = in.empty() ? nullptr : in[0].As<DictionaryPtr>();
            if (answer && *answer) finish_document(**answer, *held);
            return Value();
        }});
        return true;
    }
    finish_document(response, work);
    return true;
}

void RoutesManager::finish_document(Dictionary& response, DocumentWork& work) const {
    const int code = document_branch(response, work);
    if (code == 200) return;
    // A page that could not be made carries none of the route's headers: caches must not
    // keep the failure.
    Utils::Drop(response, "options");
    Utils::Put(response, "code", Value(code));
    // Already off the network thread, or allowed to render where it is.
    answer_error_page(response, code, work.settings, work.paths, work.domain, false);
}

void RoutesManager::answer_error_page(Dictionary& response, int code, const DictionaryPtr& settings,
                                      const TextList& paths, const std::string& domain,
                                      bool may_defer) const {
    const std::optional<std::string> document = error_pages.Find(code);
    if (!document) return;
    OwnFile own = open_own_file(*document, paths);
    if (!own.file) {
        Models::DebugPrint("error page", code, *document, "not found: the answer stays without it");
        return;
    }
    DocumentWork work{std::move(own.file), own.info, own.path, {}, settings, paths, domain, {}, {}};
    if (may_defer && Models::DeferRendering) {
        auto held = std::make_shared<DocumentWork>(std::move(work));
        response[Models::kDeferredKey] = Value(Utils::Function{[this, held](const Utils::List& in) {
            const DictionaryPtr* answer = in.empty() ? nullptr : in[0].As<DictionaryPtr>();
            if (answer && *answer) finish_error_page(**answer, *held);
            return Value();
        }});
        return;
    }
    finish_error_page(response, work);
}

void RoutesManager::finish_error_page(Dictionary& response, DocumentWork& work) const {
    if (!std::string_view(work.full_path).ends_with(".md")) {
        // Not a document: sent as it is, as the file branch sends files.
        std::string data;
        if (work.info.size > page_size_limit ||
            !Drivers::ReadOpenFile(work.file.Get(), work.info.size, data)) {
            Models::DebugPrint("error page", work.full_path,
                               "could not be read: the answer stays without it");
            return;
        }
        std::string mime = Drivers::GetMime(work.full_path);
        if (mime.starts_with("text/"))
            Utils::Put(response, "response", Value(std::move(data)));
        else
            Utils::Put(response, "response", Value(Utils::Bytes{std::move(data)}));
        Utils::Put(response, "mime", Value(std::move(mime)));
        return;
    }
    // Made aside, so that a page that fails leaves the answer as it was.
    Dictionary page;
    if (document_branch(page, work) != 200) {
        Models::DebugPrint("error page", work.full_path,
                           "could not be made: the answer stays without it");
        return;
    }
    Utils::Put(response, "mime", page["mime"]);
    Utils::Put(response, "response", page["response"]);
}

std::pair<DictionaryPtr, bool> RoutesManager::Go(
    const Interfaces::RequestModelInterface& request_interface, const DictionaryPtr& settings,
    const TextList& paths) {
    const std::string& domain = request_interface.GetDomain();
    if (!Models::DispatchRepeated) {
        // [domains, domain] as compact JSON, the domains written once for all requests.
        std::string line(1, '[');
        line += traced_domains.empty() ? Utils::JSONEncode(Value(domains)) : traced_domains;
        line += ',';
        Utils::AppendJSONString(line, domain);
        line += ']';
        Models::DebugPrint(line);
    }

    Walk walk;
    walk.response = Models::NewDefaultResponse();
    walk.codings = request_interface.TakesCodings();
    const bool claimed = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
        return d.empty() || d == domain;
    });
    if (!claimed) return {walk.response, false};

    const std::string_view url = request_interface.GetURL();
    if (live_reload && url.substr(0, url.find('?')) == LiveReload::kPath) {
        answer_live_reload(*walk.response, paths);
        return {walk.response, true};
    }
    if (std::optional<Redirects::Answer> redirect = redirects.Find(url)) {
        (*walk.response)["code"] = Value(redirect->code);
        (*walk.response)["options"] =
            Utils::MakeDictionary({{"Location", Value(std::move(redirect->location))}});
        return {walk.response, true};
    }
    const size_t question = url.find('?');
    const std::string_view url_path = url.substr(0, question);
    const bool slash_needed =
        !url_path.empty() && !url_path.ends_with('/') && !url_path.ends_with('\\');

    // Every matching route has its say, in order; none stops the walk.
    std::vector<Step> steps;
    for (const Models::RoutesModel& route : routes) {
        Dictionary captured;
        if (!route.Matches(url, captured)) continue;
        Step& step = steps.emplace_back();
        step.route = &route;
        step.captured = std::move(captured);
        step.slash_needed = slash_needed;
    }
    if (access && !admit(steps, request_interface, settings, walk)) return {walk.response, true};
    for (size_t i = first_deciding(steps, paths); i < steps.size(); ++i) {
        evaluate(steps[i], paths);
        combine(steps[i], walk);
    }
    if (walk.to_folder) {
        // The same target with the slash added, its query kept.
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : url.substr(question);
        std::string location = LocalLocation(url_path);
        location += '/';
        location.append(query);
        (*walk.response)["options"] = Utils::MakeDictionary({{"Location", Value(location)}});
        return {walk.response, true};
    }
    if (!answer_with_found(walk, settings, paths, domain)) {
        const int code = Utils::Get<int>(walk.response->at("code"));
        answer_error_page(*walk.response, code, settings, paths, domain, true);
    }
    if (!walk.user.empty()) AccessGuard::MarkPrivate(*walk.response, walk.user);
    return {walk.response, true};
}

bool RoutesManager::admit(const std::vector<Step>& steps,
                          const Interfaces::RequestModelInterface& request_interface,
                          const DictionaryPtr& settings, Walk& walk) const {
    // Every matching route has its say, so each one that names permissions must be passed
    // before any of them looks for a file.
    std::vector<const TextList*> lists;
    for (const Step& step : steps) {
        const Models::RoutesModel& route = *step.route;
        if (route.Permissions.empty()) continue;
        lists.push_back(&route.Permissions);
        AppendField(walk.access_scope, std::to_string(route.I));
        for (const std::string& permission : route.Permissions)
            AppendField(walk.access_scope, permission);
    }
    if (lists.empty()) return true;
    // A slow password check waits for the work pool, where the request is dispatched again.
    const AccessDecision decision =
        access->Decide(lists, request_interface.GetAuthorization(), request_interface.GetPeer(),
                       Models::DeferRendering);
    if (decision.kind == AccessDecision::Kind::Allowed) {
        walk.user = decision.user;
        return true;
    }
    if (decision.kind == AccessDecision::Kind::Deferred) {
        (*walk.response)[Models::kDeferredKey] = Value(true);
        return false;
    }
    // The realm names the site: its project name, else the domain asked for.
    std::string realm;
    if (settings) {
        if (auto project = settings->find("project"); project != settings->end())
            realm = Utils::Get<std::string>(project->second);
    }
    if (realm.empty()) realm = request_interface.GetDomain();
    if (realm.empty()) realm = "Kovra";
    AccessGuard::Refuse(*walk.response, decision, realm);
    return false;
}

}  // namespace Managers
