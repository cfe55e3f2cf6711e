#pragma once
// Mistakes in the configuration, said out loud. Loading stays as silent as ever in what it
// does (an invalid file still contributes nothing); only a line on standard error names
// each problem found at start-up, and `kovra --check` counts them.
//
//   Configuration problem: /site/Kovra.go.settings.json: line 3, column 1: syntax error ...
//
// Safe to call from any thread.

#include <string>
#include <string_view>

namespace Models {

// Writes "Configuration problem: <problem>" as one line on standard error, in its place
// among the trace lines, and counts it. Within a round (below), a problem already reported
// in it (the same text: one file read twice) is neither written nor counted again.
void ReportConfigurationProblem(std::string_view problem);
// Writes "Configuration warning: <warning>" the same way, for what works but may not be
// meant; warnings are not counted.
void ReportConfigurationWarning(std::string_view warning);
// How many problems were reported since the process began.
int ConfigurationProblems();
// A reading of the whole configuration begins and ends: within it each problem is said once.
void BeginConfigurationRound();
void EndConfigurationRound();

// Why `text` is not one JSON value this system reads: "line L, column C: <the parser's
// reason>", or the reason alone where the parser names no place (nesting too deep, a number
// too large). Empty when `text` is valid.
std::string DescribeJSONProblem(std::string_view text);
// Reports the JSON file `file` whose content `text` does not decode.
void ReportJSONFileProblem(std::string_view file, std::string_view text);

}  // namespace Models
