#pragma once
// What a file lookup knows of the route folders it tries, kept between requests while the
// kernel says nothing changed on the way to them: a folder that is not there (no call is
// needed to find nothing in it) or a folder held open (files are opened beneath the
// descriptor, not by walking its whole path again).
//
// Knowledge rests on FileWatch name stamps of every folder on the folder's path, from "/"
// down to the folder itself, or down to the last folder that exists when it is not there:
// a folder created, renamed, deleted or made a link anywhere on the way, or a change of a
// folder's permissions there, ends it. It is trusted only after a Refresh of the watch made
// after the change returned, so the answer is the one a fresh walk would give. A folder that
// cannot be known so (no inotify, the kernel's limit of watches, a symbolic link or ".." on
// the way, another separator than "/") is Unknown: the caller walks as it would without.
//
// Thread-safe. One entry per folder path asked for: route folders below roots, which the
// configuration bounds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "Utils/FileWatch.h"

namespace Managers {

class HeldFolders {
  public:
    enum class Kind { Unknown, Absent, Present };

    // One folder as it was found, and the stamps that say it is still so.
    struct Folder {
        Kind kind = Kind::Unknown;
        // Present: the folder, opened with O_PATH.
        Drivers::FileHandle handle;
        std::vector<Utils::FileWatch::NameStamp> stamps;
        // Unknown: when to try to know it again (a watch may be possible later).
        std::chrono::steady_clock::time_point retry{};
        bool Holds() const;

        // Present: whether `name` was noted missing from the folder. A name noted goes with
        // the folder as it was found: a name created in it fails the stamps, and the folder
        // is found again without the note.
        bool Missing(std::string_view name) const;
        // Present: notes `name` missing, found so after the stamps were taken. A few names
        // are kept; more are not noted.
        void NoteMissing(std::string_view name) const;

      private:
        mutable std::mutex missing_lock_;
        mutable std::vector<std::string> missing_;
    };

    // One request's use: the watch is refreshed at most once, on the first question that
    // needs it, and only when no other thread is reading it (else every answer of the
    // request is Unknown).
    class Request {
      public:
        explicit Request(HeldFolders& held) : held_(held) {}
        // What is true of `path` (a folder path as the lookup would open it) now: Absent or
        // Present as of a refresh made in this request, else Unknown. A folder known to be
        // there is answered Unknown while nothing has needed a refresh yet: opening by its
        // path costs one call, as a refresh would before its descriptor is used. With
        // `refresh`, a folder known to be there is looked at after a refresh too (whoever
        // asks trusts what is noted in it).
        std::shared_ptr<const Folder> Look(const std::string& path, bool refresh = false);
        // Whether this request read the watch itself: every change written before the read
        // is counted.
        bool Read() const { return refreshed_ && trusted_; }

      private:
        HeldFolders& held_;
        bool refreshed_ = false;
        // The refresh was made: stamps may be trusted in this request.
        bool trusted_ = false;
    };

    explicit HeldFolders(Utils::FileWatch& watch);
    // Whether the folders are watched by `watch`.
    bool Uses(const Utils::FileWatch& watch) const { return &watch_ == &watch; }
    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;

  private:
    // Works out what `path` is now, stamps taken before anything is looked at.
    std::shared_ptr<const Folder> know(const std::string& path) const;
    // What this thread last saw of `path` here, else what any thread left in `folders_`.
    std::shared_ptr<const Folder> recall(const std::string& path);
    // Keeps `folder` as what `path` is, for this thread and for all.
    void keep(const std::string& path, std::shared_ptr<const Folder> folder);

    // Names this instance in the threads' own copies (an address may be used again).
    const std::uint64_t id_;

    Utils::FileWatch& watch_;
    // Readers share it: a folder is worked out again only after a change.
    std::shared_mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<const Folder>> folders_;
};

}  // namespace Managers
