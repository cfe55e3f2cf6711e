// Inline modules: escapes, text styles, form-like marks, colour samples, excluded text.

#include <string>
#include <string_view>

#include "Modules/Quirlo/Quirlo.h"

namespace Modules::Quirlo {

namespace {

// Turns matches of the inline patterns into HTML, and yields nothing when the language mask lacks
// the HTML bit. The escape, form-like, colour and exclusion modules build their result from the
// captured groups alone. The text styles instead hand their content back to the renderer, which
// appends the analysed result between the opening and closing tags. Each style has a
// string-returning form that goes through Collected and an appending form that writes into the
// caller's buffer.
bool RendersHTML(int language) { return (language & QLO.HTML) != 0; }

// The values of a form-like mark, one row per mark type.
struct CheckType {
    // Lookup key, compared with the name the calling module passes.
    std::string_view type;
    std::string_view class_type;
    // Must be a type HTML knows; "tick" is not one, so that row uses "checkbox" and differs only
    // in class and icon.
    std::string_view input_type;
    // Kept apart from the class because the spellings differ: "radio-button" is the class,
    // "radio_button" the icon.
    std::string_view icon_name;
};

// The first row doubles as the fallback of check_html_module, so reordering the rows changes what
// an unknown type renders as.
constexpr CheckType kCheckTypes[] = {
    {"checkbox", "checkbox", "checkbox", "checkbox"},
    {"radio", "radio-button", "radio", "radio_button"},
    {"tick", "tick", "checkbox", "tick"},
};

}  // namespace

// Only group 1 is returned; anything else the pattern matched is dropped.
std::string ModuleSpecialCharacters(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    return std::string(matches.Group(1));
}

// With "tick", group 1 empty and group 2 filled, the label gets the class "qlo-icon tick" around a
// checked checkbox input that is not disabled.
std::string check_html_module(std::string_view _type, const PatternMatch& matches) {
    // Starting at a real row keeps the pointer from ever being null.
    const CheckType* check = &kCheckTypes[0];
    for (const CheckType& row : kCheckTypes) {
        if (row.type == _type) check = &row;
    }
    std::string html = R"(<label class="qlo-icon )";
    html.append(check->class_type);
    html.append(R"("><input type=")");
    html.append(check->input_type);
    // Browsers ignore readonly on checkboxes and radio buttons; returning false from the click
    // handler is what keeps the state fixed.
    html.append(R"(" readonly onclick="return false;")");
    // Only whether the groups are empty counts, not their text. The two are independent, so a mark
    // can be both disabled and checked.
    if (!matches.Group(1).empty()) html.append(" disabled");
    if (!matches.Group(2).empty()) html.append(" checked");
    html.append(R"( /><span data-icon=")");
    html.append(check->icon_name);
    html.append(R"("></span></label>)");
    return html;
}

std::string ModuleCheckbox(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    return check_html_module("checkbox", matches);
}

std::string ModuleRadio(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    return check_html_module("radio", matches);
}

std::string ModuleTick(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    return check_html_module("tick", matches);
}

std::string ModuleColorSample(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    // One value serves as background, title, data-sample and visible text.
    const std::string_view color = matches.GetByGroup({2, 3});
    std::string html = R"(<span class="qlo-color-sample" style="background-color:)";
    html.append(color);
    html.append(R"(" title=")");
    html.append(color);
    html.append(R"("><span data-sample=")");
    html.append(color);
    html.append(R"("></span><span class="color">)");
    html.append(color);
    html.append("</span></span>");
    return html;
}

std::string ModuleExclude(const PatternMatch& matches, int language, const std::string&) {
    if (!RendersHTML(language)) return {};
    std::string html = R"(<span class="qlo-excluded">)";
    // Group 1 is not passed to AnalyseInto, unlike a text style's content.
    html.append(matches.Group(1));
    html.append("</span>");
    return html;
}

namespace {
// A text style: its content analysed inline between the two tags.
void AppendStyle(Quirlo& renderer, std::string& html, std::string_view open, std::string_view close,
                 const PatternMatch& matches, int language, const std::string& path) {
    // Must come before the opening tag, so that html stays untouched without HTML output.
    if (!RendersHTML(language)) return;
    html.append(open);
    // Appends straight to html, so the content lands between the tags without a temporary string.
    renderer.AnalyseInto(html, matches.Group(1), language, QLO.SUBITEM, path);
    html.append(close);
}
}  // namespace

std::string Quirlo::ModuleBold(const PatternMatch& matches, int language, const std::string& path) {
    return Collected(&Quirlo::AppendBold, matches, language, path);
}

void Quirlo::AppendBold(std::string& html, const PatternMatch& matches, int language,
                        const std::string& path) {
    AppendStyle(*this, html, "<b>", "</b>", matches, language, path);
}

std::string Quirlo::ModuleItalic(const PatternMatch& matches, int language,
                                 const std::string& path) {
    return Collected(&Quirlo::AppendItalic, matches, language, path);
}

void Quirlo::AppendItalic(std::string& html, const PatternMatch& matches, int language,
                          const std::string& path) {
    AppendStyle(*this, html, "<i>", "</i>", matches, language, path);
}

std::string Quirlo::ModuleUnderline(const PatternMatch& matches, int language,
                                    const std::string& path) {
    return Collected(&Quirlo::AppendUnderline, matches, language, path);
}

void Quirlo::AppendUnderline(std::string& html, const PatternMatch& matches, int language,
                             const std::string& path) {
    AppendStyle(*this, html, "<u>", "</u>", matches, language, path);
}

std::string Quirlo::ModuleStrike(const PatternMatch& matches, int language,
                                 const std::string& path) {
    return Collected(&Quirlo::AppendStrike, matches, language, path);
}

void Quirlo::AppendStrike(std::string& html, const PatternMatch& matches, int language,
                          const std::string& path) {
    AppendStyle(*this, html, "<del>", "</del>", matches, language, path);
}

std::string Quirlo::ModuleCodeItem(const PatternMatch& matches, int language,
                                   const std::string& path) {
    return Collected(&Quirlo::AppendCodeItem, matches, language, path);
}

// The content is analysed like any other style's, whereas a code block's listing is only escaped.
void Quirlo::AppendCodeItem(std::string& html, const PatternMatch& matches, int language,
                            const std::string& path) {
    AppendStyle(*this, html, "<code>", "</code>", matches, language, path);
}

}  // namespace Modules::Quirlo
