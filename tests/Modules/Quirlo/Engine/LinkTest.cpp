#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

class Links : public ::testing::Test, public RendererTest {};

struct Case {
    std::string text;
    std::string expected;
};

}  // namespace

TEST_F(Links, BracketedTextAndAddress) {
    const std::vector<Case> cases = {
        {"[text](http://x.y )", Anchor("http://x.y", "blank", "text", "http", "text")},
        {"[Docs](/docs/ \"The docs\")", Anchor("/docs/", "self", "The docs", "http", "Docs")},
        {"[Docs](/docs/\t'Single' )", Anchor("/docs/", "self", "Single", "http", "Docs")},
        {"[a](u bare title)", Anchor("u", "self", "bare title", "http", "a")},
        // Two backslashes and a character are one unit inside a quoted title.
        {R"([a](u "say \\"hi\\"") )", Anchor("u", "self", R"(say \\"hi\\")", "http", "a") + " "},
        // Without a blank after the address it is no bracketed link: the text alone is a
        // link, and the address inside the round brackets is a bare link of its own.
        {"[text](http://x.y)",
         Anchor("text", "self", "text", "http", "text") + "(" +
             Anchor("http://x.y", "blank", "http://x.y", "http", "http://x.y") + ")"},
        // Any two words in round brackets read as an address and a title.
        {"(see here)", Anchor("see", "self", "here", "http", "see")},
        // Styles render in the link text; links and escapes do not.
        {"[**b** \\* http://q.r](u t)",
         Anchor("u", "self", "t", "http", "<b>b</b> \\* http://q.r")},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(Links, BracketedAddress) {
    const std::vector<Case> cases = {
        {"[page]", Anchor("page", "self", "page", "http", "page")},
        {"[https://Ex.org/a Example site]",
         Anchor("https://Ex.org/a", "blank", "Example site", "https", "Example site")},
        {"[+33 6 12 34 56]",
         Anchor("tel:+336123456", "self", "+33 6 12 34 56", "http", "+33 6 12 34 56")},
        {"[mailto:me@x.org]",
         Anchor("mailto:me@x.org", "self", "mailto:me@x.org", "mailto", "mailto:me@x.org")},
        {"[me@x.org write me]", Anchor("mailto:me@x.org", "self", "write me", "http", "write me")},
        {"[FTP://files.x/ *files*]",
         Anchor("FTP://files.x/", "blank", "*files*", "ftp", "<i>files</i>")},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(Links, BareAddresses) {
    const std::vector<Case> cases = {
        {"mail me@example.com now",
         "mail " +
             Anchor("mailto:me@example.com", "self", "me@example.com", "http", "me@example.com") +
             " now"},
        // Capital letters: still a link, but no mailto.
        {"Me@Example.com",
         Anchor("Me@Example.com", "self", "Me@Example.com", "http", "Me@Example.com")},
        // A full stop after the address is taken with it.
        {"See HTTPS://ex.com/a. Next", "See " +
                                           Anchor("HTTPS://ex.com/a.", "blank", "HTTPS://ex.com/a.",
                                                  "https", "HTTPS://ex.com/a.") +
                                           " Next"},
        // Line breaks do not end a bare address; a blank does.
        {"http://a.b\nnext line",
         Anchor("http://a.b\nnext", "blank", "http://a.b\nnext", "http", "http://a.b\nnext") +
             " line"},
        {"<http://a.b>",
         "<" + Anchor("http://a.b", "blank", "http://a.b", "http", "http://a.b") + ">"},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(Links, NoLinkInsideALinkOrWithoutTheHTMLBit) {
    EXPECT_EQ(Linked("[a](b c) http://x.y"), "[a](b c) http://x.y");
    EXPECT_EQ(renderer->Analyse("x [a](b c) y", 0, QLO.SUBITEM, ""), "x  y");
}
