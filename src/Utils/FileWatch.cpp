#include "Utils/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace Utils {

namespace {

// Every way a folder's entries or the folder itself can change. IN_ONLYDIR refuses a path
// that is not a folder; reads and opens are not changes.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// The events that change where a path leads (an attribute change counts for folders only).
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// What changes a file itself. Added to a watch the inode may have already (a folder's).
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

// Tries `lock` a few turns awake: it is held for one read and a count, a microsecond.
bool TakeAwake(std::unique_lock<std::mutex>& lock) {
    for (int spin = 0; spin < 64 && !lock.try_lock(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return lock.owns_lock();
}

}  // namespace

FileWatch::FileWatch() : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileWatch::~FileWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileWatch& FileWatch::Shared() {
    // Never destroyed: pages and lookups may still hold stamps while the process ends.
    static FileWatch* shared = new FileWatch();
    return *shared;
}

std::shared_ptr<const FileWatch::Folder> FileWatch::Watch(const std::string& folder) {
    if (descriptor_ < 0 || folder.empty()) return nullptr;
    std::lock_guard lock(lock_);
    auto known = by_path_.find(folder);
    if (known != by_path_.end()) return known->second;
    const int watch = ::inotify_add_watch(descriptor_, folder.c_str(), kMask);
    if (watch < 0) return nullptr;
    // Another path to a folder already watched (a link) gets the same watch from the kernel.
    std::shared_ptr<Folder>& entry = by_watch_[watch];
    if (!entry) entry = std::make_shared<Folder>();
    by_path_.emplace(folder, entry);
    return entry;
}

FileWatch::Stamp FileWatch::Take(const std::string& folder) {
    std::shared_ptr<const Folder> watched = Watch(folder);
    if (!watched) return {};
    const std::uint64_t changes = watched->changes();
    return {std::move(watched), changes};
}

FileWatch::NameStamp FileWatch::TakeNames(const std::string& folder) {
    std::shared_ptr<const Folder> watched = Watch(folder);
    if (!watched) return {};
    const std::uint64_t names = watched->names();
    return {std::move(watched), names};
}

FileWatch::Stamp FileWatch::TakeEntry(const std::string& folder, const std::string& name) {
    if (descriptor_ < 0 || folder.empty()) return {};
    std::lock_guard lock(lock_);
    // Asked of the kernel every time: after a folder above was renamed, the path may lead
    // to another folder than the one watched under it before (the same one gives the same
    // watch back).
    const int watch = ::inotify_add_watch(descriptor_, folder.c_str(), kMask);
    if (watch < 0) return {};
    std::shared_ptr<Folder>& watched = by_watch_[watch];
    if (!watched) watched = std::make_shared<Folder>();
    by_path_.insert_or_assign(folder, watched);
    std::shared_ptr<Folder>& entry = entries_[watched.get()][name];
    if (!entry) entry = std::make_shared<Folder>();
    const std::uint64_t changes = entry->changes();
    return {entry, changes};
}

FileWatch::Stamp FileWatch::TakeFile(const std::string& file) {
    if (descriptor_ < 0 || file.empty()) return {};
    std::lock_guard lock(lock_);
    // Not kept by path: a path may name a folder's watch only.
    const int watch = ::inotify_add_watch(descriptor_, file.c_str(), kFileMask);
    if (watch < 0) return {};
    std::shared_ptr<Folder>& watched = by_watch_[watch];
    if (!watched) watched = std::make_shared<Folder>();
    const std::uint64_t changes = watched->changes();
    return {watched, changes};
}

void FileWatch::touch_all() {
    for (auto& [watch, folder] : by_watch_) {
        folder->names_.fetch_add(1, std::memory_order_release);
        folder->changes_.fetch_add(1, std::memory_order_release);
    }
    for (auto& [folder, names] : entries_) {
        for (auto& [name, entry] : names) entry->changes_.fetch_add(1, std::memory_order_release);
    }
}

void FileWatch::forget(int watch) {
    auto found = by_watch_.find(watch);
    if (found == by_watch_.end()) return;
    std::shared_ptr<Folder> folder = std::move(found->second);
    by_watch_.erase(found);
    folder->gone_.store(true, std::memory_order_release);
    folder->names_.fetch_add(1, std::memory_order_release);
    folder->changes_.fetch_add(1, std::memory_order_release);
    if (auto names = entries_.find(folder.get()); names != entries_.end()) {
        for (auto& [name, entry] : names->second) {
            entry->gone_.store(true, std::memory_order_release);
            entry->changes_.fetch_add(1, std::memory_order_release);
        }
        entries_.erase(names);
    }
    // Every path that led to it: another link may still name a folder, but not this one.
    std::vector<std::string> paths;
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        if (it->second != folder) {
            ++it;
            continue;
        }
        paths.push_back(it->first + '/');
        it = by_path_.erase(it);
    }
    // Nor do the paths below it lead to the folders watched under them before: those still
    // stand, but elsewhere, and asking for the path again watches what it names now.
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        const bool below = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return it->first.compare(0, path.size(), path) == 0;
        });
        it = below ? by_path_.erase(it) : std::next(it);
    }
}

bool FileWatch::Refresh() {
    if (descriptor_ < 0) return false;
    // Taken before the reader's lock: a read begun after this moment took everything the
    // kernel had queued before this call.
    const std::uint64_t entry = reads_begun_.load(std::memory_order_acquire);
    // Waited for awake a few turns before sleeping on it.
    std::unique_lock reading(read_lock_, std::defer_lock);
    if (!TakeAwake(reading)) reading.lock();
    // A read begun since this call began is over now that the lock is ours, and counted:
    // asking the kernel again could only find what came after this call.
    if (reads_begun_.load(std::memory_order_relaxed) != entry) return false;
    return read_queued();
}

bool FileWatch::TryRefresh() {
    if (descriptor_ < 0) return false;
    // A sleep is not worth it: a holder that was preempted would keep a waiter asleep for a
    // whole time slice.
    std::unique_lock reading(read_lock_, std::defer_lock);
    if (!TakeAwake(reading)) return false;
    read_queued();
    return true;
}

bool FileWatch::read_queued() {
    reads_begun_.fetch_add(1, std::memory_order_release);
    // Room for many events; one event with the longest name always fits.
    alignas(inotify_event) char buffer[16 * 1024];
    static_assert(sizeof(buffer) >= sizeof(inotify_event) + NAME_MAX + 1);
    bool counted = false;
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        counted = true;
        {
            std::lock_guard lock(lock_);
            count(buffer, static_cast<std::size_t>(got));
        }
        // A short read emptied the queue: asking again would only say so.
        if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof(buffer))
            break;
    }
    return counted;
}

void FileWatch::count(const char* events, std::size_t size) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof(event));
        const char* named = events + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            touch_all();
            continue;
        }
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            // A renamed folder keeps its watch in the kernel; the path no longer leads to it,
            // so the watch goes too.
            if ((event.mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(descriptor_, event.wd);
            forget(event.wd);
            continue;
        }
        auto found = by_watch_.find(event.wd);
        if (found == by_watch_.end()) continue;
        if ((event.mask & kNameEvents) != 0 ||
            (event.mask & (IN_ATTRIB | IN_ISDIR)) == (IN_ATTRIB | IN_ISDIR))
            found->second->names_.fetch_add(1, std::memory_order_release);
        found->second->changes_.fetch_add(1, std::memory_order_release);
        auto names = entries_.find(found->second.get());
        if (names == entries_.end() || event.len == 0) continue;
        auto entry = names->second.find(std::string(named, ::strnlen(named, event.len)));
        if (entry != names->second.end())
            entry->second->changes_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace Utils
