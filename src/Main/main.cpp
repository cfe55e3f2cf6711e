// The server. Without arguments: start-up builds everything and starts the servers; the
// process lives as long as one of them serves, and exits 0 when the last has ended (at once
// when none started), 1 when every server that was to listen could not.
//
//   kovra --check     loads the configuration, reports its problems, starts no server:
//                     exit 1 when a problem was found, else 0
//   kovra --hash-password
//                     reads a password (the first line) from standard input and prints its
//                     hash for the setting "users"
//   kovra --help      usage
//   kovra --version   the version
//   --config DIR      (before or after any of the above) runs as if started in DIR
// Any other argument: a message and exit 2. A start that found configuration problems and
// has nothing to serve exits 1 at once.
//
// SIGTERM and SIGINT stop it gracefully: the servers stop accepting, every request they
// accepted is answered (queued work included) within the drain limit (setting
// "drain_seconds", default 30), what is left then is cut and counted in a trace line, and as
// each server ends it leaves the wait group, so the process ends the usual way. A second signal
// ends it at once, killed by that signal. SIGHUP reloads the configuration
// (Application::ReloadKovra); once a stop has begun it counts as a second stop signal. SIGUSR1
// reopens the access logs (after a rotation). SIGPIPE is ignored: a closed pipe on standard
// output or error fails a write, never the process.

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Application/Kovra.h"
#include "Drivers/HTTPDriver.h"
#include "HTTP/HTTPAccessLog.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPServer.h"
#include "Managers/PasswordHash.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/WaitGroup.h"

namespace {

// How long a dying process waits for its last trace lines to go out.
constexpr std::chrono::milliseconds kLastFlush{200};

constexpr std::string_view kUsage =
    "Usage: kovra [--config DIR] [--check | --hash-password | --help | --version]\n"
    "\n"
    "Without arguments kovra reads its configuration (Kovra.go.settings.json and the files it\n"
    "names, looked for in the working directory, then next to the executable and in its two\n"
    "parent folders) and serves until every server has stopped. SIGTERM or SIGINT stop it\n"
    "gracefully; a second one ends it at once. SIGHUP reads and checks the configuration\n"
    "again and, when it has no problem, serves with it (no request fails); with problems they\n"
    "are printed and the running configuration serves on. SIGUSR1 reopens the access logs.\n"
    "\n"
    "  --config DIR  run as if started in DIR: the configuration and every relative file\n"
    "                name are looked for there\n"
    "  --check       load the configuration, print each problem on standard error and a\n"
    "                summary on standard output, start no server; exit status 1 when a\n"
    "                problem was found, else 0\n"
    "  --hash-password\n"
    "                read a password (one line) from standard input and print its hash, for\n"
    "                the \"password\" of a user in the setting \"users\"\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Each configuration problem is one line on standard error, starting with\n"
    "\"Configuration problem: \".\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when configuration problems leave nothing to\n"
    "serve, when every server failed to listen, or when --check found a problem; 2 for a\n"
    "wrong argument.\n";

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
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// Takes the stop signals one by one for the whole run.
void WatchSignals(sigset_t signals) {
    bool stopping = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            HTTP::ReopenAccessLogs();
            continue;
        }
        if (signal == SIGHUP && !stopping) {
            // On a thread of its own: a reload waits for new servers to listen, and this
            // thread must stay free to hear a stop meanwhile.
            std::thread([] {
                const Application::ReloadOutcome outcome = Application::ReloadKovra();
                Models::DebugWrite(
                    "kovra: " + std::string(outcome.applied ? "" : "reload refused: ") +
                    outcome.message + "\n");
            }).detach();
            continue;
        }
        if (!stopping) {
            stopping = true;
            // From now on a balancer's health check sees the instance go.
            HTTP::SetDraining(true);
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
    const Application::ConfigurationSummary summary =
        Application::StartKovra(Utils::Value(), &wait_group);
    if (summary.problems > 0 && (summary.servers == 0 || summary.routes == 0)) {
        Models::DebugFlush();
        Write(stderr,
              "kovra: nothing to serve because of the configuration problems above; "
              "fix them (kovra --check lists them) and start again\n");
        return 1;
    }
    wait_group.Wait();
    {
        std::unique_lock lock(graceful_stop.mutex);
        if (graceful_stop.begun)
            graceful_stop.done.wait_for(lock, kLastFlush, [] { return graceful_stop.reported; });
    }
    HTTP::FlushAccessLogs();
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

// The first line of standard input (typed unseen on a terminal), hashed.
int HashPasswordFromInput() {
    constexpr std::size_t kLongest = 4096;
    termios shown{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &shown) == 0;
    if (terminal) {
        Write(stderr, "Password: ");
        termios hidden = shown;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::string password;
    char c = 0;
    while (password.size() <= kLongest && ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        password += c;
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown);
        Write(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::string problem;
    if (password.empty()) problem = "no password on standard input";
    if (password.size() > kLongest) problem = "a password longer than 4096 bytes";
    const std::string hash = problem.empty() ? Managers::HashPassword(password) : std::string();
    std::fill(password.begin(), password.end(), '\0');
    if (problem.empty() && hash.empty()) problem = "the system's crypt library made no hash";
    if (!problem.empty()) {
        Write(stderr, "kovra: " + problem + "\n");
        return 1;
    }
    Write(stdout, hash + "\n");
    return 0;
}

int Wrong(std::string_view why) {
    std::string message = "kovra: ";
    message += why;
    message += "\nTry 'kovra --help'.\n";
    Write(stderr, message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Until the signal watcher takes it (or when only --check runs): no death by SIGUSR1.
    ::signal(SIGUSR1, SIG_IGN);

    // At most one action, and at most one --config, in any order.
    std::string_view action;
    std::string_view folder;
    bool folder_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--config" || argument.starts_with("--config=")) {
            if (folder_given) return Wrong("--config is given twice");
            folder_given = true;
            if (argument == "--config") {
                if (i + 1 >= argc) return Wrong("--config needs a folder: --config DIR");
                folder = argv[++i];
            } else {
                folder = argument.substr(9);
            }
            if (folder.empty()) return Wrong("--config needs a folder: --config DIR");
            continue;
        }
        const bool known = argument == "--check" || argument == "--help" || argument == "-h" ||
                           argument == "--version" || argument == "--hash-password";
        if (!known || !action.empty()) {
            std::string message = "unknown argument \"";
            message += argument;
            message +=
                "\": kovra takes --config DIR and at most one of --check, --hash-password, "
                "--help, --version";
            return Wrong(message);
        }
        action = argument;
    }
    if (action == "--help" || action == "-h") {
        Write(stdout, kUsage);
        return 0;
    }
    if (action == "--version") {
        Write(stdout, "kovra " KOVRA_VERSION "\n");
        return 0;
    }
    if (folder_given && ::chdir(std::string(folder).c_str()) != 0) {
        const int error = errno;
        Write(stderr,
              "kovra: --config " + std::string(folder) + ": " + std::strerror(error) + "\n");
        return 1;
    }
    if (action == "--check") return Check();
    if (action == "--hash-password") return HashPasswordFromInput();
    return Serve();
}
