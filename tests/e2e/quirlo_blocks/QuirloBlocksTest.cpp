// The quirlo tool on fixture documents holding every kind of block, and on a tree of
// included files: the whole output is compared byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/Command.h"

namespace {

const std::string kFixtures = std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/quirlo_blocks/fixtures";

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(QuirloBlocks, DocumentWithEveryBlock) {
    const CommandResult output =
        RunCommand(Quote(QUIRLO_BIN) + " " + Quote(kFixtures + "/blocks.md"));
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.text, Read(kFixtures + "/blocks.html"));
}

TEST(QuirloBlocks, IncludesFromAFile) {
    // Nested includes resolve beside the including file; the cycle a -> b -> a ends with
    // an empty section.
    const CommandResult output =
        RunCommand(Quote(QUIRLO_BIN) + " " + Quote(kFixtures + "/includes/index.md"));
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.text, Read(kFixtures + "/includes/index.html"));
}

TEST(QuirloBlocks, IncludesFromStandardInputResolveInTheWorkingDirectory) {
    const CommandResult output = RunCommand("cd " + Quote(kFixtures + "/includes") + " && " +
                                            Quote(QUIRLO_BIN) + " - < index.md");
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.text, Read(kFixtures + "/includes/index.html"));
}

TEST(QuirloBlocks, SelfIncludingDocumentEnds) {
    // The document includes itself; each level includes it twice again.
    const CommandResult output =
        RunCommand(Quote(QUIRLO_BIN) + " " + Quote(kFixtures + "/self.q.md"));
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.text, Read(kFixtures + "/self.q.html"));
}

}  // namespace
