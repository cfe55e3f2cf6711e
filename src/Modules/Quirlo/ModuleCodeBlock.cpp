#include "Modules/Quirlo/ModuleCodeBlock.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace Modules::Quirlo {

namespace {

// (type group, content group) of the six fence forms, in the order of the code block
// pattern: three double quotes, spaced double quotes, three apostrophes, spaced apostrophes,
// three backticks, spaced backticks. The spaced forms have an inner group we never read.
constexpr std::array<std::pair<std::size_t, std::size_t>, 6> kFenceGroups{
    {{1, 2}, {3, 4}, {6, 7}, {8, 9}, {11, 12}, {13, 14}}};

// Built once from QLO.html_special_characters, so that escaping a large listing looks each
// byte up in an array instead of a map.
struct EntityTable {
    std::array<std::string, 256> entity;
    std::string specials;
    // The first byte at or after `from` of `text` that has an entity; npos when none has.
    std::size_t NextSpecial(std::string_view text, std::size_t from) const {
        if (!specials.empty() && specials.size() <= 4) {
            const auto at = [this](std::size_t i) {
                return specials[std::min(i, specials.size() - 1)];
            };
            return FindAnyOf(text, from, at(0), at(1), at(2), at(3));
        }
        for (std::size_t i = from; i < text.size(); ++i) {
            if (!entity[static_cast<unsigned char>(text[i])].empty()) return i;
        }
        return std::string_view::npos;
    }
    EntityTable() {
        for (const auto& [character, name] : QLO.html_special_characters) {
            if (character.size() != 1) continue;
            const auto byte = static_cast<unsigned char>(character[0]);
            entity[byte] = "&" + name + ";";
            specials.push_back(character[0]);
        }
    }
};

const EntityTable& Entities() {
    static const EntityTable table;
    return table;
}

// "\r\n", "\n" and "\r" each count as one line break, as the line-break pattern reads them.
std::size_t CountLineBreaks(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++count;
        } else if (text[i] == '\r') {
            ++count;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return count;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The tab of one language in a code sample block's language list.
void AppendLanguageTab(std::string& out, std::string_view type) {
    out += "<li data-language=\"";
    out += type;
    out += "\" data-i18n=\"";
    out += type;
    out += "\" title=\"";
    out += type;
    out += "\" data-selected=\"";
    out += "true";
    out += "\">";
    out += type;
    out += "</li>";
}

// Pieces of `text` between runs of blanks and tabs; a leading or trailing run yields an
// empty piece, and an empty text one empty piece.
std::vector<std::string_view> SplitWhiteSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (true) {
        const PatternMatch gap = Patterns.Match(text, Patterns.RE_WHITE_SPACES);
        if (!gap.Ok || gap.Span[1] <= gap.Span[0]) break;
        pieces.push_back(text.substr(0, static_cast<std::size_t>(gap.Span[0])));
        text.remove_prefix(static_cast<std::size_t>(gap.Span[1]));
    }
    pieces.push_back(text);
    return pieces;
}

}  // namespace

namespace {
// FilterHTMLSpecialCharacters's text appended to `out`.
void AppendFiltered(std::string& out, std::string_view _string) {
    const EntityTable& table = Entities();
    std::size_t from = 0;
    while (from < _string.size()) {
        const std::size_t next = table.NextSpecial(_string, from);
        if (next == std::string_view::npos) break;
        out.append(_string, from, next - from);
        out += table.entity[static_cast<unsigned char>(_string[next])];
        from = next + 1;
    }
    if (from < _string.size()) out.append(_string, from);
}

// code_block_data's text, with QLO.HTML, appended to `out`.
void AppendCodeBlockData(std::string& out, std::string_view key, std::string_view value) {
    out += "<li data-i18n=\"";
    out += key;
    out += "\" data-i18n-without=\"true\" title=\"";
    out += key;
    out += "\">";
    out += "<span data-icon=\"";
    out += key;
    out += "\"></span>";
    out += "<span data-i18n=\"";
    out += key;
    out += "\">";
    out += key;
    out += "</span>";
    out += "<span class=\"value\">";
    out += value;
    out += "</span>";
    out += "</li>";
}
}  // namespace

std::string FilterHTMLSpecialCharacters(std::string_view _string) {
    std::string out;
    out.reserve(_string.size() + _string.size() / 8);
    AppendFiltered(out, _string);
    return out;
}

std::pair<std::string, std::string_view> GetCodeBlockData(const PatternMatch& matches) {
    for (const auto& [type_group, content_group] : kFenceGroups) {
        const std::string_view type = matches.Group(type_group);
        const std::string_view content = matches.Group(content_group);
        if (!type.empty()) return {AsciiLower(type), content};
        if (!content.empty()) return {"unamed", content};
    }
    return {};
}

std::string code_block_data(std::string_view key, std::string_view value, int language) {
    if (!(language & QLO.HTML)) return {};
    std::string out;
    AppendCodeBlockData(out, key, value);
    return out;
}

std::string Quirlo::ModuleCodeBlock(const PatternMatch& matches, int language,
                                    const std::string& path) {
    return Collected(&Quirlo::AppendCodeBlock, matches, language, path);
}

void Quirlo::AppendCodeBlock(std::string& out, const PatternMatch& matches, int language,
                             const std::string& /*path*/) {
    if (!(language & QLO.HTML)) return;
    const auto [type, content] = GetCodeBlockData(matches);
    if (type.empty()) {
        out += "UNKNOWN_BLOCK";
        return;
    }

    const std::size_t breaks = CountLineBreaks(content);
    // The content starts with the break that ends the fence line, so a closing fence on its
    // own line leaves exactly one break more than there are text lines.
    const std::size_t lines = breaks == 0 ? 0 : breaks - 1;

    out.reserve(out.size() + content.size() + content.size() / 8 + lines * 9 + 1024);
    out += "<div class=\"qlo-code-block\" data-type=\"";
    out += type;
    out += "\" data-processed=\"false\">";
    out += "<ul class=\"data\">";
    out += "<li><span data-icon=\"";
    out += type;
    out += "\"></span></li>";
    AppendCodeBlockData(out, "type", type);
    AppendCodeBlockData(out, "characters", std::to_string(content.size()));
    AppendCodeBlockData(out, "lines", std::to_string(lines));
    out += "</ul>";
    out += "<div class=\"code\">";
    // The line list is left open: the listing follows its items, and the two closing
    // divisions below end the code division and the panel, as the page's styles expect.
    out += "<ol class=\"lines\">";
    for (std::size_t i = 0; i < lines; ++i) out += "<li></li>";
    out += "<pre class=\"content\">";
    AppendFiltered(out, content);
    out += "</pre>";
    out += "</div>";
    out += "</div>";
}

std::string Quirlo::ModuleCodeSampleBlock(const PatternMatch& matches, int language,
                                          const std::string& path) {
    if (!(language & QLO.HTML)) return {};
    const std::string_view attributes = matches.Group(1);
    std::string_view content = matches.Group(2);

    std::vector<std::string_view> classes;
    const PatternMatch class_attribute = Patterns.Match(attributes, Patterns.RE_CLASS_ATTRIBUTE);
    if (class_attribute.Ok) {
        const std::string_view value = Trim(class_attribute.Group(3));
        // A class value of blanks only names no class: the default class stays.
        if (!value.empty()) classes = SplitWhiteSpaces(value);
    }

    std::string tabs;
    std::string blocks;
    const auto code_block = modules.find("code_block");
    if (code_block != modules.end() && !code_block->second.patterns.empty()) {
        const RE2& pattern = *code_block->second.patterns[0];
        while (!content.empty()) {
            const PatternMatch block = Patterns.Match(content, pattern);
            if (!block.Ok || block.Span[1] <= 0) break;
            AppendLanguageTab(tabs, GetCodeBlockData(block).first);
            AppendCodeBlock(blocks, block, language, path);
            content.remove_prefix(static_cast<std::size_t>(block.Span[1]));
        }
    }

    std::string out;
    out.reserve(tabs.size() + blocks.size() + attributes.size() + 256);
    out += "<div class=\"";
    if (classes.empty()) {
        out += "qlo-code-sample-block";
    } else {
        for (std::size_t i = 0; i < classes.size(); ++i) {
            if (i) out += ' ';
            out += classes[i];
        }
    }
    out += "\"";
    out += attributes;
    out += " data-processed=\"false\">";
    out += "<nav class=\"languages\"><ul>";
    out += tabs;
    out += "</ul></nav>";
    out += "<div class=\"content\">";
    out += blocks;
    out += "</div>";
    out += "</div>";
    return out;
}

}  // namespace Modules::Quirlo
