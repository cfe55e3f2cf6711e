#include "HTTP/HTTPEventStream.h"

#include <atomic>
#include <utility>

namespace HTTP {

namespace {

std::atomic<std::size_t>& OpenStreams() {
    static std::atomic<std::size_t> open{0};
    return open;
}

// The wire text of one event: every line of `data` after "data: ", then a blank line. A CR
// or CRLF ends a line too, so no text can end the event early or forge a field of its own.
void AppendEvent(std::string& out, std::string_view data) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", at);
        out += "data: ";
        out.append(data.substr(at, end == std::string_view::npos ? end : end - at));
        out += '\n';
        if (end == std::string_view::npos) break;
        at = end + 1;
        if (data[end] == '\r' && at < data.size() && data[at] == '\n') ++at;
        if (at >= data.size()) break;
    }
    out += '\n';
}

}  // namespace

bool HTTPEventStream::Send(std::string_view data) {
    std::function<void()> wake;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (pending_.size() + data.size() > kPendingLimit) {
            // The client has not taken what came before: its stream ends here.
            closed_ = true;
        } else {
            AppendEvent(pending_, data);
            queued = true;
        }
        wake = wake_;
    }
    if (wake) wake();
    return queued;
}

void HTTPEventStream::Close() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

bool HTTPEventStream::IsOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

void HTTPEventStream::Attach(const std::function<void()>& wake) {
    // Events pushed, or a close, before the connection attached have woken nobody yet.
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = wake;
        due = closed_ || !pending_.empty();
    }
    if (due && wake) wake();
}

std::string HTTPEventStream::Take(bool& ended) {
    std::lock_guard lock(mutex_);
    ended = closed_;
    return std::exchange(pending_, std::string());
}

void HTTPEventStream::Detach() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    std::string().swap(pending_);
}

bool HTTPEventStream::Reserve(std::size_t most) {
    std::atomic<std::size_t>& open = OpenStreams();
    std::size_t now = open.load(std::memory_order_relaxed);
    do {
        if (now >= most) return false;
    } while (!open.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void HTTPEventStream::Release() { OpenStreams().fetch_sub(1, std::memory_order_relaxed); }

std::size_t HTTPEventStream::Open() { return OpenStreams().load(std::memory_order_relaxed); }

}  // namespace HTTP
