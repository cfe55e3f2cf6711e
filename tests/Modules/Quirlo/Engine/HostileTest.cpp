// Hostile documents: each must render without a crash, in bounded time, to sane output.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

class Hostile : public ::testing::Test, public RendererTest {
  protected:
    // Renders `payload` as one block and checks the frame of the result.
    std::string RenderBlock(const std::string& payload) {
        const std::string html = Html("```qlo\n" + payload);
        EXPECT_EQ(html.rfind(kOpen, 0), 0u);
        // (A payload may close the block itself, so the closing tags need not end it.)
        EXPECT_NE(html.find(kClose), std::string::npos);
        // Markup grows text by a bounded factor; nothing runs away.
        EXPECT_LT(html.size(), 64 * payload.size() + 4096);
        return html;
    }
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string Random(std::size_t size, std::string_view alphabet, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(size, ' ');
    for (char& c : text) c = alphabet[pick(generator)];
    return text;
}

}  // namespace

TEST_F(Hostile, AMegabyteOfOneMarkCharacter) {
    for (const char c : std::string("*[(_~`>#=\\!{")) {
        const std::string payload(kMiB, c);
        const std::string html = RenderBlock(payload);
        // Every byte of the payload stays in the output in some form: count it.
        EXPECT_GE(static_cast<std::size_t>(std::count(html.begin(), html.end(), c)),
                  payload.size() / 2)
            << c;
    }
}

TEST_F(Hostile, AsterisksNestNoDeeperThanTheInlineBound) {
    // Each italic holds the rest of the run: without a bound this nests half a million
    // levels deep.
    const std::string html = Inline(std::string(kMiB, '*'));
    const std::size_t opened = [&] {
        std::size_t n = 0;
        for (std::size_t at = html.find("<i>"); at != std::string::npos;
             at = html.find("<i>", at + 1)) {
            ++n;
        }
        return n;
    }();
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, static_cast<std::size_t>(Modules::Quirlo::Quirlo::kMaxInlineDepth));
    EXPECT_EQ(static_cast<std::size_t>(std::count(html.begin(), html.end(), '*')) + 2 * opened,
              kMiB);
}

TEST_F(Hostile, MixedMarkupNoise) {
    // Every mark character of the dialect, blanks and line breaks, in random order.
    const std::string alphabet = "*_~`[]()!#>=|\\{}@\"' \n\tax1.:/-+";
    for (unsigned seed = 1; seed <= 3; ++seed) {
        RenderBlock(Random(256 * 1024, alphabet, seed));
    }
    // Deep brackets and parentheses.
    RenderBlock(std::string(100000, '[') + "x" + std::string(100000, ']'));
    RenderBlock(std::string(100000, '(') + "x y" + std::string(100000, ')'));
    RenderBlock(std::string(50000, '_') + "x" + std::string(50000, '_'));
    std::string styles;
    for (int i = 0; i < 20000; ++i) styles += "__~~``**";
    RenderBlock(styles);
}

TEST_F(Hostile, UnclosedAndRepeatedBlockMarks) {
    std::string marks;
    for (int i = 0; i < 50000; ++i) marks += "```qlo\n";
    const std::string html = Html(marks);
    EXPECT_EQ(html.rfind(kOpen, 0), 0u);
    EXPECT_LT(html.size(), 200 * marks.size());

    std::string spaced;
    for (int i = 0; i < 50000; ++i) spaced += "``` qlo\n```\n";
    EXPECT_EQ(Html(spaced).rfind(kOpen, 0), 0u);

    std::string comments;
    for (int i = 0; i < 50000; ++i) comments += "<!-- [[qlo]] -->\n# T\n\n";
    EXPECT_EQ(Html(comments).rfind(kOpen, 0), 0u);

    // Unclosed options block, quotes, tables and samples: plain text.
    RenderBlock("```qlo-options\n" + std::string(100000, 'k') + "=v\n");
    RenderBlock(std::string(100000, '"'));
    std::string openings;
    for (int i = 0; i < 20000; ++i) openings += "<code-sample-block>\n[|\n\"\"\"x\n";
    RenderBlock(openings);
}

TEST_F(Hostile, InvalidUTF8AndControlBytes) {
    std::string bytes;
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < 256 * 1024; ++i)
        bytes.push_back(static_cast<char>(byte(generator)));
    RenderBlock(bytes);
    // Outside blocks bytes come back exactly.
    const std::string plain =
        "\xff\xfe\x80\x00 text \xc3(\x00"
        "end";
    EXPECT_EQ(Html(plain), plain);
    // Inside a block they are text like any other.
    EXPECT_EQ(Html("```qlo\nx **\xff\xfe** \x80\n```"), Block("\n<p>x <b>\xff\xfe</b> \x80</p>"));
}

TEST_F(Hostile, ManyTitles) {
    std::string titles;
    for (int i = 0; i < 40000; ++i) titles += "# t\n\n";
    const std::string html = RenderBlock(titles);
    EXPECT_NE(html.find(R"(id="t-40000")"), std::string::npos);
}
