// The quirlo tool end to end: the real binary on fixture documents.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Support/TempTree.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KOVRA_SOURCE_DIR) / "tests/e2e/quirlo/fixtures";

using testfs::ReadFile;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs quirlo with `arguments` (already shell-quoted where needed) in `directory`, feeding
// `input` on standard input.
Result RunQuirlo(const std::string& arguments, const std::string& input = "",
                 const fs::path& directory = kFixtures) {
    const TempTree scratch("quirlo-e2e");
    scratch.Write("stdin", input);
    const std::string command = "cd '" + directory.string() + "' && '" QUIRLO_BIN "' " + arguments +
                                " < '" + scratch.Path("stdin") + "' > '" + scratch.Path("stdout") +
                                "' 2> '" + scratch.Path("stderr") + "'";
    const int raw = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = scratch.Read("stdout");
    result.err = scratch.Read("stderr");
    return result;
}

}  // namespace

TEST(QuirloCLI, RendersAFileExactly) {
    const Result r = RunQuirlo("basic.md");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadFile(kFixtures / "basic.html"));
    EXPECT_EQ(r.err, "");
}

TEST(QuirloCLI, EachFileIsARenderingOfItsOwnAndNothingComesBetween) {
    const Result r = RunQuirlo("basic.md second.md basic.md");
    EXPECT_EQ(r.status, 0);
    // Both files have a title Intro: each file's ids start afresh, so each one renders
    // exactly as it does alone.
    EXPECT_EQ(r.out, ReadFile(kFixtures / "basic.html") + ReadFile(kFixtures / "second.html") +
                         ReadFile(kFixtures / "basic.html"));
}

TEST(QuirloCLI, OptionsAsSortedCompactJSON) {
    const Result r = RunQuirlo("--options basic.md second.md");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"lang\":\"en\",\"title\":\"Getting started\"}\n{}\n");
}

TEST(QuirloCLI, StandardInput) {
    const std::string basic = ReadFile(kFixtures / "basic.md");
    for (const std::string& arguments : {std::string(""), std::string("-")}) {
        const Result r = RunQuirlo(arguments, basic);
        EXPECT_EQ(r.status, 0) << arguments;
        EXPECT_EQ(r.out, ReadFile(kFixtures / "basic.html")) << arguments;
    }
    const Result options = RunQuirlo("--options -", basic);
    EXPECT_EQ(options.out, "{\"lang\":\"en\",\"title\":\"Getting started\"}\n");
}

TEST(QuirloCLI, StandardInputResolvesIncludesAgainstTheWorkingDirectory) {
    const std::string document = ReadFile(kFixtures / "include.md");
    const Result here = RunQuirlo("", document, kFixtures);
    EXPECT_EQ(here.status, 0);
    EXPECT_NE(here.out.find("data-include=\"true\""), std::string::npos) << here.out;
    EXPECT_NE(here.out.find("Included <b>text</b>."), std::string::npos) << here.out;

    const TempTree empty("quirlo-elsewhere");
    const Result elsewhere = RunQuirlo("", document, empty.Root());
    EXPECT_EQ(elsewhere.status, 0);
    EXPECT_NE(elsewhere.out.find("data-include=\"false\""), std::string::npos) << elsewhere.out;
    EXPECT_EQ(elsewhere.out.find("Included"), std::string::npos);
}

TEST(QuirloCLI, UnreadableFilesAreNamedAndSkipped) {
    const Result missing = RunQuirlo("missing.md");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("missing.md"), std::string::npos);

    // The readable files around it are still rendered.
    const Result mixed = RunQuirlo("basic.md missing.md . second.md");
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out, ReadFile(kFixtures / "basic.html") + ReadFile(kFixtures / "second.html"));
    EXPECT_NE(mixed.err.find("missing.md"), std::string::npos);
    EXPECT_NE(mixed.err.find("'.'"), std::string::npos);
}

TEST(QuirloCLI, HelpAndUnknownOptions) {
    const Result help = RunQuirlo("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: quirlo"), std::string::npos);
    EXPECT_NE(help.out.find("--options"), std::string::npos);

    const Result unknown = RunQuirlo("--bogus basic.md");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);

    // After "--" a name that looks like an option is a file.
    const Result dashed = RunQuirlo("-- --bogus");
    EXPECT_EQ(dashed.status, 1);
    EXPECT_NE(dashed.err.find("--bogus"), std::string::npos);
}

TEST(QuirloCLI, HostileInputEndsWithSaneOutput) {
    // Unclosed fence, a long run of marks and invalid UTF-8, through the real binary.
    std::string document = "```qlo\n" + std::string(200000, '*') + "\n\xff\xfe[[[(((" +
                           std::string(200000, '[') + "\n";
    const Result r = RunQuirlo("", document);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("<div class=\"qlo quirlo\"", 0), 0u);
    EXPECT_NE(r.out.find("\xff\xfe"), std::string::npos);
    EXPECT_LT(r.out.size(), 16 * document.size());
}
