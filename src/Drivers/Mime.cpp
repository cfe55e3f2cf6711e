/*
 * Maps the extension of a path to a media type through one process-wide table of dotted
 * extensions. The first lookup or addition builds that table from the built-in list and the system
 * file; later entries overwrite earlier ones. Lookups share its lock, while additions take it
 * exclusively. Types from files and from AddMime pass through WithCharset before they are stored,
 * so a lookup only copies a finished string.
 */
#include "Drivers/Mime.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "Drivers/HTTPText.h"
#include "Drivers/URLPathDriver.h"

namespace Drivers {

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
    // The lowered copy serves only for comparing; the caller's spelling is what gets returned.
    std::string lower = AsciiLower(type);
    if (lower.size() <= 5 || lower.compare(0, 5, "text/") != 0) return std::string(type);
    std::string_view params(lower);
    size_t semicolon = params.find(';');
    // Walks the parameters after each semicolon: for "text/html; a=1; charset=x" it tests "a=1",
    // then "charset=x", and returns the type unchanged. A bare "charset=" has 8 characters, fails
    // the size test and does not count.
    while (semicolon != std::string_view::npos) {
        params.remove_prefix(semicolon + 1);
        semicolon = params.find(';');
        std::string_view param = TrimOWS(params.substr(0, semicolon));
        if (param.size() > 8 && param.compare(0, 8, "charset=") == 0) return std::string(type);
    }
    return std::string(type) + "; charset=utf-8";
}

struct MimeTable {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> types;
};

// Lays one mime.types file over `types`; the caller holds the lock (or owns the table).
bool LayFile(std::unordered_map<std::string, std::string>& types, const std::string& file) {
    std::error_code error;
    // The error_code overload reports a missing file as false instead of throwing.
    if (!std::filesystem::is_regular_file(file, error)) return false;
    std::ifstream input(file, std::ios::binary);
    if (!input) return false;
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream fields(line);
        std::string type;
        // Blank lines fail the extraction, so type[0] is read only on a non-empty word.
        if (!(fields >> type) || type[0] == '#' || type.find('/') == std::string::npos) continue;
        std::string stored = WithCharset(type);
        std::string extension;
        while (fields >> extension) {
            if (extension[0] == '#') break;
            // Some systems register scripts as plain text, which browsers refuse to run.
            if (extension == "js" && AsciiLower(type) == "text/plain") continue;
            // Keys carry the dot that the file omits: "text/css css" is stored under ".css". A
            // repeated extension keeps its last type.
            types["." + extension] = stored;
        }
    }
    return true;
}

MimeTable& Table() {
    // Built on first use, then kept for the whole run: request threads may still look types
    // up while the process exits.
    static MimeTable* table = [] {
        auto* built = new MimeTable;
        for (const auto& [extension, type] : kBuiltInTypes)
            built->types.emplace(std::string(extension), std::string(type));
        // No lock is needed, since the table is not yet published. A missing system file leaves
        // just the built-in types.
        LayFile(built->types, kSystemMimeTypes);
        return built;
    }();
    return *table;
}

}  // namespace

std::string GetMime(std::string_view path) {
    std::string extension = GetExtension(path);
    if (extension.empty()) return std::string(kDefaultMime);
    extension.insert(0, 1, '.');
    MimeTable& table = Table();
    std::shared_lock reading(table.lock);
    auto found = table.types.find(extension);
    // An entry added as ".png" therefore serves "A.PNG", but one added as ".PNG" does not serve
    // "a.png".
    if (found == table.types.end()) found = table.types.find(AsciiLower(extension));
    if (found == table.types.end()) return std::string(kDefaultMime);
    // The string is copied before the shared lock is released, so a later addition cannot affect
    // the result.
    return found->second;
}

bool AddMime(std::string_view extension, std::string_view type) {
    if (extension.size() < 2 || extension[0] != '.') return false;
    MimeTable& table = Table();
    std::unique_lock writing(table.lock);
    table.types[std::string(extension)] = WithCharset(type);
    return true;
}

bool AddMimeTypesFile(const std::string& file) {
    MimeTable& table = Table();
    // Held while the whole file is read, so lookups wait until it is laid.
    std::unique_lock writing(table.lock);
    return LayFile(table.types, file);
}

}  // namespace Drivers
