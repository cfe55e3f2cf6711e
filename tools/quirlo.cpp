// quirlo: renders Quirlo documents to HTML from the command line. The renderer does the
// work; this file only reads files, calls Process (or the linter) and writes what it returns.

#include "Modules/Quirlo/Quirlo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Modules/Quirlo/Lint.h"
#include "Utils/Utils.h"

namespace {

// Shown on standard output with status 0 for --help, and on standard error with status 2 after an
// unknown option.
constexpr std::string_view kUsage =
    "Usage: quirlo [--options | --lint] [FILE...]\n"
    "\n"
    "Renders each Quirlo document FILE to HTML on standard output, in order. Each FILE is\n"
    "a rendering of its own: its title ids start afresh, so it renders exactly as it does\n"
    "alone and as the server renders it. The output of each file is exactly the rendered\n"
    "HTML, with nothing added between or after.\n"
    "\n"
    "With no FILE, or when FILE is -, reads standard input; its includes are resolved\n"
    "against the working directory.\n"
    "\n"
    "  --options   write each document's options (its first quirlo-options block) instead\n"
    "              of the HTML, as compact JSON with sorted keys, one line per document\n"
    "  --lint      write no HTML; report each place where the text renders as something it\n"
    "              probably does not mean, one line each: FILE:LINE:COLUMN: what it renders\n"
    "              as; what was probably meant and how to write it [trap]. Nothing for a\n"
    "              file without traps. A page names traps it shows on purpose in its\n"
    "              options: lint-allow = trap, trap. The traps: docs/quirlo-lint.md\n"
    "  --help      show this help and exit\n"
    "  --          end of options: every later argument is a FILE\n"
    "\n"
    "A FILE that cannot be read is reported on standard error and skipped; the exit\n"
    "status is then 1. With --lint it is also 1 when any trap was found. Otherwise it is 0.\n";

// For the help and the error messages; rendered output goes through WriteOut, which reports
// failure. Empty text is skipped because the data pointer of an empty view may be null.
void Write(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

// The whole of `text` on standard output in one write call (more only when the system takes
// less); false when writing fails.
bool WriteOut(std::string_view text) {
    // A write may take only part of the text, for instance 6 of 10 bytes; the view then shrinks to
    // the last 4 and the loop goes on. Empty text makes no call and counts as written.
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since going on without progress could loop forever.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The whole content of `fd` in one buffer: sized once from the file's size when it has
// one, so that a file is read with one read call into memory it keeps; nullopt (with
// errno's reason in `error`) when reading fails.
std::optional<std::string> ReadAll(int fd, std::string& error) {
    struct stat status {};
    std::size_t expected = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // Stays 0 for pipes, terminals and empty files, which then start with the minimum buffer
        // below.
        expected = static_cast<std::size_t>(status.st_size);
    }
    std::string content;
    // One byte more than the size, so that the read that finds the end needs no growth.
    content.resize(expected + 1 > (std::size_t{1} << 16) ? expected + 1 : std::size_t{1} << 16);
    std::size_t used = 0;
    while (true) {
        // Happens when the input has no known size or has grown since fstat. It must come before
        // the read: with a full buffer the count would be 0, read would return 0, and that would
        // be taken for the end.
        if (used == content.size()) content.resize(content.size() * 2);
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Taken at once, before another call can change errno.
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Drops the unused tail, so that the content is exactly the bytes read.
    content.resize(used);
    return content;
}

// Opens the file and leaves the reading to ReadAll. On failure the result is nullopt and `error`
// holds the reason, which main puts into its message.
std::optional<std::string> ReadFile(const std::string& name, std::string& error) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // Opening a directory for reading succeeds, so it has to be caught here to give a plain reason
    // before any read is tried.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        error = "is a directory";
        return std::nullopt;
    }
    std::optional<std::string> content = ReadAll(fd, error);
    ::close(fd);
    return content;
}

}  // namespace

// Reads all arguments before touching any file, so an unknown option stops the run before any
// output. Options may also follow file names: "a.md --lint" lints a.md. The first --help or
// unknown option decides, and what comes after it is not looked at.
int main(int argc, char** argv) {
    bool options_only = false;
    bool lint = false;
    bool files_only = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!files_only && argument == "--") {
            // Later arguments fall through to the file list, even those that begin with a dash,
            // and a second "--" too.
            files_only = true;
        } else if (!files_only && (argument == "--help" || argument == "-h")) {
            Write(stdout, kUsage);
            return 0;
        } else if (!files_only && argument == "--options") {
            options_only = true;
        } else if (!files_only && argument == "--lint") {
            // The size test lets a lone "-" through as a file name, which stands for standard
            // input.
            lint = true;
        } else if (!files_only && argument.size() > 1 && argument.front() == '-') {
            std::string message = "quirlo: unknown option '";
            message += argument;
            message += "'\n\n";
            Write(stderr, message);
            Write(stderr, kUsage);
            return 2;
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) files.emplace_back("-");

    // Becomes 1 at the first unreadable file or trap and is not set back, so later files that
    // succeed do not hide it.
    int status = 0;
    try {
        const auto renderer = Modules::Quirlo::NewQuirlo();
        // Built on the renderer and declared after it, so it is destroyed first. Both serve all
        // files of the run.
        const Modules::Quirlo::Lint linter(*renderer);
        for (const std::string& name : files) {
            std::string error;
            std::optional<std::string> content;
            // The name is what messages show; the path is what the renderer and the linter get,
            // and it differs from the name only for standard input.
            std::string path = name;
            if (name == "-") {
                content = ReadAll(STDIN_FILENO, error);
                // Includes of standard input resolve against the working directory.
                std::error_code code;
                path = std::filesystem::current_path(code).string();
                // The overload with an error code does not throw, so a working directory that
                // cannot be determined falls back to "." instead of ending the run.
                if (code) path = std::string(".");
            } else {
                content = ReadFile(name, error);
            }
            if (!content) {
                std::string message = "quirlo: cannot read '";
                message += name == "-" ? "standard input" : name;
                message += "': " + error + "\n";
                Write(stderr, message);
                status = 1;
                continue;
            }
            // Comes before the rendering and ends with continue, so --lint wins when --options is
            // given as well.
            if (lint) {
                std::string report;
                // Collects the findings of one file and writes them together, each in the form
                // page.md:12:5: message [trap]. A file without findings leaves the report empty,
                // which writes nothing and keeps the status.
                for (const auto& finding : linter.Check(*content, path)) {
                    report += name + ":" + std::to_string(finding.line) + ":" +
                              std::to_string(finding.column) + ": " + finding.message + " [" +
                              std::string(finding.id) + "]\n";
                }
                if (!report.empty()) status = 1;
                if (!WriteOut(report)) {
                    Write(stderr,
                          std::string("quirlo: cannot write: ") + std::strerror(errno) + "\n");
                    // Unlike an unreadable file, a failed write ends the run, as the remaining
                    // files go to the same output.
                    return 1;
                }
                continue;
            }
            auto [html, options] = renderer->Process(*content, Modules::Quirlo::QLO.HTML, path);
            // The document is rendered in both modes and only the part written differs. The JSON
            // gets a newline to make one line per document, the HTML nothing.
            const bool written = options_only
                                     ? WriteOut(Utils::JSONEncode(Utils::Value(options)) + "\n")
                                     : WriteOut(html);
            if (!written) {
                Write(stderr, std::string("quirlo: cannot write: ") + std::strerror(errno) + "\n");
                return 1;
            }
        }
    } catch (const std::exception& failure) {
        // An exception from any document ends the whole run: later files are not processed, while
        // output already written stays.
        Write(stderr, std::string("quirlo: ") + failure.what() + "\n");
        return 1;
    }
    return status;
}
