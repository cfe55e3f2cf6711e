/*
 * Renders a Quirlo text with an observer attached and turns what the renderer selects into
 * warnings about writing that probably came out differently than meant. Check makes a Collector
 * the thread's observer, runs the renderer and drops the HTML; the callbacks map matches back to
 * bytes of the file and add to one list. Check then adds findings about the file as a whole,
 * removes allowed and repeated ones, and works out line, column and message from the trap table.
 * The callbacks build on each other: the options cut must be known before a block, and the block
 * before its matches.
 */
#include "Modules/Quirlo/Lint.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "Modules/Quirlo/AnalyseObserver.h"
#include "Modules/Quirlo/ModuleCodeBlock.h"
#include "Modules/Quirlo/ModuleInclude.h"
#include "Modules/Quirlo/QLOConstants.h"

namespace Modules::Quirlo {

namespace {

// The traps, in the order of the documentation's table. A rule names its trap by id.
const std::vector<LintTrap> kTraps = {
    {"word-list", "an ordered list item: \"%s\" becomes its numbering and leaves the text",
     "a sentence was probably meant: write %r (the first letter as a character reference) or "
     "join the line to the one above"},
    {"number-list", "an ordered list item numbered from \"%s\", the number gone from the text",
     "a sentence was probably meant: write %r (the full stop as a character reference)"},
    {"glued-mark", "a bullet list item marked \"%s\", the rest of the line its text",
     "text was probably meant: write %r, or join the line to the one above"},
    {"hash-list", "an ordered list item (a title needs an empty line after it)",
     "a title was probably meant: leave an empty line after \"%s\""},
    {"title-at-block-end",
     "an ordered list item: a title on the last line of a block never has the empty line after "
     "it (the block ends at the first empty line before its closing fence)",
     "a title was probably meant: write text after \"%s\" in the block, or open and close the "
     "block with <!-- [[qlo]] --> lines (an empty line before such a closing line stays in the "
     "block)"},
    {"underlined-title", "plain text: a line of = or - under a line is no title",
     "a title was probably meant: write ## %s followed by an empty line"},
    {"empty-item", "an empty list item",
     "a rule was probably meant: drop the line, or close the block and write <hr> outside it"},
    {"glued-block", "plain text of the paragraph above",
     "a new block was probably meant: leave an empty line before \"%s\""},
    {"paren-link", "a link to \"%s\" with the rest of the brackets as its title",
     "a remark in brackets was probably meant: write %r (a link to a page of that name: "
     "(./%s title))"},
    {"md-link", "a link to \"%s\" followed by the address as plain text",
     "a link was probably meant: write %r (an address needs a blank after it)"},
    {"md-image", "an exclamation mark, a link to \"%s\" and the address as plain text",
     "an image was probably meant: write %r"},
    {"bracket-link", "a link to the address \"%s\"",
     "text in brackets was probably meant: write %r (a link to a page of that name: "
     "[./%s text])"},
    {"email-case",
     "a link to the relative address \"%s\" (an e-mail address is one only in lower case)",
     "write the address in lower case, or %r"},
    {"url-punctuation", "a link to \"%s\", the punctuation after the address taken into it",
     "write the address in square brackets: %r"},
    {"url-line-break", "a link whose address \"%s\" runs on into the next line",
     "end the address with a blank, or write it in square brackets: %r"},
    {"single-backquotes", "%s as written, backquotes included",
     "code was probably meant: write %r (two backquotes on each side)"},
    {"spaced-emphasis", "emphasis from this asterisk to the next one (\"%s\")",
     "an asterisk was probably meant: write \\* for each"},
    {"closing-hashes", "a title whose text ends in \"%s\"",
     "leave the closing hashes out: a title ends at its line end"},
    {"numbered-title", "a title \"%s\": a hash needs no blank after it to make one",
     "a number was probably meant: write %r"},
    {"empty-code-block", "the text UNKNOWN_BLOCK",
     "give the code block a line of content, or leave it out"},
    {"missing-include", "an include of \"%s\" that finds no file: an empty section",
     "check the path: it is read as written (a blank at its end included), relative to the "
     "document's folder"},
    {"unclosed-block", "a block that runs to the end of the file",
     "close it with a line that starts with the fence as the opening line writes it (%r)"},
    {"block-closed-early",
     "the end of the block: \"%s\" and the lines after it are copied as they stand",
     "code blocks inside a block opened with ``` take ''' or \"\"\" fences, or open the block "
     "with ''' qlo"},
    {"crlf-options",
     "an options block whose lines are not read (CR LF line ends): the page gets no options",
     "save the file with LF line ends"},
    {"no-block", "the whole file copied as it stands: it holds no block to render",
     "put the Quirlo text between a line ```qlo and a line ```"},
};

// Null for an unknown id. The result points into kTraps, so ids taken from it stay valid after the
// text they were looked up with is gone.
const LintTrap* FindTrap(std::string_view id) {
    for (const LintTrap& trap : kTraps)
        if (trap.id == id) return &trap;
    return nullptr;
}

// Line breaks count as blank here, so skipping blanks with it also crosses empty lines; code that
// must stay on one line tests for space and tab itself.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The pieces joined (GCC 12 mistakes "text" + std::string for an overlapping copy).
std::string Concat(std::initializer_list<std::string_view> pieces) {
    // The result owns its bytes, so the pieces need to live only until the call returns.
    std::string text;
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

// A shortened copy for messages: one line, at most 48 bytes (cut on a character boundary).
std::string Excerpt(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    if (end != std::string_view::npos) text = text.substr(0, end);
    if (text.size() <= 48) return std::string(text);
    // 45 bytes leave room for the three dots. Bytes of the form 10xxxxxx continue a UTF-8
    // character, so the cut moves back to its first byte: if byte 45 is the second of a two-byte
    // character, the cut falls at 44 and the copy has 47 bytes.
    std::size_t cut = 45;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return Concat({text.substr(0, cut), "..."});
}

// The decimal form: a full stop becomes &#46; and N becomes &#78;. The cast to unsigned char keeps
// bytes above 127 from giving a negative number.
std::string CharacterReference(char c) {
    return Concat({"&#", std::to_string(static_cast<unsigned char>(c)), ";"});
}

// Whether a link address looks like one (a path, a scheme, a file name, an anchor or a
// query) rather than a word of prose.
bool LooksLikeAddress(std::string_view address) {
    if (address.find_first_of("/:#?=@&%~") != std::string_view::npos) return true;
    // Only the last dot counts, and it needs a letter or digit after it: "page.html" passes, while
    // "etc." does not and stays a word of prose.
    const std::size_t dot = address.rfind('.');
    return dot != std::string_view::npos && dot + 1 < address.size() &&
           (IsLetter(address[dot + 1]) || IsDigit(address[dot + 1]));
}

// The lines of `text` (split at LF, CR LF or a lone CR), as views.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty lines between others are kept, but a break at the very end adds no empty line:
    // "a\r\n\nb\n" gives "a", "" and "b". An empty text gives no lines at all.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // The LF of a CR LF belongs to the same break; without this step it would end a second,
        // empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A line that would open a block of its own if an empty line came before it.
bool OpensBlock(std::string_view line) {
    const auto starts = [&](std::string_view prefix) { return line.starts_with(prefix); };
    if (starts("- ") || starts("* ") || starts("+ ") || starts("> ") || starts("```") ||
        starts("'''") || starts("\"\"\"") || starts("[|") || starts("[[include")) {
        return true;
    }
    // One counter serves both tests. A line starting with hashes is decided at once ("## x" opens
    // a block, "##x" does not), so the digits are counted from 0, and "12. x" needs at least one
    // digit, the full stop and a space.
    std::size_t i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    if (i > 0) return i < line.size() && line[i] == ' ';
    while (i < line.size() && IsDigit(line[i])) ++i;
    return i > 0 && i + 1 < line.size() && line[i] == '.' && line[i + 1] == ' ';
}

// Whether `p` points at a byte of `text` (views of unrelated buffers compared as addresses).
bool Within(const char* p, std::string_view text) {
    // The built-in < gives no dependable answer for pointers into different buffers; std::less
    // orders all of them. The end is excluded, so an empty text contains no byte.
    const std::less<const char*> before;
    return !before(p, text.data()) && before(p, text.data() + text.size());
}

// Follows one rendering and turns what the renderer selects into findings. Views into the
// document are told apart from views into included files by their addresses: only the
// document's own text (and the copies the renderer makes of it: without its options
// block, without a block's indentation) maps back to a place in the file.
class Collector final : public AnalyseObserver {
  public:
    // path and keys are kept by reference and source as a view, so all three must outlive the
    // collector. Until an options block is cut, document is the source itself, and offsets in the
    // two agree.
    Collector(std::string_view source, const std::string& path,
              const std::unordered_map<const QLOModule*, std::string_view>& keys)
        : source(source), document(source), path(path), keys(keys) {}

    // A trap at a byte of the file, with the piece concerned and the suggested writing.
    struct Found {
        // Counted in bytes of the file as given to Check, options block and indentation included.
        std::size_t offset;
        // A view, not a copy: the callers pass string literals that match an id in kTraps. An id
        // the table does not hold is dropped by Check.
        std::string_view id;
        // Takes the place of %s in the trap's texts, as rewrite takes that of %r.
        std::string detail;
        std::string rewrite;
    };
    // In the order of reporting, which need not be the order in the file; Check sorts it by
    // offset.
    std::vector<Found> found;

    // A report is one line: the pieces it quotes end at their first line break.
    void Report(std::size_t offset, std::string_view id, std::string detail,
                std::string rewrite = {}) {
        // When there is no line break, find_first_of gives the largest size value, and the minimum
        // keeps the whole string.
        detail.resize(std::min(detail.find_first_of("\r\n"), detail.size()));
        rewrite.resize(std::min(rewrite.find_first_of("\r\n"), rewrite.size()));
        found.push_back({offset, id, std::move(detail), std::move(rewrite)});
    }

    // The offset in the file of a byte of a view, if the view is the document's own.
    std::optional<std::size_t> Resolve(const char* p) const {
        // Undoes the renderer's steps backwards: from the analysed text to the block as written,
        // from there to the document, and over the options cut to the file. The analysed text is
        // tried first because it may be a separate buffer. This is valid only while the views
        // given to the callbacks are, so Check does not call it once the rendering has returned.
        std::optional<std::size_t> in_document;
        if (!analysed.empty() && Within(p, analysed)) {
            std::size_t offset = static_cast<std::size_t>(p - analysed.data());
            // Equal start addresses mean that no indentation was removed, and offsets in both
            // views are the same.
            if (analysed.data() != written.data()) {
                // Without its indentation: find the last line start at or before the byte.
                const auto after = std::upper_bound(
                    dedented.begin(), dedented.end(), offset,
                    [](std::size_t value, const std::pair<std::size_t, std::size_t>& line) {
                        return value < line.first;
                    });
                // Bytes before the first entry belong to empty lines at the start, which lost
                // nothing. For the block "  a\n  b" the entries are (0, 2) and (2, 6): the b is
                // byte 2 of the analysed text, finds the second entry and becomes byte 6 as
                // written.
                if (after != dedented.begin()) {
                    const auto& line = *(after - 1);
                    offset = line.second + (offset - line.first);
                }
            }
            // Block accepts only views that lie in document, so this subtraction stays within one
            // buffer.
            in_document = static_cast<std::size_t>(written.data() - document.data()) + offset;
        } else if (Within(p, document)) {
            in_document = static_cast<std::size_t>(p - document.data());
        } else {
            // Text of an included file or a temporary copy has no place in this file; callers drop
            // the finding.
            return std::nullopt;
        }
        std::size_t offset = *in_document;
        // The byte at cut_from in the document is the first one after the options block, hence >=.
        // With [0, 40) cut, byte 10 of the document is byte 50 of the file.
        if (cut && offset >= cut_from) offset += cut_to - cut_from;
        if (offset >= source.size()) return std::nullopt;
        return offset;
    }

    void OptionsCut(std::string_view data, std::string_view without, std::size_t from,
                    std::size_t to) override {
        // Data at another address belongs to a different text, such as an included file, and must
        // not replace the document. Only the first cut is recorded, because Resolve can add back a
        // single gap.
        if (data.data() != source.data() || cut) return;
        document = without;
        cut = true;
        cut_from = from;
        cut_to = to;
    }

    void Unclosed(std::string_view mark) override {
        // The mark may begin with blanks; the finding should point at the fence itself. A mark of
        // blanks alone has no fence to report.
        const std::size_t start = mark.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        const auto offset = Resolve(mark.data() + start);
        if (!offset) return;
        // The fence: three fence characters, each with the one space that may follow it.
        std::size_t end = start;
        // The suggested closing fence must repeat the opening one exactly, blanks included:
        // "```qlo" gives 3 bytes, "``` qlo" gives 4 with the space.
        for (int unit = 0; unit < 3 && end < mark.size(); ++unit) {
            ++end;
            if (end < mark.size() && mark[end] == ' ') ++end;
        }
        Report(*offset, "unclosed-block", std::string(Trim(mark)),
               std::string(mark.substr(start, end - start)));
    }

    void Block(std::string_view data, std::string_view text) override {
        // A rejected block leaves the current one in place, so matches in the document's own block
        // can still be resolved afterwards. The second test admits an empty block at the very end,
        // whose address Within excludes.
        if (!Within(data.data(), document) && data.data() != document.data() + document.size())
            return;
        written = data;
        analysed = text;
        // Entries of the previous block would map bytes of this one to wrong places.
        dedented.clear();
        if (text.data() != data.data()) {
            // Every line that starts the text or follows an LF and holds anything lost the
            // same number of bytes.
            const std::size_t k = QLODefaultTabulation(data);
            // w walks the text as written and a the analysed text. At the start of a line that
            // lost its indentation only w moves, by k bytes, and the pair is recorded; otherwise
            // both move together. Empty lines get no entry, as the distance set by the entry
            // before them still holds.
            std::size_t a = 0;
            for (std::size_t w = 0; w < data.size();) {
                const bool line_start = w == 0 || data[w - 1] == '\n';
                if (line_start && data[w] != '\r' && data[w] != '\n') {
                    w += k;
                    dedented.emplace_back(a, w);
                    continue;
                }
                ++w;
                ++a;
            }
        }
        // Comes after the block's views are set, since the check resolves its position through
        // them.
        CheckClosingFence(data);
    }

    void Selected(const QLOModule& module, const PatternMatch& matches, int mode) override {
        // Modules are recognised by address, so this must be the same object that the constructor
        // of Lint saw in the renderer. Unknown modules and matches without groups are passed over.
        const auto key = keys.find(&module);
        if (key == keys.end() || matches.Groups.empty()) return;
        const std::string_view whole = matches.Groups[0];
        // The start of the match decides whether it is the document's own. Matches in included
        // text end here, so findings concern only the file being checked.
        const auto at = Resolve(whole.data());
        if (!at) return;
        const std::string_view name = key->second;
        // The names are the keys under which the renderer holds its modules; a module whose key is
        // not listed below is not checked.
        if (name == "list") {
            CheckList(whole);
            CheckBackquotes(whole);
        } else if (name == "quote") {
            CheckBackquotes(whole);
        } else if (name == "paragraph" && mode == QLO.RAW) {
            CheckParagraph(whole);
        } else if (name == "bold" || name == "italic") {
            // A blank just inside either mark suggests that two separate asterisks were paired up:
            // a content of " 3 " is reported, "very" is not.
            const std::string_view content = matches.Group(1);
            if (!content.empty() && (IsBlank(content.front()) || IsBlank(content.back())))
                Report(*at, "spaced-emphasis", Excerpt(whole));
        } else if (name == "link") {
            CheckLink(matches, *at);
        } else if (name == "include") {
            // Joined to the document's folder without trimming, so a blank in the written path
            // counts. The error_code form of exists reports a file system error without throwing
            // out of the callback.
            const std::string relative(matches.Group(1));
            std::error_code error;
            if (!std::filesystem::exists(Concat({GetDirectory(path), "/", relative}), error))
                Report(*at, "missing-include", relative);
        } else if (name == "code_block") {
            if (GetCodeBlockData(matches).first.empty()) Report(*at, "empty-code-block", "");
        } else if (name == "title") {
            const std::string_view text = Trim(matches.Group(2));
            const std::string_view hashes = matches.Group(1);
            // The digit must follow the hash directly, which the compared addresses prove: "#12
            // open" is reported with the rewriting "&#35;12 open", while "# 12" and "##12" are
            // accepted as titles.
            if (hashes.size() == 1 && !matches.Group(2).empty() && IsDigit(matches.Group(2)[0]) &&
                hashes.data() + 1 == matches.Group(2).data()) {
                Report(*at, "numbered-title", Excerpt(text),
                       Concat({CharacterReference('#'), Excerpt(text)}));
            } else if (!hashes.empty() && text.ends_with('#')) {
                // An offset here, hiding the view of the same name. For "Setup ##" the last other
                // character is the space at 5, so the detail is the "##" from 6 on; a text made of
                // hashes alone gives no such position and is quoted whole.
                const std::size_t hashes = text.find_last_not_of('#');
                Report(*at, "closing-hashes",
                       std::string(text.substr(hashes == std::string_view::npos ? 0 : hashes + 1)));
            }
        }
    }

  private:
    // Matches the lines again one by one, because the module's match covers the whole list. In a
    // line's match, group 2 is the mark, group 4 the number or word of an ordered item, empty for
    // other marks, and group 5 the rest of the line. An ordered item is finished first; the checks
    // for bullets and hashes follow for the others.
    void CheckList(std::string_view whole) {
        const std::vector<std::string_view> lines = Lines(whole);
        // One entry for each line, empty where a line is no item, so that an index means the same
        // in lines and marks.
        std::vector<std::string_view> marks;
        for (const std::string_view line : lines) {
            const PatternMatch parsed = Patterns.Match(line, Patterns.RE_LIST_LINE);
            marks.push_back(parsed.Ok ? parsed.Group(2) : std::string_view{});
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const PatternMatch parsed = Patterns.Match(lines[i], Patterns.RE_LIST_LINE);
            if (!parsed.Ok || parsed.Group(2).empty()) continue;
            const auto at = Resolve(parsed.Group(2).data());
            if (!at) continue;
            const std::string_view mark = parsed.Group(2);
            const std::string_view word = parsed.Group(4);
            const std::string_view rest = parsed.Group(5);
            if (!word.empty()) {
                // A mark glued to what follows ("e.g.", "3.5") or a word that is no
                // numbering ("Note.", "2024.") was the start of a sentence.
                const bool glued = !rest.empty() && rest.front() != ' ' && rest.front() != '\t';
                // The part of the rest glued to the mark; empty when a blank comes first. For "3.5
                // apples" the word is 3 and the token 5, which makes the rewriting 3&#46;5.
                const std::string_view token = rest.substr(0, rest.find_first_of(" \t"));
                if (IsDigit(word.front())) {
                    // Up to three digits followed by a blank pass as numbering: "12. x" is left
                    // alone, "2024. x" is reported.
                    if (glued || word.size() >= 4)
                        Report(*at, "number-list", std::string(mark),
                               Concat({word, CharacterReference('.'), token}));
                } else if (glued || (word.size() >= 2 && word.find_first_not_of("ivxlcdmIVXLCDM") !=
                                                             std::string_view::npos)) {
                    // The mark begins with the word, so replacing its first letter is enough:
                    // "Note." becomes "&#78;ote.". One letter, or a word of Roman numeral letters
                    // such as "iv.", is reported only when text is glued to it.
                    Report(*at, "word-list", Concat({mark, token}),
                           Concat({CharacterReference(word.front()), mark.substr(1), token}));
                }
                continue;
            }
            // Also guards what follows: past this point rest holds something, so rest.front() is
            // defined.
            if (Trim(rest).empty()) {
                Report(*at, "empty-item", Excerpt(Trim(lines[i])));
                continue;
            }
            const bool glued = rest.front() != ' ' && rest.front() != '\t';
            if (mark.find_first_not_of('#') == std::string_view::npos && !glued) {
                // Two lines with the same hashes in a row read as a list that was meant, and only
                // the first line can be the supposed title. The size is tested first, so marks[1]
                // exists when it is read.
                if (i == 0 && (lines.size() == 1 || marks[1] != mark)) {
                    // At the end of a block the empty line after a title is never there: the
                    // block ends at the first empty line before its closing fence.
                    bool last = false;
                    // Only a list of one line can stand last in the block. If nothing but blanks
                    // follows it in the analysed text, the advice to add an empty line would not
                    // help, and the other trap is chosen.
                    if (lines.size() == 1 && Within(whole.data(), analysed)) {
                        const std::size_t end =
                            static_cast<std::size_t>(whole.data() - analysed.data()) + whole.size();
                        // The bound is checked before substr, which throws for a start beyond the
                        // end.
                        last = end <= analysed.size() && Trim(analysed.substr(end)).empty();
                    }
                    Report(*at, last ? "title-at-block-end" : "hash-list", Excerpt(Trim(lines[i])));
                }
                // Further hash items are skipped in silence, as the first line speaks for the
                // whole list.
                continue;
            }
            if (glued) {
                std::string rewrite;
                // One or two asterisks that occur again later in the line were probably emphasis.
                // With the mark "**" and the rest "Note** text", close is 4, and the rewriting
                // puts "Note" in a b element followed by " text".
                const std::size_t close = rest.find(mark);
                if (mark.find_first_not_of('*') == std::string_view::npos && mark.size() <= 2 &&
                    close != std::string_view::npos && close > 0) {
                    const std::string tag = mark.size() == 2 ? "b" : "i";
                    rewrite = Concat({"<", tag, ">", rest.substr(0, close), "</", tag, ">",
                                      rest.substr(close + mark.size())});
                } else {
                    // Writing the first character of the mark as a reference keeps the line from
                    // being an item: "-5 degrees" becomes "&#45;5 degrees".
                    rewrite = CharacterReference(mark.front()) + std::string(mark.substr(1)) +
                              std::string(rest);
                }
                Report(*at, "glued-mark", std::string(mark), Excerpt(rewrite));
            }
        }
    }

    // Looks for lines that were swallowed by the paragraph although they were probably meant as a
    // title or a block. Apart from the table and backquote checks, it reports at most one line,
    // because what follows is usually a result of the first.
    void CheckParagraph(std::string_view whole) {
        const std::vector<std::string_view> lines = Lines(whole);
        if (!lines.empty() && lines[0].starts_with("[|")) {
            // A table the table module did not take: its lines render as text.
            if (const auto at = Resolve(lines[0].data()))
                Report(*at, "glued-block", Excerpt(lines[0]));
        }
        // Has to run before the loop, which returns at its first finding.
        CheckBackquotes(whole);
        // Starts at the second line: a paragraph's first line has no line above it to underline or
        // to be glued to.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = Trim(lines[i]);
            // Three or more of one character, blanks around them ignored. "Intro" above "=====" is
            // reported at the first equals sign, with "Intro" as the suggested title.
            if (line.size() >= 3 && (line.find_first_not_of('=') == std::string_view::npos ||
                                     line.find_first_not_of('-') == std::string_view::npos)) {
                if (const auto at = Resolve(line.data()))
                    Report(*at, "underlined-title", Excerpt(Trim(lines[i - 1])));
                return;
            }
            // Tests the line untrimmed, so an indented one is not taken for the start of a block.
            if (!OpensBlock(lines[i])) continue;
            if (const auto at = Resolve(lines[i].data()))
                Report(*at, "glued-block", Excerpt(lines[i]));
            return;
        }
    }

    // `code` between single backquotes stays as it is written, backquotes and all: only a
    // pair of them on each side makes a code item. Pairs are skipped whole.
    void CheckBackquotes(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t open = text.find('`', i);
            if (open == std::string_view::npos) return;
            std::size_t run = open;
            while (run < text.size() && text[run] == '`') ++run;
            // A run of two or more is closed by the next occurrence of the same run, even lines
            // further on, and what lies between is code whose single backquotes are not examined.
            // With no closing run the rest of the text is left unchecked.
            if (run - open >= 2) {
                const std::size_t close = text.find(text.substr(open, run - open), run);
                if (close == std::string_view::npos) return;
                i = close + (run - open);
                continue;
            }
            // A single backquote must find its partner on the same line, so the search stops at a
            // line break as well. In "a `b` c" open is 2, run 3 and close 4, and the search goes
            // on at 5.
            const std::size_t close = text.find_first_of("`\r\n", run);
            if (close == std::string_view::npos) return;
            // A second backquote straight after means a longer run starts at close, which is no
            // partner for a single one.
            if (text[close] == '`' && close > run &&
                (close + 1 >= text.size() || text[close + 1] != '`')) {
                if (const auto at = Resolve(text.data() + open)) {
                    const std::string_view code = text.substr(run, close - run);
                    Report(*at, "single-backquotes", Concat({"`", code, "`"}),
                           Concat({"``", code, "``"}));
                }
                i = close + 1;
                continue;
            }
            // Continues at the line break or the longer run, not after it, so that such a run is
            // read from its first backquote. close is never before run, so the loop moves on each
            // time.
            i = close;
        }
    }

    // Tells three ways of writing a link apart by the group that holds the address: 4 for round
    // brackets, 11 for square ones, 14 for a bare address. Each path reports at most one finding;
    // at is the file offset of the match's first byte.
    void CheckLink(const PatternMatch& matches, std::size_t at) {
        const std::string_view whole = matches.Groups[0];
        const std::string_view form1 = matches.Group(4);
        const std::string_view form2 = matches.Group(11);
        const std::string_view bare = matches.Group(14);
        // Adding the size is right only for a match within one line, since removed indentation
        // lies at line starts. The square bracket branch therefore returns on a line break before
        // it uses end.
        const std::size_t end = at + whole.size();
        if (!form1.empty()) {
            // A plain word as address points to a remark: "(see above)" has the address "see", and
            // the rewriting puts a backslash before the bracket. With something in group 2 the
            // link is taken as intended.
            if (matches.Group(2).empty() && !LooksLikeAddress(form1)) {
                Report(at, "paren-link", std::string(form1), Concat({"\\", Excerpt(whole)}));
                return;
            }
            CheckAddressCase(form1, at);
            return;
        }
        if (!form2.empty()) {
            // A bracket run over lines is the debris of something else (a table that was not
            // recognised): that is reported where it starts.
            if (whole.find_first_of("\r\n") != std::string_view::npos) return;
            // Read from the file, because the round bracket after the link is no part of the
            // match.
            if (end < source.size() && source[end] == '(') {
                // Looked for within a line's usual length, so that a line of many of
                // these costs no more than its own length each.
                const std::string_view ahead = source.substr(end, 4096);
                const std::size_t found = ahead.find_first_of(")\r\n");
                const std::size_t close =
                    found == std::string_view::npos ? std::string_view::npos : end + found;
                // Stays empty when the line, or the stretch looked at, ends before a closing
                // bracket. For "[Docs](a.html)" it is "a.html", and the suggestion becomes
                // "[Docs](a.html )".
                const std::string target(close == std::string_view::npos || source[close] != ')'
                                             ? std::string_view{}
                                             : source.substr(end + 1, close - end - 1));
                const std::string text(Trim(matches.GetByGroup({11})));
                std::string label = text;
                // The renderer takes the first word as the address and the rest as the title, so
                // both are joined again to give the label as it was written.
                if (!matches.Group(13).empty()) label = Concat({label, " ", matches.Group(13)});
                // The finding moves back one byte so that it points at the exclamation mark. at >
                // 0 keeps the read inside the file when the link is its first text.
                if (at > 0 && source[at - 1] == '!') {
                    Report(at - 1, "md-image", label,
                           Concat({"((!image ", target, " ", label, "))"}));
                } else {
                    Report(at, "md-link", label, Concat({"[", label, "](", target, " )"}));
                }
                return;
            }
            const std::string_view address = Trim(form2);
            // A telephone number has none of the signs of an address but is still a proper link
            // target, so it is not treated as prose.
            if (!LooksLikeAddress(address) &&
                !Patterns.Match(address, Patterns.RE_PHONE_NUMBER).Ok) {
                Report(at, "bracket-link", std::string(address), Concat({"\\", Excerpt(whole)}));
                return;
            }
            CheckAddressCase(address, at);
            return;
        }
        if (bare.empty()) return;
        if (bare.find_first_of("\r\n\t") != std::string_view::npos) {
            // The address up to the first break or tab is what was probably meant; the suggestion
            // puts just that part in square brackets.
            const std::string_view first = bare.substr(0, bare.find_first_of("\r\n\t"));
            Report(at, "url-line-break", Excerpt(bare), Concat({"[", first, "]"}));
            return;
        }
        // An e-mail address gets the check for capitals instead of the one for punctuation.
        if (bare.find('@') != std::string_view::npos &&
            bare.find("://") == std::string_view::npos) {
            CheckAddressCase(bare, at);
            return;
        }
        const char last = bare.back();
        if (std::string_view(".,;:!?'\"").find(last) != std::string_view::npos) {
            // Moves the last character out of the address: one that ends in a comma is suggested
            // in square brackets with the comma after them. Only one character is moved, even if
            // several marks stand at the end.
            Report(at, "url-punctuation", std::string(bare),
                   Concat({"[", bare.substr(0, bare.size() - 1), "]",
                           std::string_view(&bare.back(), 1)}));
        }
    }

    // An address with an "@" and no scheme becomes an e-mail link only in lower case.
    void CheckAddressCase(std::string_view address, std::size_t at) {
        address = Trim(address);
        if (address.find('@') == std::string_view::npos ||
            address.find(':') != std::string_view::npos)
            return;
        // An address that already matches needs no advice. Otherwise it is reported only if lower
        // case alone makes it match, so other text with an "@" stays unmentioned.
        if (Patterns.Match(address, Patterns.RE_EMAIL_ADDRESS).Ok) return;
        std::string lower(address);
        // Changes A to Z only and leaves the bytes of other characters as they are, whatever the
        // locale.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (!Patterns.Match(lower, Patterns.RE_EMAIL_ADDRESS).Ok) return;
        Report(at, "email-case", std::string(address),
               Concat({"[mailto:", address, " ", address, "]"}));
    }

    // A block opened by a fence ends at the first line that starts with that fence, even one
    // that opens a code block ("```js"): what follows it on that line, and every line up to
    // the next block mark, is then copied as it stands.
    void CheckClosingFence(std::string_view data) {
        // Block has made sure that data lies in document, so begin and end are offsets into it.
        const std::size_t begin = static_cast<std::size_t>(data.data() - document.data());
        const std::size_t end = begin + data.size();
        // A block at the very start has no opening line before it, and one that reaches the end
        // has no closing line after it.
        if (begin == 0 || end >= document.size()) return;
        const char opener = document[begin - 1];
        if (opener != 'o' && opener != 'O') return;  // not the fence form (qlo, quirlo)
        std::size_t i = end;
        while (i < document.size() && IsBlank(document[i])) ++i;
        const std::size_t fence = i;
        // At most 6 bytes: three fence characters, each with a blank after it. In "```js" it stops
        // at the j, so "js" remains and the line is reported; a bare "```" leaves nothing and is
        // an ordinary closing line.
        while (i < document.size() &&
               (document[i] == '`' || document[i] == '\'' || document[i] == '"' ||
                document[i] == ' ') &&
               i - fence < 6)
            ++i;
        const std::size_t line_end = std::min(document.find_first_of("\r\n", i), document.size());
        const std::string_view after = Trim(document.substr(i, line_end - i));
        if (after.empty()) return;
        if (const auto at = Resolve(document.data() + fence))
            Report(*at, "block-closed-early", Excerpt(document.substr(fence, line_end - fence)));
    }

    // The text given to Check, to which reported offsets refer; document is the same view until
    // OptionsCut replaces it with the shortened text.
    std::string_view source;
    std::string_view document;
    bool cut = false;
    // With cut_to, the range of the options block in source; meaningful only while cut is true.
    std::size_t cut_from = 0;
    std::size_t cut_to = 0;
    // The block being analysed: as written (in `document`) and as analysed, with the start
    // of each line that lost its indentation (offset in `analysed`, offset in `written`).
    std::string_view written;
    // Starts at the same address as written when the block had no indentation to lose; Resolve
    // relies on that comparison.
    std::string_view analysed;
    std::vector<std::pair<std::size_t, std::size_t>> dedented;
    const std::string& path;
    const std::unordered_map<const QLOModule*, std::string_view>& keys;
};

// Whether a file without any block looks like Quirlo text rather than an HTML fragment.
bool LooksLikeMarkup(std::string_view text) {
    // One typical line start is enough for a yes. Without one, a text still counts as markup if it
    // has some content and no "<" anywhere; a blank file does not.
    bool any = false;
    for (std::string_view line : Lines(text)) {
        line = Trim(line);
        if (line.empty()) continue;
        any = true;
        if (line.starts_with('#') || line.starts_with("- ") || line.starts_with("* ") ||
            line.starts_with("> ") || line.starts_with("```") || line.starts_with("**"))
            return true;
    }
    return any && text.find('<') == std::string_view::npos;
}

// Puts detail for %s and rewrite for %r, as often as they occur. The inserted text is not scanned
// again, so a "%s" quoted from the document stays as it is, and a percent sign before other
// characters is copied.
std::string Fill(std::string_view pattern, std::string_view detail, std::string_view rewrite) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() &&
            (pattern[i + 1] == 's' || pattern[i + 1] == 'r')) {
            text += pattern[i + 1] == 's' ? detail : rewrite;
            ++i;
        } else {
            text += pattern[i];
        }
    }
    return text;
}

}  // namespace

Lint::Lint(Quirlo& renderer) : renderer(renderer) {
    // Stores the addresses of the modules inside the renderer and views of their keys, so the
    // renderer must outlive this object and its modules must stay where they are.
    for (const auto& [key, module] : renderer.modules) keys.emplace(&module, key);
}

const std::vector<LintTrap>& Lint::Traps() { return kTraps; }

// Findings come back in order of their offset, each trap at most once for a place. Exceptions
// derived from std::exception do not leave the method.
std::vector<LintFinding> Lint::Check(std::string_view text, const std::string& path) const {
    std::vector<LintFinding> findings;
    try {
        Collector collector(text, path, keys);
        Utils::DictionaryPtr options;
        {
            // The braces end the observation right after the rendering, so the collector is no
            // longer the thread's observer during the steps below.
            const AnalyseObserver::Scope scope(collector);
            options = renderer.Process(text, QLO.HTML, path).second;
        }

        // What the rendering does not show: the options block and the file as a whole.
        const PatternMatch block = Patterns.Match(text, Patterns.RE_OPTIONS);
        std::string without_options;
        std::string_view document = text;
        if (block.Ok) {
            if (block.Group(1).find('\r') != std::string_view::npos)
                collector.Report(static_cast<std::size_t>(block.Span[0]), "crlf-options", "");
            // Joins what stands before and after the options block, so that the search for a block
            // mark does not look at the options.
            without_options = std::string(text.substr(0, static_cast<std::size_t>(block.Span[0]))) +
                              std::string(text.substr(static_cast<std::size_t>(block.Span[1])));
            document = without_options;
        }
        if (path.ends_with(".md") && !Patterns.Match(document, Patterns.RE_BLOCK_MARK).Ok &&
            LooksLikeMarkup(document))
            collector.Report(0, "no-block", "");

        // Holds ids from the trap table, not pieces of the option's text, so its views do not
        // depend on how long that text lives.
        std::set<std::string_view> allowed;
        const auto allow = [&allowed](std::string_view list) {
            while (true) {
                // Commas, blanks and tabs separate the ids in any number. In "glued-mark, md-link"
                // the first id ends at 10, then two separators are skipped before the next. Ids
                // that name no trap are ignored.
                const std::size_t start = list.find_first_not_of(", \t");
                if (start == std::string_view::npos) break;
                list.remove_prefix(start);
                const std::size_t stop = std::min(list.find_first_of(", \t"), list.size());
                if (const LintTrap* trap = FindTrap(list.substr(0, stop))) allowed.insert(trap->id);
                list.remove_prefix(stop);
            }
        };
        // The pointer can be null, and the option can hold something other than a string; in both
        // cases nothing is allowed from here.
        if (options != nullptr) {
            const auto option = options->find(std::string(kAllowOption));
            if (option != options->end())
                if (const auto* value = option->second.As<std::string>()) allow(*value);
        }
        // A text without options (a part meant to be included) says it in a comment.
        for (std::size_t at = text.find("<!--"); at != std::string_view::npos;
             at = text.find("<!--", at + 4)) {
            // Searched from behind the opening mark. A comment that never closes ends the search
            // for further ones.
            const std::size_t close = text.find("-->", at + 4);
            if (close == std::string_view::npos) break;
            std::string_view comment = Trim(text.substr(at + 4, close - at - 4));
            // The name must be followed directly by a colon or an equals sign, and the size is
            // compared first so that this character exists.
            if (comment.starts_with(kAllowOption) && comment.size() > kAllowOption.size() &&
                (comment[kAllowOption.size()] == ':' || comment[kAllowOption.size()] == '=')) {
                allow(comment.substr(kAllowOption.size() + 1));
            }
            at = close;
        }

        // The first line starts at 0 even in an empty text, so the lookup below finds an entry for
        // any offset. With CR LF line ends the LF alone counts.
        std::vector<std::size_t> line_starts{0};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts.push_back(i + 1);

        // The same text can be selected more than once; a trap already reported at an offset is
        // left out.
        std::set<std::pair<std::size_t, std::string_view>> seen;
        // No line starts at this value, so the first finding begins a new count.
        std::size_t counted_line = std::string_view::npos;
        std::size_t counted_at = 0;
        std::size_t counted_column = 1;
        // Stable, so findings at the same offset stay in the order they were reported. The running
        // column count below needs ascending offsets.
        std::stable_sort(collector.found.begin(), collector.found.end(),
                         [](const auto& a, const auto& b) { return a.offset < b.offset; });
        for (const Collector::Found& entry : collector.found) {
            const std::size_t offset = entry.offset;
            const LintTrap* trap = FindTrap(entry.id);
            if (trap == nullptr || allowed.contains(trap->id) ||
                !seen.insert({offset, trap->id}).second)
                continue;
            LintFinding finding;
            finding.offset = offset;
            const auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset) - 1;
            finding.line = static_cast<std::size_t>(line - line_starts.begin()) + 1;
            // Findings come in order of offset: the column is counted on from the previous
            // one on the same line, so a long line is counted once, not once per finding.
            if (counted_line != *line) {
                counted_line = *line;
                counted_at = *line;
                counted_column = 1;
            }
            // Columns count characters, not bytes: the continuation bytes of a UTF-8 character add
            // nothing, so a two-byte character before the finding moves it by one column.
            for (; counted_at < offset && counted_at < text.size(); ++counted_at)
                if ((static_cast<unsigned char>(text[counted_at]) & 0xC0) != 0x80) ++counted_column;
            finding.column = counted_column;
            finding.id = trap->id;
            // First what the text became, then the advice, both filled with the same two pieces.
            finding.message = Concat({Fill(trap->renders, entry.detail, entry.rewrite), "; ",
                                      Fill(trap->fix, entry.detail, entry.rewrite)});
            findings.push_back(std::move(finding));
        }
    } catch (const std::exception&) {
        // Out of memory and the like: what was found so far is reported.
    }
    return findings;
}

}  // namespace Modules::Quirlo
