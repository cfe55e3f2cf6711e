/*
 * Turns one application's configuration entry into the model its pages are rendered from.
 * NewApplicationModel fills a single dictionary step by step: it looks values up under their
 * alternative keys, brings them to text or lists, and has the component builder render the
 * licences and the menu. The order counts, since the logo sources read logos stored earlier and
 * the licence HTML is made from the cleaned list. Requests then take their own copy through
 * GetAttributes.
 */
#include "Models/ApplicationModel.h"

#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Models {

using Utils::List;
using Utils::TextList;
using Utils::Value;

namespace {

std::string Text(const TextList& keys, const Value& inputs) {
    return Utils::GetValue<std::string>(Value(keys), inputs);
}

// "A", "A & B", "A, B & C".
std::string JoinAuthors(const TextList& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name gets " & " and the ones between get ", ": of three names, i = 1 adds ", "
        // and i = 2 adds " & "; of two, i = 1 is already the last.
        if (i > 0) text += i + 1 == names.size() ? " & " : ", ";
        text += names[i];
    }
    return text;
}

TextList Names(const TextList& keys, const Value& inputs) {
    return Utils::GetStringsFilled(Utils::GetValue<Value>(Value(keys), inputs));
}

}  // namespace

// No classes give "kovra", {"a", "b"} gives "a b kovra", and {"kovra", "a"} stays "kovra a". Only
// the exact name counts, so "kovra-dark" still gets "kovra" added.
std::string SetClasses(const TextList& classes) {
    std::string text;
    bool has_kovra = false;
    for (const std::string& name : classes) {
        if (name == "kovra") has_kovra = true;
        if (!text.empty()) text += ' ';
        text += name;
    }
    if (!has_kovra) text += text.empty() ? "kovra" : " kovra";
    return text;
}

Utils::DictionaryPtr ApplicationModel::GetAttributes() const {
    if (!Attributes) return nullptr;
    // Nested lists and dictionaries stay shared, as a Value holds them by pointer: a request may
    // replace entries of its copy but must not change what they point to.
    return std::make_shared<Utils::Dictionary>(*Attributes);
}

ApplicationModel NewApplicationModel(const KovraModel& kovra,
                                     std::shared_ptr<Interfaces::RoutesInterface> routes,
                                     const Value& inputs) {
    auto attributes = std::make_shared<Utils::Dictionary>();
    Utils::Dictionary& a = *attributes;

    // Every licence entry is a list; anything else stands for an empty entry.
    List licenses;
    Utils::ListPtr found_licenses = Utils::GetValue<Utils::ListPtr>(
        Value(TextList{"application_licenses", "application_license", "licenses", "license"}),
        inputs);
    for (const Value& entry : *found_licenses) {
        // An entry of another kind becomes an empty list rather than being skipped, so the others
        // keep their positions: ["x", ["y"]] becomes [[], ["y"]].
        licenses.push_back(entry.Is<Utils::ListPtr>() ? entry : Utils::MakeList());
    }
    a["licenses"] = Utils::MakeList(licenses);

    Utils::ListPtr menu =
        Utils::GetValue<Utils::ListPtr>(Value(TextList{"application_menu", "menu"}), inputs);
    a["menu"] = Utils::MakeList(*menu);

    a["git"] = Text({"application_git", "git"}, inputs);
    a["project"] = Text({"application_name", "name", "project"}, inputs);
    a["web"] = Text(
        {"application_link", "application_url", "application_web", "link", "url", "web"}, inputs);
    a["logo"] = Text({"application_logo", "logo"}, inputs);
    // The plain logo's keys close this list and the next, to stand in for a variant that is not
    // configured.
    a["logo_light"] =
        Text({"application_logo_light", "logo_light", "application_logo", "logo"}, inputs);
    a["logo_dark"] =
        Text({"application_logo_dark", "logo_dark", "application_logo", "logo"}, inputs);
    a["snake"] = Text({"application_snake", "snake"}, inputs);
    // Adds "logo_sources", "logo_light_sources" and "logo_dark_sources". The three logos must be
    // stored before this, as a[logo] would otherwise insert an empty entry.
    for (const char* logo : {"logo", "logo_light", "logo_dark"}) {
        a[std::string(logo) + "_sources"] = Utils::VariablesEncode(Utils::MakeList({a[logo]}));
    }

    // A named variable because the default is passed by address and has to live through the call.
    const std::string utf8 = "utf-8";
    a["charset"] = Utils::get_value<std::string>({"charset"}, inputs, &utf8).first;
    a["class"] = SetClasses(Names({"application_class", "class"}, inputs));
    a["scripts"] = Utils::ToString(
        Value(Names({"application_scripts", "application_script", "scripts", "script"}, inputs)));
    a["styles"] = Utils::ToString(
        Value(Names({"application_styles", "application_style", "styles", "style"}, inputs)));
    a["dictionaries"] = Utils::ToString(Value(
        Names({"application_dictionaries", "application_dictionary", "dictionaries", "dictionary"},
              inputs)));
    a["authors"] = JoinAuthors(
        Names({"application_authors", "application_author", "authors", "author"}, inputs));

    std::string licenses_html;
    std::string menu_html;
    // Without a component builder both texts stay empty, but the attributes are still set below,
    // so templates find the two keys either way.
    if (kovra.Components) {
        // Set takes a list of items that are lists themselves, so the built HTML is wrapped twice;
        // the menu goes the same way.
        licenses_html = kovra.Components->Set(Utils::ItemList{
            std::make_shared<List>(List{Value(kovra.Components->LicensesBuild(licenses))})});
        menu_html = kovra.Components->Set(Utils::ItemList{
            std::make_shared<List>(List{Value(kovra.Components->CreateMainMenu(*menu))})});
    }
    a["licenses_html"] = std::move(licenses_html);
    a["menu_html"] = std::move(menu_html);

    ApplicationModel application;
    application.kovra = kovra;
    // `a` refers to the dictionary handed over here, so the attributes have to be complete by now.
    application.Attributes = std::move(attributes);
    application.Routes = std::move(routes);
    // Kept out of the attributes: the paths serve file lookup and are not shown to templates.
    application.Paths =
        Utils::GetStrings(Utils::GetValue<Value>(Value(TextList{"path", "paths"}), inputs));
    return application;
}

}  // namespace Models
