#include "Models/DebugModel.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <variant>

#include "Utils/Utils.h"

namespace Models {

DebugStackLineModel NewDebugStackLineModel(long line, std::string file, std::string method) {
    DebugStackLineModel model;
    model.Line = line;
    model.File = std::move(file);
    model.Method = std::move(method);
    return model;
}

DebugStackLineModel NewDebugStackLineFromPlace(const std::source_location& where) {
    return NewDebugStackLineModel(static_cast<long>(where.line()), where.file_name(),
                                  where.function_name());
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
        case Utils::Kind::Float32:
        case Utils::Kind::Integer:
        case Utils::Kind::Int64:
        case Utils::Kind::Int8:
        case Utils::Kind::Int16:
        case Utils::Kind::Uint8:
        case Utils::Kind::Uint16:
        case Utils::Kind::Uint32:
        case Utils::Kind::Uint64:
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
        case Utils::Kind::Float32:
            DebugAppendFloat(line, static_cast<double>(*item.As<float>()));
            return;
        case Utils::Kind::Integer:
            DebugAppendItem(line, *item.As<int>());
            return;
        case Utils::Kind::Int64:
            DebugAppendItem(line, *item.As<std::int64_t>());
            return;
        case Utils::Kind::Int8:
            DebugAppendItem(line, static_cast<int>(*item.As<std::int8_t>()));
            return;
        case Utils::Kind::Int16:
            DebugAppendItem(line, *item.As<std::int16_t>());
            return;
        case Utils::Kind::Uint8:
            DebugAppendItem(line, static_cast<unsigned>(*item.As<std::uint8_t>()));
            return;
        case Utils::Kind::Uint16:
            DebugAppendItem(line, *item.As<std::uint16_t>());
            return;
        case Utils::Kind::Uint32:
            DebugAppendItem(line, *item.As<std::uint32_t>());
            return;
        case Utils::Kind::Uint64:
            DebugAppendItem(line, *item.As<std::uint64_t>());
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

void DebugWrite(std::string_view line) {
    // One write keeps the line whole; the loop only resumes a write that a signal or a
    // full pipe cut short.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void DebugPrint(std::source_location where) {
    std::string line = DebugPrefix(NewDebugStackLineFromPlace(where));
    line += '\n';
    DebugWrite(line);
}

}  // namespace Models
