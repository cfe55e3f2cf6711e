#include "Drivers/URLPathDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "HTTP/Mime.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Patterns.h"
#include "Utils/Utils.h"

namespace Drivers {

namespace {

// How many texts (inline JSON or file names) may lead one into another, and how deep lists
// may nest, before LoadJSON stops following: a configuration chain never comes near either,
// a hostile or looping one must not run the stack out.
constexpr int kMaxNestedTexts = 16;
constexpr int kMaxNestedLists = 256;

// A path with a NUL byte would name a different file to the system than to us.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Reads the rest of the open file `fd` into `out`, sized from `expected`.
bool ReadOpenFile(int fd, std::uint64_t expected, std::string& out) {
    if (expected > 0) out.reserve(static_cast<size_t>(expected));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        if (got == 0) return true;
        out.append(buffer, static_cast<size_t>(got));
    }
}

// Opens `path` for reading when it names a regular file; -1 otherwise. Anything else (a
// directory, a pipe, a device that never ends) reads as nothing, so a bad path can neither
// block nor fill the memory.
int OpenRegularFile(const std::string& path, struct stat& info) {
    if (path.empty() || HasNul(path)) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads a whole regular file.
bool ReadRegularFile(const std::string& path, std::string& out) {
    out.clear();
    struct stat info {};
    int fd = OpenRegularFile(path, info);
    if (fd < 0) return false;
    bool ok = ReadOpenFile(fd, static_cast<std::uint64_t>(info.st_size), out);
    ::close(fd);
    return ok;
}

bool EntryExists(const std::string& path) {
    if (path.empty() || HasNul(path)) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The name that identifies a file on the current chain of references, however it was
// written.
std::string FileIdentity(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical.string();
}

}  // namespace

struct URLPathDriver::LoadState {
    std::vector<std::string> files;  // the files being loaded, outermost first
};

URLPathDriver::URLPathDriver(Models::KovraModel kovra, const std::string& executable)
    : kovra(kovra), is_dos(executable.find('\\') != std::string::npos), slash(is_dos ? "\\" : "/") {
    root_paths.push_back("");
    std::string path = executable;
    if (!path.empty()) {
        root_paths.push_back(path);
        for (int i = 0; i < 3; ++i) {
            Utils::PatternMatch parent =
                Utils::Patterns.Match(path, Utils::Patterns.RE_PARENT_PATH);
            if (parent.Ok && parent.Groups.size() > 1) path = parent.Groups[1];
            if (path.empty()) break;
            root_paths.push_back(path);
        }
    }
}

std::unique_ptr<URLPathDriver> NewURLPathDriver(Models::KovraModel kovra) {
    auto driver = std::make_unique<URLPathDriver>(kovra, GetCurrentDirectory());
    Models::DebugPrint(Utils::Value(driver->GetRootPaths()));
    return driver;
}

std::string URLPathDriver::FixPath(const std::string& path) const {
    return Utils::Patterns.Replace(path, Utils::Patterns.RE_SLASH, std::string_view(slash));
}

std::string URLPathDriver::GetAbsolutePath(const std::string& path,
                                           const Utils::TextList* roots) const {
    auto candidate_of = [&](const std::string& root) {
        return FixPath(root.empty() ? path : root + slash + path);
    };
    if (roots) {
        for (const std::string& root : *roots) {
            std::string candidate = candidate_of(root);
            if (EntryExists(candidate)) return candidate;
        }
    }
    for (const std::string& root : root_paths) {
        std::string candidate = candidate_of(root);
        if (EntryExists(candidate)) return candidate;
    }
    return path;
}

std::string URLPathDriver::GetSlash() const { return slash; }

Utils::Bytes URLPathDriver::LoadBinaryFile(const std::string& path) const {
    Utils::Bytes bytes;
    ReadRegularFile(GetAbsolutePath(path), bytes.data);
    return bytes;
}

std::string URLPathDriver::LoadFile(const std::string& path) const {
    std::string text;
    ReadRegularFile(GetAbsolutePath(path), text);
    return text;
}

void URLPathDriver::LoadJSON(const Utils::Value& inputs,
                             const std::function<void(const Utils::Value&)>& callback,
                             bool only_dictionaries) const {
    LoadState state;
    load_json(inputs, callback, only_dictionaries, state, 0, 0);
}

void URLPathDriver::load_json(const Utils::Value& inputs,
                              const std::function<void(const Utils::Value&)>& callback,
                              bool only_dictionaries, LoadState& state, int texts,
                              int lists) const {
    if (const std::string* text = inputs.As<std::string>()) {
        if (texts >= kMaxNestedTexts) return;
        Utils::Value decoded;
        if (Utils::JSONDecode(*text, decoded)) {
            load_json(decoded, callback, only_dictionaries, state, texts + 1, lists);
            return;
        }
        std::string file = GetAbsolutePath(*text);
        std::string identity = FileIdentity(file);
        if (std::find(state.files.begin(), state.files.end(), identity) != state.files.end())
            return;
        std::string content;
        if (!ReadRegularFile(file, content)) return;
        if (!Utils::JSONDecode(content, decoded)) {
            // Still contributes nothing; but the user learns which file and where.
            Models::ReportJSONFileProblem(file, content);
            return;
        }
        state.files.push_back(identity);
        load_json(decoded, callback, only_dictionaries, state, texts + 1, lists);
        state.files.pop_back();
    } else if (inputs.Is<Utils::DictionaryPtr>()) {
        if (callback) callback(inputs);
    } else if (const Utils::ListPtr* list = inputs.As<Utils::ListPtr>()) {
        if (!only_dictionaries) {
            if (callback) callback(inputs);
            return;
        }
        if (lists >= kMaxNestedLists) return;
        // Held here so the elements outlive anything the callback does with the list.
        Utils::ListPtr elements = *list;
        for (const Utils::Value& element : *elements)
            load_json(element, callback, only_dictionaries, state, texts, lists + 1);
    }
    // Null, flags, numbers and program values load nothing.
}

std::string GetCurrentDirectory() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !executable.empty()) return executable.string();
    std::filesystem::path working = std::filesystem::current_path(error);
    if (!error) return working.string();
    return "";
}

std::string GetExtension(std::string_view path) {
    Utils::PatternMatch match = Utils::Patterns.Match(path, Utils::Patterns.RE_EXTENSION);
    if (!match.Ok || match.Groups.size() < 2) return "";
    return match.Groups[1];
}

std::string GetMime(std::string_view path) {
    return HTTP::SystemMimeTypes().Find("." + GetExtension(path));
}

bool FileExists(const std::string& path) {
    if (path.empty() || HasNul(path)) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::optional<std::chrono::system_clock::time_point> LastDateModified(const std::string& path) {
    if (path.empty() || HasNul(path)) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

int OpenFileForReading(const std::string& path, FileContent& content) {
    struct stat info {};
    int fd = OpenRegularFile(path, info);
    if (fd < 0) return -1;
    content.found = true;
    content.size = static_cast<std::uint64_t>(info.st_size);
    content.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return fd;
}

FileContent LoadFileUpTo(const std::string& path, std::uint64_t limit) {
    FileContent content;
    int fd = OpenFileForReading(path, content);
    if (fd < 0) return content;
    if (content.size <= limit) content.loaded = ReadOpenFile(fd, content.size, content.data);
    ::close(fd);
    return content;
}

}  // namespace Drivers
