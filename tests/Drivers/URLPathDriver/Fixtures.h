#pragma once
// Helpers for tests that read real files or the trace: a throw-away directory tree and a
// capture of what standard error receives.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "Models/DebugModel.h"

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempTree {
  public:
    TempTree() {
        static std::atomic<int> counter{0};
        std::random_device random;
        root_ = std::filesystem::temp_directory_path() /
                ("kovra-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" +
                 std::to_string(counter++));
        std::filesystem::create_directories(root_);
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The absolute path of `relative` below the tree.
    std::string Path(const std::string& relative = "") const {
        return relative.empty() ? root_.string() : (root_ / relative).string();
    }
    // Writes `content` to `relative` (folders made as needed); returns the absolute path.
    std::string Write(const std::string& relative, const std::string& content) const {
        std::filesystem::path file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string Mkdir(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
        return Path(relative);
    }

  private:
    std::filesystem::path root_;
};

// Runs `action` with standard error sent to a file (opened for appending, as a terminal or
// a log would be) and returns what arrived there. The trace is buffered: what was waiting
// goes out before, and what `action` traced before standard error is given back.
inline std::string CaptureStderr(const std::function<void()>& action) {
    Models::DebugFlush();
    TempTree tree;
    std::string file = tree.Path("stderr.txt");
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
    action();
    Models::DebugFlush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream input(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Changes the working directory for the lifetime of the object.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }

  private:
    std::filesystem::path saved_;
};
