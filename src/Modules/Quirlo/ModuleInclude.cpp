#include "Modules/Quirlo/ModuleInclude.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "Modules/Quirlo/RenderingContext.h"
#include "Utils/Text.h"

namespace Modules::Quirlo {

namespace {

namespace fs = std::filesystem;

// The includes being rendered on this thread, outermost first, by their resolved path, and
// the nested includes still allowed below the outermost one. Per thread, because one
// renderer serves every request thread at once; a rendering runs on a single thread.
thread_local std::vector<std::string> include_chain;
thread_local int nested_budget = 0;

using Kind = FileObservation::Kind;

// The file system's answers as they are; the public functions below pass them through the
// rendering's log.
std::string ResolvedPathNow(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(path), error);
    if (error) return CleanPath(path);
    return resolved.string();
}

bool IsDirectoryNow(std::string_view path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(fs::path(path), error);
}

bool PathExistsNow(std::string_view path) {
    if (path.empty()) return false;
    std::error_code error;
    const fs::file_status status = fs::status(fs::path(path), error);
    return !error && fs::exists(status);
}

// At most `limit` bytes are kept; `whole` tells whether that was all of the file.
std::string LoadFileNow(std::string_view path, std::size_t limit, bool& whole) {
    whole = true;
    if (path.empty()) return {};
    std::error_code error;
    // Only regular files: a directory has no text, and a device or a pipe could be read
    // without end or block the rendering.
    if (!fs::is_regular_file(fs::path(path), error) || error) return {};
    const std::string name(path);
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return {};
    std::string content;
    char buffer[1 << 16];
    while (true) {
        const std::size_t read = std::fread(buffer, 1, sizeof buffer, file);
        if (read > limit - content.size()) {
            content.append(buffer, limit - content.size());
            whole = false;
            break;
        }
        content.append(buffer, read);
        if (read < sizeof buffer) break;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return {};
    return content;
}

void Observe(Kind kind, std::string_view path, std::string answer) {
    RenderingContext* context = RenderingContext::Current();
    if (context && context->recording())
        context->Observe(kind, std::string(path), std::move(answer));
}

std::string ResolvedPath(const std::string& path) {
    std::string resolved = ResolvedPathNow(path);
    Observe(Kind::Canonical, path, resolved);
    return resolved;
}

// Admits one include into the chain for as long as it renders, or refuses it.
class IncludeGuard {
  public:
    explicit IncludeGuard(const std::string& full_path) {
        if (include_chain.empty()) {
            nested_budget = kMaxNestedIncludes;
        } else {
            if (static_cast<int>(include_chain.size()) >= kMaxIncludeDepth) return;
            if (nested_budget <= 0) return;
        }
        std::string resolved = ResolvedPath(full_path);
        for (const std::string& outer : include_chain) {
            if (outer == resolved) return;
        }
        if (!include_chain.empty()) --nested_budget;
        include_chain.push_back(std::move(resolved));
        admitted_ = true;
    }
    ~IncludeGuard() {
        if (admitted_) include_chain.pop_back();
    }
    IncludeGuard(const IncludeGuard&) = delete;
    IncludeGuard& operator=(const IncludeGuard&) = delete;

    bool admitted() const { return admitted_; }

  private:
    bool admitted_ = false;
};

}  // namespace

std::string CleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> elements;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string_view::npos) to = path.size();
        const std::string_view element = path.substr(from, to - from);
        from = to + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            // ".." at the root stays at the root.
            continue;
        }
        elements.push_back(element);
    }
    std::string cleaned = rooted ? "/" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) cleaned += '/';
        cleaned += elements[i];
    }
    if (cleaned.empty()) return ".";
    return cleaned;
}

std::string GetDirectory(std::string_view path) {
    const bool directory = IsDirectoryNow(path);
    Observe(Kind::IsDirectory, path, directory ? "1" : "");
    if (directory) return std::string(path);
    const std::size_t slash = path.rfind('/');
    return CleanPath(slash == std::string_view::npos ? std::string_view{}
                                                     : path.substr(0, slash + 1));
}

bool PathExists(std::string_view path) {
    const bool exists = PathExistsNow(path);
    Observe(Kind::Exists, path, exists ? "1" : "");
    return exists;
}

std::string LoadFile(std::string_view path) {
    bool whole = true;
    std::string content = LoadFileNow(path, std::numeric_limits<std::size_t>::max(), whole);
    Observe(Kind::Content, path, content);
    return content;
}

bool StillAnswers(const FileObservation& observation) {
    const std::string& path = observation.path;
    switch (observation.kind) {
        case Kind::Content: {
            // One byte more than the answer is enough to tell a longer file.
            bool whole = true;
            const std::string now = LoadFileNow(path, observation.answer.size() + 1, whole);
            return whole && now == observation.answer;
        }
        case Kind::Exists:
            return PathExistsNow(path) == !observation.answer.empty();
        case Kind::IsDirectory:
            return IsDirectoryNow(path) == !observation.answer.empty();
        case Kind::Canonical:
            return ResolvedPathNow(path) == observation.answer;
    }
    return false;
}

std::string Quirlo::ModuleInclude(const PatternMatch& matches, int language,
                                  const std::string& path) {
    if (!(language & QLO.HTML)) return {};
    const std::string_view relative = matches.Group(1);
    // Joined as written: a relative path that looks absolute still lies below the
    // including document's directory.
    std::string full_path = GetDirectory(path);
    full_path += '/';
    full_path += relative;
    // The included text renders under its own directory, so its includes resolve there.
    const std::string directory = GetDirectory(full_path);

    const PatternMatch name = Patterns.Match(full_path, Patterns.RE_EXTENSION);
    const std::string_view name_part = name.Group(1);
    const std::string_view last_part = name.Group(2);
    const bool whole_document = name_part == "q" && last_part == "md";
    const bool quirlo_text = !whole_document && last_part == "md";

    // Every byte an include adds counts against the rendering's budget: once a page would
    // pass its bound, no further file is read, so a page of many large includes stops
    // growing early instead of being built whole and refused afterwards.
    RenderingContext* context = RenderingContext::Current();
    auto load = [context](const std::string& file) -> std::string {
        if (context == nullptr) return LoadFile(file);
        if (context->exceeded()) return {};
        bool whole = true;
        std::string data = LoadFileNow(file, context->remaining(), whole);
        if (!whole) {
            context->MarkExceeded();
            return {};
        }
        Observe(Kind::Content, file, data);
        return data;
    };
    const std::size_t spent_before = context ? context->used() : 0;
    std::string content;
    if (whole_document || quirlo_text) {
        // Only rendered files can include further files, so only they are bounded.
        const IncludeGuard guard(full_path);
        if (guard.admitted()) {
            const std::string data = load(full_path);
            if (!data.empty()) {
                content = whole_document ? Process(data, language, directory).first
                                         : Analyse(data, language, QLO.RAW, directory);
            }
        }
    } else {
        content = load(full_path);
    }
    if (context != nullptr) {
        // Bytes of includes nested in this one are counted already, by them.
        const std::size_t nested = context->used() - spent_before;
        const std::size_t own = content.size() > nested ? content.size() - nested : 0;
        if (!context->Spend(own)) content.clear();
    }
    const bool found = PathExists(full_path);

    // The path as written, but as text: a path holding markup must not become markup.
    const std::string shown = Utils::HTMLEscape(relative);
    std::string out;
    out.reserve(content.size() + shown.size() * 4 + 160);
    out += "<section data-path=\"";
    out += shown;
    out += "\" data-include=\"";
    out += found ? "true" : "false";
    out += "\">";
    out += "<div class=\"link\"><a href=\"";
    out += shown;
    out += "\" target=\"_self\" title=\"";
    out += shown;
    out += "\">";
    out += shown;
    out += "</a></div>";
    out += content;
    out += "</section>";
    return out;
}

}  // namespace Modules::Quirlo
