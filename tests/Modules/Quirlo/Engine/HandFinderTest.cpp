// The renderer finds some modules' matches by scanning for their marks instead of running
// their patterns. Each scan must give exactly the pattern's leftmost match, so it is
// compared with the pattern itself on every short text over the bytes that matter to it,
// from every start offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Modules/Quirlo/Quirlo.h"

namespace {

using Modules::Quirlo::HandMatch;
using Modules::Quirlo::MatchFinder;

struct Expected {
    bool found = false;
    HandMatch match;
};

// What the module's first pattern finds at or after `from`: the whole match, and where the
// element starts (after the byte a "(^|[^\\])" group took).
Expected PatternFinds(const RE2& pattern, std::string_view text, std::size_t from,
                      bool takes_byte_in_front) {
    re2::StringPiece groups[2];
    const re2::StringPiece subject(text.data(), text.size());
    Expected expected;
    if (!pattern.Match(subject, from, subject.size(), RE2::UNANCHORED, groups, 2)) return expected;
    expected.found = true;
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    expected.match.from = start;
    expected.match.element = takes_byte_in_front && !groups[1].empty() ? start + 1 : start;
    expected.match.to = start + groups[0].size();
    return expected;
}

// Calls `each` with every text of up to `longest` bytes drawn from `alphabet`.
template <class Each>
void EveryText(std::string_view alphabet, std::size_t longest, Each&& each) {
    std::string text;
    std::vector<std::size_t> digits;
    for (std::size_t length = 0; length <= longest; ++length) {
        digits.assign(length, 0);
        text.assign(length, alphabet[0]);
        while (true) {
            each(text);
            std::size_t i = 0;
            while (i < length && ++digits[i] == alphabet.size()) {
                digits[i] = 0;
                text[i] = alphabet[0];
                ++i;
            }
            if (i == length) break;
            text[i] = alphabet[digits[i]];
        }
    }
}

struct FinderCase {
    std::string_view key;
    MatchFinder finder;
    std::string_view alphabet;
    std::size_t longest;
    bool takes_byte_in_front;
};

TEST(HandFinders, GiveThePatternsLeftmostMatchOnEveryShortText) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    // Mark bytes, a byte of content, a line break and (for the styles that look at the
    // byte in front of the mark) the backslash that blocks it.
    const FinderCase cases[] = {
        {"bold", Modules::Quirlo::FindBold, "*a\\\n", 9, true},
        {"italic", Modules::Quirlo::FindItalic, "*a\\\n", 9, true},
        {"underline", Modules::Quirlo::FindUnderline, "_a\n", 10, false},
        {"strike", Modules::Quirlo::FindStrike, "~a\n", 10, false},
        {"code_item", Modules::Quirlo::FindCodeItem, "`a\n", 10, false},
    };
    for (const FinderCase& row : cases) {
        const auto module = renderer->modules.find(row.key);
        ASSERT_NE(module, renderer->modules.end()) << row.key;
        const RE2& pattern = *module->second.patterns.at(0);
        std::size_t texts = 0, matches = 0, mismatches = 0;
        EveryText(row.alphabet, row.longest, [&](const std::string& text) {
            ++texts;
            for (std::size_t from = 0; from <= text.size(); ++from) {
                const Expected expected =
                    PatternFinds(pattern, text, from, row.takes_byte_in_front);
                HandMatch found;
                const bool ok = row.finder(text, from, found);
                matches += expected.found ? 1 : 0;
                if (ok == expected.found && (!ok || (found.from == expected.match.from &&
                                                     found.element == expected.match.element &&
                                                     found.to == expected.match.to)))
                    continue;
                // Report the first few differences only.
                if (++mismatches > 5) continue;
                ADD_FAILURE() << row.key << " on \"" << text << "\" from " << from << ": pattern "
                              << expected.found << " [" << expected.match.from << ", "
                              << expected.match.element << ", " << expected.match.to
                              << "), by hand " << ok << " [" << found.from << ", " << found.element
                              << ", " << found.to << ")";
            }
        });
        EXPECT_EQ(mismatches, 0u) << row.key;
        // The texts reach the interesting shapes: thousands of them hold a match.
        EXPECT_GT(matches, 1000u) << row.key;
    }
}

}  // namespace

namespace {

struct ReaderCase {
    std::string_view key;
    // Pieces the texts are made of: the marks of the module's forms, content, line breaks.
    std::vector<std::string_view> pieces;
};

// Texts of up to 12 pieces drawn at random (a fixed seed, so every run sees the same ones).
std::vector<std::string> RandomTexts(const std::vector<std::string_view>& pieces,
                                     std::size_t count) {
    std::vector<std::string> texts;
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    const auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        const std::size_t length = next() % 13;
        for (std::size_t j = 0; j < length; ++j) text += pieces[next() % pieces.size()];
        texts.push_back(std::move(text));
    }
    return texts;
}

TEST(HandReaders, GiveThePatternsGroupsWheneverTheyReadAMatch) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const ReaderCase cases[] = {
        {"code_block",
         {"'''", "\"\"\"", "```", "' ' '", "'", "\"", "`", "js", " ", "\n", "\r", "\r\n", "x"}},
        {"quote", {">", " ", "\t", "[!", "]", "note", "\n", "\r", "\r\n", "x", "a b"}},
        {"table", {"[|", "|]", "|", "\n", "\r", "\r\n", "x", " ", "\"", "'", "^", "=", "\\", "]"}},
        {"title", {"#", "######", "=", " ", "\t", "x", "\n", "\r", "\r\n"}},
        {"checkbox", {"[", "]", "-", "x", "X", " ", "(", "\r", "y"}},
        {"radio", {"(", ")", "-", "x", "X", " ", "[", "\r", "y"}},
        {"tick", {"{", "}", "w", "W", "v", "V", "x", "X", " ", "\r"}},
        {"link",
         {"[", "]", "(", ")", " ", "\t", "+", "12345", "http://a", "a@b.c", "x", "\"", "'", "\\\\",
          "\n"}},
    };
    for (const ReaderCase& row : cases) {
        const auto module = renderer->modules.find(row.key);
        ASSERT_NE(module, renderer->modules.end()) << row.key;
        const Modules::Quirlo::QLOModule& reader = module->second;
        ASSERT_NE(reader.read_groups, nullptr) << row.key;
        const RE2& pattern = *reader.patterns.at(0);
        const int all = pattern.NumberOfCapturingGroups() + 1;
        const int count = reader.groups_read > 0 ? reader.groups_read : all;
        std::vector<re2::StringPiece> expected(static_cast<std::size_t>(count));
        std::size_t read = 0, mismatches = 0;
        for (const std::string& text : RandomTexts(row.pieces, 200000)) {
            const re2::StringPiece subject(text.data(), text.size());
            for (std::size_t from = 0; from < text.size(); ++from) {
                if (!pattern.Match(subject, from, subject.size(), RE2::ANCHOR_START,
                                   expected.data(), count))
                    continue;
                const std::size_t to = from + expected[0].size();
                std::vector<std::string_view> groups;
                if (!reader.read_groups(text, from, to, groups)) continue;
                ++read;
                bool same = groups.size() == expected.size();
                for (std::size_t i = 0; same && i < groups.size(); ++i) {
                    same = groups[i].size() == expected[i].size() &&
                           (groups[i].empty() || groups[i].data() == expected[i].data());
                }
                if (same || ++mismatches > 5) continue;
                std::string detail;
                for (std::size_t i = 0; i < groups.size() && i < expected.size(); ++i) {
                    detail += " " + std::to_string(i) + ":[" + std::string(groups[i]) + "|" +
                              std::string(expected[i].data() ? expected[i].as_string() : "-") + "]";
                }
                ADD_FAILURE() << row.key << " on \"" << text << "\" at " << from << detail;
            }
        }
        EXPECT_EQ(mismatches, 0u) << row.key;
        // The reader takes the usual shapes itself rather than leaving all to the pattern.
        EXPECT_GT(read, 300u) << row.key;
    }
}

}  // namespace

namespace {

TEST(HandFinders, ClosingFenceIsTheClosingExpressionsMatch) {
    // Fences as an opening mark gives them: three marks, each may be followed by a space.
    for (const std::string_view fence : {"```", "` ` `", "`` ` "}) {
        const RE2 closing(
            "(?m)^\\s*" + RE2::QuoteMeta(re2::StringPiece(fence.data(), fence.size())),
            Modules::Quirlo::PatternOptions());
        std::size_t found = 0, mismatches = 0;
        EveryText("` \n\ra\t\f", 7, [&](const std::string& text) {
            re2::StringPiece whole;
            const bool expected = closing.Match(re2::StringPiece(text.data(), text.size()), 0,
                                                text.size(), RE2::UNANCHORED, &whole, 1);
            std::size_t start = 0, end = 0;
            const bool ok = Modules::Quirlo::FindClosingFence(text, fence, start, end);
            found += expected ? 1 : 0;
            const auto expected_start = static_cast<std::size_t>(whole.data() - text.data());
            if (ok == expected &&
                (!ok || (start == expected_start && end == expected_start + whole.size())))
                return;
            if (++mismatches <= 5)
                ADD_FAILURE() << "fence \"" << fence << "\" on \"" << text << "\": pattern "
                              << expected << ", by hand " << ok << " [" << start << ", " << end
                              << ")";
        });
        EXPECT_EQ(mismatches, 0u) << fence;
        EXPECT_GT(found, 100u) << fence;
    }
}

}  // namespace

namespace {

TEST(HandFinders, FindAnyOfFindsTheFirstOfItsBytesWhereverItLies) {
    // Every start and every place of the byte sought, across the sixteen-byte steps and the
    // tail after the last of them, with bytes of the other end of the range around it.
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t place = 0; place <= size; ++place) {
            std::string text(size, '\xff');
            if (place < size) text[place] = ':';
            for (std::size_t from = 0; from <= size + 1; ++from) {
                const std::size_t expected =
                    place < size && place >= from ? place : std::string_view::npos;
                EXPECT_EQ(Modules::Quirlo::FindAnyOf(text, from, '(', '[', ':', '@'), expected)
                    << size << " " << place << " " << from;
                EXPECT_EQ(Modules::Quirlo::FindAnyOf(text, from, '\x80', '\x80', '\x80', '\x80'),
                          std::string_view::npos);
            }
        }
    }
}

}  // namespace

namespace {

TEST(HandFinders, QuickBlockFindsGiveThePatternsLeftmostMatchWhenTheyAnswer) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const ReaderCase cases[] = {
        {"title", {"#", "##", "=", " ", "x", "\n", "\r", "\r\n", "\n\n"}},
        {"quote", {">", " ", "\t", "[!", "]", "x", "\n", "\r", "\r\n", "\n\n"}},
        {"code_block", {"'''", "\"\"\"", "```", "'", "``", "js", " ", "\n", "\r", "x"}},
        {"table", {"[|", "|]", "|", "\n", "\r", "x", " ", "\"", "'", "^", "]", "[", "\n\n"}},
        {"link",
         {"[", "]", "(", ")", " ", "\t", "+", "1", "http://a", "a@b.c", "x", "\"", "\n", "[a]("}},
        {"checkbox", {"[", "]", "-", "x", "X", " ", "(", "\n", "[[", "y"}},
        {"radio", {"(", ")", "-", "x", "X", " ", "[", "\n", "((", "y"}},
        {"tick", {"{", "}", "w", "V", "x", "X", " ", "\n", "y"}},
    };
    for (const ReaderCase& row : cases) {
        const Modules::Quirlo::QLOModule& module = renderer->modules.at(std::string(row.key));
        ASSERT_NE(module.quick_find, nullptr) << row.key;
        const RE2& pattern = *module.patterns[0];
        std::size_t answered = 0, mismatches = 0;
        for (const std::string& text : RandomTexts(row.pieces, 200000)) {
            const re2::StringPiece subject(text.data(), text.size());
            for (std::size_t from = 0; from <= text.size(); ++from) {
                // Where the search would begin: the first start the module's table allows, the
                // earliest its start finder allows, then the first of the bytes its matches
                // start with.
                std::size_t start = Modules::Quirlo::NextStart(module, text, from);
                if (start != std::string_view::npos && module.earliest_start != nullptr)
                    start = module.earliest_start(text, start);
                if (start != std::string_view::npos && !module.lead_in.empty())
                    start = std::string_view(text).find(module.lead_in, start);
                HandMatch found;
                if (start == std::string_view::npos || !module.quick_find(text, start, found))
                    continue;
                ++answered;
                re2::StringPiece whole;
                const bool expected =
                    pattern.Match(subject, from, subject.size(), RE2::UNANCHORED, &whole, 1);
                const auto expected_from = static_cast<std::size_t>(whole.data() - text.data());
                if (expected && found.from == expected_from && found.element == expected_from &&
                    found.to == expected_from + whole.size())
                    continue;
                if (++mismatches <= 5)
                    ADD_FAILURE() << row.key << " on \"" << text << "\" from " << from
                                  << ": by hand [" << found.from << ", " << found.to
                                  << "), pattern " << expected << " [" << expected_from << ", "
                                  << expected_from + whole.size() << ")";
            }
        }
        EXPECT_EQ(mismatches, 0u) << row.key;
        EXPECT_GT(answered, 300u) << row.key;
    }
}

}  // namespace
