#pragma once
// A throw-away folder for one test, and the two file chores that go with it.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace testfs {

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces `file` with `content`, making its folders as needed.
inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace testfs

// A fresh folder under the system's temporary folder, removed with everything in it. The name
// holds the process id, a random number and a counter, so parallel test processes and several
// trees in one test never meet. A folder that cannot be made throws: the test fails at once
// instead of writing somewhere unexpected.
class TempTree {
  public:
    explicit TempTree(const std::string& prefix = "kovra-test") {
        static std::atomic<int> counter{0};
        std::random_device random;
        root_ = std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-" +
                 std::to_string(counter++));
        std::filesystem::create_directories(root_);
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The absolute path of `relative` below the tree; the tree itself for "".
    std::string Path(const std::string& relative = "") const {
        return relative.empty() ? root_.string() : (root_ / relative).string();
    }
    const std::filesystem::path& Root() const { return root_; }

    // Writes `content` to `relative` (folders made as needed); returns the absolute path.
    // With `mode`, the file gets exactly those permissions afterwards (e.g. none, to make it
    // unreadable to an ordinary user).
    std::string Write(const std::string& relative, const std::string& content,
                      std::optional<std::filesystem::perms> mode = std::nullopt) const {
        const std::filesystem::path file = root_ / relative;
        testfs::WriteFile(file, content);
        if (mode) std::filesystem::permissions(file, *mode);
        return file.string();
    }
    std::string Read(const std::string& relative) const {
        return testfs::ReadFile(root_ / relative);
    }
    std::string Mkdir(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
        return Path(relative);
    }

  private:
    std::filesystem::path root_;
};
