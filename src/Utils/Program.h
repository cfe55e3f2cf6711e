#pragma once
// Where the running program lies: the place its own files are found from.

#include <filesystem>
#include <string>
#include <system_error>

namespace Utils {

// The running program's file (what /proc/self/exe points to); empty when the system does not
// say.
inline std::string ExecutablePath() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : executable.string();
}

}  // namespace Utils
