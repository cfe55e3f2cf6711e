/*
 * Turns finished HTTP exchanges into lines of text, combined or JSON, and appends them to a file
 * from a background thread, so a request does not wait for the disk. Write formats on the caller's
 * thread and adds the line to pending_ under mutex_; the writer in run swaps that buffer out in
 * drain and writes it with the mutex released. A registry of weak pointers lets servers naming the
 * same path share one log, and lets the reopen and flush functions find the logs still in use.
 * Those two wait, for a bounded time, on state that drain updates.
 */
#include "HTTP/HTTPAccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "HTTP/HTTPObserver.h"
#include "Utils/WriteAll.h"

namespace HTTP {

namespace {

// Lines waiting beyond this are dropped: a disk that does not keep up costs at most this.
constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;
// The writer does not wait for its round when this much is waiting.
constexpr std::size_t kWriteSoon = 64 * 1024;
constexpr std::chrono::milliseconds kRound{100};
constexpr std::chrono::seconds kWaitForWriter{2};

// One count for the whole process, shared by every log. Relaxed order is enough because no other
// data is read on the strength of it.
std::atomic<std::uint64_t> dropped{0};

std::mutex registry_mutex;
// Call with registry_mutex held. The vector is never freed, so it stays usable while other statics
// are destroyed at exit; weak entries leave a log's lifetime to its holders.
std::vector<std::weak_ptr<HTTPAccessLog>>& Registry() {
    static auto* logs = new std::vector<std::weak_ptr<HTTPAccessLog>>();
    return *logs;
}

// Copies strong references so that callers can wait on a log without holding registry_mutex. If
// such a copy turns out to be the last, the log's destructor, with its join, runs in the caller.
std::vector<std::shared_ptr<HTTPAccessLog>> OpenLogs() {
    std::vector<std::shared_ptr<HTTPAccessLog>> logs;
    std::lock_guard guard(registry_mutex);
    for (const auto& weak : Registry()) {
        if (auto log = weak.lock()) logs.push_back(std::move(log));
    }
    return logs;
}

// O_CREAT makes a new file when the old one has been renamed away; O_APPEND puts each write at the
// current end even if something else has moved it. Returns -1 with errno set on failure.
int OpenFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

const char kHex[] = "0123456789abcdef";

// Appends `text` with every byte outside printable ASCII, the quote and the backslash as
// `escape(line, byte)` writes it; the runs between such bytes, most texts whole, at once.
template <typename Escape>
void AppendEscaped(std::string& line, std::string_view text, Escape escape) {
    auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c != '"' && c != '\\' && byte >= 0x20 && byte < 0x7F;
    };
    // For a"b the first pass appends a and then \", and the second starts at index 2, appends b
    // and stops at the end.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && plain(text[end])) ++end;
        line.append(text.data() + at, end - at);
        if (end == text.size()) break;
        const char c = text[end];
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else {
            // The cast matters to the escapes: a signed char of 0xC3 would be negative and index
            // kHex out of bounds, where the unsigned byte gives 'c' and '3'.
            escape(line, static_cast<unsigned char>(c));
        }
        at = end + 1;
    }
}

// A request field in a combined line: quote, backslash, control bytes and bytes past ASCII
// as \xHH (the quote and backslash as \" and \\), so the line stays one line of quoted
// fields whatever the client sent. Empty is "-".
void AppendQuotedField(std::string& line, std::string_view field) {
    if (field.empty()) {
        line += '-';
        return;
    }
    AppendEscaped(line, field, [](std::string& out, unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    });
}

// A JSON string: every byte outside printable ASCII as \u00XX, so the line is valid JSON
// (and ASCII) whatever bytes the client sent.
void AppendJSONString(std::string& line, std::string_view text) {
    line += '"';
    AppendEscaped(line, text, [](std::string& out, unsigned char byte) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    });
    line += '"';
}

void AppendNumber(std::string& line, std::uint64_t number) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    line.append(digits, end);
}

// The local time of `when` in `format` (strftime), worked out once a second per thread and
// format.
std::string_view LocalTime(std::chrono::system_clock::time_point when, int which,
                           const char* format) {
    // The cache is keyed by slot and second only, so a slot must keep to one format. The returned
    // view points into it and holds until this thread's next call for the same slot: append it at
    // once.
    thread_local std::time_t seconds[2] = {-1, -1};
    thread_local std::string texts[2];
    const std::time_t now = std::chrono::system_clock::to_time_t(when);
    if (seconds[which] != now) {
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[64];
        const std::size_t size = std::strftime(buffer, sizeof buffer, format, &local);
        // RFC 3339 wants the offset as +hh:mm.
        if (which == 1 && size > 2) {
            // An offset of +0200 is split before its last two digits and becomes +02:00.
            texts[which].assign(buffer, size - 2);
            texts[which] += ':';
            texts[which].append(buffer + size - 2, 2);
        } else {
            texts[which].assign(buffer, size);
        }
        seconds[which] = now;
    }
    return texts[which];
}

std::string_view Protocol(unsigned version) {
    if (version == 20) return "HTTP/2.0";
    return version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

}  // namespace

HTTPAccessLog::HTTPAccessLog(std::string path, Format format, int fd)
    : path_(std::move(path)), format_(format), fd_(fd) {
    // Started in the body, once all members the thread uses are initialised.
    writer_ = std::thread([this] { run(); });
}

HTTPAccessLog::~HTTPAccessLog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The writer makes one last drain after seeing stop_, so the join must come before the close:
    // that drain still writes to fd_.
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<HTTPAccessLog> HTTPAccessLog::Open(const std::string& path, Format format,
                                                   std::string& error) {
    // Held to the end, so two servers opening the same path at once cannot each create a log.
    // Paths are compared as text: two spellings of one file count as two logs.
    std::lock_guard guard(registry_mutex);
    auto& logs = Registry();
    std::erase_if(logs, [](const std::weak_ptr<HTTPAccessLog>& weak) { return weak.expired(); });
    for (const auto& weak : logs) {
        auto log = weak.lock();
        if (!log || log->path_ != path) continue;
        if (log->format_ == format) return log;
        error = "access_log " + path + ": already written in the other format by another server";
        return nullptr;
    }
    const int fd = OpenFile(path);
    if (fd < 0) {
        error = "access_log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<HTTPAccessLog> log(new HTTPAccessLog(path, format, fd));
    logs.push_back(log);
    return log;
}

std::string HTTPAccessLog::FormatCombined(const HTTPExchange& exchange, std::string_view client) {
    std::string line;
    line.reserve(160 + exchange.target.size() + exchange.user_agent.size() +
                 exchange.referer.size());
    AppendQuotedField(line, client);
    line += " - - [";
    line += LocalTime(exchange.began, 0, "%d/%b/%Y:%H:%M:%S %z");
    line += "] \"";
    if (exchange.method.empty()) {
        // No request line was read whole (a head too large, a connection that timed out).
        line += '-';
    } else {
        AppendQuotedField(line, exchange.method);
        line += ' ';
        AppendQuotedField(line, exchange.target);
        line += ' ';
        line += Protocol(exchange.version);
    }
    line += "\" ";
    AppendNumber(line, exchange.status);
    line += ' ';
    AppendNumber(line, exchange.body_bytes);
    line += " \"";
    AppendQuotedField(line, exchange.referer);
    line += "\" \"";
    AppendQuotedField(line, exchange.user_agent);
    line += "\"\n";
    return line;
}

std::string HTTPAccessLog::FormatJSON(const HTTPExchange& exchange, std::string_view client) {
    std::string line;
    line.reserve(256 + exchange.target.size() + exchange.user_agent.size() +
                 exchange.referer.size());
    line += "{\"time\":\"";
    line += LocalTime(exchange.began, 1, "%Y-%m-%dT%H:%M:%S%z");
    line += "\",\"client\":";
    AppendJSONString(line, client);
    line += ",\"method\":";
    AppendJSONString(line, exchange.method);
    line += ",\"target\":";
    AppendJSONString(line, exchange.target);
    line += ",\"protocol\":";
    // An empty method means no request line was read, so the version would say nothing.
    AppendJSONString(line, exchange.method.empty() ? "" : Protocol(exchange.version));
    line += ",\"status\":";
    AppendNumber(line, exchange.status);
    line += ",\"bytes\":";
    AppendNumber(line, exchange.body_bytes);
    line += ",\"duration_us\":";
    // Clamped first, since a negative count cast to unsigned would print as a number near 2^64.
    AppendNumber(line, static_cast<std::uint64_t>(std::max<std::int64_t>(
                           0, static_cast<std::int64_t>(exchange.duration.count()))));
    line += ",\"referer\":";
    AppendJSONString(line, exchange.referer);
    line += ",\"user_agent\":";
    AppendJSONString(line, exchange.user_agent);
    line += ",\"tls\":";
    AppendJSONString(line, exchange.tls_version);
    line += ",\"complete\":";
    line += exchange.cut_short ? "false" : "true";
    line += "}\n";
    return line;
}

void HTTPAccessLog::Write(const HTTPExchange& exchange, std::string_view client) noexcept {
    try {
        // Formatted before the lock is taken, to keep the time under the mutex down to an append.
        std::string line = format_ == Format::JSON ? FormatJSON(exchange, client)
                                                   : FormatCombined(exchange, client);
        bool soon = false;
        {
            std::lock_guard lock(mutex_);
            // Drops the new line whole and keeps the older ones. Only pending_ is measured; a
            // batch the writer is still writing comes on top.
            if (pending_.size() + line.size() > kBufferLimit) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Appended before it is counted: if the append throws, buffer and count still agree
            // and the catch counts the drop.
            pending_ += line;
            ++pending_lines_;
            soon = pending_.size() >= kWriteSoon;
        }
        if (soon) wake_.notify_one();
    } catch (...) {
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// One round of the writer. Enters and returns with `lock` held but releases it for the file work,
// so Write can go on filling pending_. fd_ needs no lock here because only the writer thread
// touches it while it runs.
void HTTPAccessLog::drain(std::unique_lock<std::mutex>& lock) {
    std::string taken;
    taken.swap(pending_);
    const std::uint64_t lines = std::exchange(pending_lines_, 0);
    const bool reopen = reopen_;
    lock.unlock();
    if (!taken.empty()) {
        // A failed or short write loses what did not go: counted, never retried into a
        // growing buffer.
        const std::size_t written = fd_ >= 0 ? Utils::WriteAll(fd_, taken) : 0;
        if (written < taken.size()) {
            // Counts the newlines in the unwritten tail, so a line cut in half is lost too: of
            // three 100-byte lines with 150 bytes written, two are counted.
            const auto lost = static_cast<std::uint64_t>(std::count(
                taken.begin() + static_cast<std::ptrdiff_t>(written), taken.end(), '\n'));
            dropped.fetch_add(std::min(lost, lines), std::memory_order_relaxed);
        }
    }
    if (reopen) {
        // Only after what was taken went to the file it was meant for.
        const int fd = OpenFile(path_);
        // If the open fails, the old descriptor stays in use and the request is still cleared
        // below; the next try needs a new request.
        if (fd >= 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = fd;
        }
    }
    lock.lock();
    // Cleared only if this round saw it: a request arriving during a round that began without one
    // stays set for the next.
    if (reopen) reopen_ = false;
    ++rounds_;
    drained_.notify_all();
}

void HTTPAccessLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A timeout drains as well, so a few waiting lines go out after about a round without
        // reaching kWriteSoon.
        wake_.wait_for(lock, kRound,
                       [this] { return stop_ || reopen_ || pending_.size() >= kWriteSoon; });
        // Read before drain, which gives up the lock: a stop set during the write must lead to one
        // more round, or lines added after the swap would be left behind.
        const bool stopping = stop_;
        drain(lock);
        if (stopping) return;
    }
}

void ReopenAccessLogs() {
    for (const auto& log : OpenLogs()) {
        std::unique_lock lock(log->mutex_);
        log->reopen_ = true;
        log->wake_.notify_one();
        // Waits for each log in turn, so a stuck disk can cost kWaitForWriter per log.
        log->drained_.wait_for(lock, kWaitForWriter, [&] { return !log->reopen_; });
    }
}

void FlushAccessLogs() {
    for (const auto& log : OpenLogs()) {
        std::unique_lock lock(log->mutex_);
        // Two rounds must end, because one may be under way that took its batch before the
        // caller's last line. With rounds_ at 7, the wait ends at 9: round 8 may be the old one,
        // but round 9 began after this call.
        const std::uint64_t after = log->rounds_ + 1;
        log->wake_.notify_one();
        log->drained_.wait_for(lock, kWaitForWriter,
                               [&] { return log->rounds_ > after || log->stop_; });
    }
}

std::uint64_t AccessLogDropped() { return dropped.load(std::memory_order_relaxed); }

}  // namespace HTTP
