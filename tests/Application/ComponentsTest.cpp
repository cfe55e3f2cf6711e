/*
 * Checks the HTML that the component builder writes for element trees, image placeholders and the
 * main menu, comparing whole strings so that attribute order and escaping count too. JSON literals
 * become values through J, Items wraps them into an item list, and components->Set turns that list
 * into markup. Functions put into components->items take part in the same path: an item that names
 * one is replaced by the function's result. gtest makes the fixture anew for each test, so every
 * test works with its own builders. A derived fixture adds sentences to show which key a
 * translated menu title comes from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Application/TestSupport.h"

namespace {

using Utils::List;
using Utils::Value;

// ComponentBuilders is a base and not a member, so test bodies reach components, attributes and
// i18n by plain name. Protected inheritance is enough for that, because TEST_F derives a class
// from the fixture.
class ComponentsTest : public ::testing::Test, protected ComponentBuilders {
  protected:
    explicit ComponentsTest(Utils::Dictionary sentences = {})
        : ComponentBuilders(std::move(sentences)) {}

    // The HTML of one item.
    std::string Html(const Value& item) { return components->Set(Items({item})); }
};

// An item is read by position: name, attributes, children. Whatever follows the third place is
// dropped, so "extra" leaves no trace.
TEST_F(ComponentsTest, SetWritesElementTrees) {
    struct Case {
        Value item;
        const char* expected;
    };
    // Names such as br, img and hr close themselves and lose their children. Text children are
    // written as they are: "<b>&amp;</b>" arrives unchanged, so escaping is up to whoever builds
    // the item. In the row with [["span"], ["b"]] the inner list is taken as one item whose name
    // is a list and not text; the name becomes empty and the result is "<></>".
    const std::vector<Case> cases = {
        {J(R"(["br"])"), "<br />"},
        {J(R"(["img", {"src": "a.png"}, "ignored"])"), R"(<img src="a.png" />)"},
        {J(R"(["hr", null, ["p"]])"), "<hr />"},
        {J(R"(["p", null, "Hello"])"), "<p>Hello</p>"},
        {J(R"(["p", null, 5])"), "<p>5</p>"},
        {J(R"(["p", null, true])"), "<p>true</p>"},
        {J(R"(["p", null, "<b>&amp;</b>"])"), "<p><b>&amp;</b></p>"},
        {J(R"(["p", {}, null, "extra"])"), "<p></p>"},
        {J(R"(["DIV"])"), "<DIV></DIV>"},
        // A plain list in the children place is one item, never a list of items.
        {J(R"(["div", null, ["span", null, "a"]])"), "<div><span>a</span></div>"},
        {J(R"(["div", null, [["span"], ["b"]]])"), "<div><></></div>"},
        // Other values as children are written as their display text.
        {J(R"(["p", null, {"b": 1, "a": "<"}])"), R"(<p>{"a":"\u003c","b":1}</p>)"},
        // Malformed items still give complete markup.
        {J(R"([5, {"id": "x"}, "c"])"), R"(< id="x">c</>)"},
        {J("[]"), "<></>"},
        {J(R"("p")"), "<></>"},
        {Value(), "<></>"},
        // "build" is never written; "built" turns a component name into a plain tag.
        {J(R"(["p", {"build": "x", "id": "y"}, "t"])"), R"(<p id="y">t</p>)"},
        {J(R"(["image", {"built": true, "alt": "x"}])"),
         R"(<image alt="x" data-built="true"></image>)"},
        {J(R"(["p", [{"id": "a"}, {"class": "b"}]])"), R"(<p id="a" class="b"></p>)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Html(c.item), c.expected) << Utils::ToString(c.item);
    }
}

// The markup of the items is joined with nothing between them, in list order.
TEST_F(ComponentsTest, SetWritesItemListsInOrder) {
    EXPECT_EQ(components->Set(Items({})), "");
    // An ItemList made without a list must give the same empty text as one that holds an empty
    // list.
    EXPECT_EQ(components->Set(Utils::ItemList{}), "");
    // The ItemList type is what marks the children as several items. A plain list here would be
    // read as a single item, so the two li elements have to go through Items.
    Value list_item = Utils::MakeList(
        {"ul", nullptr, Items({J(R"(["li", null, "1"])"), J(R"(["li", null, "2"])")})});
    EXPECT_EQ(Html(list_item), "<ul><li>1</li><li>2</li></ul>");
    EXPECT_EQ(components->Set(Items({J(R"(["br"])"), list_item, J(R"(["i", null, "x"])")})),
              "<br /><ul><li>1</li><li>2</li></ul><i>x</i>");
}

TEST_F(ComponentsTest, ComponentCallsSpreadListArgumentsAndWriteTheirResult) {
    // A component that reports what it was called with.
    components->items["probe"] = Utils::Function{[](const List& arguments) -> Value {
        // The report holds the argument count and then the arguments, so [1, "a", [2]] reads "[3 1
        // a [2]]" and shows that only the outer list was opened.
        std::string text = "[" + std::to_string(arguments.size());
        for (const Value& argument : arguments) text += " " + Utils::ToString(argument);
        return text + "]";
    }};
    // A result that is neither text nor an item writes nothing.
    components->items["nothing"] = Utils::Function{[](const List&) -> Value { return 7.0; }};
    // A returned list is written as an element tree in place of the call.
    components->items["tree"] =
        Utils::Function{[](const List&) -> Value { return J(R"(["em", {"title": "t"}, "x"])"); }};

    struct Case {
        const char* item;
        const char* expected;
    };
    // The second place of the item supplies the arguments: a list is spread, another value is one
    // argument, and a missing place arrives as a single null, hence "[1 null]" for ["probe"]. The
    // children place is not passed on. With "built" among the attributes the function is not
    // called and its name is written as a tag.
    const std::vector<Case> cases = {
        {R"(["probe"])", "[1 null]"},
        {R"(["probe", null, ["p"]])", "[1 null]"},
        {R"(["probe", [1, "a", [2]]])", "[3 1 a [2]]"},
        {R"(["probe", {"a": 1}])", R"([1 {"a":1}])"},
        {R"(["probe", "text"])", "[1 text]"},
        {R"(["probe", [{"built": 1}]])", R"(<probe data-built="1"></probe>)"},
        {R"(["nothing", null])", ""},
        {R"(["tree", null, "ignored"])", R"(<em title="t">x</em>)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Html(J(c.item)), c.expected) << c.item;
}

// The children are the third place alone, so "y" is lost. For [null] the name is empty and both
// absent places are null, which lets a caller read the three fields without checking the length of
// the list.
TEST_F(ComponentsTest, GetItemSplitsAnItem) {
    auto item = Application::Components::GetItem(J(R"(["a", {"href": "/"}, "x", "y"])"));
    EXPECT_EQ(item.name, "a");
    EXPECT_EQ(item.attributes, J(R"({"href": "/"})"));
    EXPECT_EQ(item.children, Value("x"));
    auto bare = Application::Components::GetItem(J("[null]"));
    EXPECT_EQ(bare.name, "");
    EXPECT_TRUE(bare.attributes.IsNull());
    EXPECT_TRUE(bare.children.IsNull());
}

// The exact depth limit is left open here: two levels must come out whole, and 5000 must be cut
// while the outer elements are still written.
TEST_F(ComponentsTest, DeepTreesAreCutOffWithoutCrashing) {
    // Builds from the inside out: the b element comes first and each round wraps one more i around
    // it, so nest(2) gives i, i, b.
    auto nest = [](int depth) {
        Value item = J(R"(["b", null, "x"])");
        for (int i = 0; i < depth; ++i) item = Utils::MakeList({"i", nullptr, item});
        return item;
    };
    EXPECT_EQ(Html(nest(2)), "<i><i><b>x</b></i></i>");
    std::string deep = Html(nest(5000));
    // The b element lies below all 5000 levels, so its absence shows that writing stopped on the
    // way down.
    EXPECT_EQ(deep.find("<b>"), std::string::npos);
    EXPECT_EQ(deep.substr(0, 6), "<i><i>");
}

TEST_F(ComponentsTest, ImageBuildsThePlaceholderSpan) {
    struct Case {
        Value inputs;
        const char* expected;
    };
    // Every case ends alike, because the inputs change only the attributes of the outer span.
    const char* tail = "<img /><span></span></span>";
    // Sources come from a dictionary's source keys or from a TextList; a bare text such as "a.png"
    // gives none. Class names are split and tidied: "image  big x.y" becomes "image big", the
    // repeated "image" written once and "x.y" dropped.
    const std::vector<Case> cases = {
        {J(R"({"src": "a.png", "alt": "x"})"),
         R"(<span alt="x" class="image" data-i="0" data-sources="WyJhLnBuZyJd" data-status="unloaded">)"},
        {J(R"({"class": "big", "src": "a.png"})"),
         R"(<span class="image big" data-i="0" data-sources="WyJhLnBuZyJd" data-status="unloaded">)"},
        {J(R"({"classes": "image  big x.y"})"),
         R"(<span class="image big" data-i="0" data-sources="[]" data-status="unloaded">)"},
        {Utils::TextList{"a.png", "b.png"},
         R"(<span class="image" data-i="0" data-sources="WyJhLnBuZyIsImIucG5nIl0=" data-status="unloaded">)"},
        {Value(), R"(<span class="image" data-i="0" data-sources="[]" data-status="unloaded">)"},
        {J("{}"), R"(<span class="image" data-i="0" data-sources="[]" data-status="unloaded">)"},
        {J(R"("a.png")"),
         R"(<span class="image" data-i="0" data-sources="[]" data-status="unloaded">)"},
        // "images" comes first among the source keys, and a present key decides even when null.
        {J(R"({"src": "s.png", "images": ["i1.png", "i2.png"]})"),
         R"(<span class="image" data-i="0" data-sources="WyJpMS5wbmciLCJpMi5wbmciXQ==" data-status="unloaded">)"},
        {J(R"({"images": null, "src": "s.png"})"),
         R"(<span class="image" data-i="0" data-sources="[]" data-status="unloaded">)"},
        // The caller cannot override the component's own state attributes.
        {J(R"({"status": "x", "data_status": "y", "data_i": 5, "data_sources": "z", "alt": "a"})"),
         R"(<span alt="a" class="image" data-i="0" data-sources="[]" data-status="unloaded">)"},
        // A list of dictionaries is merged, the first value of a key winning.
        {J(R"([{"src": "a.png"}, {"src": "b.png", "alt": "y"}])"),
         R"(<span alt="y" class="image" data-i="0" data-sources="WyJhLnBuZyJd" data-status="unloaded">)"},
    };
    for (const Case& c : cases) {
        // The expected text is made a std::string first because two character pointers cannot be
        // added.
        EXPECT_EQ(components->Set(Items({Value(components->Image(c.inputs))})),
                  std::string(c.expected) + tail)
            << Utils::ToString(c.inputs);
    }
}

TEST_F(ComponentsTest, ImageLeavesTheCallersDictionaryAlone) {
    Value inputs = J(R"({"src": "a.png", "class": "big"})");
    // Parsed a second time and not copied from inputs, so the comparison still means something if
    // copies of a Value share one dictionary.
    Value before = J(R"({"src": "a.png", "class": "big"})");
    components->Image(inputs);
    EXPECT_EQ(inputs, before);
}

// Used in a tree, the component must write the same markup as a direct call to Image, with the
// children place ignored.
TEST_F(ComponentsTest, ImageComponentInATree) {
    EXPECT_EQ(Html(J(R"(["image", {"src": "a.png"}, "ignored"])")),
              components->Set(Items({Value(components->Image(J(R"({"src": "a.png"})")))})));
    EXPECT_EQ(
        Html(J(R"(["image"])")),
        R"(<span class="image" data-i="0" data-sources="[]" data-status="unloaded"><img /><span></span></span>)");
}

TEST_F(ComponentsTest, MainMenuEntries) {
    struct Case {
        const char* entry;
        const char* expected;  // the li element
    };
    // List entries are read as address, target, name, text. A missing or null target becomes
    // "_self", while a bare value gets neither target nor title. The bare 5 is written as
    // href="5", but a 5 inside a list gives an empty href, because that place takes text only.
    const std::vector<Case> cases = {
        {R"(["/", null, "home", "Home"])",
         R"(<li><a data-i18n="home" data-i18n-without="true" href="/" target="_self" title="Home"><span data-icon="home"></span><span data-i18n="home">Home</span></a></li>)"},
        {R"("/about")",
         R"(<li><a href="/about"><span data-icon=""></span><span data-i18n=""></span></a></li>)"},
        {"null", R"(<li><a><span data-icon=""></span><span data-i18n=""></span></a></li>)"},
        {"5", R"(<li><a href="5"><span data-icon=""></span><span data-i18n=""></span></a></li>)"},
        {R"(["/x"])",
         R"(<li><a href="/x" target="_self"><span data-icon=""></span><span data-i18n=""></span></a></li>)"},
        {R"(["/x", "_blank", 5, "Text"])",
         R"(<li><a href="/x" target="_blank" title="Text"><span data-icon=""></span><span data-i18n="">Text</span></a></li>)"},
        {R"([5, "_top", "docs"])",
         R"(<li><a data-i18n="docs" data-i18n-without="true" href="" target="_top" title=""><span data-icon="docs"></span><span data-i18n="docs"></span></a></li>)"},
        {"[]",
         R"(<li><a href="" target="_self"><span data-icon=""></span><span data-i18n=""></span></a></li>)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(components->Set(Items({Value(components->CreateMainMenu({J(c.entry)}))})),
                  std::string(R"(<nav class="main-menu"><ul>)") + c.expected + "</ul></nav>")
            << c.entry;
    }
}

// As a component the menu receives its entries through argument spreading: the outer list is
// opened and each inner value arrives as one entry.
TEST_F(ComponentsTest, MainMenuWithoutEntriesAndAsComponent) {
    EXPECT_EQ(components->Set(Items({Value(components->CreateMainMenu({}))})),
              R"(<nav class="main-menu"><ul></ul></nav>)");
    EXPECT_EQ(
        Html(J(R"(["main_menu", [["/", null, "home", "Home"], "/about"]])")),
        R"(<nav class="main-menu"><ul><li><a data-i18n="home" data-i18n-without="true" href="/" target="_self" title="Home"><span data-icon="home"></span><span data-i18n="home">Home</span></a></li><li><a href="/about"><span data-icon=""></span><span data-i18n=""></span></a></li></ul></nav>)");
}

class TranslatedComponentsTest : public ComponentsTest {
  protected:
    TranslatedComponentsTest()
        : ComponentsTest({{"home", "Startseite"}, {"Contact", "Kontakt"}, {"about", "Über"}}) {}

    std::string Title(const char* entry) {
        std::string html = components->Set(Items({Value(components->CreateMainMenu({J(entry)}))}));
        size_t start = html.find("title=\"");
        if (start == std::string::npos) return "<none>";
        start += 7;
        return html.substr(start, html.find('"', start) - start);
    }
};

TEST_F(TranslatedComponentsTest, MainMenuTitleIsTheTextOrTheNameTranslated) {
    // The entry's text is tried before its name; neither translated leaves the text as is.
    EXPECT_EQ(Title(R"(["/", null, "home", "Home"])"), "Startseite");
    // Both "Contact" and "about" have sentences, so this row shows that the text goes before the
    // name.
    EXPECT_EQ(Title(R"(["/c", null, "about", "Contact"])"), "Kontakt");
    // "About us" has no sentence, so the name "about" decides.
    EXPECT_EQ(Title(R"(["/a", null, "about", "About us"])"), "Über");
    EXPECT_EQ(Title(R"(["/n", null, "news", "News"])"), "News");
    // With neither a text nor a sentence the title stays empty; the name is not shown in its
    // place.
    EXPECT_EQ(Title(R"(["/n", null, "news"])"), "");
}

}  // namespace
