/*
 * Keeps two maps of inotify watches and a list of open streams under one mutex, and passes file
 * changes from the former to the latter. WatchTree and WatchFileFolder add watches through
 * add_locked. The thread in run reads the kernel's events, adds folders that appear below a tree,
 * and calls notify once the waiting time has passed. Subscriber turns the functions in a stream's
 * dictionary into a Client and hands it to Subscribe; AddScript puts the listening script into a
 * page.
 */
#include "Managers/LiveReload.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Models/DebugModel.h"

namespace Managers {

namespace {

// What counts as a change. Reads (open, access, a close without writing) do not: the server
// reads these files for every page. Nor does a write alone: a file kept open and appended to
// (a log below a route folder) would reload every page on every request; a save ends with a
// close, a rename or a new file.
constexpr std::uint32_t kChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF;

// The event the script reloads on.
constexpr std::string_view kEvent = "reload";

// The page's listener: on the event it reloads the page. Should the stream end (a stop,
// a reload of the server's settings), the browser opens it again by itself.
const std::string& Script() {
    // Built on the first call and then shared; the language makes that first initialization safe
    // between threads.
    static const std::string script = "<script>(function(){var s=new EventSource(\"" +
                                      std::string(LiveReload::kPath) +
                                      "\");s.onmessage=function(){s.close();location.reload();};"
                                      "})();</script>\n";
    return script;
}

// Adds a slash only where one is missing: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
std::string Join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    return path;
}

// lstat looks at the entry itself, so a symbolic link to a folder is not a folder here, in line
// with IN_DONT_FOLLOW on the watches.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

LiveReload::LiveReload() {
    // Non-blocking, since run reads until nothing is left; a blocking read would hold the thread
    // there, deaf to the wake-up and to the send time.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        problem_ = std::string("inotify: ") + std::strerror(errno);
        return;
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        problem_ = std::string("eventfd: ") + std::strerror(errno);
        ::close(inotify_);
        // With -1, add_locked returns at once and the destructor does not close the descriptor a
        // second time.
        inotify_ = -1;
        return;
    }
    // Started last, because run polls both descriptors from its first turn.
    thread_ = std::thread([this] { run(); });
}

LiveReload::~LiveReload() {
    if (thread_.joinable()) {
        // An eventfd takes an eight-byte integer; any nonzero count makes it readable and ends the
        // thread's poll.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join, as the thread polls and reads these descriptors until it
    // returns.
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    std::vector<Client> clients;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so that the close functions run without holding it.
        clients.swap(clients_);
    }
    for (Client& client : clients) {
        if (client.close) client.close();
    }
}

void LiveReload::WatchTree(const std::string& folder) {
    std::lock_guard lock(mutex_);
    add_locked(folder, true);
}

void LiveReload::WatchFileFolder(const std::string& file) {
    // "a.html" gives ".", "/a.html" gives "/", and "/srv/t/a.html" gives "/srv/t".
    const std::size_t slash = file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : file.substr(0, slash);
    std::lock_guard lock(mutex_);
    add_locked(folder, false);
}

// An inotify watch covers one folder and not those below it, so a tree is walked with a list of
// pending folders and each gets its own watch. The caller holds mutex_, as both maps change here.
void LiveReload::add_locked(const std::string& top, bool tree) {
    if (inotify_ < 0) return;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        auto known = folders_.find(folder);
        // A folder watched as a tree has its subfolders watched too; a plain watch is
        // upgraded below.
        if (known != folders_.end() && (known->second || !tree)) continue;
        if (known == folders_.end()) {
            if (watches_.size() >= kMostWatches) {
                if (!full_reported_) {
                    full_reported_ = true;
                    Models::DebugPrint("live_reload: watching", kMostWatches,
                                       "folders at most; not watched:", folder);
                }
                // Ends the whole walk, the pending folders included; watches already added stay.
                return;
            }
            // The watch comes before the listing: a subfolder created in between shows up in the
            // listing, as an event, or as both, and the second sighting ends at the look-up above.
            const int wd = ::inotify_add_watch(inotify_, folder.c_str(),
                                               kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
            // A folder that vanished or may not be read is passed over, and the walk goes on with
            // the rest.
            if (wd < 0) continue;
            watches_[wd] = {folder, tree};
            folders_[folder] = tree;
        } else {
            // The kernel's watch stays as it is; only the flag changes, in both maps, because run
            // decides by the one in watches_ whether to follow new folders.
            known->second = true;
            for (auto& [wd, watched] : watches_) {
                if (watched.first == folder) watched.second = true;
            }
        }
        if (!tree) continue;
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = Join(folder, name);
            // Some file systems leave the type unknown; only then is the extra lstat paid for.
            if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && IsFolder(path)))
                pending.push_back(path);
        }
        ::closedir(listing);
    }
}

void LiveReload::Subscribe(Client client) {
    std::lock_guard lock(mutex_);
    // Without this sweep, streams closed while no file changes would pile up until the next event.
    std::erase_if(clients_, [](const Client& held) { return !held.open || !held.open(); });
    clients_.push_back(std::move(client));
}

// Counts what the list holds, so a stream closed since the last sweep is still included.
std::size_t LiveReload::Clients() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

// Takes the mutex itself, so the caller must not hold it; the send functions run under it and must
// not call back into this object's locking methods.
void LiveReload::notify() {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_,
                  [](const Client& client) { return !client.send || !client.send(kEvent); });
}

// Each turn waits for a change, the wake-up or the send time, sends if the time has come, then
// drains the inotify queue.
void LiveReload::run() {
    using Clock = std::chrono::steady_clock;
    // Room for many events at once; inotify hands whole events only.
    alignas(inotify_event) char buffer[64 * 1024];
    bool due = false;
    Clock::time_point send_at{};
    for (;;) {
        // A negative timeout waits without limit, right while no event is due.
        int timeout = -1;
        if (due) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(send_at - Clock::now());
            // Clamped at zero, since a send time already past would give a negative number and
            // poll would wait forever.
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(waits, 2, timeout);
        // After an interrupting signal the loop goes on: revents still hold their initial zeros,
        // so nothing is taken for an event.
        if (ready < 0 && errno != EINTR) return;
        if (waits[1].revents) return;
        // Checked on every turn and not just on a timeout, so a steady flow of changes cannot put
        // the event off.
        if (due && Clock::now() >= send_at) {
            due = false;
            notify();
        }
        if (ready <= 0 || !(waits[0].revents & POLLIN)) continue;
        bool changed = false;
        for (;;) {
            const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
            if (got <= 0) break;
            // Held for one buffer's events and released before the next turn, where notify takes
            // the same mutex.
            std::lock_guard lock(mutex_);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Moved on before any of the continues below; the name's length varies, so the
                // step is the header plus event->len.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Events were lost: whatever they were, the page may have changed.
                if (event->mask & IN_Q_OVERFLOW) {
                    changed = true;
                    continue;
                }
                auto watch = watches_.find(event->wd);
                if (watch == watches_.end()) continue;
                if (event->mask & IN_IGNORED) {
                    // The folder is gone (or unmounted): its watch with it.
                    folders_.erase(watch->second.first);
                    // Goes second, as the path erased from folders_ is read from this entry. With
                    // both gone, a folder made again under the same path can get a new watch.
                    watches_.erase(watch);
                    continue;
                }
                if (!(event->mask & kChanges)) continue;
                changed = true;
                const bool new_folder =
                    (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO));
                // A folder moved in may already hold others, hence the full walk; a folder under a
                // plain watch is not followed.
                if (new_folder && watch->second.second && event->len > 0) {
                    // Copied, since adding may move the map's entries.
                    const std::string parent = watch->second.first;
                    add_locked(Join(parent, event->name), true);
                }
            }
        }
        // The first change sets the time and later ones leave it: changes at 0, 20 and 45 ms give
        // one event at about 50 ms, and one at 60 ms starts the next wait.
        if (changed && !due) {
            due = true;
            send_at = Clock::now() + kCoalesce;
        }
    }
}

// The returned function holds its own shared pointer, so the watcher lives at least as long as
// that function does.
Utils::Value LiveReload::Subscriber(const std::shared_ptr<LiveReload>& reload) {
    return Utils::Value(Utils::Function{[reload](const Utils::List& arguments) -> Utils::Value {
        const Utils::DictionaryPtr* stream =
            arguments.empty() ? nullptr : arguments[0].As<Utils::DictionaryPtr>();
        if (!stream || !*stream) return Utils::Value(false);
        // Copies the function out, so the client does not depend on the dictionary; a missing name
        // gives an empty Function, which the callers test through `call`.
        auto function = [&stream](std::string_view name) {
            auto it = (*stream)->find(name);
            const Utils::Function* found =
                it == (*stream)->end() ? nullptr : it->second.As<Utils::Function>();
            return found ? *found : Utils::Function{};
        };
        Client client;
        client.send = [send = function("send")](std::string_view event) {
            // A stream without "send" answers false, and notify then drops it.
            return send.call && Utils::Get<bool>(send.call({Utils::Value(std::string(event))}));
        };
        client.open = [open = function("open")] {
            return open.call && Utils::Get<bool>(open.call({}));
        };
        client.close = [close = function("close")] {
            if (close.call) close.call({});
        };
        reload->Subscribe(std::move(client));
        return Utils::Value(true);
    }});
}

std::string LiveReload::AddScript(std::string page) {
    // The last "</body>", in whatever case the template wrote it.
    std::size_t at = std::string::npos;
    // Searches from the end, one "<" at a time. In "<p></BODY></html>" it tries position 10,
    // "</html>", then position 3, which matches in lower case, and the script goes in there.
    for (std::size_t from = page.size(); from > 0;) {
        const std::size_t found = page.rfind('<', from - 1);
        if (found == std::string::npos) break;
        // Fewer than seven characters from here to the end cannot hold the tag.
        if (page.size() - found >= 7) {
            std::string tag = page.substr(found, 7);
            std::transform(tag.begin(), tag.end(), tag.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (tag == "</body>") {
                at = found;
                break;
            }
        }
        from = found;
    }
    if (at == std::string::npos) {
        page.append(Script());
    } else {
        page.insert(at, Script());
    }
    return page;
}

}  // namespace Managers
