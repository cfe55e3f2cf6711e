#pragma once
// Outside programs (the quirlo tool, curl, python3, a headless browser) driven through the
// shell by end-to-end tests.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct CommandResult {
    std::string text;  // all it wrote on standard output
    int status = -1;   // its exit status; -1 when it could not start or did not exit
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 65536> buffer;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.text.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What `command` wrote on standard output, whatever its exit status.
inline std::string Output(const std::string& command) { return RunCommand(command).text; }
