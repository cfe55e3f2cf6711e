#include "Managers/HeldFolders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <shared_mutex>

namespace Managers {

namespace {

using Clock = std::chrono::steady_clock;

// How long a folder that could not be known is walked the careful way before another try.
constexpr auto kRetry = std::chrono::seconds(1);

// The folder at `path` opened with O_PATH by the kernel's own walk, refused wherever a
// symbolic link lies on the way: the descriptor, or -errno.
int OpenFolderWithoutLinks(const std::string& path) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -errno;
}

std::shared_ptr<const HeldFolders::Folder> Unknown(Clock::time_point retry) {
    auto folder = std::make_shared<HeldFolders::Folder>();
    folder->retry = retry;
    return folder;
}

// What one thread last saw of a few folders, so that a lookup takes no lock shared with the
// other threads: entries are checked against their stamps like any other. A few per thread,
// the oldest given up first: a thread serves few applications, each with a few roots.
struct Recent {
    std::uint64_t owner = 0;
    std::string path;
    std::shared_ptr<const HeldFolders::Folder> folder;
};
constexpr std::size_t kRecentPerThread = 16;
thread_local std::vector<Recent> recent;

// Makes `folder` what this thread knows of `owner`'s `path`, giving up its oldest entry when
// it knows as many as it keeps.
void Remember(std::uint64_t owner, const std::string& path,
              std::shared_ptr<const HeldFolders::Folder> folder) {
    for (Recent& entry : recent) {
        if (entry.owner == owner && entry.path == path) {
            entry.folder = std::move(folder);
            return;
        }
    }
    if (recent.size() >= kRecentPerThread) recent.erase(recent.begin());
    recent.push_back(Recent{owner, path, std::move(folder)});
}

std::atomic<std::uint64_t> instances{0};

}  // namespace

HeldFolders::HeldFolders(Utils::FileWatch& watch)
    : id_(instances.fetch_add(1, std::memory_order_relaxed) + 1), watch_(watch) {}

std::shared_ptr<const HeldFolders::Folder> HeldFolders::recall(const std::string& path) {
    for (const Recent& entry : recent) {
        if (entry.owner == id_ && entry.path == path) return entry.folder;
    }
    std::shared_ptr<const Folder> known;
    {
        std::shared_lock lock(lock_);
        auto found = folders_.find(path);
        if (found != folders_.end()) known = found->second;
    }
    if (known) Remember(id_, path, known);
    return known;
}

void HeldFolders::keep(const std::string& path, std::shared_ptr<const Folder> folder) {
    {
        std::unique_lock lock(lock_);
        folders_[path] = folder;
    }
    Remember(id_, path, std::move(folder));
}

bool HeldFolders::Folder::Holds() const {
    for (const Utils::FileWatch::NameStamp& stamp : stamps) {
        if (!stamp.Holds()) return false;
    }
    return true;
}

bool HeldFolders::Folder::Missing(std::string_view name) const {
    std::lock_guard lock(missing_lock_);
    return std::find(missing_.begin(), missing_.end(), name) != missing_.end();
}

void HeldFolders::Folder::NoteMissing(std::string_view name) const {
    // Each file answered has a few copies looked for: a folder of many files notes the
    // first few, and the rest are opened as before.
    constexpr std::size_t kNoted = 64;
    std::lock_guard lock(missing_lock_);
    if (missing_.size() < kNoted &&
        std::find(missing_.begin(), missing_.end(), name) == missing_.end())
        missing_.emplace_back(name);
}

std::shared_ptr<const HeldFolders::Folder> HeldFolders::Request::Look(const std::string& path,
                                                                      bool refresh) {
    std::shared_ptr<const Folder> known = held_.recall(path);
    if (known && known->kind == Kind::Unknown && Clock::now() < known->retry) return known;
    static const std::shared_ptr<const Folder> unknown = std::make_shared<const Folder>();
    if (known && known->kind == Kind::Present && !refreshed_ && !refresh) return unknown;
    if (!refreshed_) {
        // Another thread reading the watch now would make this one wait, asleep when that
        // thread lost its core: the request walks the careful way instead.
        trusted_ = held_.watch_.TryRefresh();
        refreshed_ = true;
    }
    if (!trusted_) return unknown;
    if (known && known->kind != Kind::Unknown && known->Holds()) return known;
    std::shared_ptr<const Folder> fresh = held_.know(path);
    held_.keep(path, fresh);
    return fresh;
}

std::shared_ptr<const HeldFolders::Folder> HeldFolders::know(const std::string& path) const {
    constexpr auto never = Clock::time_point::max();
    // Another separator, or a path whose folders are not all below one another, is not
    // worked out here.
    if (!watch_.available() || path.empty() || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos)
        return Unknown(never);
    std::string absolute;
    if (path.front() != '/') {
        char working[PATH_MAX];
        if (::getcwd(working, sizeof working) == nullptr) return Unknown(Clock::now() + kRetry);
        absolute = working;
    }
    // The folders on the way, "/" first, each a prefix of the next.
    std::vector<std::string> way{"/"};
    std::string current;
    const std::string whole = absolute + "/" + path;
    for (size_t at = 0; at <= whole.size();) {
        size_t end = whole.find('/', at);
        if (end == std::string::npos) end = whole.size();
        const std::string_view segment(whole.data() + at, end - at);
        at = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return Unknown(never);
        current.append("/").append(segment);
        way.push_back(current);
    }

    // Stamps first, then the look: a change after a stamp ends it, one before is seen.
    auto folder = std::make_shared<Folder>();
    for (const std::string& step : way) {
        Utils::FileWatch::NameStamp stamp = watch_.TakeNames(step);
        if (!stamp.folder) break;
        folder->stamps.push_back(std::move(stamp));
    }
    const size_t watched = folder->stamps.size();
    const Clock::time_point retry = Clock::now() + kRetry;
    if (watched == way.size()) {
        const int fd = OpenFolderWithoutLinks(way.back());
        if (fd < 0) return Unknown(-fd == ENOSYS ? never : retry);
        folder->kind = Kind::Present;
        folder->handle = Drivers::FileHandle(fd);
        return folder;
    }
    // The first folder on the way that could not be watched: when nothing is there, or
    // something that is not a folder, the stamps of the folders above it say whether one
    // appears.
    if (watched == 0) return Unknown(retry);
    const int fd = OpenFolderWithoutLinks(way[watched]);
    if (fd >= 0) {
        ::close(fd);
        return Unknown(retry);
    }
    if (-fd != ENOENT && -fd != ENOTDIR) return Unknown(-fd == ENOSYS ? never : retry);
    folder->kind = Kind::Absent;
    return folder;
}

}  // namespace Managers
