/*
 * Checks how a JSON application entry turns into a dictionary of attributes, and how the
 * applications manager answers a request from the application that claims its domain. Tests first
 * build a World, whose record every model and manager here is made from. Model then turns one
 * entry into one application, while NewApplicationsManager fills a whole table from the settings
 * in that record. Tests that serve files write them into a TempTree first, because the routes in
 * the settings name those folders by path.
 */
#include <gtest/gtest.h>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Drivers/URLPathDriver.h"
#include "JsonText.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/I18NManager.h"
#include "Managers/Routes/Fakes.h"
#include "Managers/SettingsManager.h"
#include "Models/ApplicationModel.h"
#include "Models/ResponseModel.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Support/TempTree.h"

using Managers::ApplicationsManager;
using Models::ApplicationModel;
using Utils::DictionaryPtr;
using Utils::TextList;
using Utils::Value;

namespace {

using routes_test::Request;

// The record as start-up fills it for the applications, with start-up values `inputs` as the
// only settings source.
class World {
  public:
    // Each part is put into the record before the next is built from that same record, so a later
    // one can reach the earlier ones. Keep this order when adding a part.
    explicit World(const Value& inputs = Value()) {
        driver = std::make_unique<Drivers::URLPathDriver>(Models::KovraModel{}, "");
        kovra.Request = driver.get();
        settings = std::make_unique<Managers::SettingsManager>(kovra, inputs);
        kovra.Settings = settings.get();
        i18n = std::make_unique<Managers::I18NManager>(kovra);
        // The menu and licence tests lean on these two texts: "home" must differ from the title
        // written in the menu entry, so that the test can tell which of them was used.
        i18n->Add(Json(R"({"english": {"home": "Home page", "copyright": "(c){year}{authors}"}})"),
                  true, "Kovra");
        kovra.I18N = i18n.get();
        attributes = Application::NewAttributes(kovra);
        kovra.Attributes = attributes.get();
        components = Application::NewComponents(kovra);
        kovra.Components = components.get();
        quirlo = Modules::Quirlo::NewQuirlo();
        kovra.Quirlo = quirlo.get();
    }

    std::string Attribute(const ApplicationModel& application, const std::string& name) const {
        return Utils::ToString(application.Attributes->at(name));
    }

    // Declared first and so destroyed last: it holds plain pointers to the objects below, which
    // were themselves built from it.
    Models::KovraModel kovra;
    std::unique_ptr<Drivers::URLPathDriver> driver;
    std::unique_ptr<Managers::SettingsManager> settings;
    std::unique_ptr<Managers::I18NManager> i18n;
    std::unique_ptr<Application::Attributes> attributes;
    std::unique_ptr<Application::Components> components;
    std::unique_ptr<Modules::Quirlo::Quirlo> quirlo;
};

// No routes object is passed, as these tests read attributes and paths but send no request.
ApplicationModel Model(const World& world, const std::string& entry) {
    return Models::NewApplicationModel(world.kovra, nullptr, Json(entry));
}

TEST(ApplicationModel, DefaultsOfAnEntryThatOnlyNamesTheSite) {
    World world;
    ApplicationModel site = Model(world, R"({"name": "Site"})");
    EXPECT_EQ(world.Attribute(site, "project"), "Site");
    EXPECT_EQ(world.Attribute(site, "charset"), "utf-8");
    EXPECT_EQ(world.Attribute(site, "class"), "kovra");
    EXPECT_EQ(world.Attribute(site, "scripts"), "[]");
    EXPECT_EQ(world.Attribute(site, "styles"), "[]");
    EXPECT_EQ(world.Attribute(site, "dictionaries"), "[]");
    EXPECT_EQ(world.Attribute(site, "authors"), "");
    for (const char* name : {"git", "web", "logo", "logo_light", "logo_dark", "snake"}) {
        EXPECT_EQ(world.Attribute(site, name), "") << name;
    }
    // Without a logo the list of sources still has one item, the empty text, and is kept as Base64
    // of its JSON.
    for (const char* name : {"logo_sources", "logo_light_sources", "logo_dark_sources"}) {
        EXPECT_EQ(world.Attribute(site, name), Utils::Base64Encode(R"([""])")) << name;
    }
    EXPECT_EQ(world.Attribute(site, "licenses"), "[]");
    EXPECT_EQ(world.Attribute(site, "menu"), "[]");
    EXPECT_EQ(world.Attribute(site, "licenses_html"), R"(<span class="licenses"></span>)");
    EXPECT_EQ(world.Attribute(site, "menu_html"), R"(<nav class="main-menu"><ul></ul></nav>)");
    EXPECT_TRUE(site.Paths.empty());
    // The names checked above add up to this: 7 single ones, 6 empty texts, 3 source lists and 4
    // for licences and menu. A new attribute fails here until its default is added.
    EXPECT_EQ(site.Attributes->size(), 20u);
}

TEST(ApplicationModel, AttributeValuesFromTheEntry) {
    World world;
    // A key that is present but of the wrong type gives an empty value, not the default: charset 8
    // or null reads "", while a missing charset reads "utf-8". It also stops the search through
    // alternative keys, so name 3 hides project "P".
    struct Case {
        const char* entry;
        const char* attribute;
        const char* expected;
    };
    // Class lists are flattened and trimmed, and empty or non-text items dropped, so ["a", ["
    // b\t"], "", 3] gives "a b" and then "kovra". A single text is one item and is not split,
    // which is why "site kovra" gets a second "kovra". Licences that are no list become [] in
    // place, keeping the positions of the others.
    for (const Case& c : {
             Case{R"({"class": "site"})", "class", "site kovra"},
             Case{R"({"class": ["kovra", "site"]})", "class", "kovra site"},
             Case{R"({"class": ["a", [" b\t"], "", 3]})", "class", "a b kovra"},
             Case{R"({"class": "site kovra"})", "class", "site kovra kovra"},
             Case{R"({"application_class": "x", "class": "y"})", "class", "x kovra"},
             Case{R"({"author": "X"})", "authors", "X"},
             Case{R"({"authors": ["X", "Y"]})", "authors", "X & Y"},
             Case{R"({"authors": ["X", "Y", "Z"]})", "authors", "X, Y & Z"},
             Case{R"({"authors": 4})", "authors", ""},
             Case{R"({"charset": 8})", "charset", ""},
             Case{R"({"charset": null})", "charset", ""},
             Case{R"({"charset": "latin1"})", "charset", "latin1"},
             Case{R"({"scripts": ["/a.js", " /b.js "]})", "scripts", R"(["/a.js","/b.js"])"},
             Case{R"({"style": "/s.css"})", "styles", R"(["/s.css"])"},
             Case{R"({"dictionary": ["<x>"]})", "dictionaries", R"(["\u003cx\u003e"])"},
             Case{R"({"application_name": "A", "name": "B"})", "project", "A"},
             Case{R"({"name": 3, "project": "P"})", "project", ""},
             Case{R"({"url": "https://x.test"})", "web", "https://x.test"},
             Case{R"({"logo": "L"})", "logo_light", "L"},
             Case{R"({"logo": "L", "logo_dark": "D"})", "logo_dark", "D"},
             Case{R"({"license": "gplv3"})", "licenses", "[]"},
             Case{R"({"licenses": [["gplv3"], "x", 2]})", "licenses", R"([["gplv3"],[],[]])"},
             Case{R"({"menu": ["/a", null]})", "menu", R"(["/a",null])"},
         }) {
        EXPECT_EQ(world.Attribute(Model(world, c.entry), c.attribute), c.expected) << c.entry;
    }
    EXPECT_EQ(world.Attribute(Model(world, R"({"logo": "/l.png"})"), "logo_dark_sources"),
              Utils::Base64Encode(R"(["/l.png"])"));
    EXPECT_EQ(Model(world, R"({"path": "/x"})").Paths, (TextList{"/x"}));
    // Items that are no text are skipped, and the rest keep their order.
    EXPECT_EQ(Model(world, R"({"paths": ["/a", 1, "/b"]})").Paths, (TextList{"/a", "/b"}));
    // An entry that is no dictionary gives every default.
    EXPECT_EQ(world.Attribute(Model(world, "[1]"), "class"), "kovra");
}

TEST(ApplicationModel, MenuAndLicenceHTML) {
    World world;
    ApplicationModel site = Model(world, R"({
        "menu": [["/", null, "home", "Home"], ["/docs/", "_self", "", "Docs"]],
        "licenses": [["gplv3"], ["copyright", [2020, 2024], "Ann"], ["unknown"]]})");
    std::string menu = world.Attribute(site, "menu_html");
    EXPECT_TRUE(menu.starts_with(R"(<nav class="main-menu"><ul><li><a )")) << menu;
    EXPECT_NE(menu.find(R"(href="/")"), std::string::npos);
    // The translation found under the entry's third item wins over its fourth, "Home". The entry
    // with an empty third item shows its own title, "Docs".
    EXPECT_NE(menu.find(R"(<span data-i18n="home">Home page</span>)"), std::string::npos) << menu;
    EXPECT_NE(menu.find(R"(href="/docs/")"), std::string::npos);
    EXPECT_NE(menu.find(R"(>Docs</span>)"), std::string::npos) << menu;

    std::string licenses = world.Attribute(site, "licenses_html");
    EXPECT_TRUE(licenses.starts_with(R"(<span class="licenses"><a )")) << licenses;
    EXPECT_NE(licenses.find("license gpl-v3"), std::string::npos);
    // The template "(c){year}{authors}" has no blanks or stops, so they come with the values:
    // [2020, 2024] fills in " 2020-2024" and "Ann" fills in ". Ann.".
    EXPECT_NE(licenses.find("(c) 2020-2024. Ann.</span></span>"), std::string::npos) << licenses;
}

TEST(ApplicationModel, GetAttributesIsAShallowCopy) {
    World world;
    ApplicationModel site = Model(world, R"({"name": "Site", "menu": ["/a"]})");
    DictionaryPtr copy = site.GetAttributes();
    // Ends the test if both are one dictionary, since the writes below would then change the
    // application itself.
    ASSERT_NE(copy, site.Attributes);
    (*copy)["project"] = Value("changed");
    (*copy)["contents"] = Value("added");
    EXPECT_EQ(world.Attribute(site, "project"), "Site");
    EXPECT_FALSE(site.Attributes->contains("contents"));
    // Compares the pointers, not the contents: the menu list is shared, so changing its items
    // through the copy would change the application's menu too.
    EXPECT_EQ(Utils::Get<Utils::ListPtr>(copy->at("menu")),
              Utils::Get<Utils::ListPtr>(site.Attributes->at("menu")));
    EXPECT_EQ(ApplicationModel{}.GetAttributes(), nullptr);
}

// Only a whole item spelled exactly "kovra" counts as present; "Kovra" does not, and gets the
// lower-case word after it.
TEST(SetClasses, AppendsKovraOnce) {
    EXPECT_EQ(Models::SetClasses({}), "kovra");
    EXPECT_EQ(Models::SetClasses({"a", "b"}), "a b kovra");
    EXPECT_EQ(Models::SetClasses({"kovra", "a"}), "kovra a");
    EXPECT_EQ(Models::SetClasses({"Kovra"}), "Kovra kovra");
}

// ---------------------------------------------------------------- the manager

int Code(const DictionaryPtr& response) { return Utils::Get<int>(response->at("code")); }

TEST(ApplicationsManager, NoApplicationsAnswer502) {
    World world;
    auto manager = Managers::NewApplicationsManager(world.kovra);
    EXPECT_TRUE(manager->applications.empty());
    DictionaryPtr response = manager->Go(Request("site.test", "/"));
    EXPECT_EQ(Code(response), 502);
    EXPECT_FALSE(Utils::Get<bool>(response->at("ok")));
    EXPECT_EQ(response->size(), 2u);
}

// Routes that keep what they were handed and write into it, as another implementation may.
class WritingRoutes : public Interfaces::RoutesInterface {
  public:
    explicit WritingRoutes(bool reads_only) : reads_only_(reads_only) {}
    std::pair<DictionaryPtr, bool> Go(const Interfaces::RequestModelInterface&,
                                      const DictionaryPtr& settings, const TextList&) override {
        handed = settings;
        // Writes only when it has not promised to read only. With that promise the dictionary is
        // the application's own, and a write would last beyond the request.
        if (!reads_only_) (*settings)["project"] = Value("written");
        return {Models::NewDefaultResponse(), true};
    }
    bool ReadsSettingsOnly() const override { return reads_only_; }
    DictionaryPtr handed;

  private:
    const bool reads_only_;
};

TEST(ApplicationsManager, OnlyARoutesManagerThatReadsOnlyIsHandedTheAttributesThemselves) {
    World world;
    for (const bool reads_only : {false, true}) {
        SCOPED_TRACE(reads_only ? "reads only" : "writes");
        auto manager = Managers::NewApplicationsManager(world.kovra);
        auto routes = std::make_shared<WritingRoutes>(reads_only);
        // Put into the table directly, because an entry in JSON can name routes only as text, not
        // hand over this object.
        manager->applications.emplace(
            "site", Models::NewApplicationModel(world.kovra, routes, Json(R"({"name": "Site"})")));
        const DictionaryPtr attributes = manager->applications.at("site").Attributes;
        manager->Go(Request("site.test", "/"));
        manager->Go(Request("site.test", "/"));
        // Needed before the comparison: in the writing case a null pointer would also differ from
        // the attributes, and the check would pass without the routes ever being called.
        ASSERT_TRUE(routes->handed);
        EXPECT_EQ(routes->handed == attributes, reads_only);
        // Whatever one request's routes wrote stays out of the application's attributes.
        EXPECT_EQ(Utils::ToString(attributes->at("project")), "Site");
    }
}

TEST(ApplicationsManager, LaterKeysReplaceApplicationsByName) {
    TempTree dir;
    dir.Write("one/a.txt", "one");
    dir.Write("two/a.txt", "two");
    dir.Write("three/a.txt", "three");
    dir.Write("apps1.json", R"({"site": {"domain": "a.test", "routes": "get:/ )" + dir.Path("one") +
                                R"("}, "other": {"domain": "b.test", "routes": "get:/ )" +
                                dir.Path("three") + R"("}})");
    dir.Write("apps2.json",
              R"([{"site": {"domain": "a.test", "routes": "get:/ )" + dir.Path("two") + R"("}}])");
    Value inputs =
        Utils::MakeDictionary({{"default_applications_files", Value(dir.Path("apps1.json"))},
                               {"applications_files", Value(dir.Path("apps2.json"))},
                               {"applications", Json(R"({"late": {"domain": "c.test"}})")}});
    World world(inputs);
    auto manager = Managers::NewApplicationsManager(world.kovra);
    // The first file gives site and other, the second replaces site, and the "applications"
    // setting adds late: three names from four entries. The second file also shows that a list of
    // dictionaries is taken like a plain dictionary.
    EXPECT_EQ(manager->applications.size(), 3u);

    auto body = [&](const char* domain) {
        DictionaryPtr response = manager->Go(Request(domain, "/a.txt"));
        EXPECT_EQ(Code(response), 200) << domain;
        return Utils::Get<std::string>(response->at("response"));
    };
    EXPECT_EQ(body("a.test"), "two");
    EXPECT_EQ(body("b.test"), "three");
    // Claimed, but no route: the default response.
    EXPECT_EQ(Code(manager->Go(Request("c.test", "/a.txt"))), 502);
    EXPECT_EQ(Code(manager->Go(Request("d.test", "/a.txt"))), 502);

    // Without overwrite a known name is kept.
    manager->Add(Json(R"({"site": {"domain": "a.test"}})"), false);
    EXPECT_EQ(body("a.test"), "two");
    // Overwriting replaces the entry whole and merges nothing: the new one has no routes, so the
    // folder served a moment ago is gone and the answer is 502.
    manager->Add(Json(R"({"site": {"domain": "a.test"}})"), true);
    EXPECT_EQ(Code(manager->Go(Request("a.test", "/a.txt"))), 502);
}

// Application x is empty and takes both domains and routes from the settings. Application y names
// its own domain but still takes the shared routes, so all three hosts serve the same file.
TEST(ApplicationsManager, ApplicationEntriesFallBackOnTheSettings) {
    TempTree dir;
    dir.Write("shared/a.txt", "shared");
    Value inputs =
        Json(R"({"domains": ["x.test", "y.test"], "routes": ["get:/ )" + dir.Path("shared") +
             R"("], "applications": {"x": {}, "y": {"domain": "only-y.test"}}})");
    World world(inputs);
    auto manager = Managers::NewApplicationsManager(world.kovra);
    ASSERT_EQ(manager->applications.size(), 2u);
    for (const char* domain : {"x.test", "y.test", "only-y.test"}) {
        DictionaryPtr response = manager->Go(Request(domain, "/a.txt"));
        EXPECT_EQ(Code(response), 200) << domain;
    }
    // A host in neither list stays unclaimed, so falling back on the settings does not make an
    // application answer for every host.
    EXPECT_EQ(Code(manager->Go(Request("z.test", "/a.txt"))), 502);
}

}  // namespace
