// The server: no arguments. Start-up builds everything and starts the servers; the process
// lives as long as one of them serves, and exits 0 when the last has ended (at once when
// none started).
//
// SIGTERM and SIGINT stop it gracefully: the servers stop accepting, the requests in flight
// are answered (for at most ten seconds), and as each server ends it leaves the wait group,
// so the process ends with status 0 the usual way. A second signal ends it at once, killed
// by that signal.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Application/Kovra.h"
#include "HTTP/HTTPServer.h"
#include "Utils/WaitGroup.h"

namespace {

constexpr std::chrono::seconds kGrace{10};

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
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
            std::thread([] { HTTP::ShutdownServers(kGrace); }).detach();
            continue;
        }
        // Impatience: die of the signal itself, as if it had never been caught, so that
        // the parent sees how the process ended.
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
}

}  // namespace

int main() {
    // Blocked before any thread exists, so that every thread start-up makes inherits the
    // mask and the signals reach only the watcher.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WatchSignals, signals).detach();

    Utils::WaitGroup wait_group;
    Application::NewKovra(Utils::Value(), &wait_group);
    wait_group.Wait();
    return 0;
}
