/*
 * Checks matching and replacing through Patterns: what a match record holds with and without a
 * match, and how Replace treats text, a function, a null replacement and a pattern that can match
 * nothing.
 */
#include <gtest/gtest.h>

#include "Utils/Patterns.h"

using namespace Utils;

TEST(Match, RecordOfAMatchAndOfNone) {
    PatternMatch m = Patterns.Match("Hi {name}!", Patterns.RE_STRING_VARIABLES);
    EXPECT_TRUE(m.Ok);
    EXPECT_EQ(m.String, "Hi {name}!");
    EXPECT_EQ(m.Groups, (std::vector<std::string>{"{name}", "name"}));
    // Span is start and length, not start and end: "{name}" begins at byte 3 and is 6 bytes long.
    EXPECT_EQ(m.Span, (std::vector<long>{3, 6}));

    PatternMatch none = Patterns.Match("Makefile", Patterns.RE_EXTENSION);
    EXPECT_FALSE(none.Ok);
    EXPECT_TRUE(none.String.empty());
    EXPECT_TRUE(none.Groups.empty());
    EXPECT_TRUE(none.Span.empty());
}

TEST(Replace, TextFunctionAndRemoval) {
    EXPECT_EQ(Patterns.Replace("a b  c", Patterns.RE_SPACES, std::string_view("-")), "a-b-c");
    int calls = 0;
    Replacer upper = [&](const PatternMatch& m) {
        ++calls;
        std::string g = m.Groups[1];
        for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return g;
    };
    EXPECT_EQ(Patterns.Replace("{a}{b}", Patterns.RE_STRING_VARIABLES, upper), "AB");
    EXPECT_EQ(calls, 2);
    RE2 digits("[0-9]+");
    EXPECT_EQ(Patterns.Replace("x1y22", digits, nullptr), "xy");
    // The start comes from the first copy of the matched text.
    RE2 final_b("b$");
    // The match is the last b, but its text is first found at 1, so that b goes first; the rest, "
    // b", then matches again.
    EXPECT_EQ(Patterns.Replace("ab b", final_b, std::string_view("X")), "aX X");
    // A pattern that can match nothing never loops.
    RE2 maybe("x*");
    // Empty matches before a, before b and at the end give three dashes.
    EXPECT_EQ(Patterns.Replace("ab", maybe, std::string_view("-")), "-a-b-");
}
