#include "Utils/PathStamps.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace Utils {

namespace {

// The kernel's own bound on links met while resolving one path.
constexpr int kMaxLinks = 40;

// File systems whose files change without the local kernel writing them, or that report
// nothing: network and user-space file systems, and the kernel's views of itself.
bool ReportsEveryChange(const std::string& folder) {
    struct statfs described {};
    if (::statfs(folder.c_str(), &described) != 0) return false;
    switch (static_cast<unsigned long>(described.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
        case 0x9FA0UL:      // proc
        case 0x62656572UL:  // sysfs
            return false;
        default:
            return true;
    }
}

std::string Parent(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string Child(const std::string& folder, std::string_view name) {
    std::string child = folder;
    if (child.back() != '/') child += '/';
    child += name;
    return child;
}

// Pushes the names of `path` in front of `names`, in order.
void PushNames(std::string_view path, std::deque<std::string>& names) {
    std::vector<std::string> found;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string_view::npos) to = path.size();
        if (to > from) found.emplace_back(path.substr(from, to - from));
        from = to + 1;
    }
    names.insert(names.begin(), found.begin(), found.end());
}

// A name looked up in a folder.
struct Entry {
    std::string folder;
    std::string name;
    bool operator==(const Entry&) const = default;
};

struct EntryHash {
    std::size_t operator()(const Entry& entry) const {
        return std::hash<std::string>()(entry.folder) * 31 + std::hash<std::string>()(entry.name);
    }
};

// Walks `path` name by name as the kernel resolves it, adding to `entries` every name looked
// up and the folder it is looked up in. False when the path cannot be stamped.
bool AddEntries(const std::string& path, std::vector<Entry>& entries,
                std::vector<std::string>& files) {
    std::string at = "/";
    std::deque<std::string> names;
    if (path.empty()) return false;
    if (path.front() == '/') {
        PushNames(path, names);
    } else {
        char working[PATH_MAX];
        if (::getcwd(working, sizeof working) == nullptr) return false;
        PushNames(std::string(working) + '/' + path, names);
    }
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // `at` holds no link: its parent is the one the kernel goes to, and the way
            // there was stamped on the way down.
            at = Parent(at);
            continue;
        }
        entries.push_back({at, name});
        const std::string next = Child(at, name);
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            // Nothing there (its coming is seen in `at`), or a folder that may not be
            // searched, whose answers do not change while it stays so.
            return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks) return false;
            char target[PATH_MAX];
            const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
            const std::string_view text(target, static_cast<std::size_t>(length));
            PushNames(text, names);
            if (text.front() == '/') at.resize(1);  // "/": every `at` starts with it
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            if (S_ISREG(status.st_mode)) {
                // A write through another name of the file is reported to that name's
                // folder, not to this one: such a file is not trusted to the stamps.
                if (status.st_nlink > 1) return false;
                // The file itself is watched too, so that a name given to it later (and a
                // write through that name) is seen.
                files.push_back(next);
            }
            // Names below a file find nothing until it is replaced, which `at` sees.
            return true;
        }
        at = next;
    }
    return true;
}

}  // namespace

std::shared_ptr<const PathStamps> PathStamps::Take(FileWatch& watch,
                                                   const std::vector<std::string>& paths) {
    if (!watch.available()) return nullptr;
    // What happened before this moment is counted now, not against the new stamps.
    watch.Refresh();
    std::vector<Entry> entries;
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        if (!AddEntries(path, entries, files)) return nullptr;
    }
    auto stamps = std::make_shared<PathStamps>();
    std::unordered_set<Entry, EntryHash> seen;
    std::unordered_set<std::string> examined;
    for (const Entry& entry : entries) {
        if (!seen.insert(entry).second) continue;
        if (examined.insert(entry.folder).second && !ReportsEveryChange(entry.folder))
            return nullptr;
        FileWatch::Stamp stamp = watch.TakeEntry(entry.folder, entry.name);
        if (!stamp.folder) return nullptr;
        stamps->stamps_.push_back(std::move(stamp));
    }
    std::unordered_set<std::string> watched;
    for (const std::string& file : files) {
        if (!watched.insert(file).second) continue;
        FileWatch::Stamp stamp = watch.TakeFile(file);
        if (!stamp.folder) return nullptr;
        stamps->stamps_.push_back(std::move(stamp));
    }
    return stamps;
}

bool PathStamps::Holds() const {
    for (const FileWatch::Stamp& stamp : stamps_) {
        if (!stamp.Holds()) return false;
    }
    return true;
}

}  // namespace Utils
