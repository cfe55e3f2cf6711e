/*
 * Turns faults found in configuration text into single trace lines and keeps a count of the
 * problems among them. A JSON text is run through a parser that builds nothing, the byte where it
 * stopped becomes a line and column, and the result is joined to the file name and handed on as an
 * ordinary problem. The count is atomic, while the set of texts already said and the round flag
 * share one mutex. Repeats are held back only between the begin and the end of a round.
 */
#include "Models/DiagnosticsModel.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "Models/DebugModel.h"

namespace Models {

namespace {

std::atomic<int> problems{0};
std::mutex reported_mutex;
bool in_round = false;
std::set<std::string, std::less<>>& Reported() {
    // Allocated once and never freed, so a report made while static objects are being destroyed
    // still finds a live set. Callers hold reported_mutex.
    static auto* reported = new std::set<std::string, std::less<>>();
    return *reported;
}

// The same nesting bound as the configuration reader's.
constexpr std::size_t kMaxDepth = 512;

// Follows the parser without building anything, to learn where and why it stops.
class Probe : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string reason;
    std::size_t position = 0;
    // Set only when the parser itself gives a position; a refusal by Enter or number_float leaves
    // it false, and the reason is then told without a place.
    bool placed = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t value, const string_t&) override {
        if (std::isfinite(value)) return true;
        reason = "a number too large to hold";
        return false;
    }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t at, const std::string&,
                     const nlohmann::detail::exception& error) override {
        position = at;
        placed = true;
        reason = error.what();
        return false;
    }

  private:
    std::size_t depth_ = 0;
    bool Enter() {
        // The 512th open bracket is accepted and the 513th stops the parse. Leave lowers the count
        // again, so siblings do not add up.
        if (++depth_ <= kMaxDepth) return true;
        reason = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    bool Leave() {
        --depth_;
        return true;
    }
};

// Line and column (from 1) of the byte before `position` bytes were read.
std::string Place(std::string_view text, std::size_t position) {
    std::size_t at = position > 0 ? std::min(position - 1, text.size()) : 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

// The parser's message without its exception tag and its own account of the place.
std::string Reason(const std::string& message) {
    std::string_view reason = message;
    if (reason.starts_with("[json.exception.")) {
        std::size_t tag_end = reason.find("] ");
        if (tag_end != std::string_view::npos) reason.remove_prefix(tag_end + 2);
    }
    // "parse error at line 3, column 1: <why>" or "parse error: <why>"
    if (reason.starts_with("parse error")) {
        std::size_t colon = reason.find(": ");
        if (colon != std::string_view::npos) reason.remove_prefix(colon + 2);
    }
    return std::string(reason);
}

void WriteConfigurationLine(std::string_view label, std::string_view problem) {
    std::string line(label);
    line += problem;
    // One line whatever the problem's text holds.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    DebugWrite(line);
}

}  // namespace

void ReportConfigurationProblem(std::string_view problem) {
    {
        // Within a round (a check, a reload) a problem found by two readers is said once.
        std::lock_guard guard(reported_mutex);
        if (in_round && !Reported().emplace(problem).second) return;
    }
    // The mutex is already released here, so other reporting threads do not wait while the line is
    // built and handed over.
    problems.fetch_add(1);
    WriteConfigurationLine("Configuration problem: ", problem);
}

void ReportConfigurationWarning(std::string_view warning) {
    WriteConfigurationLine("Configuration warning: ", warning);
}

int ConfigurationProblems() { return problems.load(); }

// Rounds do not nest: a second begin forgets what was said so far, and the first end closes the
// round for every thread.
void BeginConfigurationRound() {
    std::lock_guard guard(reported_mutex);
    Reported().clear();
    in_round = true;
}

void EndConfigurationRound() {
    std::lock_guard guard(reported_mutex);
    Reported().clear();
    in_round = false;
}

std::string DescribeJSONProblem(std::string_view text) {
    // The reader refuses a byte-order mark that the parser would skip.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        return "line 1, column 1: a byte-order mark before the JSON text";
    Probe probe;
    bool ok = false;
    try {
        // The last two arguments make anything but white space after the value an error, and
        // comments too.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &probe,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& error) {
        probe.reason = error.what();
    }
    if (ok) return {};
    if (probe.reason.empty()) probe.reason = "not a JSON text";
    if (!probe.placed) return probe.reason;
    return Place(text, probe.position) + ": " + Reason(probe.reason);
}

void ReportJSONFileProblem(std::string_view file, std::string_view text) {
    std::string problem(file);
    std::string why = DescribeJSONProblem(text);
    problem += ": ";
    // The caller's reader may have refused a text in which the probe finds no fault; the problem
    // is still reported, in general words.
    problem += why.empty() ? "not valid JSON" : why;
    ReportConfigurationProblem(problem);
}

}  // namespace Models
