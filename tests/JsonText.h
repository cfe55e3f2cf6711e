#pragma once
// Test values are easiest to read written as JSON.

#include <gtest/gtest.h>

#include <string_view>

#include "Utils/Utils.h"

// The value of a JSON text that the test expects to be valid.
inline Utils::Value Json(std::string_view text) {
    Utils::Value value;
    EXPECT_TRUE(Utils::JSONDecode(text, value)) << text;
    return value;
}
