#pragma once
// Runs the real server binary for a test: a copy of it in a throw-away folder (so that no
// configuration file near the build tree is found), a site folder beside it that is the
// working directory and holds the test's Kovra.go.settings.json, standard output and error
// captured in files outside the site. Whatever still runs when the object goes is killed by
// its pid, and the folder removed.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/TempTree.h"

class KovraProcess {
  public:
    // `settings`: the JSON text of Kovra.go.settings.json in the site; empty writes no file.
    explicit KovraProcess(const std::string& settings = "", const std::string& prefix = "kovra-e2e")
        : tree_(prefix) {
        tree_.Mkdir("bin");
        tree_.Mkdir("site");
        binary_ = tree_.Path("bin/kovra");
        std::filesystem::copy_file(KOVRA_BIN, binary_);
        // As installed: the TLS module beside the program.
        std::filesystem::copy_file(KOVRA_TLS_MODULE, tree_.Path("bin/kovra-tls.so"));
        if (!settings.empty()) Write("Kovra.go.settings.json", settings);
    }
    ~KovraProcess() { Kill(); }
    KovraProcess(const KovraProcess&) = delete;
    KovraProcess& operator=(const KovraProcess&) = delete;

    // The throw-away folder: bin/ with the binary and its TLS module, site/, the captured
    // output.
    const std::filesystem::path& Root() const { return tree_.Root(); }
    // The working directory of the server.
    std::filesystem::path Site() const { return tree_.Root() / "site"; }
    // Writes a file of the site; returns its absolute path.
    std::string Write(const std::string& relative, const std::string& content,
                      std::optional<std::filesystem::perms> mode = std::nullopt) const {
        return tree_.Write("site/" + relative, content, mode);
    }
    const std::string& Binary() const { return binary_; }

    // Set before Start. Standard error goes to `fd` (e.g. a pipe's write end) instead of the
    // file Stderr reads; the caller keeps and closes its own descriptor.
    void StderrTo(int fd) { stderr_fd_ = fd; }
    // The server runs as this user and group when the test runs as root, so that a file's
    // mode counts as it does in production. The folders it must pass are opened to it.
    void RunAs(uid_t uid, gid_t gid) {
        run_as_ = {uid, gid};
        const auto open = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec;
        for (const char* folder : {"", "bin", "site"}) {
            std::filesystem::permissions(tree_.Path(folder), open);
        }
    }
    // The server starts with this soft limit on open files (its hard limit kept), as under a
    // login shell's usual 1024, and must raise it itself.
    void SoftFileLimit(rlim_t limit) { soft_file_limit_ = limit; }

    // `arguments` follow the program's name on its command line.
    bool Start(const std::vector<std::string>& arguments = {}) {
        std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const std::string site = Site().string();
        const std::string out = tree_.Path("stdout.txt");
        const std::string err = tree_.Path("stderr.txt");
        const int stderr_fd = stderr_fd_;
        const auto run_as = run_as_;
        const rlim_t soft_file_limit = soft_file_limit_;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec. The log files are opened
            // close-on-exec: the server holds nothing of the test's beyond 0, 1 and 2.
            const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
            int out_fd = ::open(out.c_str(), flags, 0644);
            int err_fd = stderr_fd >= 0 ? stderr_fd : ::open(err.c_str(), flags, 0644);
            int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
            if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
                ::_exit(126);
            if (::chdir(site.c_str()) != 0) ::_exit(126);
            if (soft_file_limit > 0) {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min(soft_file_limit, limit.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (run_as && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(run_as->second) != 0 ||
                 ::setuid(run_as->first) != 0))
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }

    // Waits until something accepts connections on `port`; false at once when the server
    // has ended.
    bool WaitPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Running()) return false;
            if (testhttp::Connection(port).Ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status (128 + the signal for a process a signal ended) when the process ends
    // within `timeout`; nullopt while it runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (exit_status_) return exit_status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exit_status_;
    }

    bool Running() { return pid_ > 0 && !WaitExit(std::chrono::milliseconds(0)); }

    bool Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

    // SIGTERM, the way an operator stops it, then the exit status within `timeout`; nullopt
    // when it did not end in time (it still runs then).
    std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        Signal(SIGTERM);
        return WaitExit(timeout);
    }

    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // The process id while it runs, else -1.
    pid_t Pid() const { return pid_; }

    std::string Stdout() const { return tree_.Read("stdout.txt"); }
    std::string Stderr() const { return tree_.Read("stderr.txt"); }

    // Waits until standard output holds `text`.
    bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const {
        return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
    }
    // Standard error once it holds `text`, or as it is when `timeout` has passed (the trace
    // is buffered for a moment).
    std::string WaitStderr(const std::string& text, std::chrono::milliseconds timeout) const {
        std::string seen;
        WaitFor([&] { return (seen = Stderr()).find(text) != std::string::npos; }, timeout);
        return seen;
    }

  private:
    template <class Condition>
    static bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    TempTree tree_;
    std::string binary_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    int stderr_fd_ = -1;
    std::optional<std::pair<uid_t, gid_t>> run_as_;
    rlim_t soft_file_limit_ = 0;
};
