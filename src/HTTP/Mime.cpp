#include "HTTP/Mime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The next field of `line` between white space, taken off its front; empty at the end.
std::string_view NextField(std::string_view& line) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(kBlanks), line.size());
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// Lays one mime.types file over `types`. Read with stdio rather than a stream: the streams'
// locale machinery would stay resident in every server for the sake of one file at start.
void LayFile(MimeTypes::Table& types, const std::string& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    std::FILE* input = std::fopen(file.c_str(), "rb");
    if (input == nullptr) return;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&buffer, &capacity, input)) >= 0) {
        std::string_view fields(buffer, static_cast<size_t>(length));
        const std::string_view type = NextField(fields);
        if (type.empty() || type[0] == '#' || type.find('/') == std::string_view::npos) continue;
        const std::string stored = WithCharset(type);
        for (std::string_view extension = NextField(fields); !extension.empty();
             extension = NextField(fields)) {
            if (extension[0] == '#') break;
            // Some systems register scripts as plain text, which browsers refuse to run.
            if (extension == "js" && Utils::AsciiLower(type) == "text/plain") continue;
            std::string key(1, '.');
            key.append(extension);
            types[std::move(key)] = stored;
        }
    }
    std::free(buffer);
    std::fclose(input);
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
    auto found = types_.find(extension);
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
