#include "ComponentsBox/LicensesComponent.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace ComponentsBox {

namespace {

using Utils::List;
using Utils::ListPtr;
using Utils::Value;

// An item is a list of exactly three values in fixed order: element name, attributes, children.
// The children are a text, null for none, or the result of Items.
ListPtr MakeItem(std::string name, Value attributes, Value children) {
    return std::make_shared<List>(
        List{Value(std::move(name)), std::move(attributes), std::move(children)});
}

// The ItemList wrapper marks a sequence of children; a bare list in that place would have the same
// type as a single item.
Value Items(List items) { return Value(Utils::ItemList{std::make_shared<List>(std::move(items))}); }

// "a", "a<pair>b", "a, b & c": how years and authors read in a copyright line.
std::string JoinNames(const Utils::TextList& names, std::string_view pair) {
    if (names.empty()) return "";
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + std::string(pair) + names[1];
    std::string text;
    // Stops before the last name, which the return adds after the ampersand. The pair separator
    // plays no part from three names on: with "-", two years read "2019-2020", three read "2018,
    // 2019 & 2020".
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += names[i];
    }
    return text + " & " + names.back();
}

std::string YearText(const Value& year) {
    if (year.IsNull()) return "";
    if (const ListPtr* list = year.As<ListPtr>()) {
        Utils::TextList years;
        for (const Value& element : **list) {
            years.push_back(std::to_string(LicensesComponent::get_year(element)));
        }
        return JoinNames(years, "-");
    }
    // Integers are taken here because get_year reads only floating numbers and would answer 0.
    if (const std::int64_t* exact = year.As<std::int64_t>()) return std::to_string(*exact);
    return std::to_string(LicensesComponent::get_year(year));
}

// A single text is used as it stands, while both list forms are joined. Any other type gives an
// empty text, which drops the authors from the line.
std::string AuthorsText(const Value& authors) {
    if (const std::string* text = authors.As<std::string>()) return *text;
    if (const Utils::TextList* names = authors.As<Utils::TextList>())
        return JoinNames(*names, " & ");
    if (const ListPtr* list = authors.As<ListPtr>()) {
        Utils::TextList names;
        for (const Value& element : **list) {
            const std::string* name = element.As<std::string>();
            names.push_back(name ? *name : std::string());
        }
        return JoinNames(names, " & ");
    }
    return "";
}

}  // namespace

LicensesComponent::LicensesComponent(Models::KovraModel kovra) : kovra(kovra) {
    // The keys are the badge names that licence entries must use. This badge and the next ignore
    // their arguments.
    items["gplv3"] = Utils::Function{[this](const List&) -> Value { return GPLv3(); }};
    items["cc_by_nc_sa_4"] =
        Utils::Function{[this](const List&) -> Value { return CC_BY_NC_SA_4(); }};
    items["copyright"] = Utils::Function{[this](const List& arguments) -> Value {
        Value list = Utils::MakeList(arguments);
        // A missing argument reads as null, a missing or non-flag third one as false.
        return Copyright(Utils::Get<Value>(Utils::GetArgument<Value>(list, 0)),
                         Utils::Get<Value>(Utils::GetArgument<Value>(list, 1)),
                         Utils::GetArgument<bool>(list, 2, Utils::GetPointer(false)));
    }};
}

// The badge functions hold the object's address, which stays the same when the returned pointer is
// moved.
std::unique_ptr<LicensesComponent> NewLicensesComponent(Models::KovraModel kovra) {
    return std::make_unique<LicensesComponent>(kovra);
}

ListPtr LicensesComponent::Build(const List& licenses) const {
    List badges;
    for (const Value& entry : licenses) {
        const ListPtr* list = entry.As<ListPtr>();
        // The emptiness test must come first, as front() and begin() + 1 below need at least one
        // element.
        if (!list || (*list)->empty()) continue;
        auto badge = items.find(Utils::Get<std::string>((*list)->front()));
        if (badge == items.end()) continue;
        List arguments((*list)->begin() + 1, (*list)->end());
        badges.push_back(badge->second.call(arguments));
    }
    // With no known entry the span is still returned, with an empty sequence of children.
    return MakeItem("span", Utils::MakeDictionary({{"class", "licenses"}}),
                    Items(std::move(badges)));
}

ListPtr LicensesComponent::GPLv3() const {
    return MakeItem(
        "a",
        Utils::MakeDictionary({{"class", "license gpl-v3"},
                               {"href", kGPLv3Address},
                               {"target", "_blank"},
                               {"title", "GPLv3"}}),
        Items({Value(MakeItem("span", Utils::MakeDictionary({{"class", "text"}}), "GPLv3")),
               Value(MakeItem("image",
                              Utils::MakeDictionary(
                                  {{"sources", Utils::MakeList({kGPLv3Badge})}, {"alt", "GPLv3"}}),
                              nullptr))}));
}

ListPtr LicensesComponent::CC_BY_NC_SA_4() const {
    // The first text is the wording used without translations, the second the key. The same key
    // goes into data_i18n below, so the two must stay in step.
    std::string title = translate({"Creative Commons Attribution-NonCommertial-ShareAlike 4.0 "
                                   "International (CC-SA-NC-BY 4.0)",
                                   "cc_by_nc_sa_4"},
                                  nullptr);
    return MakeItem(
        "a",
        Utils::MakeDictionary({{"class", "license cc-by-nc-sa-4"},
                               {"href", kCCBYNCSA4Address},
                               {"target", "_blank"},
                               {"data_i18n", "cc_by_nc_sa_4"},
                               {"data_i18n_without", true},
                               {"title", title}}),
        Items(
            {Value(MakeItem("span", Utils::MakeDictionary({{"class", "text"}}), title)),
             Value(MakeItem("image",
                            Utils::MakeDictionary({{"sources", Utils::MakeList({kCCBYNCSA4Badge})},
                                                   {"data_i18n", "cc_by_nc_sa_4"},
                                                   {"data_i18n_without", true},
                                                   {"alt", title}}),
                            nullptr))}));
}

ListPtr LicensesComponent::Copyright(const Value& year, const Value& authors,
                                     const Value& all_rights_reserved) const {
    // Each piece, when there is one, is " " + text + ".": built by appending, as prepending
    // to a temporary string is what GCC's -Wrestrict misreads as an overlapping copy.
    auto piece = [](const std::string& text, const char* end) {
        std::string built;
        // An empty text gives no piece, not even the space or the full stop.
        if (text.empty()) return built;
        // Room for the leading space and the one-character ending.
        built.reserve(text.size() + 2);
        built += ' ';
        built += text;
        built += end;
        return built;
    };
    std::string year_text = piece(YearText(year), ".");
    std::string authors_text = piece(AuthorsText(authors), ".");
    std::string reserved;
    if (Utils::Get<bool>(all_rights_reserved)) {
        reserved = " ";
        // This sentence brings its own full stop, so only the space is put before it.
        reserved += translate({"All rights reserved.", "all_rights_reserved"}, nullptr);
    }
    // Each piece carries its own leading space, so the template has none between its placeholders
    // and a missing piece leaves no gap. The same dictionary fills the line here and goes into the
    // markup.
    Value variables = Utils::MakeDictionary(
        {{"year", year_text}, {"authors", authors_text}, {"all_rights_reserved", reserved}});
    std::string line =
        translate({"© Copyright{year}{authors}{all_rights_reserved}", "copyright"}, variables);
    // The page's script looks the line up under "copyriht"; that key is part of the markup
    // the site's scripts already know, so it stays as it is.
    return MakeItem("span",
                    Utils::MakeDictionary({{"class", "license copyright"},
                                           {"data_i18n", "copyriht"},
                                           {"data_i18n_variables", variables},
                                           {"title", line}}),
                    line);
}

std::int64_t LicensesComponent::get_year(const Value& value) {
    const double* number = value.As<double>();
    if (!number || !std::isfinite(*number)) return 0;
    // Cuts toward zero, so 2024.9 gives 2024. In the range test that follows, the lower bound
    // itself is allowed because -2^63 fits in 64 bits, while 2^63 does not.
    double whole = std::trunc(*number);
    // Outside this range the conversion is undefined; such a number is no year anyway.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(whole);
}

// The texts must not be empty: the fallback reads the first one.
std::string LicensesComponent::translate(const List& texts, const Value& variables) const {
    if (kovra.I18N) return kovra.I18N->Get(Utils::MakeList(texts), variables, "");
    // Without translations the first text is the sentence itself.
    std::string text = Utils::Get<std::string>(texts.front());
    // Null variables return the sentence untouched, with no placeholder replaced.
    return variables.IsNull() ? text : Utils::StringVariables(text, variables);
}

}  // namespace ComponentsBox
