/*
 * Pins the pattern layer under the renderer: the expressions compile, the module table keeps its
 * order and modes, and matching, replacing and trimming follow exact byte rules. Match returns a
 * PatternMatch whose groups are views into the searched text, so that text must outlive the
 * record. Replace passes such a record to a callback for each match, or puts in fixed text. The
 * tests that need a renderer build their own through NewQuirlo.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Modules/Quirlo/Quirlo.h"

using namespace Modules::Quirlo;

// RE2 does not throw on a bad expression; it only reports it through ok(), and matching with it
// then fails. Checking ok() here shows a typo as a compile error instead of as markup that
// silently stops rendering.
TEST(PatternsModel, EveryExpressionCompiles) {
    const std::vector<const LazyPattern*> shared = {
        &Patterns.RE_BLOCK_HTML,
        &Patterns.RE_BLOCK_MARK,
        &Patterns.RE_NEW_LINES,
        &Patterns.RE_NEW_LINE,
        &Patterns.RE_STARTED_WHITE_SPACES,
        &Patterns.RE_LINES,
        &Patterns.RE_LIST_LINE,
        &Patterns.RE_TABLE_LINE,
        &Patterns.RE_TABLE_ITEM,
        &Patterns.RE_OPTIONS,
        &Patterns.RE_OPTION,
        &Patterns.RE_EXTENSION,
        &Patterns.RE_CHARACTERS_NO_ID,
        &Patterns.RE_PHONE_NUMBER,
        &Patterns.RE_EMAIL_ADDRESS,
        &Patterns.RE_CLASS_ATTRIBUTE,
        &Patterns.RE_WHITE_SPACES,
        &Patterns.RE_LINE_MARKS,
        &Patterns.RE_INTEGER,
        &Patterns.RE_CODE_DOC,
        &Patterns.RE_CODE_DOC_ARGUMENTS,
        &Patterns.RE_CODE_DOC_SUBARGUMENTS,
        &Patterns.RE_START_WITH_WHITE_SPACES,
        &Patterns.RE_DOMAIN,
        &Patterns.RE_PROTOCOL,
        &Patterns.RE_TRACE_STACK,
        &QLO.item_mark.pattern,
    };
    for (const LazyPattern* pattern : shared)
        EXPECT_TRUE(pattern->get().ok()) << pattern->get().pattern();

    const auto renderer = NewQuirlo();
    // A module added or removed must change this count as well as the order list in the next test.
    ASSERT_EQ(renderer->keys.size(), 23u);
    for (const std::string& key : renderer->keys) {
        const QLOModule& module = renderer->modules.at(key);
        // Without this check a module with no patterns would pass, since the loop below would have
        // nothing to test.
        ASSERT_FALSE(module.patterns.empty()) << key;
        for (const auto& pattern : module.patterns) {
            EXPECT_TRUE(pattern->ok()) << key << ": " << pattern->error();
        }
    }
}

TEST(PatternsModel, ModuleTableOrderAndModes) {
    const auto renderer = NewQuirlo();
    const std::vector<std::string> order = {"special_characters",
                                            "title",
                                            "list",
                                            "code_block",
                                            "table",
                                            "quote",
                                            "include",
                                            "media",
                                            "code_doc",
                                            "presentation_links",
                                            "code_sample_block",
                                            "paragraph",
                                            "bold",
                                            "italic",
                                            "underline",
                                            "strike",
                                            "code_item",
                                            "checkbox",
                                            "radio",
                                            "tick",
                                            "color_sample",
                                            "exclude",
                                            "link"};
    // Vectors compare element by element, so two swapped modules fail here even though the set of
    // keys is unchanged.
    EXPECT_EQ(renderer->keys, order);
    const std::vector<std::pair<std::string, int>> modes = {{"special_characters", 1},
                                                            {"title", 0},
                                                            {"media", 3},
                                                            {"paragraph", 0},
                                                            {"bold", 3},
                                                            {"exclude", 1},
                                                            {"link", 1},
                                                            {"color_sample", 3}};
    // Only the modes listed above are pinned; at() throws if a key has gone from the table.
    for (const auto& [key, mode] : modes) EXPECT_EQ(renderer->modules.at(key).mode, mode) << key;
    EXPECT_EQ(renderer->modules.at("code_sample_block").patterns.size(), 2u);
}

TEST(PatternsModel, MatchRecordHoldsViewsAndStartEndSpan) {
    const std::string text = "Hi {name}!";
    RE2 placeholder("\\{([a-z]+)\\}", PatternOptions());
    const PatternMatch m = Patterns.Match(text, placeholder);
    ASSERT_TRUE(m.Ok);
    EXPECT_EQ(m.String, text);
    ASSERT_EQ(m.Groups.size(), 2u);
    EXPECT_EQ(m.Groups[0], "{name}");
    EXPECT_EQ(m.Groups[1], "name");
    // The span is a start and an exclusive end: the opening brace is byte 3, the closing one byte
    // 8, so the end is 9.
    EXPECT_EQ(m.Span[0], 3);
    EXPECT_EQ(m.Span[1], 9);
    // The groups point into the searched text: no copy is made.
    EXPECT_EQ(m.Groups[1].data(), text.data() + 4);

    // A failed match leaves String empty too, so it does not hold the text that was searched.
    const PatternMatch none = Patterns.Match("no braces", placeholder);
    EXPECT_FALSE(none.Ok);
    EXPECT_TRUE(none.String.empty());
    EXPECT_TRUE(none.Groups.empty());
}

TEST(PatternsModel, AnchoredMatchIsPlacedWhereTheEngineFoundIt) {
    // The same text stands earlier in mid-line; the span must not jump back to it.
    const std::string text = "x## T\n## T\n";
    // The (?m) flag lets ^ match after a line break. Without it ^ could match only at byte 0,
    // where the text has an x.
    RE2 heading("(?m)^## T", PatternOptions());
    const PatternMatch m = Patterns.Match(text, heading);
    ASSERT_TRUE(m.Ok);
    // A plain search for the matched text would give 1; the line start after the first break is
    // byte 6.
    EXPECT_EQ(m.Span[0], 6);
    EXPECT_EQ(m.Span[1], 10);
}

// On "bc" group 1 takes no part, group 2 is "b" and group 3 is "c". The numbers are tried in the
// order given, so {9, 1, 3} passes over a missing and an empty group to reach "c".
TEST(PatternsModel, GetByGroupSkipsEmptyAndMissingGroups) {
    RE2 pattern("(a)?(b)?(c)?", PatternOptions());
    const PatternMatch m = Patterns.Match("bc", pattern);
    ASSERT_TRUE(m.Ok);
    EXPECT_EQ(m.GetByGroup({1, 2, 3}), "b");
    EXPECT_EQ(m.GetByGroup({9, 1, 3}), "c");
    EXPECT_EQ(m.GetByGroup({1, 9}, "none"), "none");
    EXPECT_EQ(m.Group(9), "");
}

TEST(PatternsModel, ReplaceFixedTextAndFunction) {
    // The two blanks after "a" become a single dash, because a whole run is one match.
    EXPECT_EQ(Patterns.Replace("a  b\tc", Patterns.RE_WHITE_SPACES, std::string_view("-")),
              "a-b-c");
    int calls = 0;
    const Replacement upper = [&](const PatternMatch& m) {
        ++calls;
        std::string line(m.Groups[0]);
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return line;
    };
    // The breaks, CR included, lie outside the matches and are copied through unchanged.
    EXPECT_EQ(Patterns.Replace("ab\ncd\r\nef", Patterns.RE_LINES, upper), "AB\nCD\r\nEF");
    EXPECT_EQ(calls, 3);
    // A pattern that can match nothing still ends.
    RE2 maybe("x*", PatternOptions());
    // Empty matches at offsets 0, 1 and 2 each put in a dash, and the byte after each is copied
    // before the search goes on.
    EXPECT_EQ(Patterns.Replace("ab", maybe, std::string_view("-")), "-a-b-");
}

TEST(PatternsModel, InvalidUTF8IsMatchedByteForByte) {
    const std::string text = "\xff\xfe line\n";
    const PatternMatch m = Patterns.Match(text, Patterns.RE_LINES);
    ASSERT_TRUE(m.Ok);
    // Neither 0xFF nor 0xFE can occur in valid UTF-8, yet both stay in the group; the line break
    // does not.
    EXPECT_EQ(m.Groups[0], "\xff\xfe line");
}

TEST(Trim, SpacesTabsAndLineBreaksOnly) {
    EXPECT_EQ(Trim(" \t\r\n a b \n\t"), "a b");
    // Vertical tab and form feed are not trimmed, so they also shield the blanks inside them.
    EXPECT_EQ(Trim("\v x \f"), "\v x \f");
    EXPECT_EQ(Trim(" \n "), "");
}

// The smallest indentation among the counted lines is cut from each of them. In the first case the
// lines have 4, 2 and 4 blanks, so 2 go and the outer lines keep 2.
TEST(QLORemoveDefaultTabulations, CommonIndentation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"    a\n  b\n    c", "  a\nb\n  c"},
        // A tab counts one, like a space.
        {"\tx\n  y", "x\n y"},
        // Empty lines take no part; a line of blanks takes part with its whole length.
        {"  a\n\n  b\n", "a\n\nb\n"},
        {"    a\n  \n    b", "  a\n\n  b"},
        // A line after a lone CR counts but keeps its indentation.
        {"  a\r  b\n  c", "a\r  b\nc"},
        {"  a\r\n  b", "a\r\nb"},
        {"a\n  b", "a\n  b"},
        {"\n\r\n", "\n\r\n"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(QLORemoveDefaultTabulations(input), expected) << input;
    }
}
