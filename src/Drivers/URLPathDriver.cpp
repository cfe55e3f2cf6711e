#include "Drivers/URLPathDriver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "HTTP/Mime.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Patterns.h"
#include "Utils/Program.h"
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

URLPathDriver::URLPathDriver(const Models::KovraModel&, const std::string& executable)
    : is_dos(executable.find('\\') != std::string::npos), slash(is_dos ? "\\" : "/") {
    root_paths.emplace_back();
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
    // Most paths already have single "/" separators and come out as they went in: they are
    // spared the pattern replace, the costliest step of a static request.
    auto clean = [&path] {
        // One pass: find("//") alone stopped at every single slash.
        const size_t size = path.size();
        for (size_t i = 0; i < size; ++i) {
            if (path[i] == '\\' || (path[i] == '/' && i + 1 < size && path[i + 1] == '/'))
                return false;
        }
        return true;
    };
    if (slash == "/" && clean()) return path;
    // Every run of separators made one, as the pattern RE_SLASH would, without the pattern:
    // a route folder written from the root ("/Public") below a root doubles a slash on
    // every lookup.
    // Appended a run at a time: a route folder below a root takes this way on every lookup.
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    std::string fixed;
    fixed.reserve(path.size() + slash.size());
    const size_t size = path.size();
    for (size_t i = 0; i < size;) {
        size_t end = i;
        while (end < size && !separator(path[end])) ++end;
        fixed.append(path, i, end - i);
        if (end == size) break;
        fixed += slash;
        for (i = end; i < size && separator(path[i]);) ++i;
    }
    return fixed;
}

std::string URLPathDriver::GetAbsolutePath(const std::string& path,
                                           const Utils::TextList* roots) const {
    std::string found = path;
    ForEachCandidate(path, roots, [&found](std::string&& candidate) {
        if (!EntryExists(candidate)) return 0;
        found = std::move(candidate);
        return 1;
    });
    return found;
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
    if (std::string executable = Utils::ExecutablePath(); !executable.empty()) return executable;
    std::error_code error;
    std::filesystem::path working = std::filesystem::current_path(error);
    if (!error) return working.string();
    return "";
}

namespace {

// The extension of `path` without its dot, found without the pattern when it is plain ASCII
// (every name a site ships, in practice); `nullopt` when only the pattern can say.
std::optional<std::string_view> PlainExtension(std::string_view path) {
    const size_t last = path.find_last_of("./\\");
    if (last == std::string_view::npos || path[last] != '.') return std::string_view();
    const std::string_view extension = path.substr(last + 1);
    for (const char c : extension) {
        // The pattern reads UTF-8: what invalid bytes after the dot give is its to say.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return extension;
}

}  // namespace

std::string GetExtension(std::string_view path) {
    if (const std::optional<std::string_view> plain = PlainExtension(path))
        return std::string(*plain);
    Utils::PatternMatch match = Utils::Patterns.Match(path, Utils::Patterns.RE_EXTENSION);
    if (!match.Ok || match.Groups.size() < 2) return "";
    return match.Groups[1];
}

std::string GetMime(std::string_view path) {
    if (const std::optional<std::string_view> plain = PlainExtension(path)) {
        // The dot is still in `path`, just before the extension.
        const std::string_view dotted =
            plain->empty() ? std::string_view()
                           : std::string_view(plain->data() - 1, plain->size() + 1);
        return HTTP::SystemMimeTypes().Find(dotted);
    }
    std::string extension(1, '.');
    extension += GetExtension(path);
    return HTTP::SystemMimeTypes().Find(extension);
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

namespace {

void Describe(const struct stat& info, FileContent& content) {
    content.found = true;
    content.size = static_cast<std::uint64_t>(info.st_size);
    content.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `each` with every segment of `path` split at "/" and "\"; stops at the first
// segment for which it returns false.
template <class Each>
bool EverySegment(std::string_view path, Each each) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (!each(path.substr(start, end - start), start == 0)) return false;
        start = end + 1;
    }
    return true;
}

// How many symbolic links one lookup may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// Set once the kernel has said it has no openat2: every later lookup walks by segments.
std::atomic<bool> no_openat2{false};

}  // namespace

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
        // The size fstat gave is what the answer announces: once it is in, the read that
        // would only confirm the end is spared.
        if (expected > 0 && out.size() >= expected) return true;
    }
}

bool DescribeOpenFile(int fd, FileContent& content) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Describe(info, content);
    return true;
}

int OpenFileForReading(const std::string& path, FileContent& content) {
    struct stat info {};
    int fd = OpenRegularFile(path, info);
    if (fd < 0) return -1;
    Describe(info, content);
    return fd;
}

std::optional<std::string> DecodeFilePath(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\0') return std::nullopt;
        if (c != '%') {
            decoded += c;
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        int high = HexDigit(path[i + 1]);
        int low = HexDigit(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char byte = static_cast<char>(high * 16 + low);
        if (byte == '/' || byte == '\\' || byte == '\0') return std::nullopt;
        decoded += byte;
        i += 2;
    }
    return decoded;
}

bool ServablePath(std::string_view path, bool dot_segments) {
    return EverySegment(path, [dot_segments](std::string_view segment, bool first) {
        if (segment == "..") return false;
        // "." names the folder it stands in, nothing hidden.
        if (dot_segments || segment == "." || !segment.starts_with('.')) return true;
        // The one place of a site that well-known clients look for by a dotted name.
        return first && segment == ".well-known";
    });
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

int OpenBeneathBySegments(int folder, std::string_view relative, int flags) {
    // The folders walked so far below `folder`, innermost last; ".." leaves one, and never
    // `folder` itself.
    std::vector<FileHandle> walked;
    auto current = [&] { return walked.empty() ? folder : walked.back().Get(); };
    std::deque<std::string> left;
    auto push_segments = [&left](std::string_view path) {
        std::deque<std::string> segments;
        EverySegment(path, [&segments](std::string_view segment, bool) {
            if (!segment.empty() && segment != ".") segments.emplace_back(segment);
            return true;
        });
        left.insert(left.begin(), segments.begin(), segments.end());
    };
    push_segments(relative);
    int links = 0;
    while (!left.empty()) {
        std::string segment = std::move(left.front());
        left.pop_front();
        if (segment == "..") {
            if (walked.empty()) return -EXDEV;
            walked.pop_back();
            continue;
        }
        const bool last = left.empty();
        int fd = ::openat(current(), segment.c_str(),
                          last ? (flags | O_NOFOLLOW | O_CLOEXEC)
                               : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd >= 0) {
            if (last) return fd;
            walked.emplace_back(fd);
            continue;
        }
        const int error = errno;
        if (error != ELOOP && error != ENOTDIR) return -error;
        // Perhaps a link: its target is walked in its place, by the same rule.
        char target[PATH_MAX];
        ssize_t length = ::readlinkat(current(), segment.c_str(), target, sizeof target);
        if (length < 0) return -error;
        if (++links > kMaxLinks) return -ELOOP;
        std::string_view text(target, static_cast<size_t>(length));
        if (text.starts_with('/')) return -EXDEV;
        push_segments(text);
    }
    // The path named the folder itself, or a folder reached through "..": opened as such.
    int fd = ::openat(current(), ".", flags | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

std::optional<int> OpenBelowFolderPath(const std::string& folder, const std::string& relative,
                                       int flags) {
    if (folder.empty() || relative.empty() || relative.starts_with('/') || HasNul(folder) ||
        HasNul(relative) || no_openat2.load(std::memory_order_relaxed))
        return std::nullopt;
    // Without ".." a walk only descends, so the file is below the folder the path names.
    if (!ServablePath(relative, true)) return std::nullopt;
    std::string path;
    path.reserve(folder.size() + 1 + relative.size());
    path.append(folder).append("/").append(relative);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Out of descriptors or memory says nothing of the path: the careful walk would only
    // meet it again and could take it for "nothing there".
    if (errno == ENOENT || errno == ENOTDIR || errno == EMFILE || errno == ENFILE ||
        errno == ENOMEM)
        return -errno;
    if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
}

int FolderOpener::Open(const std::string& folder, const std::string& relative, int flags,
                       bool links_anywhere) {
    if (!walked_) {
        if (std::optional<int> fd = OpenBelowFolderPath(folder, relative, flags)) return *fd;
        walked_ = true;
        folder_ = FileHandle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Out of descriptors or memory for now: the same call may succeed a moment later.
        if (!folder_ && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
            walked_ = false;
            return -errno;
        }
    }
    if (!folder_) return -ENOENT;
    return OpenBeneath(folder_.Get(), relative, flags, links_anywhere);
}

int OpenBeneath(int folder, const std::string& relative, int flags, bool links_anywhere) {
    const char* name = relative.empty() ? "." : relative.c_str();
    if (links_anywhere) {
        int fd = ::openat(folder, name, flags | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    if (!no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename raced the walk; the kernel asks for another try.
        for (int attempt = 0; attempt < 3; ++attempt) {
            long fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EAGAIN) continue;
            if (errno != ENOSYS && errno != EPERM) return -errno;
            // No openat2 here (or a filter forbids it): walk by segments from now on.
            if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return OpenBeneathBySegments(folder, relative, flags);
}

}  // namespace Drivers
