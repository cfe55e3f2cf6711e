// Media placeholders (images, audio, video and the services) and presentation links.

#include <gtest/gtest.h>

#include <string>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleMedia.h"

namespace {

using namespace BlocksTest;
using Modules::Quirlo::BuildHTMLImage;

// The input is one placeholder as written in a document, and the expected text is its complete
// markup, so even a change in attribute order fails the comparison.
struct MediaCase {
    const char* input;
    std::string expected;
};

// Base64 of the JSON arrays the placeholders carry, computed independently.
const std::string kSourcesA = "WyJhLnBuZyJd";               // ["a.png"]
const std::string kSourcesAB = "WyJhLnBuZyIsImIucG5nIl0=";  // ["a.png","b.png"]
// Used for an entry without an avatar: its placeholder is still written, with an empty array in
// place of the addresses.
const std::string kSourcesNone = "W10=";                    // []

// Audio placeholders have an empty noscript, unlike images. The inner part is either a player for
// a plain file or the name of the service in capitals, and the type changes along with it.
std::string Audio(const std::string& type, const std::string& inner) {
    return R"(<span class="qlo-media qlo-audio" data-type=")" + type +
           R"(" data-status="unprocessed"><noscript></noscript>)" + inner + "</span>";
}
// Built like the audio form but with its own class. The inner part may hold a second address as
// the poster of the video.
std::string Video(const std::string& type, const std::string& inner) {
    return R"(<span class="qlo-media qlo-video" data-type=")" + type +
           R"(" data-status="unprocessed"><noscript></noscript>)" + inner + "</span>";
}

TEST(Media, RendersExactly) {
    // The kind is matched without regard to case and written in lower case. The first word, or the
    // first quoted group, holds the addresses, and the rest is the title with its quotes removed.
    // So "a.png b.png" in quotes is two images, while a.png My logo is one image with a title. For
    // video the second address is the poster, and for audio the title is dropped. An address on a
    // known service replaces the written type, as with youtu.be, which gives youtube.
    const MediaCase cases[] = {
        {"((!IMAGE a.png My logo))",
         R"(<span class="qlo-media emd-image" data-type="image" data-status="unprocessed"><noscript><img src="a.png" title="My logo" alt="My logo" /></noscript><img src="/images/Quirlo.png" title="My logo" alt="My logo" data-sources=")" +
             kSourcesA +
             R"(" data-i="0" /><span class="image"></span><span class="text">My logo</span></span>)"},
        {"((!image \"a.png b.png\"))",
         R"(<span class="qlo-media emd-image" data-type="image" data-status="unprocessed"><noscript><img src="a.png" /><img src="b.png" /></noscript><img src="/images/Quirlo.png" data-sources=")" +
             kSourcesAB + R"(" data-i="0" /><span class="image"></span></span>)"},
        {"((!picture 'a.png' \"Quoted title\"))",
         R"(<span class="qlo-media emd-image" data-type="picture" data-status="unprocessed"><noscript><img src="a.png" title="Quoted title" alt="Quoted title" /></noscript><img src="/images/Quirlo.png" title="Quoted title" alt="Quoted title" data-sources=")" +
             kSourcesA +
             R"(" data-i="0" /><span class="image"></span><span class="text">Quoted title</span></span>)"},
        {"((!icon a.png))",
         R"(<span class="qlo-media emd-image" data-type="icon" data-status="unprocessed"><noscript><img src="a.png" /></noscript><img src="/images/Quirlo.png" data-sources=")" +
             kSourcesA + R"(" data-i="0" /><span class="image"></span></span>)"},
        {"((!audio a.mp3))", Audio("audio", R"(<audio src="a.mp3" controls></audio>)")},
        {"((!Sound a.mp3 ignored title))",
         Audio("sound", R"(<audio src="a.mp3" controls></audio>)")},
        {"((!audio https://soundcloud.com/x/y))", Audio("soundcloud", "<b>SOUNDCLOUD</b>")},
        {"((!video https://youtu.be/abc))", Video("youtube", "<b>YOUTUBE</b>")},
        {"((!video https://www.youtube.com/watch?v=abc))", Video("youtube", "<b>YOUTUBE</b>")},
        {"((!video https://vimeo.com/123))", Video("vimeo", "<b>VIMEO</b>")},
        {"((!video a.mp4))", Video("video", R"(<video src="a.mp4"></video>)")},
        {"((!video \"a.mp4 p.png\"))",
         Video("video", R"(<video src="a.mp4" poster="p.png"></video>)")},
    };
    for (const MediaCase& c : cases) EXPECT_EQ(Inline(c.input), c.expected) << c.input;
}

TEST(Media, WinsOverParagraphAtBlockLevel) {
    // The placeholder starts the line, so it must be recognised before the paragraph takes the
    // whole line. Only the text after it is wrapped, without the blank between them.
    const std::string html = Raw("((!icon a.png)) text");
    // A reverse search limited to position 0 matches only at the very start of the text, so
    // nothing may come before the placeholder, not even a paragraph tag.
    EXPECT_EQ(html.rfind(R"(<span class="qlo-media emd-image" data-type="icon")", 0), 0u) << html;
    EXPECT_TRUE(html.ends_with("<p>text</p>")) << html;
}

TEST(Media, BlanksInsideQuotesYieldEmptyAddresses) {
    // The quoted group is split at each blank, so the leading one yields an empty address before
    // a.png. That address is kept and gets an image of its own.
    const std::string html = Inline("((!image \" a.png\"))");
    EXPECT_NE(html.find(R"(<noscript><img src="" /><img src="a.png" /></noscript>)"),
              std::string::npos)
        << html;
}

TEST(Media, NothingWithoutHTML) {
    // Neither module writes anything when no output flags are set, though both inputs are well
    // formed.
    EXPECT_EQ(Module("media", "((!image a.png))", 0), "");
    EXPECT_EQ(Module("presentation_links", "[[\"\"\"\nA\n\"\"\"]]", 0), "");
}

TEST(Media, ImagePlaceholderEscapesItsSourceList) {
    // The addresses are written as they stand; only the JSON in data-sources escapes.
    EXPECT_EQ(
        BuildHTMLImage({"<x>&"}, "image", ""),
        R"(<span class="qlo-media emd-image" data-type="image" data-status="unprocessed"><noscript><img src="<x>&" /></noscript><img src="/images/Quirlo.png" data-sources="WyJcdTAwM2N4XHUwMDNlXHUwMDI2Il0=" data-i="0" /><span class="image"></span></span>)");
}

// Builds the icon link expected for one address. The domain is empty for a relative link, which
// leaves "/favicon.ico" on the page's own host. A second background must bring its own leading
// comma, as it is placed directly after the first.
std::string Favicon(const std::string& link, const std::string& domain,
                    const std::string& second = "") {
    return R"(<a href=")" + link +
           R"(" target="_blank" class="qlo-favicon" style="background-image:url(')" + domain +
           "/favicon.ico')" + second + R"(;"></a>)";
}

TEST(PresentationLinks, EntriesAvatarsAndLinks) {
    // A line without indentation opens an entry, an indented "*" line gives its avatar, and other
    // indented lines are links, with a tab as good as a blank. Indented text before the first
    // entry belongs to nobody and is dropped, as are blank lines. Alice thus gets one avatar and
    // two links, and Bob gets neither.
    const std::string input =
        "[[\"\"\"\n"
        "   ignored before any entry\n"
        "Alice \n"
        " *https://img.example/a.png\n"
        "\thttps://a.example/x\n"
        "  \n"
        " /about\n"
        "\n"
        "Bob\n"
        "\"\"\"]]";
    const std::string alice_image =
        R"(<span class="qlo-media emd-image" data-type="image" data-status="unprocessed"><noscript><img src="https://img.example/a.png" /></noscript><img src="/images/Quirlo.png" data-sources="WyJodHRwczovL2ltZy5leGFtcGxlL2EucG5nIl0=" data-i="0" /><span class="image"></span></span>)";
    // Bob has no avatar, so his noscript is empty, but the visible placeholder image stays.
    const std::string bob_image =
        R"(<span class="qlo-media emd-image" data-type="image" data-status="unprocessed"><noscript></noscript><img src="/images/Quirlo.png" data-sources=")" +
        kSourcesNone + R"(" data-i="0" /><span class="image"></span></span>)";
    // Every entry is written twice, first among the avatars and then in the text list. The first
    // link also wraps the avatar, so Bob's picture stands without an anchor. His link list is
    // still written, though empty.
    const std::string expected =
        R"(<div class="qlo-presentation-links"><ul class="qlo-avatars">)"
        R"(<li title="Alice" data-i="0" data-links="2"><a href="https://a.example/x" target="_blank">)" +
        alice_image + "</a>" + Favicon("https://a.example/x", "https://a.example") +
        Favicon("/about", "") + "</li>" + R"(<li title="Bob" data-i="1" data-links="0">)" +
        bob_image + "</li>" + "</ul>" + R"(<ul class="qlo-list">)" +
        R"(<li class="name"><span>Alice</span><ul class="links">)" +
        R"(<li class="link"><a href="https://a.example/x" target="_blank" title="https://a.example/x">https://a.example/x</a></li>)" +
        R"(<li class="link"><a href="/about" target="_blank" title="/about">/about</a></li>)" +
        "</ul></li>" + R"(<li class="name"><span>Bob</span><ul class="links"></ul></li>)" +
        "</ul></div>";
    EXPECT_EQ(Raw(input), expected);
}

TEST(PresentationLinks, OwnDomainGetsLocalVariants) {
    // The entry has one avatar and one link, both on the domain that gets extra variants, so both
    // effects show in a single rendering.
    const std::string input =
        "[[\"\"\"\nOwner\n *https://www.kovra.org/a.png\n https://www.kovra.org/p\n\"\"\"]]";
    const std::string html = Raw(input);
    // The avatar stands four times: as written and with each local variant.
    EXPECT_NE(
        html.find(
            R"(<noscript><img src="https://www.kovra.org/a.png" /><img src="https://www.local/a.png" /><img src="https://www.gocal/a.png" /><img src="https://www.cir/a.png" /></noscript>)"),
        std::string::npos)
        << html;
    EXPECT_NE(
        html.find(
            R"(data-sources="WyJodHRwczovL3d3dy5rb3ZyYS5vcmcvYS5wbmciLCJodHRwczovL3d3dy5sb2NhbC9hLnBuZyIsImh0dHBzOi8vd3d3LmdvY2FsL2EucG5nIiwiaHR0cHM6Ly93d3cuY2lyL2EucG5nIl0=")"),
        std::string::npos)
        << html;
    // The link gets a second favicon from its first local variant.
    EXPECT_NE(html.find(Favicon("https://www.kovra.org/p", "https://www.kovra.org",
                                ",url('https://www.local/favicon.ico')")),
              std::string::npos)
        << html;
}

}  // namespace
