#pragma once
// Folders watched by the kernel (inotify), polled by whoever needs to know whether anything
// in them changed since a moment: a stored page whose files may have been saved, a file
// lookup that remembers where a name is not. Nobody waits on it and no thread reads it:
// `Refresh` reads what the kernel queued, and a caller refreshes just before it trusts a
// stamp, so a change whose write returned before the refresh is always seen.
//
// A folder counts as changed when an entry in it is created, deleted, renamed in or out,
// written or has its attributes changed, and when the folder itself is deleted or renamed
// (it is then "gone" for good; watching the path again watches whatever is there now). When
// the kernel's queue overflowed, every folder counts as changed. A rename of a folder above a
// watched one is not seen by the watched one: watch the ancestors too where that matters.
//
// Thread-safe. Watches stay until their folder goes, or the FileWatch ends; the kernel's
// per-user limit of watches bounds them, and past it `Watch` answers null.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Utils {

class FileWatch {
  public:
    // One watched folder: how many changes were seen in it, and whether it went.
    class Folder {
      public:
        std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
        // The changes of names only: an entry created, deleted or renamed in or out, the
        // attributes of the folder or of a folder in it; the queue's overflow and the folder
        // going count too. Writes to files do not: a lookup of paths through the folder
        // cannot tell them.
        std::uint64_t names() const { return names_.load(std::memory_order_acquire); }
        bool gone() const { return gone_.load(std::memory_order_acquire); }

      private:
        friend class FileWatch;
        std::atomic<std::uint64_t> changes_{0};
        std::atomic<std::uint64_t> names_{0};
        std::atomic<bool> gone_{false};
    };

    // A folder's count of changes at one moment. An empty stamp (a folder that could not be
    // watched) never holds.
    struct Stamp {
        std::shared_ptr<const Folder> folder;
        std::uint64_t changes = 0;
        // Nothing changed in the folder since the stamp was taken, as of the last Refresh.
        bool Holds() const {
            return folder != nullptr && !folder->gone() && folder->changes() == changes;
        }
    };

    // A folder's count of name changes at one moment: for whoever trusts only where paths
    // lead, not what files hold. An empty stamp never holds.
    struct NameStamp {
        std::shared_ptr<const Folder> folder;
        std::uint64_t names = 0;
        bool Holds() const {
            return folder != nullptr && !folder->gone() && folder->names() == names;
        }
    };

    // An inotify instance of its own; `available()` says whether the kernel gave one.
    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // The process's instance, made on first use.
    static FileWatch& Shared();

    bool available() const { return descriptor_ >= 0; }

    // The watch on `folder` (a path naming a directory, followed through links), set on
    // first asking; null when it cannot be watched (no such folder, not a folder, no inotify,
    // the kernel's limit reached).
    std::shared_ptr<const Folder> Watch(const std::string& folder);
    // Watch, and the folder's count of changes now.
    Stamp Take(const std::string& folder);
    // Watch, and the folder's count of name changes now.
    NameStamp TakeNames(const std::string& folder);
    // A stamp of one entry of `folder`: it fails when that name is created, deleted, renamed
    // in or out, written or has its attributes changed, when the folder goes, or when the
    // queue overflows; changes to the folder's other entries leave it alone. Empty when the
    // folder cannot be watched. The entry's count lasts as long as the folder's watch.
    Stamp TakeEntry(const std::string& folder, const std::string& name);
    // A stamp of the file `file` itself, whichever of its names it is reached by: it fails
    // when the file is written, has its attributes changed (a name added or removed among
    // them), is renamed or goes, or when the queue overflows. Empty when it cannot be watched.
    Stamp TakeFile(const std::string& file);

    // Reads what the kernel has queued and counts each change against its folder: one
    // non-blocking read when nothing is queued. Returns whether anything was counted.
    bool Refresh();
    // Refresh, unless another thread is reading the queue now: then nothing is read and false
    // is returned, and the caller must not trust a stamp on this refresh (it may look at the
    // files themselves instead). Never waits for another thread; true after a read.
    bool TryRefresh();

  private:
    // Counts one change against every folder (the queue overflowed).
    void touch_all();
    // The folder went: marked gone and forgotten, so a later Watch sets a new watch.
    void forget(int watch);
    // Counts the events of one read; lock_ is held.
    void count(const char* events, std::size_t size);
    // Reads and counts everything queued; read_lock_ is held. Whether anything was counted.
    bool read_queued();

    int descriptor_ = -1;
    // Guards the maps.
    std::mutex lock_;
    // One Refresh reads at a time: a caller that refreshed sees every change the kernel had
    // queued before it did, even those another caller's read took, as that read is counted
    // before the lock is let go. A caller that waited for the lock needs no read of its own
    // when a read began after it came (`reads_begun_` counts them).
    std::mutex read_lock_;
    std::atomic<std::uint64_t> reads_begun_{0};
    std::unordered_map<int, std::shared_ptr<Folder>> by_watch_;
    std::unordered_map<std::string, std::shared_ptr<Folder>> by_path_;
    // The entries stamped one by one, by their folder and name.
    std::unordered_map<const Folder*, std::unordered_map<std::string, std::shared_ptr<Folder>>>
        entries_;
};

}  // namespace Utils
