#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "HTTP/HTTPResponseWriter.h"

namespace {

using Fields = std::map<std::string, std::string>;

// A name checked when compiled lands where the same name set at run time does (one field,
// replaced), and its value is still checked.
TEST(ResponseWriterFields, ANameCheckedWhenCompiledIsStoredLikeAnyOther) {
    HTTP::HTTPResponseWriter writer;
    EXPECT_TRUE(writer.SetHeader("etag", "\"1\""));
    EXPECT_TRUE(writer.SetKnownHeader("Etag", "\"2\""));
    EXPECT_TRUE(writer.SetKnownHeader("Content-Type", "text/html"));
    EXPECT_FALSE(writer.SetKnownHeader("X-Split", "a\r\nSet-Cookie: b"));
    EXPECT_FALSE(writer.SetKnownHeader("X-Nul", std::string_view("a\0b", 3)));
    EXPECT_EQ(writer.Headers(), (Fields{{"Content-Type", "text/html"}, {"Etag", "\"2\""}}));
    ASSERT_NE(writer.Header("Etag"), nullptr);
    EXPECT_EQ(*writer.Header("Etag"), "\"2\"");
}

// Entries of finished responses are taken again by the next ones made on the same thread:
// whatever way a writer ends (destroyed, assigned over, moved from), the next one carries
// exactly the fields it was given, in canonical form, and a value long or short.
TEST(ResponseWriterFields, EachResponseCarriesOnlyItsOwnFields) {
    const std::string long_value(1000, 'v');
    for (int round = 0; round < 3; ++round) {
        {
            HTTP::HTTPResponseWriter first;
            EXPECT_TRUE(first.SetHeader("content-type", "text/plain"));
            EXPECT_TRUE(first.SetHeader("X-Long", long_value));
            EXPECT_TRUE(first.SetHeader("etag", "\"1\""));
            EXPECT_TRUE(first.SetHeader("Etag", "\"2\""));
            EXPECT_FALSE(first.SetHeader("Bad Name", "x"));
            EXPECT_FALSE(first.SetHeader("X-Split", "a\r\nSet-Cookie: b"));
            EXPECT_EQ(first.Headers(), (Fields{{"Content-Type", "text/plain"},
                                               {"Etag", "\"2\""},
                                               {"X-Long", long_value}}));
        }
        HTTP::HTTPResponseWriter second;
        EXPECT_TRUE(second.SetHeader("LAST-MODIFIED", "Thu, 01 Jan 1970 00:00:00 GMT"));
        EXPECT_EQ(second.Headers(), (Fields{{"Last-Modified", "Thu, 01 Jan 1970 00:00:00 GMT"}}));

        // Assigned over: the old fields go, the new ones stay.
        HTTP::HTTPResponseWriter third;
        EXPECT_TRUE(third.SetHeader("Vary", "Accept-Encoding"));
        second = std::move(third);
        EXPECT_EQ(second.Headers(), (Fields{{"Vary", "Accept-Encoding"}}));
        EXPECT_TRUE(third.Headers().empty());
        second.DeleteHeader("vary");
        EXPECT_TRUE(second.Headers().empty());

        HTTP::HTTPResponseWriter fourth;
        EXPECT_TRUE(fourth.SetHeader("Content-Type", ""));
        const HTTP::HTTPResponseWriter copy = fourth;
        EXPECT_EQ(copy.Headers(), (Fields{{"Content-Type", ""}}));
    }
}

}  // namespace
