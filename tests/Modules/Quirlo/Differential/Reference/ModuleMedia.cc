/*
 * Renders media references as HTML images, audio or video, and renders lists of entries with
 * avatars and links. ModuleMedia splits the addresses at white space and picks the markup by type,
 * while ModulePresentationLinks first has its lines grouped into items by ReadPresentationLinks.
 * Both hand images to BuildHTMLImage, which takes several addresses for one picture. Addresses
 * holding the own domain marker also get variants with local markers, for avatars and favicons.
 */
#include "Reference/ModuleMedia.h"

#include <cstddef>

#include "Utils/Utils.h"

namespace Reference::Quirlo {

namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// `from` must not be empty, or it would be found at the same place forever. Inserted text is not
// searched again, so `to` may contain `from`.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

// Pieces of `text` between runs of blanks and tabs; a leading or trailing run yields an
// empty piece.
std::vector<std::string> SplitWhiteSpaces(std::string_view text) {
    // The result holds at least one piece, an empty one for an empty text; ModuleMedia relies on
    // this when it takes the first address.
    std::vector<std::string> pieces;
    while (true) {
        const PatternMatch gap = Patterns.Match(text, Patterns.RE_WHITE_SPACES);
        // An empty match would remove nothing and repeat without end, so it stops the loop as
        // well.
        if (!gap.Ok || gap.Span[1] <= gap.Span[0]) break;
        pieces.emplace_back(text.substr(0, static_cast<std::size_t>(gap.Span[0])));
        text.remove_prefix(static_cast<std::size_t>(gap.Span[1]));
    }
    pieces.emplace_back(text);
    return pieces;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The scheme and host that start an address, or the empty text.
std::string_view DomainOf(std::string_view link) {
    // Callers get a view, so they must keep the text behind `link` alive while they use the
    // result.
    const PatternMatch domain = Patterns.Match(link, Patterns.RE_DOMAIN);
    return domain.Ok ? domain.Group(0) : std::string_view{};
}

// One entry: its unindented line is the title, and the indented lines after it fill the two lists
// in the order written.
struct ModulePresentationLinkItem {
    std::string title;
    std::vector<std::string> avatars;
    std::vector<std::string> links;
};

std::vector<ModulePresentationLinkItem> ReadPresentationLinks(std::string_view text) {
    std::vector<ModulePresentationLinkItem> items;
    // The first character decides before any trimming. The lines "Title", " *a.png" and " b" give
    // one item with title "Title", avatar "a.png" and link "b".
    auto read_line = [&](std::string_view line) {
        if (line.empty()) return;
        if (line.front() != ' ' && line.front() != '\t') {
            items.push_back(ModulePresentationLinkItem{std::string(Trim(line)), {}, {}});
            return;
        }
        // Indented lines before the first entry, and lines of blanks only, belong to
        // nobody.
        const std::string_view trimmed = Trim(line);
        if (items.empty() || trimmed.empty()) return;
        ModulePresentationLinkItem& item = items.back();
        if (trimmed.front() == '*') {
            const std::string_view avatar = trimmed.substr(1);
            item.avatars.emplace_back(avatar);
            // The address as written stays first, followed by one variant for each local marker.
            if (Contains(avatar, kOwnDomainMarker)) {
                for (const std::string_view local : kLocalDomainMarkers) {
                    item.avatars.push_back(ReplaceAll(avatar, kOwnDomainMarker, local));
                }
            }
        } else {
            item.links.emplace_back(trimmed);
        }
    };
    while (true) {
        const PatternMatch breaks = Patterns.Match(text, Patterns.RE_NEW_LINES);
        if (!breaks.Ok || breaks.Span[1] <= breaks.Span[0]) break;
        read_line(text.substr(0, static_cast<std::size_t>(breaks.Span[0])));
        text.remove_prefix(static_cast<std::size_t>(breaks.Span[1]));
    }
    // The last line has no break after it, so the loop leaves it over.
    read_line(text);
    return items;
}

void AppendFavicon(std::string& out, std::string_view link) {
    out += "<a href=\"";
    out += link;
    out += "\" target=\"_blank\" class=\"qlo-favicon\" style=\"background-image:";
    out += "url('";
    // A link without a recognised domain yields "/favicon.ico", which the browser looks up on the
    // site of the page itself.
    out += DomainOf(link);
    out += "/favicon.ico')";
    if (Contains(link, kOwnDomainMarker)) {
        // Kept in a named string because DomainOf returns a view. CSS draws the first background
        // on top, so the local icon shows where the first one fails to load.
        const std::string local = ReplaceAll(link, kOwnDomainMarker, kLocalDomainMarkers[0]);
        out += ",url('";
        out += DomainOf(local);
        out += "/favicon.ico')";
    }
    out += ";\"></a>";
}

}  // namespace

std::string BuildHTMLImage(const std::vector<std::string>& links, std::string_view _type,
                           std::string_view title) {
    // Shared by every image tag below, so the noscript images and the placeholder carry the same
    // title and alternative text. An empty title leaves out both attributes and the caption.
    std::string attributes;
    if (!title.empty()) {
        attributes += " title=\"";
        attributes += title;
        attributes += "\" alt=\"";
        attributes += title;
        attributes += '"';
    }
    std::string out = "<span class=\"qlo-media emd-image\" data-type=\"";
    out += _type;
    out += "\" data-status=\"unprocessed\">";
    out += "<noscript>";
    // Without scripts all addresses appear as separate images; with scripts only the placeholder
    // after them is shown, carrying the list in its data-sources attribute.
    for (const std::string& link : links) {
        out += "<img src=\"";
        out += link;
        out += '"';
        out += attributes;
        out += " />";
    }
    out += "</noscript><img src=\"/images/Quirlo.png\"";
    out += attributes;
    out += " data-sources=\"";
    // The encoded list stands inside a double-quoted attribute, so the encoding must not leave a
    // bare double quote in it.
    out += Utils::VariablesEncode(Utils::Value(Utils::TextList(links)));
    out += "\" data-i=\"0\" />";
    out += "<span class=\"image\"></span>";
    if (!title.empty()) {
        out += "<span class=\"text\">";
        out += title;
        out += "</span>";
    }
    out += "</span>";
    return out;
}

std::string Quirlo::ModuleMedia(const PatternMatch& matches, int language,
                                const std::string& /*path*/) {
    if (!(language & QLO.HTML)) return {};
    // Lower-cased once, for the comparisons below and for the data-type attribute.
    std::string type = AsciiLower(matches.Group(1));
    const std::vector<std::string> addresses = SplitWhiteSpaces(matches.GetByGroup({3, 5, 7}));
    const std::string_view title = Trim(matches.GetByGroup({10, 12, 14}));

    if (type == "image" || type == "picture" || type == "icon") {
        return BuildHTMLImage(addresses, type, title);
    }
    const std::string_view first = addresses.front();
    std::string out;
    if (type == "sound" || type == "audio") {
        // Decided before the opening tag is written, because the new type also goes into
        // data-type.
        if (Contains(first, kSoundCloudDomain)) type = "soundcloud";
        out += "<span class=\"qlo-media qlo-audio\" data-type=\"";
        out += type;
        out += "\" data-status=\"unprocessed\">";
        out += "<noscript></noscript>";
        if (type == "soundcloud") {
            out += "<b>SOUNDCLOUD</b>";
        } else {
            out += "<audio src=\"";
            out += first;
            out += "\" controls></audio>";
        }
        out += "</span>";
        return out;
    }
    // The pattern admits no other type than video here.
    if (Contains(first, kYouTubeDomain) || Contains(first, kYouTubeShortDomain)) {
        type = "youtube";
    } else if (Contains(first, kVimeoDomain)) {
        type = "vimeo";
    }
    out += "<span class=\"qlo-media qlo-video\" data-type=\"";
    out += type;
    out += "\" data-status=\"unprocessed\">";
    out += "<noscript></noscript>";
    if (type == "youtube") {
        out += "<b>YOUTUBE</b>";
    } else if (type == "vimeo") {
        out += "<b>VIMEO</b>";
    } else {
        out += "<video src=\"";
        out += first;
        out += '"';
        // The second address is the preview picture: "a.mp4 a.jpg" gives the source "a.mp4" and
        // the poster "a.jpg". Further addresses are ignored.
        if (addresses.size() > 1) {
            out += " poster=\"";
            out += addresses[1];
            out += '"';
        }
        out += "></video>";
    }
    out += "</span>";
    return out;
}

std::string ModulePresentationLinks(const PatternMatch& matches, int language,
                                    const std::string& /*path*/) {
    if (!(language & QLO.HTML)) return {};
    const std::vector<ModulePresentationLinkItem> items = ReadPresentationLinks(matches.Group(1));

    // Both lists are filled in one pass, so the avatar and the name of an entry share the same
    // position. Without entries, two empty lists are written.
    std::string avatars;
    std::string names;
    for (std::size_t j = 0; j < items.size(); ++j) {
        const ModulePresentationLinkItem& item = items[j];
        avatars += "<li title=\"";
        avatars += item.title;
        avatars += "\" data-i=\"";
        avatars += std::to_string(j);
        avatars += "\" data-links=\"";
        avatars += std::to_string(item.links.size());
        avatars += "\">";
        // The first link also becomes the target of the avatar; an entry without links shows the
        // bare image instead of an anchor with no address.
        if (!item.links.empty()) {
            avatars += "<a href=\"";
            avatars += item.links.front();
            avatars += "\" target=\"_blank\">";
            avatars += BuildHTMLImage(item.avatars, "image", {});
            avatars += "</a>";
        } else {
            avatars += BuildHTMLImage(item.avatars, "image", {});
        }
        // Runs over all links, the first included, so the avatar's own target gets an icon too.
        for (const std::string& link : item.links) AppendFavicon(avatars, link);
        avatars += "</li>";

        names += "<li class=\"name\"><span>";
        names += item.title;
        names += "</span>";
        names += "<ul class=\"links\">";
        for (const std::string& link : item.links) {
            names += "<li class=\"link\"><a href=\"";
            names += link;
            names += "\" target=\"_blank\" title=\"";
            names += link;
            names += "\">";
            names += link;
            names += "</a></li>";
        }
        names += "</ul></li>";
    }

    std::string out = "<div class=\"qlo-presentation-links\"><ul class=\"qlo-avatars\">";
    out += avatars;
    out += "</ul>";
    out += "<ul class=\"qlo-list\">";
    out += names;
    out += "</ul>";
    out += "</div>";
    return out;
}

}  // namespace Reference::Quirlo
