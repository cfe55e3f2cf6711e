#pragma once
// Stamps of every name that decides what a set of paths lead to: each name of each path in
// the folder it is looked up in, from the root down, links followed as the kernel follows
// them. While they all hold, no file those paths name was written, created, deleted or
// renamed, and no folder on the way to one was: an answer built from those files still
// stands. Other entries of the same folders (a busy temporary folder above) do not matter.
// Each regular file is watched itself as well: a name it is given later, and a write through
// that name, are seen too.
//
// Taken only where the kernel would report every change: a path that crosses a file system
// whose changes may come from elsewhere (network, user-space, kernel views), a file with
// more than one name (a write through its other name is reported to the other folder), or
// a folder that cannot be watched leaves no stamps at all, and the caller checks the slow way.

#include <memory>
#include <string>
#include <vector>

#include "Utils/FileWatch.h"

namespace Utils {

class PathStamps {
  public:
    // The stamps of every name on the way to each of `paths` (relative ones from the
    // working folder), taken now; null when any of them cannot be stamped (see above). Take
    // them before checking what the files hold: a change after that is then seen.
    static std::shared_ptr<const PathStamps> Take(FileWatch& watch,
                                                  const std::vector<std::string>& paths);

    // None of the names changed since the stamps were taken, as of the watch's last Refresh.
    bool Holds() const;
    // How many names are stamped.
    std::size_t size() const { return stamps_.size(); }

  private:
    std::vector<FileWatch::Stamp> stamps_;
};

}  // namespace Utils
