#include "HTTP/Mime.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "HTTP/HTTPText.h"

namespace HTTP {

namespace {

constexpr std::string_view kDefaultMime = "application/octet-stream";
constexpr const char* kSystemMimeTypes = "/etc/mime.types";

// The types every build knows, whatever the system registers.
constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Text types are served as UTF-8 unless their entry says otherwise.
std::string WithCharset(std::string_view type) {
    std::string lower = Utils::AsciiLower(type);
    if (lower.size() <= 5 || lower.compare(0, 5, "text/") != 0) return std::string(type);
    std::string_view params(lower);
    size_t semicolon = params.find(';');
    while (semicolon != std::string_view::npos) {
        params.remove_prefix(semicolon + 1);
        semicolon = params.find(';');
        std::string_view param = TrimOWS(params.substr(0, semicolon));
        if (param.size() > 8 && param.compare(0, 8, "charset=") == 0) return std::string(type);
    }
    return std::string(type) + "; charset=utf-8";
}

// Lays one mime.types file over `types`.
void LayFile(std::unordered_map<std::string, std::string>& types, const std::string& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    std::ifstream input(file, std::ios::binary);
    if (!input) return;
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream fields(line);
        std::string type;
        if (!(fields >> type) || type[0] == '#' || type.find('/') == std::string::npos) continue;
        std::string stored = WithCharset(type);
        std::string extension;
        while (fields >> extension) {
            if (extension[0] == '#') break;
            // Some systems register scripts as plain text, which browsers refuse to run.
            if (extension == "js" && Utils::AsciiLower(type) == "text/plain") continue;
            types["." + extension] = stored;
        }
    }
}

}  // namespace

MimeTypes::MimeTypes(const std::vector<std::string>& files) {
    for (const auto& [extension, type] : kBuiltInTypes)
        types_.emplace(std::string(extension), std::string(type));
    for (const std::string& file : files) LayFile(types_, file);
}

const std::string& MimeTypes::Find(std::string_view extension) const {
    static const std::string kDefault(kDefaultMime);
    if (extension.size() < 2 || extension[0] != '.') return kDefault;
    auto found = types_.find(std::string(extension));
    if (found == types_.end()) found = types_.find(Utils::AsciiLower(extension));
    return found == types_.end() ? kDefault : found->second;
}

const MimeTypes& SystemMimeTypes() {
    // Kept for the whole run: request threads may still look types up while the process
    // exits. Scripts are announced as application/javascript whatever the system says.
    static const MimeTypes* table = [] {
        auto* built = new MimeTypes({kSystemMimeTypes});
        built->types_[".js"] = "application/javascript";
        return built;
    }();
    return *table;
}

}  // namespace HTTP
