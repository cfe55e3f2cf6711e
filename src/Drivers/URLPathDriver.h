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

// `rest` below `root`, joined with `slash`, or `rest` itself where there is no root.
inline std::string UnderRoot(const std::string& root, const std::string& slash,
                             const std::string& rest) {
    if (root.empty()) return rest;
    std::string path;
    path.reserve(root.size() + slash.size() + rest.size());
    path.append(root).append(slash).append(rest);
    return path;
}

class URLPathDriver : public Interfaces::URLPathInterface {
  public:
    // Roots from the executable at `executable` (a path with a backslash makes a DOS-style
    // driver that writes "\" as its separator); "" gives the working directory only. The
    // record is not kept: no operation of the driver needs it.
    URLPathDriver(const Models::KovraModel& kovra, const std::string& executable);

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

    // Hands the places `path` may stand to `visit`, in the order GetAbsolutePath tries them
    // (below each of `roots`, when given, then below each of the driver's roots), until it
    // returns something other than 0; returns that, or 0 when every place was tried.
    template <typename Visit>
    int ForEachCandidate(const std::string& path, const Utils::TextList* roots,
                         Visit&& visit) const {
        auto below = [&](const Utils::TextList& list) {
            for (const std::string& root : list) {
                if (const int outcome = visit(FixPath(UnderRoot(root, slash, path))))
                    return outcome;
            }
            return 0;
        };
        const int outcome = roots ? below(*roots) : 0;
        return outcome != 0 ? outcome : below(root_paths);
    }

  private:
    struct LoadState;
    void load_json(const Utils::Value& inputs,
                   const std::function<void(const Utils::Value&)>& callback, bool only_dictionaries,
                   LoadState& state, int texts, int lists) const;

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
// descriptor that is read, so they describe the bytes read.
struct FileContent {
    bool found = false;  // a regular file was opened
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since the epoch
};
// Opens the regular file `path` itself for reading and describes it in `info` (size and
// date). Returns the descriptor, which the caller closes, or -1.
int OpenFileForReading(const std::string& path, FileContent& info);
// Describes the open regular file `fd` in `info` from one fstat; false for anything else.
bool DescribeOpenFile(int fd, FileContent& info);
// Reads the rest of the open file `fd` into `out`, up to the end or, when `expected` is not
// 0, until that many bytes are in; false, with `out` empty, on a read error.
bool ReadOpenFile(int fd, std::uint64_t expected, std::string& out);

// The file part of a request path (the capture of a path route), as the file system must
// see it: the query string left out and %XX sequences decoded. Nothing comes back (and
// nothing may be looked up) when an escape is malformed or decodes to "/", "\" or NUL:
// those would name another file than the one the address shows.
std::optional<std::string> DecodeFilePath(std::string_view path);
// Whether a decoded relative path may name a file below a route's folder: no ".." segment
// (segments split at "/" and "\"), and, unless `dot_segments` allows them, no segment that
// begins with "." other than "." itself and a first segment ".well-known".
bool ServablePath(std::string_view path, bool dot_segments);

// Opens `relative` (no leading "/") below the open folder `folder` with `flags`. Unless
// `links_anywhere`, a symbolic link is followed only while its target stays below the
// folder (relative targets only, as the kernel's beneath resolution has it), so a link that
// leads out, or a rename while the path is walked, cannot reach a file outside. Returns the
// descriptor, or -errno (EXDEV for a way out of the folder, ELOOP for too many links).
int OpenBeneath(int folder, const std::string& relative, int flags, bool links_anywhere);
// The quick way to the same file: `folder` (a path) and `relative` (no ".." segment, no
// leading "/") opened as one path in one call, refused by the kernel wherever a symbolic link
// lies on the way; with no link and no ".." the file found is the one OpenBeneath finds.
// Returns the descriptor, -ENOENT or -ENOTDIR when nothing is there (neither the folder nor
// the file, or not both), and nullopt for everything else (a link on the way, no access,
// no openat2, an empty folder): the caller then takes the careful way, which tells those
// cases apart.
std::optional<int> OpenBelowFolderPath(const std::string& folder, const std::string& relative,
                                       int flags);
// The same rule walked one segment at a time with O_NOFOLLOW, for kernels without openat2;
// OpenBeneath falls back to it by itself.
int OpenBeneathBySegments(int folder, std::string_view relative, int flags);

// An open descriptor, closed when the holder goes away unless it was released.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Files opened below one folder the way a lookup opens them: in one call while no link lies on
// the way (OpenBelowFolderPath), else beneath the folder, which is then opened once (O_PATH)
// for every later name (OpenBeneath).
class FolderOpener {
  public:
    // `relative` below `folder` (the same folder on every call): the descriptor, or -errno.
    // A folder that cannot be opened gives -ENOENT for every name; when the process is out
    // of descriptors or memory it gives that errno, and the folder is tried again next time.
    int Open(const std::string& folder, const std::string& relative, int flags,
             bool links_anywhere);

  private:
    bool walked_ = false;
    FileHandle folder_;
};

}  // namespace Drivers
