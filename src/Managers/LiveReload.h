#pragma once
// Live preview of one application (setting "live_reload"): its document pages carry a small
// script that listens on an event stream of the server's own (kPath), and a watcher of its own
// (an inotify instance and a thread) sends an event on every open stream when a file the pages
// are made of changes: anything below the application's route folders (folders created later
// included), its template, the documents and includes a rendering read. Changes that come
// together are sent as one event, kCoalesce after the first. An application without the
// setting has none of this: no thread, no watch, no script.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Utils/Check.h"
#include "Utils/Value.h"

namespace Managers {

class LiveReload {
  public:
    // The address the script listens on; answered by the application itself.
    static constexpr std::string_view kPath = "/.kovra/live-reload";
    // How long the watcher gathers changes after the first before it sends.
    static constexpr std::chrono::milliseconds kCoalesce{50};
    // Folders watched at most: a route folder holding a huge tree must not take every watch
    // the kernel grants the user.
    static constexpr std::size_t kMostWatches = 8192;

    // One open stream: `send` queues an event (false once the stream is gone), `open` says
    // whether it still is, `close` ends it.
    struct Client {
        std::function<bool(std::string_view event)> send;
        std::function<bool()> open;
        std::function<void()> close;
    };

    // Starts the watcher's thread. Without inotify (none left to the user) nothing is
    // watched and no event is ever sent; Problem says why.
    LiveReload();
    // Stops the thread and ends every stream still open: their pages reconnect to whatever
    // serves the application next.
    ~LiveReload();
    LiveReload(const LiveReload&) = delete;
    LiveReload& operator=(const LiveReload&) = delete;

    // Watches the folder `folder` and every folder below it, and each folder created below it
    // from now on. Symbolic links are not followed. Thread-safe; a folder already watched
    // costs one look-up.
    void WatchTree(const std::string& folder);
    // Watches the folder that holds `file`: an editor that saves by writing a new file and
    // renaming it over the old one changes the folder, not the old file. Thread-safe.
    void WatchFileFolder(const std::string& file);
    // Adds an open stream; streams found closed are dropped on the way. Thread-safe.
    void Subscribe(Client client);
    // Streams held now. Thread-safe.
    std::size_t Clients();
    // The empty text, or why the watcher cannot run.
    const std::string& Problem() const { return problem_; }

    // The response dictionary's "event_stream" value for one request to kPath: a function
    // that takes the opened stream (a dictionary of its functions "send", "open", "close")
    // and subscribes it to `reload`.
    static Utils::Value Subscriber(const std::shared_ptr<LiveReload>& reload);

    // `page` with the script that opens the stream and reloads on its event: before the last
    // "</body>" (in any case), or at the end of a page that has none.
    static std::string AddScript(std::string page);

  private:
    void run();
    // Adds a watch on `folder`; with `tree`, on the folders below it too. Under mutex_.
    void add_locked(const std::string& folder, bool tree);
    // Sends one event on every open stream, dropping the closed ones.
    void notify();

    int inotify_ = -1;
    // Wakes the thread for the end.
    int wake_ = -1;
    std::string problem_;
    std::mutex mutex_;
    // Watch descriptor -> its folder and whether new folders in it are watched in turn.
    std::map<int, std::pair<std::string, bool>> watches_;
    // Folders watched, with whether as a tree (a tree watch upgrades a plain one).
    std::map<std::string, bool> folders_;
    bool full_reported_ = false;
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace Managers
