#pragma once
// Runs the real server binary for a test: a copy of it in a throw-away directory (so that no
// configuration file near the build tree is found), a working directory holding the test's
// Kovra.go.settings.json, standard output and error captured in files. The process is
// killed (by its pid) and the directory removed when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

class KovraProcess {
  public:
    // `settings`: the JSON text of Kovra.go.settings.json; empty writes no file at all.
    explicit KovraProcess(const std::string& settings) {
        static std::atomic<int> counter{0};
        std::random_device random;
        root_ = std::filesystem::temp_directory_path() /
                ("kovra-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" +
                 std::to_string(counter++));
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "site");
        binary_ = (root_ / "bin" / "kovra").string();
        std::filesystem::copy_file(KOVRA_BIN, binary_);
        if (!settings.empty()) {
            std::ofstream(root_ / "site" / "Kovra.go.settings.json") << settings;
        }
    }
    ~KovraProcess() {
        Kill();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    KovraProcess(const KovraProcess&) = delete;
    KovraProcess& operator=(const KovraProcess&) = delete;

    // `arguments` follow the program's name on its command line.
    bool Start(const std::vector<std::string>& arguments = {}) {
        std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const std::string site = (root_ / "site").string();
        const std::string out = (root_ / "stdout.txt").string();
        const std::string err = (root_ / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::chdir(site.c_str()) != 0) ::_exit(126);
            int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null_fd = ::open("/dev/null", O_RDONLY);
            if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
            ::dup2(null_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            ::execv(binary_.c_str(), argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }

    // The exit status when the process ends within `timeout`; nullopt while it runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (exit_status_) return exit_status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exit_status_;
    }

    bool Running() { return !WaitExit(std::chrono::milliseconds(0)); }

    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string Stdout() const { return Read(root_ / "stdout.txt"); }
    std::string Stderr() const { return Read(root_ / "stderr.txt"); }
    const std::string& Binary() const { return binary_; }

    // Waits until standard output holds `text`.
    bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Stdout().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Stdout().find(text) != std::string::npos;
    }

  private:
    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root_;
    std::string binary_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};
