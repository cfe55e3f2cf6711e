#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Application/TestSupport.h"
#include "ComponentsBox/LicensesComponent.h"

namespace {

using Utils::List;
using Utils::Value;

// The badge as one text, shared by the tests that expect it inside the licenses span. Adjacent
// literals are joined without a separator, so no blank gets between the elements.
const char* const kGPLBadge =
    R"(<a class="license gpl-v3" href="https://www.gnu.org/licenses/gpl-3.0.txt" target="_blank" title="GPLv3">)"
    R"(<span class="text">GPLv3</span>)"
    R"(<span alt="GPLv3" class="image" data-i="0" data-sources="WyJodHRwczovL3d3dy5nbnUub3JnL2dyYXBoaWNzL2dwbHYzLTg4eDMxLnBuZyJd" data-status="unloaded"><img /><span></span></span>)"
    R"(</a>)";

class LicensesTest : public ::testing::Test, protected ComponentBuilders {
  protected:
    explicit LicensesTest(Utils::Dictionary sentences = {})
        : ComponentBuilders(std::move(sentences)) {}

    // Uses the component held by the component builder, so it works with the fixture's sentences.
    ComponentsBox::LicensesComponent& licenses() { return *components->Licenses; }

    // The licence list written as a page shows it.
    std::string Html(const char* licence_list) {
        // Kept in a variable so that the list stays alive while LicensesBuild reads it through the
        // pointer.
        Value list = J(licence_list);
        return components->Set(
            Items({Value(components->LicensesBuild(*Utils::Get<Utils::ListPtr>(list)))}));
    }

    // The line and the variables of the copyright badge built from these entry arguments.
    struct Line {
        std::string text;
        // Expected to equal the text in each case.
        std::string title;
        // The JSON of the variables, taken before Set writes them into the markup in encoded form.
        std::string variables;
    };
    Line CopyrightLine(const char* arguments) {
        Value item =
            licenses().items.at("copyright").call(*Utils::Get<Utils::ListPtr>(J(arguments)));
        const List& parts = *Utils::Get<Utils::ListPtr>(item);
        Utils::DictionaryPtr attributes = Utils::Get<Utils::DictionaryPtr>(parts.at(1));
        return {Utils::Get<std::string>(parts.at(2)),
                Utils::Get<std::string>(attributes->at("title")),
                Utils::JSONEncode(attributes->at("data_i18n_variables"))};
    }
};

TEST_F(LicensesTest, EmptyListGivesAnEmptySpan) {
    EXPECT_EQ(Html("[]"), R"(<span class="licenses"></span>)");
}

TEST_F(LicensesTest, GPLBadge) {
    EXPECT_EQ(Html(R"([["gplv3"]])"),
              std::string(R"(<span class="licenses">)") + kGPLBadge + "</span>");
    // Arguments of the link badges are ignored.
    EXPECT_EQ(Html(R"([["gplv3", 1, "x"]])"), Html(R"([["gplv3"]])"));
}

// An entry counts when it is a list whose first place is a known name in the same case. Bare
// "gplv3", "GPLV3", 5 and null fail that, so only ["gplv3", "extra"] gives a badge.
TEST_F(LicensesTest, UnknownAndMalformedEntriesAreSkipped) {
    EXPECT_EQ(Html(R"([["nope"], [], "gplv3", ["GPLV3"], [5], null, ["gplv3", "extra"]])"),
              std::string(R"(<span class="licenses">)") + kGPLBadge + "</span>");
}

TEST_F(LicensesTest, BadgesKeepEntryOrder) {
    std::string html = Html(R"([["copyright"], ["nope"], ["gplv3"], ["cc_by_nc_sa_4"]])");
    size_t copyright = html.find("license copyright");
    size_t gpl = html.find("license gpl-v3");
    size_t cc = html.find("license cc-by-nc-sa-4");
    // Checking the last position is enough. npos is the largest size_t, so if one of the other two
    // badges were missing, a comparison below would fail by itself.
    ASSERT_NE(cc, std::string::npos);
    EXPECT_LT(copyright, gpl);
    EXPECT_LT(gpl, cc);
}

// The title appears three times: on the link, as the visible text and as the alt text of the
// image.
TEST_F(LicensesTest, CreativeCommonsBadgeWithItsOwnTitle) {
    const std::string title =
        "Creative Commons Attribution-NonCommertial-ShareAlike 4.0 International (CC-SA-NC-BY 4.0)";
    EXPECT_EQ(
        Html(R"([["cc_by_nc_sa_4"]])"),
        R"(<span class="licenses">)"
        R"(<a class="license cc-by-nc-sa-4" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" href="https://creativecommons.org/licenses/by-nc-sa/4.0/" target="_blank" title=")" +
            title + R"(">)" + R"(<span class="text">)" + title + "</span>" + R"(<span alt=")" +
            title +
            R"(" class="image" data-i="0" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" data-sources="WyJodHRwczovL2xpY2Vuc2VidXR0b25zLm5ldC9sL2J5LW5jLXNhLzQuMC84OHgzMS5wbmciXQ==" data-status="unloaded"><img /><span></span></span>)"
            "</a></span>");
}

TEST_F(LicensesTest, CopyrightBadgeAsWritten) {
    EXPECT_EQ(
        Html(R"([["copyright", [2020, 2024], "Ann", true]])"),
        R"(<span class="licenses"><span class="license copyright" data-i18n="copyriht" data-i18n-variables="eyJhbGxfcmlnaHRzX3Jlc2VydmVkIjoiIEFsbCByaWdodHMgcmVzZXJ2ZWQuIiwiYXV0aG9ycyI6IiBBbm4uIiwieWVhciI6IiAyMDIwLTIwMjQuIn0=" title="© Copyright 2020-2024. Ann. All rights reserved.">© Copyright 2020-2024. Ann. All rights reserved.</span></span>)");
}

TEST_F(LicensesTest, CopyrightLineFromItsArguments) {
    struct Case {
        const char* arguments;  // JSON list: year, authors, all rights reserved
        const char* line;
    };
    // Fractions are cut toward zero, so -44.5 gives -44. A year that is text or a flag counts as 0
    // and is still written, whereas null and an empty list leave the year out. Two years are
    // joined by a dash but two authors by "&"; from three on, both use commas and a final "&". An
    // author that is not text becomes empty yet keeps its place, hence "A & ." for ["A", 5].
    const std::vector<Case> cases = {
        {"[]", "© Copyright"},
        {"[null, null, null]", "© Copyright"},
        // Years.
        {"[[2024]]", "© Copyright 2024."},
        {"[2024]", "© Copyright 2024."},
        {"[2024.9]", "© Copyright 2024."},
        {"[-44.5]", "© Copyright -44."},
        {R"(["2024"])", "© Copyright 0."},
        {"[true]", "© Copyright 0."},
        {"[1e300]", "© Copyright 0."},
        {"[[2020, 2024]]", "© Copyright 2020-2024."},
        {"[[2018, 2020, 2024]]", "© Copyright 2018, 2020 & 2024."},
        {R"([[2018, "x", 2024.5, 2025]])", "© Copyright 2018, 0, 2024 & 2025."},
        {"[[]]", "© Copyright"},
        // Authors.
        {R"([null, "Ann"])", "© Copyright Ann."},
        {R"([null, ["A"]])", "© Copyright A."},
        {R"([null, ["A", "B"]])", "© Copyright A & B."},
        {R"([null, ["A", "B", "C"]])", "© Copyright A, B & C."},
        {R"([null, ["A", 5]])", "© Copyright A & ."},
        {"[null, []]", "© Copyright"},
        {"[null, 5]", "© Copyright"},
        {R"([null, {"a": "b"}])", "© Copyright"},
        // All rights reserved: only the flag true adds the sentence.
        {R"([2024, "Ann", true])", "© Copyright 2024. Ann. All rights reserved."},
        {R"([2024, "Ann", false])", "© Copyright 2024. Ann."},
        {R"([2024, "Ann", "yes"])", "© Copyright 2024. Ann."},
        {"[null, null, true]", "© Copyright All rights reserved."},
    };
    for (const Case& c : cases) {
        Line line = CopyrightLine(c.arguments);
        EXPECT_EQ(line.text, c.line) << c.arguments;
        EXPECT_EQ(line.title, c.line) << c.arguments;
    }
}

TEST_F(LicensesTest, CopyrightVariablesTravelWithTheBadge) {
    EXPECT_EQ(CopyrightLine("[]").variables,
              R"({"all_rights_reserved":"","authors":"","year":""})");
    EXPECT_EQ(
        CopyrightLine(R"([[2018, 2020, 2024], ["A", "B"], true])").variables,
        R"({"all_rights_reserved":" All rights reserved.","authors":" A \u0026 B.","year":" 2018, 2020 \u0026 2024."})");
}

TEST_F(LicensesTest, CopyrightYearOfProgramKinds) {
    auto line = [&](const Value& year) {
        return Utils::Get<std::string>((*licenses().Copyright(year, nullptr, false))[2]);
    };
    // Only a 64-bit integer stands for itself; the machine-word integer is another kind.
    EXPECT_EQ(line(std::int64_t{2024}), "© Copyright 2024.");
    EXPECT_EQ(line(2024), "© Copyright 0.");
    // Inside a list the 64-bit integer does not stand for itself: 2020 becomes 0 while the
    // floating 2024.0 is kept, which gives "0-2024".
    EXPECT_EQ(line(Utils::MakeList({std::int64_t{2020}, 2024.0})), "© Copyright 0-2024.");
    // Authors may also come as a TextList and the flag behind a reference.
    EXPECT_EQ(Utils::Get<std::string>((*licenses().Copyright(
                  nullptr, Utils::TextList{"A", "B", "C"}, Utils::MakeReference(true)))[2]),
              "© Copyright A, B & C. All rights reserved.");
}

TEST(GetYearTest, IntegerPartOfFloatingNumbersOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<Value, std::int64_t>> cases = {
        {2024.9, 2024},
        {-3.7, -3},
        {0.0, 0},
        {9007199254740992.0, 9007199254740992},
        {nan, 0},
        {inf, 0},
        {-inf, 0},
        {1e300, 0},
        {-9.3e18, 0},
        {"2024", 0},
        {std::int64_t{2024}, 0},
        {2024, 0},
        {Value(), 0},
    };
    for (const auto& [value, year] : cases) {
        EXPECT_EQ(ComponentsBox::LicensesComponent::get_year(value), year)
            << Utils::ToString(value);
    }
}

// The outer list of the arguments is opened, so the two inner lists arrive as the same entries
// that the direct call gets.
TEST_F(LicensesTest, LicencesComponentInATree) {
    std::string expected = components->Set(Items(
        {Value(components->LicensesBuild({J(R"(["gplv3"])"), J(R"(["copyright", 2024])")}))}));
    EXPECT_EQ(components->Set(Items({J(R"(["licenses", [["gplv3"], ["copyright", 2024]]])")})),
              expected);
    EXPECT_NE(expected.find("© Copyright 2024."), std::string::npos);
}

class TranslatedLicensesTest : public LicensesTest {
  protected:
    TranslatedLicensesTest()
        : LicensesTest({{"copyright", "(c){year}{authors}{all_rights_reserved} {other}"},
                        {"all_rights_reserved", "Tous droits réservés."},
                        {"cc_by_nc_sa_4", "CC BY-NC-SA 4.0"}}) {}
};

TEST_F(TranslatedLicensesTest, TranslationsReplaceTheSentences) {
    // Placeholders of the translated line are filled the same way; unknown ones stay.
    EXPECT_EQ(CopyrightLine(R"([2024, "Ann", true])").text,
              "(c) 2024. Ann. Tous droits réservés. {other}");
    std::string html = Html(R"([["cc_by_nc_sa_4"]])");
    EXPECT_NE(html.find(R"(title="CC BY-NC-SA 4.0")"), std::string::npos);
    EXPECT_NE(html.find(R"(<span class="text">CC BY-NC-SA 4.0</span>)"), std::string::npos);
    EXPECT_NE(html.find(R"(<span alt="CC BY-NC-SA 4.0" class="image")"), std::string::npos);
    // The sentence as written must be gone from the link, the text and the image alike.
    EXPECT_EQ(html.find("NonCommertial"), std::string::npos);
}

TEST(LicensesWithoutTranslationsTest, BuildsFromTheSentencesAsWritten) {
    // A builder whose record has no translations still writes the untranslated badges.
    auto licenses = ComponentsBox::NewLicensesComponent(Models::KovraModel{});
    EXPECT_EQ(Utils::Get<std::string>((*licenses->Copyright(2024.0, "Ann", true))[2]),
              "© Copyright 2024. Ann. All rights reserved.");
    // The built item keeps its badges in the third place as an ItemList, the form in which
    // children count as several items.
    Utils::ListPtr built = licenses->Build({J(R"(["gplv3"])"), J(R"(["cc_by_nc_sa_4"])")});
    const Utils::ItemList* badges = (*built)[2].As<Utils::ItemList>();
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(badges, nullptr);
    EXPECT_EQ(badges->items->size(), 2u);
}

}  // namespace
