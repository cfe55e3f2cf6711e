/*
 * Draws pseudo-random Quirlo documents from a seed and runs documents through two engines to find
 * the first place where their output parts. Generator assembles blocks and nested inline marks,
 * then damages the finished text; all its choices come from one stream of numbers, so the order of
 * the draws decides the document. Compare gives the same text and path to both renderers after
 * resetting their ids, checks HTML, options and the output without the HTML bit in that order, and
 * stops at the first difference. Files read from disk can go through the same comparison.
 */
#include "Differential.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "Modules/Quirlo/Quirlo.h"
#include "Reference/Quirlo.h"
#include "Utils/Utils.h"

namespace Differential {

namespace {

namespace fs = std::filesystem;

// The macro has to be defined as a string when this is compiled. The fixture path and the folders
// of committed documents are both built on it.
std::string SourceDir() { return KOVRA_DIFFERENTIAL_SOURCE_DIR; }

// splitmix64: the same numbers on every platform and library, unlike the standard
// distributions.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // Each call moves the state on by one fixed step, wrapping at 64 bits, and mixes a copy of it.
    // One draw more or less therefore shifts all the draws that follow it.
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A number in [0, n).
    std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
    // Below(100) gives 0 to 99, so Chance(30) holds for the 30 values 0 to 29. It uses up one draw
    // whatever the outcome.
    bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
    // Also takes a braced list of literals: T is then a plain character pointer. The reference
    // points into a temporary array that ends with the calling expression, so callers copy the
    // item or turn it into a string there and then.
    template <class T, std::size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(N)];
    }

  private:
    std::uint64_t state_;
};

// The order matters: the first twelve entries, up to "code", are plain words, and Words() draws
// from those alone one time in five. New marks belong behind them. The entries written as hex
// escapes are not valid UTF-8 by themselves.
constexpr std::string_view kWords[] = {
    "Kovra", "renders", "text",  "the",      "a",   "page",   "with", "é", "日本語", "naïve", "😀",
    "code",  "x",       "Hello", "World!",   "1.",  "b.",     "-",    "+", "*",      "#",     "=",
    ">",     "|",       "\"",    "'",        "`",   "~",      "_",    "[", "]",      "(",     ")",
    "{",     "}",       "\\",    "!",        "@",   "<",      "&",    ":", "//",     "x@y.z", "iv.",
    "42",    "\xff",    "\xc3",  "\x80\x80", "qlo", "Quirlo", "\t",
};

// The repeated entries are weights: a line feed is drawn three times in five.
constexpr std::string_view kNewLines[] = {"\n", "\n", "\n", "\r\n", "\r"};

// The order matters: CodeBlock() draws from the first six only, while OpenMark() uses all eight,
// with the two unevenly spaced ones at the end.
constexpr std::string_view kFences[] = {"```",      "\"\"\"", "'''",  "` ` `",
                                        "\" \" \"", "' ' '",  "`` `", "``` "};

constexpr std::string_view kIncludes[] = {"part.md",     "whole.q.md", "plain.txt", "loop.md",
                                          "sub/deep.md", "missing.md", "sub",       "sub/up.q.md"};

// Every method adds its piece by drawing from the shared random_, so a draw added anywhere changes
// the rest of the document for the same seed. A seed quoted in a failure is only good for the
// generator that produced it.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    std::string Document() {
        std::string out;
        if (random_.Chance(30)) out += Options();
        const std::size_t blocks = 1 + random_.Below(4);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (random_.Chance(50)) out += "<p>outside " + Words(3) + "</p>" + NewLine();
            if (random_.Chance(15)) out += Options();
            out += OpenMark();
            // OpenMark() has just set last_close_ to the closing line that goes with the mark it
            // returned, so it has to be called first.
            const std::string close = last_close_;
            out += NewLine();
            const std::size_t items = 1 + random_.Below(8);
            std::string body;
            for (std::size_t i = 0; i < items; ++i) body += Block();
            // Only the body is indented; the opening and closing marks are added outside this
            // call.
            out += Indent(body);
            // One block in ten is left open, so the text and blocks after it follow an unclosed
            // mark.
            if (!random_.Chance(10)) out += close + NewLine();
            if (random_.Chance(30)) out += Words(2) + NewLine();
        }
        return Damage(std::move(out));
    }

  private:
    // Four times in five a plain line feed; the rest draws from kNewLines, where three of five
    // entries are line feeds too. Together that makes 92% LF, 4% CR LF and 4% lone CR, so one
    // document can mix its line ends.
    std::string NewLine() {
        return std::string(random_.Chance(80) ? "\n" : random_.Pick(kNewLines));
    }

    // Gives 1 to `most` words, now and then with two spaces between them.
    std::string Words(std::size_t most) {
        std::string out;
        const std::size_t n = 1 + random_.Below(most);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += random_.Chance(90) ? " " : "  ";
            // Markup bytes alone are rarer than words.
            out += random_.Chance(80) ? random_.Pick(kWords) : kWords[random_.Below(12)];
        }
        return out;
    }

    std::string Options() {
        std::string out = random_.Chance(70) ? "```qlo-options" : "``` Quirlo-options ";
        out += NewLine();
        const std::size_t n = random_.Below(4);
        for (std::size_t i = 0; i < n; ++i) {
            if (random_.Chance(70)) {
                out += Words(1) + " = " + Words(2);
            } else {
                // Lines that are not a simple pair: one with two equals signs, one with none.
                out += random_.Chance(50) ? "a=b=c" : "no equals";
            }
            out += NewLine();
        }
        out += "```" + NewLine();
        return out;
    }

    // Returns the opening line and leaves the closing one in last_close_ on both paths. The two
    // need not match: a comment mark may be closed by a backquote fence, and a quote fence by
    // plain backquotes.
    std::string OpenMark() {
        if (random_.Chance(20)) {
            last_close_ = random_.Chance(50) ? "<!-- [[qlo]] -->" : "``` qlo";
            return random_.Chance(50) ? "<!-- [[ qlo ]] -->" : "  <!--[[markdown]]-->";
        }
        const std::string_view fence = random_.Pick(kFences);
        static constexpr std::string_view kWordsOpen[] = {"qlo", "quirlo", "QLO", " qlo", "Quirlo"};
        std::string open = std::string(random_.Chance(10) ? "  " : "") + std::string(fence) +
                           std::string(random_.Pick(kWordsOpen));
        // In the other 15% the close is three backquotes whatever the opening was; only for a
        // fence of three backquotes is that the same text.
        last_close_ = random_.Chance(85) ? std::string(fence) : std::string("```");
        return open;
    }

    // Inline text: words with marks, nested up to `depth`.
    std::string Inline(int depth) {
        std::string out;
        const std::size_t n = 1 + random_.Below(5);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ' ';
            // Depth ends the recursion: at 0 only words are added. Inline(2) calls Mark(1), which
            // calls Inline(1), then Mark(0) and Inline(0), so at most two marks lie within each
            // other.
            if (depth <= 0 || random_.Chance(45)) {
                out += Words(3);
                continue;
            }
            out += Mark(depth - 1);
        }
        return out;
    }

    std::string Mark(int depth) {
        // Below(22) gives 0 to 21; the cases take 0 to 20 and the default the one value left. A
        // new case needs a larger bound here, or it takes the default's place.
        switch (random_.Below(22)) {
            case 0:
                return "**" + Inline(depth) + "**";
            case 1:
                return "*" + Inline(depth) + "*";
            case 2:
                return "__" + Inline(depth) + "__";
            case 3:
                return "~~" + Inline(depth) + "~~";
            case 4:
                return "``" + Inline(depth) + "``";
            case 5:
                // Picks one of five characters to stand behind the backslash: a round, curly or
                // square opening bracket, a star, or another backslash.
                return "\\" + std::string(1, "({[*\\"[random_.Below(5)]);
            case 6:
                return std::string(random_.Pick({"[x]", "[ ]", "[-]", "[X]"}));
            case 7:
                return std::string(random_.Pick({"(x)", "( )", "(-)"}));
            case 8:
                return std::string(random_.Pick({"{v}", "{w}", "{x}", "{V}"}));
            case 9:
                return std::string(random_.Pick({"[[#fa0]]", "[[color red]]", "[[#12345678]]"}));
            case 10:
                return "[[!" + Inline(depth) + "]]";
            case 11:
                return "[" + Inline(depth) + "](http://example.org/a b)";
            case 12:
                return "[" + Words(2) + "](/docs/x \"A title\")";
            case 13:
                return std::string(
                    random_.Pick({"[http://example.org/p Text]", "[+33 1234 5678]",
                                  "[mail@example.org]", "[/local/path some words]"}));
            case 14:
                return std::string(random_.Pick(
                    {"https://example.org/a?b=c", "x.y@example.org", "ftp://files.example.org"}));
            case 15:
                return std::string(random_.Pick(
                    {"((!image /i.png \"Caption\"))", "((!icon /x.png))",
                     "((!video https://www.youtube.com/watch?v=x))", "((!audio /a.wav 'Song'))",
                     "((!picture \"/a.png /b.png\" cap))"}));
            case 16:
                return "**" + Inline(depth);  // unclosed
            case 17:
                return "*" + Inline(depth) + "**" + Inline(depth) + "*";  // overlapping
            case 18:
                // The marks close in the order they were opened, not in reverse, so the two styles
                // overlap instead of nesting.
                return "~~" + Inline(depth) + "__" + Inline(depth) + "~~" + "__";
            case 19:
                return "``" + Words(2) + "`" + Words(1) + "``";
            case 20:
                return "***" + Inline(depth) + "***";
            default:
                return "(" + Inline(depth) + ")";
        }
    }

    std::string Title() {
        // Runs of 1 to 7 marks: seven is one more than HTML has heading levels.
        std::string marks(1 + random_.Below(7), random_.Chance(70) ? '#' : '=');
        std::string out = marks + (random_.Chance(80) ? " " : "") + Inline(2);
        // Only titles made of equals signs get a closing run, and it is as long as the opening
        // one.
        if (marks[0] == '=' && random_.Chance(70)) out += " " + marks;
        return out + NewLine() + NewLine();
    }

    std::string List() {
        std::string out;
        const std::size_t n = 1 + random_.Below(6);
        static constexpr std::string_view kMarks[] = {"-",  "*",  "+",  "#",  "--",  "**",
                                                      "1.", "2.", "a.", "I.", "iv.", "-+"};
        for (std::size_t i = 0; i < n; ++i) {
            // Indents by 0, 2 or 4 spaces, drawn anew for each item whatever the one before had. A
            // list can thus start indented, skip a level or fall back two at once, and its marks
            // change kind from item to item.
            out += std::string(random_.Below(3) * 2, ' ');
            out += random_.Pick(kMarks);
            out += ' ';
            out += Inline(2);
            out += NewLine();
        }
        return out + NewLine();
    }

    std::string CodeBlock() {
        // Drawn without regard to the fence of the block around it, so the two can be the same and
        // the inner fence can meet the outer one.
        const std::string_view fence = kFences[random_.Below(6)];
        std::string out(fence);
        out += random_.Chance(50) ? std::string(random_.Pick({"js", "html", "sh", "c++", ""})) : "";
        out += NewLine();
        const std::size_t n = random_.Below(4);
        for (std::size_t i = 0; i < n; ++i) {
            out += random_.Chance(20) ? "<a href=\"x\">&amp;</a> class=\"k\"" : Words(4);
            out += NewLine();
        }
        if (!random_.Chance(10)) out += std::string(fence);
        return out + NewLine();
    }

    std::string Table() {
        std::string out = "[|";
        if (random_.Chance(40)) out += "class=\"pricing\"";
        out += NewLine();
        // 0 to 4 rows; with none, the closing bar directly follows the opening line.
        const std::size_t rows = random_.Below(5);
        for (std::size_t r = 0; r < rows; ++r) {
            out += "|";
            // A quarter of the rows carry a head, foot or head-and-foot mark directly behind the
            // bar.
            if (random_.Chance(25)) out += std::string(1, "^_="[random_.Below(3)]);
            const std::size_t cells = 1 + random_.Below(4);
            for (std::size_t c = 0; c < cells; ++c) {
                // The double bar asks for a cell that spans two columns.
                if (c > 0) out += random_.Chance(85) ? " | " : " || ";
                switch (random_.Below(5)) {
                    case 0:
                        out += "\"a | b\"";
                        break;
                    case 1:
                        // The line break falls inside the quotes, so one row runs over two lines
                        // of text.
                        out += "'multi" + NewLine() + "line'";
                        break;
                    default:
                        out += Inline(1);
                        break;
                }
            }
            out += NewLine();
        }
        if (!random_.Chance(10)) out += "|]";
        return out + NewLine();
    }

    std::string Quote() {
        std::string out = ">";
        if (random_.Chance(50)) {
            out +=
                std::string(random_.Pick({" [!? Question]", " [!info Good to know]", " [!@Editor]",
                                          " [!!]", " [!Q c]", " [!# Note]", " [!> a]"}));
        }
        out += " " + Inline(2) + NewLine();
        // The second line has no > of its own, so it tests how far a quote reaches.
        if (random_.Chance(50)) out += Inline(1) + NewLine();
        return out + NewLine();
    }

    std::string Block() {
        // Of the 14 values, lists take two and plain paragraphs, in the default, take 11, 12 and
        // 13. The other kinds have one each.
        switch (random_.Below(14)) {
            case 0:
                return Title();
            case 1:
            case 2:
                return List();
            case 3:
                return CodeBlock();
            case 4:
                return Table();
            case 5:
                return Quote();
            case 6:
                return "[[include " + std::string(random_.Pick(kIncludes)) + "]]" + NewLine();
            case 7:
                return std::string(random_.Pick(
                           {"[[@[int] Math.sum(!int a, ?int b = 0)]]",
                            "[[@[number] =Config:MAX = 10]]",
                            "[[@!?&Obj.method(&Map<string, int> m, *char* p = \"a,b\", ?T x)]]",
                            "[[@broken"})) +
                       NewLine();
            case 8:
                return "[[\"\"\"" + NewLine() + "Kovra" + NewLine() + "  */images/Q.png" +
                       NewLine() + "  http://localhost/" + NewLine() + "\"\"\"]]" + NewLine();
            // Two fenced samples with a stray line between them; the closing tag is missing in 15%
            // of the draws.
            case 9:
                return "<code-sample-block class=\"mine\">" + NewLine() + "'''sh" + NewLine() +
                       "curl -i" + NewLine() + "'''" + NewLine() + "dropped" + NewLine() +
                       "\"\"\"py" + NewLine() + "print(1)" + NewLine() + "\"\"\"" + NewLine() +
                       (random_.Chance(85) ? "</code-sample-block>" : "") + NewLine();
            case 10: {
                // Deep nesting: past the inline depth bound now and then.
                const std::size_t depth = 1 + random_.Below(24);
                // The closing marks are put in front of those already there, so they come out in
                // reverse: opening ** and then __ gives a close of __ and then **.
                std::string open, close;
                for (std::size_t i = 0; i < depth; ++i) {
                    const std::string_view mark = random_.Pick({"**", "__", "~~", "*"});
                    open += mark;
                    close.insert(0, mark);
                    if (random_.Chance(30)) open += "x ";
                }
                return open + Words(2) + close + NewLine() + NewLine();
            }
            default:
                // Without the blank line, the next block starts directly under this paragraph.
                return Inline(3) + NewLine() + (random_.Chance(70) ? NewLine() : "");
        }
    }

    // A common indentation over the whole body now and then (it is removed again), with a
    // line or two off it.
    std::string Indent(const std::string& body) {
        if (!random_.Chance(20)) return body;
        const std::string pad = random_.Chance(50) ? "    " : "\t";
        std::string out = pad;
        for (std::size_t i = 0; i < body.size(); ++i) {
            out += body[i];
            // Padding goes behind a line feed only, so a line that follows a lone CR gets none.
            // Nothing is added after the last line feed either, which keeps the closing mark at
            // the margin.
            if (body[i] == '\n' && i + 1 < body.size()) out += random_.Chance(95) ? pad : "  ";
        }
        return out;
    }

    // Random cuts, copies and stray bytes, then now and then every line end changed.
    std::string Damage(std::string text) {
        // Below(4) can be 0 too, so about 70% of the documents get no edit and the others one to
        // three.
        const std::size_t edits = random_.Chance(40) ? random_.Below(4) : 0;
        // A cut at position 0 can empty the text, and an empty text has no position left to draw.
        for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
            // The position is below the size and the length at most what is left behind it, so the
            // range stays inside the text. With 20 bytes and position 15, the length is 1 to 5.
            // These are bytes, so an edit can split a UTF-8 character.
            const std::size_t at = random_.Below(text.size());
            const std::size_t length =
                1 + random_.Below(std::min<std::size_t>(16, text.size() - at));
            switch (random_.Below(4)) {
                case 0:
                    text.erase(at, length);
                    break;
                case 1:
                    text.insert(at, text.substr(at, length));
                    break;
                case 2:
                    text.insert(at, std::string(random_.Pick({"*", "**", "[", "]]", "((", "\"\"\"",
                                                              "```", "\r", "\n", "\xff", "\xe2\x82",
                                                              "|", "~~", "__"})));
                    break;
                case 3:
                    if (random_.Chance(50)) {
                        // Inserted by count and character: as a C string, a NUL would end the text
                        // before its first byte and add nothing.
                        text.insert(at, 1, '\0');
                        break;
                    }
                    text.resize(at);
                    break;
            }
        }
        // Comes after the edits, so line feeds they inserted are changed as well.
        if (random_.Chance(15)) text = ReplaceLineEnds(text, random_.Chance(50) ? "\r\n" : "\r");
        return text;
    }

    // Replaces every line feed, even one that already follows a CR: with an end of CR LF, an
    // existing CR LF becomes CR CR LF, and with a lone CR it becomes two CRs.
    static std::string ReplaceLineEnds(const std::string& text, std::string_view end) {
        std::string out;
        for (const char c : text) {
            if (c == '\n') {
                out += end;
            } else {
                out += c;
            }
        }
        return out;
    }

    Random random_;
    // The closing line for the latest OpenMark(), read by Document() straight after that call.
    std::string last_close_;
};

// Options are compared as JSON text. A null dictionary gets a text that is not JSON, so it cannot
// pass for a dictionary that is there.
std::string Options(const Utils::DictionaryPtr& options) {
    if (!options) return "(none)";
    return Utils::JSONEncode(Utils::Value(options));
}

// The position is the length of the common start, which is the whole shorter text when one is the
// beginning of the other. It never exceeds either size, so both substr calls start in range. A
// difference at byte 100 shows up to 120 bytes from byte 60; one at byte 10 shows them from the
// start.
std::string Describe(std::string_view what, std::string_view a, std::string_view b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const std::size_t from = at > 40 ? at - 40 : 0;
    std::ostringstream out;
    out << what << " differ at byte " << at << "\n  renderer:  " << a.substr(from, 120)
        << "\n  reference: " << b.substr(from, 120);
    return out.str();
}

std::string ReadWhole(const fs::path& path) {
    // Binary mode keeps CR LF as it is on platforms that would translate it. A file that cannot be
    // opened gives an empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A new Generator for each call, so nothing carries over from one document to the next.
std::string GenerateDocument(std::uint64_t seed) { return Generator(seed).Document(); }

std::string FixturePath() {
    return SourceDir() + "/tests/Modules/Quirlo/Differential/fixtures/document.md";
}

std::string Compare(std::string_view document, const std::string& path) {
    // One renderer of each engine for the whole run, with its ids started over before each
    // document: whether ids live per rendering or per renderer, both engines then begin
    // each document from nothing.
    static const auto renderer = Modules::Quirlo::NewQuirlo();
    static const auto reference = Reference::Quirlo::NewQuirlo();
    // The renderers outlive the call and hold ids, so calls must not overlap: a second one would
    // reset the ids in the middle of the first.
    renderer->ResetIds();
    reference->ResetIds();
    const int html = Modules::Quirlo::QLO.HTML;
    const auto [ours, our_options] = renderer->Process(document, html, path);
    const auto [theirs, their_options] = reference->Process(document, html, path);
    // Title ids are written into the HTML: equal HTML is an equal sequence of ids.
    if (ours != theirs) return Describe("HTML", ours, theirs);
    // Reached only when the HTML is equal, so a difference in options is reported only for
    // documents that render alike.
    const std::string a = Options(our_options), b = Options(their_options);
    if (a != b) return Describe("options", a, b);
    // Without the HTML bit every block vanishes; both must agree on that too.
    const auto [bare, bare_options] = renderer->Process(document, 0, path);
    // The ids are not reset before this second pass; both engines go into it having rendered the
    // same document once.
    const auto [bare_reference, bare_reference_options] = reference->Process(document, 0, path);
    if (bare != bare_reference) return Describe("HTML without the HTML bit", bare, bare_reference);
    return {};
}

std::vector<std::pair<std::string, std::string>> CorpusAndFixtures() {
    std::vector<std::pair<std::string, std::string>> files;
    const fs::path root = SourceDir();
    for (const char* folder :
         {"fuzz/corpus/render", "fuzz/regressions/render", "fuzz/site/Pages", "example/Public",
          "tests/e2e", "tests/Modules/Quirlo/Differential/fixtures"}) {
        // The overloads taking an error code do not throw: a folder that is missing adds no files
        // and the next one is still read, so callers have to check that enough files came back.
        std::error_code error;
        for (fs::recursive_directory_iterator it(root / folder, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->is_regular_file(error)) continue;
            const fs::path& path = it->path();
            const std::string extension = path.extension().string();
            // Under tests/e2e only the documents; the corpus folders hold nothing else.
            if (std::string_view(folder) == "tests/e2e" && extension != ".md") continue;
            files.emplace_back(path.string(), ReadWhole(path));
        }
    }
    // Directories are walked in no specified order; sorting by path gives the same sequence on
    // each run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace Differential
