/*
 * Checks the helpers that read loosely typed values: key lookup over several sources, reads by
 * exact kind, flattening of nested text, key filtering, dictionary merging and argument access.
 * Inputs are parsed from JSON text or built by hand, and numbers from JSON are read back as
 * double. The tests share no state. Many of them pin what comes back for a null, a wrong kind or a
 * missing item, and whether a result is a copy or shares its content.
 */
#include <gtest/gtest.h>

#include "JsonText.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

using namespace Utils;

TEST(GetValue, FirstSourceHoldingAKeyDecides) {
    EXPECT_EQ(GetValue<double>("port", Json(R"([{"port":80},{"port":8080}])")), 80);
    // Source order beats key order.
    EXPECT_EQ(GetValue<double>(Json(R"(["a","b"])"), Json(R"([{"b":1},{"a":2}])")), 1);
    // Key order inside one source.
    EXPECT_EQ(GetValue<double>(Json(R"(["b","a"])"), Json(R"({"a":1,"b":2})")), 2);
}

TEST(GetValue, PresentKeyOfWrongKindOrNullGivesEmptyNotDefault) {
    const std::string fallback = "fallback";
    EXPECT_EQ(GetValue<std::string>("name", Json(R"({"name":null})"), fallback), "");
    EXPECT_EQ(GetValue<std::string>("name", Json(R"({"name":5})"), fallback), "");
    EXPECT_EQ(GetValue<std::string>("name", Json(R"({})"), fallback), "fallback");
    // The name is in the dictionary, yet the hyphen keeps it from counting as a key, so nothing is
    // looked up and the fallback returns.
    EXPECT_EQ(GetValue<std::string>("my-key", Json(R"({"my-key":"x"})"), fallback), "fallback");
    // An empty key list finds nothing.
    EXPECT_EQ(GetValue<std::string>(Value(), Json(R"({"a":"x"})"), fallback), "fallback");
}

TEST(GetValue, NestedKeyListsAreSearchedInFirstAppearanceOrder) {
    Value keys = Json(R"(["a",["b","a"],"c"])");
    EXPECT_EQ(GetKeys(keys), (TextList{"a", "b", "c"}));
    // "a" is missing from the source, so the next key, "b", decides, although "c" is there too.
    EXPECT_EQ(GetValue<double>(keys, Json(R"({"c":3,"b":2})")), 2);
}

TEST(Get, ReadsExactlyTheWantedKind) {
    EXPECT_EQ(Get<double>(Value(5.0)), 5.0);
    EXPECT_EQ(Get<int>(Value(5.0)), 0);         // a floating number is no integer
    EXPECT_EQ(Get<double>(Value(5)), 0.0);      // an integer is no floating number
    EXPECT_EQ(Get<std::int64_t>(Value(5)), 0);  // the word integer is no 64-bit integer
    // A mismatch still yields a list that can be dereferenced, not a null pointer.
    EXPECT_TRUE(Get<ListPtr>(Value(TextList{"a"}))->empty());  // a text list is no list
    EXPECT_TRUE(Get<TextList>(MakeList({Value("a")})).empty());
    EXPECT_EQ(Get<std::string>(Value(Bytes{"x"})), "");
    EXPECT_EQ(Get<std::string>(MakeReference(Value("r"))), "r");
    const std::string fallback = "d";
    // A null passed directly takes the fallback, unlike a null found under a key by GetValue.
    EXPECT_EQ(Get<std::string>(Value(), fallback), "d");
    EXPECT_EQ(Get<std::string>(Value(Reference{}), fallback), "d");
    EXPECT_TRUE(Get<Value>(Value()).IsNull());
    EXPECT_EQ(Get<Value>(MakeReference(Value(true))), Value(true));
}

TEST(GetStrings, FlattenAndFill) {
    Value mixed = MakeList({Value("a"), Value(1.0), MakeList({Value("b"), Value("")}), Value()});
    // The number and the null are dropped, while the empty text nested in the inner list is kept.
    EXPECT_EQ(GetStrings(mixed), (TextList{"a", "b", ""}));
    EXPECT_EQ(GetStringsFilled(mixed), (TextList{"a", "b"}));
    EXPECT_TRUE(GetStringsFilled(Value(" \r\n\t ")).empty());
    EXPECT_EQ(GetStringsFilled(Value("\f")), (TextList{"\f"}));  // a form feed is not trimmed
    // Each text is trimmed first and dropped only if nothing remains.
    EXPECT_EQ(GetStringsFilled(Value(TextList{" x ", "  "})), (TextList{"x"}));
    EXPECT_TRUE(GetStrings(Value(3.0)).empty());
}

TEST(Keys, KeysAndPascalKeys) {
    Value keys = MakeList({Value("a"), Value("a.b"), Value("A"), Value("a")});
    // "a.b" is no key and the second "a" is a duplicate; "A" stays because case counts.
    EXPECT_EQ(GetKeys(keys), (TextList{"a", "A"}));
    EXPECT_EQ(GetPascalKeys(MakeList({Value("x-y"), Value("x y")})), (TextList{"x-y"}));
    EXPECT_FALSE(IsKey(Value("")));
    EXPECT_FALSE(IsKey(Value(1.0)));
    EXPECT_TRUE(IsKey(Value("Ab_9")));
    EXPECT_FALSE(IsKey(Value("a\nb")));
}

TEST(IsKovraKey, HeaderKeys) {
    // "_end" is enough by itself, even with nothing before it, whereas "_start" also needs the
    // prefix.
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {{"Kovra_x_start", true}, {"Kovra_x_end", true}, {"y_end", true},
                 {"y_start", false},      {"Kovra_x", false},    {"ab", false},
                 {"_end", true},          {"end", false}};
    for (const Case& c : cases) EXPECT_EQ(IsKovraKey(Value(c.name), "Kovra"), c.expected) << c.name;
    EXPECT_FALSE(IsKovraKey(Value(1.0), "Kovra"));
}

TEST(GetDictionary, MergeOrderAndSharing) {
    Value list = Json(R"([{"a":1},{"a":2,"b":3}])");
    // With false the earlier "a" stays at 1, with true the later one replaces it by 2; "b" is
    // added either way.
    EXPECT_EQ(Value(GetDictionary(list, false)), Json(R"({"a":1,"b":3})"));
    EXPECT_EQ(Value(GetDictionary(list, true)), Json(R"({"a":2,"b":3})"));
    EXPECT_TRUE(GetDictionary(Value("text"), true)->empty());
    // A fresh dictionary, the same values inside.
    Value inner = Json(R"({"x":1})");
    Value outer = MakeDictionary({{"inner", inner}});
    DictionaryPtr copy = GetDictionary(outer, false);
    EXPECT_NE(copy, *outer.As<DictionaryPtr>());
    (*copy->at("inner").As<DictionaryPtr>())->insert_or_assign("y", Value(2.0));
    // The copy holds the same inner dictionary, so the "y" added through it joins "x" here.
    EXPECT_EQ((*inner.As<DictionaryPtr>())->size(), 2u);
}

TEST(Arguments, GetArgumentAndGetArray) {
    Value fallback = GetPointer(Value(true));
    Value two = MakeList({Value("yes"), Value(false)});
    // Past the end, wrong kind at 0, and a negative index, which does not count from the back: all
    // give the fallback itself.
    EXPECT_EQ(GetArgument<bool>(two, 3, fallback), fallback);
    EXPECT_EQ(GetArgument<bool>(two, 0, fallback), fallback);
    EXPECT_EQ(GetArgument<bool>(two, -1, fallback), fallback);
    Value found = GetArgument<bool>(two, 1, fallback);
    ASSERT_TRUE(found.Is<Reference>());
    EXPECT_EQ(*found.As<Reference>()->target, Value(false));
    EXPECT_TRUE(GetArgument<std::string>(MakeList({Value()}), 0).IsNull());

    ListPtr one = GetArray(Value());
    // A null becomes one null item, not an empty list; the size must hold before the item is read.
    ASSERT_EQ(one->size(), 1u);
    EXPECT_TRUE((*one)[0].IsNull());
    Value list = MakeList({Value(1.0), Value(2.0)});
    // Compares pointers: a list is handed back as it is, not copied.
    EXPECT_EQ(GetArray(list), *list.As<ListPtr>());
}

TEST(GetMapKeys, OnlyDictionaries) {
    TextList keys = GetMapKeys(Json(R"({"b":1,"a":2})"));
    // Sorted so that the check does not depend on the order in which the dictionary yields its
    // keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (TextList{"a", "b"}));
    EXPECT_TRUE(GetMapKeys(Value(std::make_shared<DictionaryOfDictionaries>())).empty());
}

TEST(Trim, OnlyTheFourBlanks) {
    EXPECT_EQ(Trim(" \t\r\nx y\n "), "x y");
    EXPECT_EQ(Trim("\fx\v"), "\fx\v");
    EXPECT_EQ(Trim("   "), "");
}
