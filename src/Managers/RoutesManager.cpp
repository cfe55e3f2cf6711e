#include "Managers/RoutesManager.h"

#include <chrono>
#include <ctime>
#include <tuple>

#include "Drivers/URLPathDriver.h"
#include "Models/DebugModel.h"
#include "Models/RenderDeferral.h"
#include "Models/ResponseModel.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Utils/Check.h"
#include "Utils/Patterns.h"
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

// A ".." segment would climb out of the route's directory.
bool ClimbsOut(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The date of a document as eight digits, year month day, in local time.
std::string VersionOf(std::time_t when) {
    std::tm local{};
    if (!localtime_r(&when, &local)) return {};
    char digits[16];
    size_t written = std::strftime(digits, sizeof digits, "%Y%m%d", &local);
    return std::string(digits, written);
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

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
    manager->indexes = default_indexes;
    manager->quirlo_html_file =
        Utils::Get<std::string>(Setting(kovra, Value("quirlo_html"), inputs), default_quirlo_html);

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

    for (const std::string& key : routes_keys) {
        manager->Add(Setting(kovra, Value(key), inputs), true, table);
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
        if (EndsWith(domain, suffix)) return name;
    }
    return default_request_domain;
}

void RoutesManager::file_branch(Dictionary& response, const std::string& full_path) const {
    std::string mime = Drivers::GetMime(full_path);
    // The file was found a moment ago, under this very path: read it as it stands, with the
    // size and date of the descriptor read from.
    Drivers::FileContent content = Drivers::LoadFileUpTo(full_path, file_memory_limit);
    response["ok"] = Value(true);
    response.erase("document");
    const bool large = content.found && content.size > file_memory_limit;
    if (large || content.loaded) {
        response["file"] = Value(full_path);
        response["size"] = Value(static_cast<std::int64_t>(content.size));
        response["modified"] = Value(content.modified_ns);
    } else {
        // Gone or unreadable since it was found: an empty body, as such a file always gave.
        response.erase("file");
        response.erase("size");
        response.erase("modified");
    }
    if (large) {
        // The HTTP layer sends it from disk.
        response.erase("response");
    } else if (mime.starts_with("text/")) {
        response["response"] = Value(std::move(content.data));
    } else {
        response["response"] = Value(Utils::Bytes{std::move(content.data)});
    }
    response["mime"] = Value(std::move(mime));
}

void RoutesManager::document_branch(Dictionary& response, const std::string& full_path,
                                    Dictionary& variables, const DictionaryPtr& settings,
                                    const TextList& paths, const std::string& domain) const {
    // On a network thread: the adapter renders this request again on its work pool.
    if (Models::DeferRendering) {
        response[Models::kDeferredKey] = Value(true);
        return;
    }
    std::string document = kovra.Request ? kovra.Request->LoadFile(full_path) : std::string();
    std::string contents;
    DictionaryPtr document_options;
    if (kovra.Quirlo) {
        std::tie(contents, document_options) =
            kovra.Quirlo->Process(document, Modules::Quirlo::QLO.HTML, full_path);
    }

    auto modified = Drivers::LastDateModified(full_path);
    // A document that vanished after it was found carries today's date.
    std::string version =
        VersionOf(modified ? std::chrono::system_clock::to_time_t(*modified) : std::time(nullptr));

    auto [template_path, template_found] = GetOwnFullPath(quirlo_html_file, &paths);
    if (!template_found) template_path = GetOwnFullPath(default_quirlo_html, &paths).first;

    variables.insert_or_assign("contents", Value(std::move(contents)));
    variables.insert_or_assign("version", Value(std::move(version)));
    variables.insert_or_assign("request_domain", Value(request_domain(domain)));
    if (settings) {
        for (const auto& [name, value] : *settings) variables.insert_or_assign(name, value);
    }
    if (document_options) {
        for (const auto& [name, value] : *document_options) variables.insert_or_assign(name, value);
    }

    response["ok"] = Value(true);
    // A page of an earlier matching route's file is no longer that file.
    response.erase("file");
    response.erase("size");
    response.erase("modified");
    response["document"] = Value(full_path);
    auto charset = variables.find("charset");
    response["mime"] = Value(
        "text/html;charset=" +
        (charset == variables.end() ? std::string() : Utils::Get<std::string>(charset->second)));
    std::string page = kovra.Request ? kovra.Request->LoadFile(template_path) : std::string();
    response["response"] =
        Value(StringVariables(page, Utils::MakeDictionary(std::move(variables))));
}

std::pair<DictionaryPtr, bool> RoutesManager::Go(
    const Interfaces::RequestModelInterface& request_interface, const DictionaryPtr& settings,
    const TextList& paths) {
    DictionaryPtr response = Models::NewDefaultResponse();
    const std::string& domain = request_interface.GetDomain();
    const std::string& url = request_interface.GetURL();
    Models::DebugPrint(Utils::MakeList({Value(domains), Value(domain)}));

    bool claimed = false;
    for (const std::string& candidate : domains) {
        if (candidate.empty() || candidate == domain) {
            claimed = true;
            break;
        }
    }
    if (!claimed) return {response, false};

    int code = 404;
    for (const Models::RoutesModel& route : routes) {
        if (!route.URL) continue;
        Utils::PatternMatch match = Utils::Patterns.Match(url, *route.URL);
        if (!match.Ok) continue;
        const Dictionary captured = route.GetVariables(match);

        if (route.Type == Models::ROUTE_PATH) {
            auto path = captured.find("path");
            if (path == captured.end() || !path->second.Is<std::string>()) {
                code = 501;
            } else {
                const std::string& subpath = *path->second.As<std::string>();
                if (!ClimbsOut(subpath)) {
                    std::string slash = kovra.Request ? kovra.Request->GetSlash() : "/";
                    std::string base_path = route.Path + slash + subpath;
                    auto [full_path, exists] = GetOwnFullPath(base_path, &paths);
                    for (size_t i = 0; !exists && i < indexes.size(); ++i) {
                        std::tie(full_path, exists) =
                            GetOwnFullPath(base_path + slash + indexes[i], &paths);
                    }
                    if (exists) {
                        if (EndsWith(full_path, ".md")) {
                            // Captures come from the request target: they reach the page
                            // only HTML-escaped.
                            Dictionary variables;
                            for (const auto& [name, value] : captured) {
                                variables.emplace(name, HTMLEscape(Utils::Get<std::string>(value)));
                            }
                            document_branch(*response, full_path, variables, settings, paths,
                                            domain);
                        } else {
                            file_branch(*response, full_path);
                        }
                        code = 200;
                    }
                }
            }
        } else if (route.Type == Models::ROUTE_VIEW) {
            code = 503;
        } else {
            code = 500;
        }
        (*response)["code"] = Value(code);
        if (route.Options && code >= 200 && code <= 299)
            (*response)["options"] = Value(route.Options);
    }
    return {response, true};
}

}  // namespace Managers
