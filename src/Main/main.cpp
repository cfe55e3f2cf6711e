// The server. Without arguments: start-up builds everything and starts the servers; the
// process lives as long as one of them serves, and exits 0 when the last has ended (at once
// when none started), 1 when every server that was to listen could not.
//
//   kovra --check     loads the configuration, reports its problems, starts no server:
//                     exit 1 when a problem was found, else 0
//   kovra --help      usage
//   kovra --version   the version
// Any other argument: a message and exit 2.
//
// SIGTERM, SIGINT and SIGHUP stop it gracefully: the servers stop accepting, every request
// they accepted is answered (queued work included) within the drain limit (setting
// "drain_seconds", default 30), what is left then is cut and counted in a trace line, and as
// each server ends it leaves the wait group, so the process ends the usual way. A second signal
// ends it at once, killed by that signal. SIGUSR1 is ignored (kept for reopening logs), and so is
// SIGPIPE: a closed pipe on standard output or error fails a write, never the process.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Application/Kovra.h"
#include "Drivers/HTTPDriver.h"
#include "HTTP/HTTPServer.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/WaitGroup.h"

namespace {

// How long a dying process waits for its last trace lines to go out.
constexpr std::chrono::milliseconds kLastFlush{200};

constexpr std::string_view kUsage =
    "Usage: kovra [--check | --help | --version]\n"
    "\n"
    "Without arguments kovra reads its configuration (Kovra.go.settings.json and the files it\n"
    "names, looked for in the working directory, then next to the executable and in its two\n"
    "parent folders) and serves until every server has stopped. SIGTERM, SIGINT or SIGHUP\n"
    "stop it gracefully; a second one ends it at once.\n"
    "\n"
    "  --check    load the configuration, print each problem on standard error and a summary\n"
    "             on standard output, start no server; exit status 1 when a problem was\n"
    "             found, else 0\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 after a clean stop or with nothing to serve, 1 when every server failed\n"
    "to listen (or --check found a problem), 2 for a wrong argument.\n";

// A graceful stop under way: the servers it cut end before it has said so, and the process
// waits for that line before its last flush.
struct StopState {
    std::mutex mutex;
    std::condition_variable done;
    bool begun = false;
    bool reported = false;
};
StopState graceful_stop;

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Takes the stop signals one by one for the whole run.
void WatchSignals(sigset_t signals) {
    bool stopping = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (!stopping) {
            stopping = true;
            // The shutdown waits for the requests in flight; this thread must stay free
            // to hear the second signal meanwhile.
            {
                std::lock_guard lock(graceful_stop.mutex);
                graceful_stop.begun = true;
            }
            std::thread([] {
                const std::size_t cut = HTTP::ShutdownServers();
                if (cut > 0) {
                    Models::DebugPrint("graceful stop: drain limit reached, " +
                                       std::to_string(cut) +
                                       (cut == 1 ? " connection cut" : " connections cut"));
                }
                std::lock_guard lock(graceful_stop.mutex);
                graceful_stop.reported = true;
                graceful_stop.done.notify_all();
            }).detach();
            continue;
        }
        // Impatience: die of the signal itself, as if it had never been caught, so that
        // the parent sees how the process ended; what the trace holds goes out first, if
        // standard error takes it at once.
        Models::DebugFlush(kLastFlush);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
}

void Write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int Serve() {
    // Blocked before any thread exists, so that every thread start-up makes inherits the
    // mask and the signals reach only the watcher.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WatchSignals, signals).detach();

    Utils::WaitGroup wait_group;
    Application::NewKovra(Utils::Value(), &wait_group);
    wait_group.Wait();
    {
        std::unique_lock lock(graceful_stop.mutex);
        if (graceful_stop.begun)
            graceful_stop.done.wait_for(lock, kLastFlush, [] { return graceful_stop.reported; });
    }
    Models::DebugFlush();
    // Every server that tried failed: a supervisor must see it. A clean stop, or nothing
    // configured to listen, is a success.
    const Drivers::ListenCounts listened = Drivers::GetListenCounts();
    return listened.tried > 0 && listened.failed == listened.tried ? 1 : 0;
}

int Check() {
    const Application::ConfigurationSummary summary = Application::CheckKovra(Utils::Value());
    Models::DebugFlush();
    std::string text = "kovra: configuration ";
    text += summary.problems == 0 ? "ok" : "has problems";
    text += ": " + std::to_string(summary.problems) +
            (summary.problems == 1 ? " problem, " : " problems, ");
    text += std::to_string(summary.applications) +
            (summary.applications == 1 ? " application, " : " applications, ");
    text += std::to_string(summary.routes) + (summary.routes == 1 ? " route, " : " routes, ");
    text += std::to_string(summary.servers) + (summary.servers == 1 ? " server\n" : " servers\n");
    Write(stdout, text);
    return summary.problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);

    if (argc <= 1) return Serve();
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--check") return Check();
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
        Write(stdout, kUsage);
        return 0;
    }
    if (argc == 2 && argument == "--version") {
        Write(stdout, "kovra " KOVRA_VERSION "\n");
        return 0;
    }
    // Only --check, --help and --version exist, each alone.
    const bool known = argument == "--check" || argument == "--help" || argument == "-h" ||
                       argument == "--version";
    const std::string_view wrong = known && argc > 2 ? std::string_view(argv[2]) : argument;
    std::string message = "kovra: unknown argument \"";
    message += wrong;
    message += "\": kovra takes no argument, or one of --check, --help, --version\n";
    message += "Try 'kovra --help'.\n";
    Write(stderr, message);
    return 2;
}
