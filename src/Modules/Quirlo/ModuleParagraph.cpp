// Block modules of running text: titles, paragraphs and quotes.

#include <string>
#include <string_view>

#include "Modules/Quirlo/Quirlo.h"

namespace Modules::Quirlo {

// Gives the title as a string of its own; the markup is built in AppendTitle, whose address goes
// to Collected. The paragraph and quote pairs below are split the same way.
std::string Quirlo::ModuleTitle(const PatternMatch& matches, int language,
                                const std::string& path) {
    return Collected(&Quirlo::AppendTitle, matches, language, path);
}

void Quirlo::AppendTitle(std::string& html, const PatternMatch& matches, int language,
                         const std::string& path) {
    // The language argument is a set of bits; without the HTML bit nothing is appended and the
    // buffer stays as it was.
    if ((language & QLO.HTML) == 0) return;
    // GetByGroup takes the first group that is not empty, so either pair, 1 and 2 or 3 and 4, can
    // supply the title. The number of mark bytes is the heading level: three of them give "3" and
    // an h3 element.
    const std::string_view marks = matches.GetByGroup({1, 3});
    const std::string level = std::to_string(marks.size());
    // The title text goes raw into the id and the title attribute.
    const std::string_view title = matches.GetByGroup({2, 4});
    const std::string id = Id(title);

    html.append("<h");
    html.append(level);
    html.append(R"( class="qlo-title" id=")");
    html.append(id);
    html.append(R"(" title=")");
    html.append(title);
    html.append(R"(" data-test="jojo"><span>)");
    // Appends the analysed title straight into the open span, so the closing tags have to follow
    // this call.
    AnalyseInto(html, title, language, QLO.SUBITEM, path);
    html.append("</span></h");
    html.append(level);
    html.push_back('>');
}

std::string Quirlo::ModuleParagraph(const PatternMatch& matches, int language,
                                    const std::string& path) {
    return Collected(&Quirlo::AppendParagraph, matches, language, path);
}

void Quirlo::AppendParagraph(std::string& html, const PatternMatch& matches, int language,
                             const std::string& path) {
    if ((language & QLO.HTML) == 0) return;
    html.append("<p>");
    // Group 0 is the whole match; trimming it keeps surrounding blanks out of the element.
    AnalyseInto(html, Trim(matches.Group(0)), language, QLO.SUBITEM, path);
    html.append("</p>");
}

std::string Quirlo::ModuleQuote(const PatternMatch& matches, int language,
                                const std::string& path) {
    return Collected(&Quirlo::AppendQuote, matches, language, path);
}

void Quirlo::AppendQuote(std::string& html, const PatternMatch& matches, int language,
                         const std::string& path) {
    if ((language & QLO.HTML) == 0) return;
    std::string_view type = matches.Group(2);
    // A type found in the table is replaced by its entry before the tests below, so the
    // replacement decides which form the quote takes. The view then points into the table, not
    // into the matched text.
    if (const auto special = QLO.quote_special.find(type); special != QLO.quote_special.end()) {
        type = special->second;
    }

    html.append(R"(<blockquote class="qlo-quote")");
    if (type.empty()) {
        html.push_back('>');
    } else {
        html.append(R"( data-quote-type=")");
        html.append(type);
        html.append(R"("><div class="quote-type">)");
        if (type.front() == '@') {
            // Drops the "@" and lowers ASCII letters only, leaving other bytes alone: "@Bob" gives
            // "bob" for both the avatar attribute and the visible name.
            std::string user(type.substr(1));
            for (char& c : user) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            html.append(R"(<span data-avatar=")");
            html.append(user);
            html.append(R"("></span><span class="user">)");
            html.append(user);
            html.append("</span>");
        } else {
            html.append(R"(<span data-icon=")");
            html.append(type);
            html.append(R"("></span>)");
            // The name in group 4 is read only for types without "@"; when it is empty, the icon
            // stands alone.
            if (const std::string_view name = matches.Group(4); !name.empty()) {
                html.append(R"(<span class="quote-type-name">)");
                html.append(name);
                html.append("</span>");
            }
        }
        html.append("</div>");
    }
    html.append(R"(<div class="text">)");
    // Unlike a paragraph, the quote's text is passed on untrimmed.
    AnalyseInto(html, matches.Group(5), language, QLO.SUBITEM, path);
    html.append("</div></blockquote>");
}

}  // namespace Modules::Quirlo
