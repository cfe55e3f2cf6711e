#pragma once
// The path driver: finds every file the system reads and loads JSON configuration. A
// relative path is tried as written, then below the executable's folder and two of its
// parent folders. Nothing here reports an error: what cannot be found or read is empty.
// The driver does not change after construction, so any number of threads may use it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Drivers {

class URLPathDriver : public Interfaces::URLPathInterface {
  public:
    // Roots from the executable at `executable` (a path with a backslash makes a DOS-style
    // driver that writes "\" as its separator); "" gives the working directory only.
    URLPathDriver(Models::KovraModel kovra, const std::string& executable);

    // `path` with every run of "/" and "\" made one separator of the driver's own.
    std::string FixPath(const std::string& path) const override;
    // The first candidate that exists (file or directory): each of `roots`, then each of the
    // driver's roots, joined with `path`; `path` unchanged when none exists.
    std::string GetAbsolutePath(const std::string& path,
                                const Utils::TextList* roots = nullptr) const override;
    std::string GetSlash() const override;
    // The whole content of the regular file GetAbsolutePath(path) names; empty otherwise.
    Utils::Bytes LoadBinaryFile(const std::string& path) const override;
    std::string LoadFile(const std::string& path) const override;
    // Hands configuration to `callback`: `inputs` may be a dictionary, inline JSON, a file
    // name, or a list of these nested at will. With `only_dictionaries` lists are walked and
    // the callback sees dictionaries only, depth first; without it a list goes whole. Invalid
    // JSON and missing files give nothing. A file that names itself (directly or through
    // others) is not loaded again, and at most 16 texts are followed one inside another.
    void LoadJSON(const Utils::Value& inputs,
                  const std::function<void(const Utils::Value&)>& callback,
                  bool only_dictionaries) const override;

    const Utils::TextList& GetRootPaths() const { return root_paths; }
    bool IsDOS() const { return is_dos; }

  private:
    struct LoadState;
    void load_json(const Utils::Value& inputs,
                   const std::function<void(const Utils::Value&)>& callback, bool only_dictionaries,
                   LoadState& state, int texts, int lists) const;

    Models::KovraModel kovra;
    Utils::TextList root_paths;
    bool is_dos = false;
    std::string slash = "/";
};

// The driver for the running executable; writes its roots as a trace line.
std::unique_ptr<URLPathDriver> NewURLPathDriver(Models::KovraModel kovra);

// The full path of the running executable; the working directory when that is unknown; ""
// when both are.
std::string GetCurrentDirectory();
// The text after the last dot of `path` when no dot, "/" or "\" follows it; "" otherwise.
std::string GetExtension(std::string_view path);
// The media type for the extension of `path`, from the server's read-only table (HTTP/Mime.h):
// looked up as written, then in lower case; "application/octet-stream" when there is no
// extension or no entry for it.
std::string GetMime(std::string_view path);
// `path` itself (no roots, no separator fixing) names an existing entry that is not a
// directory.
bool FileExists(const std::string& path);
// The modification time of `path` itself; nullopt when it cannot be examined.
std::optional<std::chrono::system_clock::time_point> LastDateModified(const std::string& path);

// One regular file as a response needs it: size and modification time from one fstat of the
// descriptor that is read, so they describe the bytes read, and those bytes when the size
// is at most the limit.
struct FileContent {
    bool found = false;   // a regular file was opened
    bool loaded = false;  // `data` holds the whole content
    std::string data;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since the epoch
};
// `path` itself (no roots, no separator fixing); nothing found for anything but a regular
// file.
FileContent LoadFileUpTo(const std::string& path, std::uint64_t limit);
// Opens the regular file `path` itself for reading and describes it in `info` (size and
// date, `data` untouched). Returns the descriptor, which the caller closes, or -1.
int OpenFileForReading(const std::string& path, FileContent& info);

}  // namespace Drivers
