/*
 * Pins down the exact text the helpers for variables, JSON, Base64, HTML and letter case produce,
 * mostly by comparing whole strings. The expectations lean on each other: composite values put
 * into text take their JSON form, and VariablesEncode is that JSON in Base64. Failure is part of
 * what is checked too: encoding gives an empty string, decoding gives false and a null value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Utils/Text.h"
#include "Utils/Utils.h"

using namespace Utils;

TEST(StringVariables, ExactKeysAndValueForms) {
    Value name = MakeDictionary({{"name", Value("Ann")}});
    EXPECT_EQ(StringVariables("Hello {name}, {Name} {x-y}", name), "Hello Ann, {Name} {x-y}");

    Value a, b;
    ASSERT_TRUE(JSONDecode(R"({"a":1})", a));
    ASSERT_TRUE(JSONDecode(R"({"a":2,"b":null})", b));
    // With a list, the first entry that has the key wins, so {a} is 1, not 2; {b} is found only in
    // the second, and its null is written out.
    EXPECT_EQ(StringVariables("{a}{b}", MakeList({a, b})), "1null");

    Value n;
    ASSERT_TRUE(JSONDecode(R"({"n":[{"b":1,"a":"<"}]})", n));
    EXPECT_EQ(StringVariables("{n}", n), R"([{"a":"\u003c","b":1}])");

    Value fallback = MakeReference(Value("?"));
    EXPECT_EQ(StringVariables("{missing}", name, &fallback), "?");
    Value number_default(3.0);
    // A default that is a bare number gives empty text, whereas with no default at all the name
    // stays in its braces, as {Name} does above.
    EXPECT_EQ(StringVariables("{missing}", name, &number_default), "");
    // An inserted value is not searched again.
    EXPECT_EQ(StringVariables("{a}", MakeDictionary({{"a", Value("{a}")}})), "{a}");
}

TEST(ToString, NumbersAndComposites) {
    struct Case {
        Value value;
        std::string expected;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(100.0), "100"},
        {Value(0.5), "0.5"},
        {Value(0.000001), "0.000001"},
        {Value(1e-7), "0.0000001"},
        {Value(1e21), "1000000000000000000000"},
        {Value(-3), "-3"},
        {Value(std::int64_t{-9000000000}), "-9000000000"},
        {Value(std::nan("")), "NaN"},
        {Value(-HUGE_VAL), "-Inf"},
        {MakeList({Value(1e-7)}), "[1e-7]"},
        {MakeList({Value(1e21)}), "[1e+21]"},
        {MakeList({Value(std::nan(""))}), "[object]"},
        {Value(Function{}), "[object]"},
        {Value(TextList{"x", "y"}), R"(["x","y"])"},
        {Value(Bytes{"hi"}), R"("aGk=")"},
    };
    // A number alone is written without an exponent, but inside a list it follows JSON: 1e-7
    // becomes 0.0000001 alone and [1e-7] in a list. One NaN turns the whole list into [object].
    for (const Case& c : cases) EXPECT_EQ(ToString(c.value), c.expected);
    EXPECT_EQ(JSONEncode(Value(Function{})), "");
}

TEST(JSONEncode, StringEscapes) {
    std::string text = "q\"b\\\b\f\n\r\t\x01<>&\xE2\x80\xA8\xE2\x80\xA9\xFFok\xC3\xA9\x7F";
    EXPECT_EQ(JSONEncode(Value(text)),
              R"("q\"b\\\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029\ufffdok)"
              "\xC3\xA9\x7F\"");
    // Keys are sorted by byte, so B (0x42) comes before a (0x61).
    EXPECT_EQ(JSONEncode(MakeDictionary({{"b", Value(1.0)}, {"B", Value(2.0)}, {"a", Value()}})),
              R"({"B":2,"a":null,"b":1})");
    EXPECT_EQ(VariablesEncode(MakeList({Value(1.0)})), "WzFd");
    EXPECT_EQ(VariablesEncode(Value(Function{})), "");
}

TEST(Base64, Rfc4648Vectors) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) EXPECT_EQ(Base64Encode(v[0]), v[1]);
    // Bytes above 0x7F must be taken as unsigned: the 16 bits of ff fe split into 63, 63 and 56,
    // which are "/", "/" and "4".
    EXPECT_EQ(Base64Encode(std::string("\xff\xfe", 2)), "//4=");
}

TEST(JSONDecode, StrictReading) {
    Value v;
    EXPECT_TRUE(JSONDecode(" {\"a\":[1,true,null,\"x\"],\"a\":2}\n", v));
    EXPECT_EQ(v, MakeDictionary({{"a", Value(2.0)}}));  // the later member wins
    ASSERT_TRUE(JSONDecode("200", v));
    EXPECT_TRUE(v.Is<double>());
    const char* invalid[] = {"\xEF\xBB\xBF{}", "{} x",  "",     "{\"a\":1,}", "// c\n{}",
                             "\f{}",           "1e400", "[1]]", "{'a':1}",    "\"\xFF\""};
    for (const char* text : invalid) {
        EXPECT_FALSE(JSONDecode(text, v)) << text;
        // The value held 200 before the first of these, so a failed decode must clear it, not
        // leave the old content.
        EXPECT_TRUE(v.IsNull());
    }
    // Deep nesting is refused, not followed down to a stack overflow.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(JSONDecode(deep, v));
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_TRUE(JSONDecode(fine, v));
}

TEST(HTMLEscape, EscapesTheFiveCharacters) {
    EXPECT_EQ(Utils::HTMLEscape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(Utils::HTMLEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

TEST(AsciiCase, OnlyAToZFolds) {
    EXPECT_EQ(AsciiLower("Content-TYPE \xc3\x89 [@Z]"), "content-type \xc3\x89 [@z]");
    EXPECT_TRUE(EqualsIgnoringCase("Accept-Encoding", "accept-ENCODING"));
    EXPECT_FALSE(EqualsIgnoringCase("gzip", "gzip "));
    // These two letters differ only by 0x20 in their last byte, just as ASCII cases do, so folding
    // by that bit alone would wrongly call them equal.
    EXPECT_FALSE(EqualsIgnoringCase("\xc3\x89", "\xc3\xa9"));
}
