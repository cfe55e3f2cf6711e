#pragma once
// An access log file: one line per finished exchange, in the combined format most log tools
// read as it stands, or as one JSON object per line.
//
//   combined: 192.0.2.7 - - [17/Dec/2026:21:54:00 +0000] "GET /a HTTP/1.1" 200 512 "-" "curl/8"
//   json:     {"time":"2026-12-17T21:54:00+00:00","client":"192.0.2.7","method":"GET",...}
//
// Like the trace, a request pays no system call for its line: lines gather in a buffer that a
// writer thread of the log appends to the file, at least every 100 ms. A line that finds the
// buffer full, or whose write fails, is dropped and counted; a request never waits for the
// disk. ReopenAccessLogs (on SIGUSR1) makes every log write out what it holds to the file it
// has open, then open its file name anew: rotation by renaming loses and repeats no line.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace HTTP {

struct HTTPExchange;

class HTTPAccessLog {
  public:
    enum class Format { Combined, JSON };

    // The log of the file `path` (appended to, made with mode 0640 when missing) in
    // `format`; servers naming the same file share one log. Null, with `error` saying why,
    // when the file cannot be opened.
    static std::shared_ptr<HTTPAccessLog> Open(const std::string& path, Format format,
                                               std::string& error);
    ~HTTPAccessLog();
    HTTPAccessLog(const HTTPAccessLog&) = delete;
    HTTPAccessLog& operator=(const HTTPAccessLog&) = delete;

    // Queues the line of `exchange` for `client`. Never blocks on the disk; never throws.
    void Write(const HTTPExchange& exchange, std::string_view client) noexcept;
    const std::string& Path() const { return path_; }

    // The line (with its line feed) an exchange gives in each format. Quotes, backslashes,
    // control bytes and bytes past ASCII in the request's fields are escaped (\" \\ \xHH in
    // combined, JSON escapes in json), so a line is always one line and every field parses.
    static std::string FormatCombined(const HTTPExchange& exchange, std::string_view client);
    static std::string FormatJSON(const HTTPExchange& exchange, std::string_view client);

  private:
    HTTPAccessLog(std::string path, Format format, int fd);
    void run();
    // Writes out what the buffer holds; reopens first when asked to after that.
    void drain(std::unique_lock<std::mutex>& lock);

    friend void ReopenAccessLogs();
    friend void FlushAccessLogs();

    const std::string path_;
    const Format format_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::string pending_;
    std::uint64_t pending_lines_ = 0;
    bool reopen_ = false;
    bool stop_ = false;
    // Raised each time the writer has written out all it took.
    std::uint64_t rounds_ = 0;
    int fd_;
    std::thread writer_;
};

// Every open log writes out what it holds and opens its file anew (SIGUSR1). Returns once
// each has done so. Thread-safe.
void ReopenAccessLogs();
// Every open log writes out what it holds now; returns when done (or after a second).
void FlushAccessLogs();
// Lines dropped by every log since the process began (full buffer, failed write).
std::uint64_t AccessLogDropped();

}  // namespace HTTP
