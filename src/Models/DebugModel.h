#pragma once
// The development trace: one line on standard error per DebugPrint call,
//
//   >[DEV]>[<line>]<source file>(<function>): <items...>
//
// The caller's place comes from std::source_location, filled in at the call site, so no
// stack trace is taken. The file is named relative to the source tree
// ("Managers/RoutesManager.cpp") and the function by its short name ("RoutesManager::Go"),
// both worked out once per call site and thread and then reused.
//
// A request must not pay a system call per trace line, so lines are handed to one writer
// thread that writes them in order, whole, at least every 100 ms, sooner when much is
// waiting, and on DebugFlush (called at exit and at a stop). A line that finds the buffer
// full (standard error not drained) is dropped and counted rather than waited for; so is a
// line whose write fails (a closed pipe never ends the process). The writer reports how many
// it dropped in a trace line of its own. Safe to call from any thread; never throws.
//
//   Models::DebugPrint();                      // prefix and a line feed
//   Models::DebugPrint("host", ":", port);     // items written one after the other
//   Models::DebugPrint(root_paths);            // a Utils::Value list, as compact JSON
//
// How an item is written:
//   null (a null Utils::Value, nullptr)             nil
//   text (std::string, string_view, char arrays)    the text itself
//   flag                                            true / false
//   integer of any width                            decimal digits
//   floating number                                 +1.500000e+000 (seven significant digits)
//   pointer or Utils::Reference to a text, an       "*" and the pointee in its own form,
//     integer or a floating number                    "*nil" when null
//   anything else a Utils::Value can hold (lists,   compact JSON (Utils::JSONEncode); when it
//     text lists, dictionaries, bytes, references     has no JSON form, "(0x<kind>,0x<data>)"
//     to flags...)
//   any other C++ type                              "(0x<kind>,0x<data>)"

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "Utils/Value.h"

namespace Models {

// One place in the source: where a trace line comes from.
struct DebugStackLineModel {
    long Line = 0;
    std::string Method;
    std::string File;
};

// Note the argument order: line, file, method.
DebugStackLineModel NewDebugStackLineModel(long line, std::string file, std::string method);
// The place as the trace names it: the file relative to the source tree, the function by its
// short name.
DebugStackLineModel NewDebugStackLineFromPlace(const std::source_location& where);

// "RoutesManager::Go" for the compiler's "virtual std::pair<...> Managers::RoutesManager::Go(
// const Interfaces::RequestModelInterface&, ...)": no return type, arguments, template notes
// or anonymous namespaces, at most the last two names. A lambda is named by the function it
// sits in. What it cannot read comes back as it was given.
std::string DebugShortFunctionName(std::string_view signature);
// `path` as the compiler recorded it, relative to the source tree: "Managers/RoutesManager.cpp"
// for ".../src/Managers/RoutesManager.cpp", "tests/..." for a test; other paths unchanged.
std::string DebugSourceFile(std::string_view path);

// The two writers for values without a form of their own: they append to `line`.
// DebugPrintJSON: compact JSON, or the address form when the value has none.
void DebugPrintJSON(std::string& line, const Utils::Value& item);
// DebugPrintPointer: "*" and the referred value, "*nil" for a null reference.
void DebugPrintPointer(std::string& line, const Utils::Value& item);

// Appends one item of a trace line in the form of its kind (table above).
void DebugAppendValue(std::string& line, const Utils::Value& item);
// What a reference to `target` (null for a null reference) is written as.
void DebugAppendReferred(std::string& line, const Utils::Value* target);
void DebugAppendFloat(std::string& line, double number);
void DebugAppendAddress(std::string& line, const std::type_info& kind, const void* data);
std::string DebugPrefix(const DebugStackLineModel& where);
// Appends the prefix of a line from `where` (names cached per call site).
void DebugAppendPlace(std::string& line, const std::source_location& where);
// Hands one complete line (ending in a line feed) to the writer; drops and counts it when
// the buffer is full. Never blocks for long: only a short lock around a copy.
void DebugWrite(std::string_view line);
// Writes every line handed over so far and waits until they are out, for at most `timeout`
// (a standard error that nobody drains must not hold a stop up). True when all went out.
bool DebugFlush(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// How many trace lines were dropped (full buffer or failed write) since the process began.
std::uint64_t DebugDropped();

template <class T>
void DebugAppendItem(std::string& line, const T& item) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Utils::Value>) {
        DebugAppendValue(line, item);
    } else if constexpr (std::is_same_v<U, bool>) {
        line += item ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
        line += item;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>)
            line += std::to_string(static_cast<long long>(item));
        else
            line += std::to_string(static_cast<unsigned long long>(item));
    } else if constexpr (std::is_floating_point_v<U>) {
        DebugAppendFloat(line, static_cast<double>(item));
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        line += "nil";
    } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
        // A C string: a text, so a null one is nil rather than a starred reference.
        if (item)
            line += std::string_view(item);
        else
            line += "nil";
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        line += std::string_view(item);
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<P, bool>) {
            // A reference to a flag has no starred form: it is written as JSON.
            line += item ? (*item ? "true" : "false") : "null";
        } else if constexpr (std::is_arithmetic_v<P> || std::is_same_v<P, std::string>) {
            if (!item) {
                line += "*nil";
            } else {
                line += '*';
                DebugAppendItem(line, *item);
            }
        } else if constexpr (std::is_same_v<P, Utils::Value>) {
            DebugAppendReferred(line, item);
        } else {
            DebugAppendAddress(line, typeid(U), static_cast<const void*>(item));
        }
    } else if constexpr (std::is_constructible_v<Utils::Value, const U&>) {
        DebugAppendValue(line, Utils::Value(item));
    } else {
        DebugAppendAddress(line, typeid(U), static_cast<const void*>(&item));
    }
}

// The first item, carrying the caller's place: its converting constructor runs at the call
// site, so the defaulted source_location names the code that called DebugPrint.
// It only points at the item, which lives as long as the call's full expression: the item is
// written straight into the line, never copied first.
struct DebugFirstItem {
    template <class T>
    DebugFirstItem(const T& item, std::source_location where = std::source_location::current())
        : place(where), pointee(&item), append([](std::string& line, const void* pointed) {
              DebugAppendItem(line, *static_cast<const T*>(pointed));
          }) {}
    std::source_location place;
    const void* pointee;
    void (*append)(std::string& line, const void* pointed);
};

// The line a trace call writes into: the thread's own, reused, unless a call is already
// writing into it (an item that traces while it is written).
class DebugLine {
  public:
    DebugLine();
    ~DebugLine();
    DebugLine(const DebugLine&) = delete;
    DebugLine& operator=(const DebugLine&) = delete;
    std::string& Text() { return *line_; }

  private:
    std::string own_;
    std::string* line_;
    bool borrowed_ = false;
};

// A trace line with no items: the prefix and a line feed.
void DebugPrint(std::source_location where = std::source_location::current());

// A trace line with the items written one after the other, without separators.
template <class... Items>
void DebugPrint(const DebugFirstItem& first, const Items&... items) {
    DebugLine held;
    std::string& line = held.Text();
    DebugAppendPlace(line, first.place);
    first.append(line, first.pointee);
    (DebugAppendItem(line, items), ...);
    line += '\n';
    DebugWrite(line);
}

}  // namespace Models
