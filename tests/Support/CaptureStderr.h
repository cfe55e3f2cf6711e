#pragma once
// What standard error receives while a piece of a test runs.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Models/DebugModel.h"
#include "Support/TempTree.h"

// Runs `action` with standard error sent to a file (opened for appending, as a terminal or
// a log would be) and returns what arrived there. The trace is buffered: what was waiting
// goes out before, and what `action` traced before standard error is given back.
inline std::string CaptureStderr(const std::function<void()>& action) {
    Models::DebugFlush();
    TempTree tree("kovra-stderr");
    std::string file = tree.Path("stderr.txt");
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
    action();
    Models::DebugFlush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return tree.Read("stderr.txt");
}
