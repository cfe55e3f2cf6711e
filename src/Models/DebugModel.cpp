#include "Models/DebugModel.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "Utils/Utils.h"
#include "Utils/WriteAll.h"

namespace Models {

DebugStackLineModel NewDebugStackLineModel(long line, std::string file, std::string method) {
    DebugStackLineModel model;
    model.Line = line;
    model.File = std::move(file);
    model.Method = std::move(method);
    return model;
}

DebugStackLineModel NewDebugStackLineFromPlace(const std::source_location& where) {
    return NewDebugStackLineModel(static_cast<long>(where.line()),
                                  DebugSourceFile(where.file_name()),
                                  DebugShortFunctionName(where.function_name()));
}

namespace {

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword "operator" starts at `i` of `text`, as a whole word.
bool OperatorAt(std::string_view text, size_t i) {
    constexpr std::string_view kOperator = "operator";
    if (text.substr(i, kOperator.size()) != kOperator) return false;
    if (i > 0 && IsNameCharacter(text[i - 1])) return false;
    size_t after = i + kOperator.size();
    return after >= text.size() || !IsNameCharacter(text[after]);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The folder the sources were compiled from, as this very file was: "<root>/src/".
std::string_view OwnSourceFolder() {
    constexpr std::string_view kSelf = "Models/DebugModel.cpp";
    std::string_view self = __FILE__;
    if (self.size() < kSelf.size() || self.substr(self.size() - kSelf.size()) != kSelf) return {};
    return self.substr(0, self.size() - kSelf.size());
}

// Everything after the last occurrence of the folder `name` ("src/") as a path component.
std::optional<std::string_view> AfterFolder(std::string_view path, std::string_view name) {
    std::string slashed(1, '/');
    slashed += name;
    size_t at = path.rfind(slashed);
    if (at != std::string_view::npos) return path.substr(at + slashed.size());
    if (path.starts_with(name)) return path.substr(name.size());
    return std::nullopt;
}

}  // namespace

std::string DebugShortFunctionName(std::string_view signature) {
    // GCC notes template arguments after the signature.
    if (size_t with = signature.find(" [with "); with != std::string_view::npos)
        signature = signature.substr(0, with);
    std::string text(signature);
    // Clang's name for an anonymous namespace holds parentheses of its own.
    ReplaceAll(text, "(anonymous namespace)", "{anonymous}");

    // The name ends where the (outermost) parameter list begins; a lambda's own part comes
    // after it and falls away with the arguments.
    size_t end = text.size();
    int angle = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (OperatorAt(text, i)) {
            // The operator's symbol may hold "(", "<" or ">" of its own.
            i += 8;
            while (i < text.size() && text[i] == ' ') ++i;
            if (text.compare(i, 2, "()") == 0) ++i;
            while (i + 1 < text.size() && text[i + 1] != '(') ++i;
            continue;
        }
        const char c = text[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (c == '(' && angle == 0) {
            end = i;
            break;
        }
    }
    std::string_view name(text.data(), end);

    // The return type ends at the last space outside template arguments (not the one of
    // "operator new" and the like).
    size_t begin = 0;
    angle = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == ' ' && angle == 0 && !(i >= 8 && OperatorAt(name, i - 8))) begin = i + 1;
    }
    name = name.substr(begin);

    // The last two names of the qualified name, anonymous namespaces left out.
    std::vector<std::string_view> parts;
    angle = 0;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        const bool at_end = i == name.size();
        if (!at_end && name[i] == '<') ++angle;
        if (!at_end && name[i] == '>' && angle > 0) --angle;
        if (at_end || (angle == 0 && name.compare(i, 2, "::") == 0)) {
            std::string_view part = name.substr(start, i - start);
            if (!part.empty() && part != "{anonymous}") parts.push_back(part);
            if (at_end) break;
            start = i + 2;
            ++i;
        }
    }
    if (parts.empty()) return std::string(signature);
    std::string result;
    for (size_t i = parts.size() > 2 ? parts.size() - 2 : 0; i < parts.size(); ++i) {
        if (!result.empty()) result += "::";
        result += parts[i];
    }
    return result;
}

std::string DebugSourceFile(std::string_view path) {
    // The project's own root first: "<root>/src/X" gives X, "<root>/tests/X" tests/X.
    std::string_view own = OwnSourceFolder();
    constexpr std::string_view kSrc = "src/";
    if (own.size() >= kSrc.size() && own.substr(own.size() - kSrc.size()) == kSrc) {
        std::string_view root = own.substr(0, own.size() - kSrc.size());
        if (!root.empty() && path.substr(0, root.size()) == root) {
            std::string_view relative = path.substr(root.size());
            if (relative.starts_with(kSrc)) return std::string(relative.substr(kSrc.size()));
            if (relative.starts_with("tests/")) return std::string(relative);
        }
    }
    // Compiled from elsewhere (another build folder, paths made relative by a compiler
    // cache): the last "src/" or "tests/" folder in the path tells.
    auto source = AfterFolder(path, "src/");
    auto tests = AfterFolder(path, "tests/");
    if (tests && (!source || tests->size() < source->size())) return "tests/" + std::string(*tests);
    if (source) return std::string(*source);
    return std::string(path);
}

std::string DebugPrefix(const DebugStackLineModel& where) {
    std::string prefix = ">[DEV]>[";
    prefix += std::to_string(where.Line);
    prefix += ']';
    prefix += where.File;
    prefix += '(';
    prefix += where.Method;
    prefix += "): ";
    return prefix;
}

namespace {

void AppendHex(std::string& line, std::uintptr_t number) {
    char digits[2 * sizeof(number) + 1];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), number, 16);
    (void)ec;  // the buffer always fits
    line += "0x";
    line.append(digits, end);
}

// The kinds that a reference writes with a star: texts and numbers of every width.
bool IsStarred(Utils::Kind kind) {
    switch (kind) {
        case Utils::Kind::Text:
        case Utils::Kind::Float:
        case Utils::Kind::Integer:
        case Utils::Kind::Int64:
            return true;
        default:
            return false;
    }
}

template <class T>
struct IsSharedPointer : std::false_type {};
template <class T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

}  // namespace

void DebugAppendAddress(std::string& line, const std::type_info& kind, const void* data) {
    line += '(';
    AppendHex(line, reinterpret_cast<std::uintptr_t>(&kind));
    line += ',';
    AppendHex(line, reinterpret_cast<std::uintptr_t>(data));
    line += ')';
}

void DebugAppendFloat(std::string& line, double number) {
    if (std::isnan(number)) {
        line += "NaN";
        return;
    }
    if (std::isinf(number)) {
        line += number > 0 ? "+Inf" : "-Inf";
        return;
    }
    // printf gives at least two exponent digits; the trace always shows three.
    char buffer[64];
    int length = std::snprintf(buffer, sizeof(buffer), "%+.6e", number);
    std::string_view text(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    size_t e = text.find('e');
    if (e == std::string_view::npos || e + 2 > text.size()) {
        line += text;
        return;
    }
    line += text.substr(0, e + 2);  // mantissa, "e" and the exponent's sign
    std::string_view exponent = text.substr(e + 2);
    for (size_t pad = exponent.size(); pad < 3; ++pad) line += '0';
    line += exponent;
}

void DebugPrintJSON(std::string& line, const Utils::Value& item) {
    std::string json = Utils::JSONEncode(item);
    if (!json.empty()) {
        line += json;
        return;
    }
    std::visit(
        [&line](const auto& held) {
            using H = std::remove_cvref_t<decltype(held)>;
            const void* data = &held;
            if constexpr (IsSharedPointer<H>::value) data = held.get();
            DebugAppendAddress(line, typeid(H), data);
        },
        item.storage());
}

void DebugAppendReferred(std::string& line, const Utils::Value* target) {
    if (!target || target->IsNull()) {
        line += "*nil";
    } else if (IsStarred(target->kind())) {
        line += '*';
        DebugAppendValue(line, *target);
    } else {
        // References to flags, lists, dictionaries... have no starred form.
        DebugPrintJSON(line, *target);
    }
}

void DebugPrintPointer(std::string& line, const Utils::Value& item) {
    if (const Utils::Reference* reference = item.As<Utils::Reference>()) {
        DebugAppendReferred(line, reference->target.get());
    } else {
        DebugAppendReferred(line, &item);
    }
}

void DebugAppendValue(std::string& line, const Utils::Value& item) {
    switch (item.kind()) {
        case Utils::Kind::Null:
            line += "nil";
            return;
        case Utils::Kind::Flag:
            line += *item.As<bool>() ? "true" : "false";
            return;
        case Utils::Kind::Float:
            DebugAppendFloat(line, *item.As<double>());
            return;
        case Utils::Kind::Integer:
            DebugAppendItem(line, *item.As<int>());
            return;
        case Utils::Kind::Int64:
            DebugAppendItem(line, *item.As<std::int64_t>());
            return;
        case Utils::Kind::Text:
            line += *item.As<std::string>();
            return;
        case Utils::Kind::Reference:
            DebugPrintPointer(line, item);
            return;
        default:
            DebugPrintJSON(line, item);
            return;
    }
}

namespace {

struct ThreadLine {
    std::string text;
    bool busy = false;
};
thread_local ThreadLine thread_line;

}  // namespace

DebugLine::DebugLine() {
    if (thread_line.busy) {
        line_ = &own_;
        return;
    }
    thread_line.busy = true;
    borrowed_ = true;
    line_ = &thread_line.text;
    line_->clear();
}

DebugLine::~DebugLine() {
    if (!borrowed_) return;
    // A long line's room is not kept for the short ones that follow.
    if (thread_line.text.capacity() > 4096) std::string().swap(thread_line.text);
    thread_line.busy = false;
}

void DebugAppendPlace(std::string& line, const std::source_location& where) {
    // "<file>(<function>): " per call site, worked out once per thread: the names come from
    // the compiler's strings, whose addresses identify the call site's function and file.
    using Key = std::pair<const char*, const char*>;
    thread_local std::map<Key, std::string> places;
    const Key key{where.file_name(), where.function_name()};
    auto found = places.find(key);
    if (found == places.end()) {
        std::string place = DebugSourceFile(where.file_name());
        place += '(';
        place += DebugShortFunctionName(where.function_name());
        place += "): ";
        found = places.emplace(key, std::move(place)).first;
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), where.line());
    (void)ec;  // always fits
    line += ">[DEV]>[";
    line.append(digits, end);
    line += ']';
    line += found->second;
}

namespace {

// Lines waiting beyond this are dropped: a standard error nobody drains costs at most this
// much memory, and a request never waits for it. A busy server's second of trace fits.
constexpr size_t kBufferLimit = 4 << 20;
// The writer is woken early when this much is waiting, so a busy server writes in large
// pieces rather than holding lines for the whole period.
constexpr size_t kWakeAt = 32 << 10;
constexpr std::chrono::milliseconds kPeriod{100};

struct TraceSink {
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits here
    std::condition_variable written;  // DebugFlush waits here
    std::string pending;
    bool started = false;
    // Dropped since the writer last said so.
    std::uint64_t unreported = 0;
    std::uint64_t flush_asked = 0;
    std::uint64_t flush_done = 0;
    std::atomic<std::uint64_t> dropped{0};
};

// Never destroyed: the writer thread and late lines at exit use it until the very end.
TraceSink& Sink() {
    static TraceSink* sink = new TraceSink();
    return *sink;
}

size_t CountLines(std::string_view text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

void WriterLoop() {
    TraceSink& sink = Sink();
    std::string batch;
    std::unique_lock lock(sink.mutex);
    for (;;) {
        sink.wake.wait_for(lock, kPeriod, [&sink] {
            return sink.flush_asked != sink.flush_done || sink.pending.size() >= kWakeAt;
        });
        const std::uint64_t ticket = sink.flush_asked;
        batch.swap(sink.pending);
        const std::uint64_t dropped = std::exchange(sink.unreported, 0);
        lock.unlock();

        // A failed write (a closed pipe, a full disk) loses the lines, never the process:
        // SIGPIPE is blocked on this thread, so the write just fails.
        const size_t out = Utils::WriteAll(STDERR_FILENO, batch);
        const std::uint64_t lost = CountLines(std::string_view(batch).substr(out));
        batch.clear();
        // A burst's buffer is not kept for the quiet that follows.
        if (batch.capacity() > 8 * kWakeAt) batch.shrink_to_fit();
        std::uint64_t unsaid = 0;
        if (dropped > 0) {
            std::string note;
            DebugAppendPlace(note, std::source_location::current());
            note += "dropped ";
            note += std::to_string(dropped);
            note += " trace lines\n";
            // A note that cannot be written is no line to count; its number waits for the
            // next one.
            if (Utils::WriteAll(STDERR_FILENO, note) != note.size()) unsaid = dropped;
        }

        lock.lock();
        sink.unreported += lost + unsaid;
        sink.dropped.fetch_add(lost, std::memory_order_relaxed);
        sink.flush_done = ticket;
        sink.written.notify_all();
    }
}

// With the sink locked.
void StartWriter(TraceSink& sink) {
    if (sink.started) return;
    sink.started = true;
    // The writer takes no signal: a stop signal belongs to whoever waits for it, and SIGPIPE
    // from a closed standard error must only fail the write.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    try {
        std::thread(WriterLoop).detach();
    } catch (...) {
        sink.started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // Lines still waiting when the process ends normally go out first.
    static const bool registered = std::atexit([] { DebugFlush(); }) == 0;
    (void)registered;
}

}  // namespace

void DebugWrite(std::string_view line) {
    TraceSink& sink = Sink();
    std::lock_guard lock(sink.mutex);
    StartWriter(sink);
    if (!sink.started || sink.pending.size() + line.size() > kBufferLimit) {
        ++sink.unreported;
        sink.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool was_below = sink.pending.size() < kWakeAt;
    sink.pending += line;
    if (was_below && sink.pending.size() >= kWakeAt) sink.wake.notify_one();
}

bool DebugFlush(std::chrono::milliseconds timeout) {
    TraceSink& sink = Sink();
    std::unique_lock lock(sink.mutex);
    if (!sink.started) return true;
    const std::uint64_t ticket = ++sink.flush_asked;
    sink.wake.notify_one();
    return sink.written.wait_for(lock, timeout,
                                 [&sink, ticket] { return sink.flush_done >= ticket; });
}

std::uint64_t DebugDropped() { return Sink().dropped.load(std::memory_order_relaxed); }

void DebugPrint(std::source_location where) {
    std::string line;
    DebugAppendPlace(line, where);
    line += '\n';
    DebugWrite(line);
}

}  // namespace Models
