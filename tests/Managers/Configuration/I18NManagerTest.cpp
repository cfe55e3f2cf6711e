/*
 * Checks how translated sentences are loaded and looked up. Each test puts its sources into
 * start-up values, a settings file or a direct Add, builds a settings manager and on top of it the
 * translations manager, and then asks for sentences with Get, which fills placeholders, or GetRaw,
 * which leaves them. The settings manager has to exist first, because the translation sources are
 * read through it. The expected values pin down the order in which sources, languages and keys are
 * tried, and the text that comes back when nothing matches.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Drivers/URLPathDriver.h"
#include "JsonText.h"
#include "Managers/I18NManager.h"
#include "Managers/SettingsManager.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"
#include "Utils/Utils.h"

namespace {

using Utils::Value;

// Translations built the way start-up builds them: a path driver, settings from the given
// start-up values, then the translations manager; run from an empty working directory.
class I18NTest : public ::testing::Test {
  protected:
    void SetUp() override { here.emplace(tree.Mkdir("cwd")); }

    // Builds the settings first and passes them on through the record, since the translations
    // manager finds its sources there. The fixture keeps the settings manager alive because the
    // returned manager still holds a pointer to it. A second Load in one test would destroy the
    // settings the first manager points to.
    std::unique_ptr<Managers::I18NManager> Load(const Value& startup = Value()) {
        Models::KovraModel kovra;
        kovra.Request = &driver;
        settings = Managers::NewSettingsManager(kovra, startup);
        kovra.Settings = settings.get();
        return Managers::NewI18NManager(kovra, Value());
    }
    // Start-up values naming translation files, each written from its JSON text.
    Value Files(std::initializer_list<std::string> contents) {
        Utils::List files;
        // The list's current size serves as the file name, giving 0.json, 1.json and so on, so no
        // file overwrites another and the list keeps the order of the arguments.
        for (const std::string& content : contents)
            files.emplace_back(
                tree.Write("i18n/" + std::to_string(files.size()) + ".json", content));
        return Utils::MakeDictionary({{"i18n_files", Utils::MakeList(std::move(files))}});
    }

    TempTree tree;
    Drivers::URLPathDriver driver{Models::KovraModel{}, ""};
    std::unique_ptr<Managers::SettingsManager> settings;
    std::optional<WorkingDirectory> here;
};

// With nothing loaded, the first text in the request is returned, however deeply nested: the
// number 1 is passed over and "x" comes before "y". A request without any text, such as a number
// or an empty list, gives the default.
TEST_F(I18NTest, WithoutSourcesTheRequestComesBack) {
    auto i18n = Load();
    EXPECT_EQ(i18n->Get(Value("title"), Value()), "title");
    EXPECT_EQ(i18n->Get(Value(), Value(), "Home"), "Home");
    EXPECT_EQ(i18n->GetRaw(Json(R"([1,["x"],"y"])")), "x");
    EXPECT_EQ(i18n->GetRaw(Value(3.0), "d"), "d");
    EXPECT_EQ(i18n->GetRaw(Json("[]"), "d"), "d");
    // The record it keeps reaches the driver and the settings, nothing later.
    EXPECT_EQ(i18n->GetKovra().Request, &driver);
    EXPECT_EQ(i18n->GetKovra().Settings, settings.get());
    EXPECT_EQ(i18n->GetKovra().I18N, nullptr);
}

TEST_F(I18NTest, SentencesByKeyInRequestOrder) {
    auto i18n = Load(Files({R"({"english":{
        "title":"Welcome",
        "greeting":["Hello",", world"],
        "number":5,
        "nothing":null,
        "mixed":["a",1],
        "empty":[],
        "after":"never reached"}})"}));
    struct Case {
        std::string texts;  // JSON of the request
        std::string sentence;
    };
    // Three outcomes are told apart: a key that is absent lets the search go on, a key holding
    // something other than a text or a list of texts ends it with the default, and a request with
    // no match returns its first text. So ["number","after"] gives "default", while ["a.b
    // c","missing"] gives "a.b c". An empty list is a valid, empty sentence, and keys are
    // case-sensitive.
    const Case cases[] = {
        {R"("title")", "Welcome"},
        {R"(["subtitle","title"])", "Welcome"},
        {R"([["subtitle"],[["title"]]])", "Welcome"},
        {R"("greeting")", "Hello, world"},
        // A value that is no sentence gives the default; later keys are not tried.
        {R"(["number","after"])", "default"},
        {R"(["nothing","after"])", "default"},
        {R"(["mixed","after"])", "default"},
        {R"("empty")", ""},
        // Texts that are not keys are never looked up but still come back.
        {R"("a.b c")", "a.b c"},
        {R"(["a.b c","title"])", "Welcome"},
        {R"(["a.b c","missing"])", "a.b c"},
        {R"("Title")", "Title"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(i18n->GetRaw(Json(c.texts), "default"), c.sentence) << c.texts;
    // A text list is a request like any other.
    EXPECT_EQ(i18n->Get(Value(Utils::TextList{"no key", "title"}), Value()), "Welcome");
}

// For ["a","b"] the whole request is tried in English before French is considered. English lacks
// "a" but has "b", so "english b" wins over "french a" although "a" was asked for first.
TEST_F(I18NTest, SelectedLanguageFirstThenTheOthers) {
    auto i18n = Load(Files({R"({"english":{"b":"english b"},
                                "french":{"a":"french a","only":"seulement"},
                                "german":{"a":"german a","late":"spät"}})"}));
    // Key order decides within a language, language order across languages.
    EXPECT_EQ(i18n->GetRaw(Json(R"(["a","b"])")), "english b");
    EXPECT_EQ(i18n->GetRaw(Value("only")), "seulement");
    EXPECT_EQ(i18n->GetRaw(Value("late")), "spät");
    // The languages beyond the selected one go in name order.
    EXPECT_EQ(i18n->GetRaw(Value("a")), "french a");
}

// A placeholder without a variable stays as written, braces included. With a list of dictionaries
// the first one that has the name supplies it: "name" is Ann, not Bob, and "other" comes from the
// second.
TEST_F(I18NTest, VariablesFillPlaceholders) {
    auto i18n = Load(Files({R"({"english":{"welcome":"Hello {name}, {name}! {other}"}})"}));
    EXPECT_EQ(i18n->Get(Value("welcome"), Json(R"({"name":"Ann"})")), "Hello Ann, Ann! {other}");
    EXPECT_EQ(i18n->Get(Value("welcome"), Value()), "Hello {name}, {name}! {other}");
    EXPECT_EQ(i18n->Get(Value("welcome"), Json(R"([{"name":"Ann"},{"name":"Bob","other":1}])")),
              "Hello Ann, Ann! 1");
    // The fallback text is filled too.
    EXPECT_EQ(i18n->Get(Value("a {x}."), Json(R"({"x":2})")), "a 2.");
    EXPECT_EQ(i18n->Get(Value(), Json(R"({"x":2})"), "{x} items"), "2 items");
    EXPECT_EQ(i18n->GetRaw(Value("welcome")), "Hello {name}, {name}! {other}");
}

// The second file is a list whose dictionaries are both merged, and its title replaces the first.
// The skipped header keys come back as their own names, which shows that they were not stored. In
// the third file "english" is no dictionary; it removes nothing, and "spanish" beside it still
// loads.
TEST_F(I18NTest, LaterSourcesWinAndHeaderKeysAreSkipped) {
    auto i18n = Load(Files({
        R"({"english":{"title":"first","kept":"kept","Kovra_menu_start":"x"}})",
        R"([{"english":{"title":"second","menu_end":"y"}},{"french":{"title":"titre"}}])",
        R"({"english":"not sentences","spanish":{"hola":"hola"}})",
    }));
    EXPECT_EQ(i18n->GetRaw(Value("title")), "second");
    EXPECT_EQ(i18n->GetRaw(Value("kept")), "kept");
    EXPECT_EQ(i18n->GetRaw(Value("Kovra_menu_start")), "Kovra_menu_start");
    EXPECT_EQ(i18n->GetRaw(Value("menu_end")), "menu_end");
    EXPECT_EQ(i18n->GetRaw(Value("hola")), "hola");
}

// The key "t" is set by all three sources and so shows the order: "files", then "default inline",
// then "inline" on top. "f" and "d" survive because merging replaces single sentences, not a whole
// language. The "i18n" value is given as JSON text, the one before it as a decoded value.
TEST_F(I18NTest, SourceKeysLoadInOrder) {
    std::string file = tree.Write("i18n/default.json", R"({"english":{"t":"files","f":"f"}})");
    Value startup = Utils::MakeDictionary({
        {"default_i18n_files", Value(file)},
        {"default_i18n", Json(R"({"english":{"t":"default inline","d":"d"}})")},
        {"i18n", Value(R"({"english":{"t":"inline"}})")},
    });
    auto i18n = Load(startup);
    EXPECT_EQ(i18n->GetRaw(Value("t")), "inline");
    EXPECT_EQ(i18n->GetRaw(Value("f")), "f");
    EXPECT_EQ(i18n->GetRaw(Value("d")), "d");
}

// Takes the longer path: a start-up value names a settings file, and that file names the
// translations file.
TEST_F(I18NTest, SourcesNamedInSettingsFiles) {
    std::string file = tree.Write("i18n/site.json", R"({"english":{"home":"Home page"}})");
    std::string settings_file =
        tree.Write("settings.json", R"({"i18n_files":[")" + file + R"("]})");
    auto i18n = Load(Utils::MakeDictionary({{"settings_files", Value(settings_file)}}));
    EXPECT_EQ(i18n->GetRaw(Value("home")), "Home page");
}

// Without overwrite an existing sentence stays, but new keys from the same call are still added:
// "t" remains "one" while "u" becomes "two".
TEST_F(I18NTest, AddWithoutOverwriteKeepsTheFirstSentence) {
    auto i18n = Load();
    i18n->Add(Value(R"({"english":{"t":"one"}})"), false, "Kovra");
    i18n->Add(Value(R"({"english":{"t":"two","u":"two"}})"), false, "Kovra");
    EXPECT_EQ(i18n->GetRaw(Value("t")), "one");
    EXPECT_EQ(i18n->GetRaw(Value("u")), "two");
    i18n->Add(Value(R"({"english":{"t":"three"}})"), true, "Kovra");
    EXPECT_EQ(i18n->GetRaw(Value("t")), "three");
}

}  // namespace
