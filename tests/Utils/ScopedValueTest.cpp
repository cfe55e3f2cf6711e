/*
 * Checks that a ScopedValue sets a variable for its own lifetime, keeps the old value in saved(),
 * and puts it back when destroyed, whether the scope ends normally or by an exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Utils/ScopedValue.h"

using Utils::ScopedValue;

TEST(ScopedValue, SetForTheScopeAndRestoredInReverseOrder) {
    std::string place = "before";
    {
        const ScopedValue<std::string> outer(place, "outer");
        EXPECT_EQ(place, "outer");
        EXPECT_EQ(outer.saved(), "before");
        {
            const ScopedValue<std::string> inner(place, "inner");
            EXPECT_EQ(place, "inner");
            EXPECT_EQ(inner.saved(), "outer");
        }
        EXPECT_EQ(place, "outer");
    }
    EXPECT_EQ(place, "before");
}

TEST(ScopedValue, RestoredWhenTheScopeThrows) {
    bool flag = false;
    EXPECT_THROW(
        {
            const ScopedValue deferring(flag, true);
            ASSERT_TRUE(flag);
            throw std::runtime_error("dispatch failed");
        },
        std::runtime_error);
    // Unwinding destroys the object before EXPECT_THROW catches the exception, so the flag is
    // already back.
    EXPECT_FALSE(flag);
}
