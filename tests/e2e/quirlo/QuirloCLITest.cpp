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

// Also the default working directory of RunQuirlo, so the tests name documents by short relative
// paths on the command line and use this full path only to read the expected HTML.
const fs::path kFixtures = fs::path(KOVRA_SOURCE_DIR) / "tests/e2e/quirlo/fixtures";

using testfs::ReadFile;

struct Result {
    // Stays -1 unless the command exits normally, so it can't be mistaken for one of the tool's
    // own statuses (0, 1 and 2 in these tests).
    int status = -1;
    std::string out;
    std::string err;
};

// Runs quirlo with `arguments` (already shell-quoted where needed) in `directory`, feeding
// `input` on standard input.
Result RunQuirlo(const std::string& arguments, const std::string& input = "",
                 const fs::path& directory = kFixtures) {
    // Holds the three standard streams as files and goes away on return, so the outputs have to be
    // read into the result before then.
    const TempTree scratch("quirlo-e2e");
    scratch.Write("stdin", input);
    // The shell splits `arguments` into words, so "basic.md second.md" arrives as two files.
    // Because of the "&&", the tool never runs in the wrong directory: a failed cd gives a
    // non-zero status instead. Standard input always comes from a file, so a run without input
    // meets end of file at once rather than waiting on a terminal.
    const std::string command = "cd '" + directory.string() + "' && '" QUIRLO_BIN "' " + arguments +
                                " < '" + scratch.Path("stdin") + "' > '" + scratch.Path("stdout") +
                                "' 2> '" + scratch.Path("stderr") + "'";
    const int raw = std::system(command.c_str());
    Result result;
    // system() returns a wait status, not the exit code, so the code has to be extracted. A tool
    // killed by a signal shows up as -1, or as 128 plus the signal number when the shell reports
    // it; neither passes for success.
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
    // One line per file, in command-line order; second.md sets no options and still gets its "{}",
    // so lines and files stay matched.
    EXPECT_EQ(r.out, "{\"lang\":\"en\",\"title\":\"Getting started\"}\n{}\n");
}

TEST(QuirloCLI, StandardInput) {
    const std::string basic = ReadFile(kFixtures / "basic.md");
    // No argument at all and "-" must both select standard input.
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

    // Same document, but a working directory without the included file. The tree must outlive the
    // run, which changes into it.
    const TempTree empty("quirlo-elsewhere");
    const Result elsewhere = RunQuirlo("", document, empty.Root());
    // An include that can't be resolved is marked in the output and doesn't fail the run.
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
    // The quotes matter: a bare dot would already match the one in "missing.md".
    EXPECT_NE(mixed.err.find("'.'"), std::string::npos);
}

TEST(QuirloCLI, HelpAndUnknownOptions) {
    const Result help = RunQuirlo("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: quirlo"), std::string::npos);
    EXPECT_NE(help.out.find("--options"), std::string::npos);
    EXPECT_NE(help.out.find("--lint"), std::string::npos);

    const Result unknown = RunQuirlo("--bogus basic.md");
    EXPECT_EQ(unknown.status, 2);
    // basic.md is readable, so empty output shows that the bad option stops the run before any
    // rendering.
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);

    // After "--" a name that looks like an option is a file.
    const Result dashed = RunQuirlo("-- --bogus");
    // Status 1, the unreadable-file result, rather than 2 shows that the name was not parsed as an
    // option.
    EXPECT_EQ(dashed.status, 1);
    EXPECT_NE(dashed.err.find("--bogus"), std::string::npos);
}

TEST(QuirloCLI, HostileInputEndsWithSaneOutput) {
    // Unclosed fence, a long run of marks and invalid UTF-8, through the real binary.
    std::string document = "```qlo\n" + std::string(200000, '*') + "\n\xff\xfe[[[(((" +
                           std::string(200000, '[') + "\n";
    const Result r = RunQuirlo("", document);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("<div class=\"qlo quirlo\"", 0), 0u);
    // The invalid bytes must come through unchanged, neither dropped nor replaced.
    EXPECT_NE(r.out.find("\xff\xfe"), std::string::npos);
    // The input is 400017 bytes, so the limit is 6400272: output may grow by a constant factor,
    // but not with the square of the run length.
    EXPECT_LT(r.out.size(), 16 * document.size());
}

TEST(QuirloCLI, LintReportsEachTrapOnALineOfItsOwn) {
    const Result r = RunQuirlo("--lint lint/traps.md lint/fixed.md");
    // Findings alone give status 1; they go to standard output, and standard error stays empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Each finding reads path:line:column: message [rule]. The exact match also proves that
    // fixed.md, linted second, adds nothing.
    EXPECT_EQ(
        r.out,
        "lint/traps.md:2:1: an ordered list item (a title needs an empty line after it); a "
        "title was probably meant: leave an empty line after \"# Kovra notes\" [hash-list]\n"
        "lint/traps.md:5:1: an ordered list item: \"Yes.\" becomes its numbering and leaves "
        "the text; a sentence was probably meant: write &#89;es. (the first letter as a "
        "character reference) or join the line to the one above [word-list]\n"
        "lint/traps.md:7:13: a link to \"about\" with the rest of the brackets as its title; "
        "a remark in brackets was probably meant: write \\(about 300 KB) (a link to a page of "
        "that name: (./about title)) [paren-link]\n"
        "lint/traps.md:7:34: a link to \"https://example.org/files.\", the punctuation after "
        "the address taken into it; write the address in square brackets: "
        "[https://example.org/files]. [url-punctuation]\n");
}

TEST(QuirloCLI, LintIsSilentOnAPageWithoutTraps) {
    for (const char* arguments : {"--lint lint/fixed.md", "--lint second.md lint/fixed.md"}) {
        SCOPED_TRACE(arguments);
        const Result r = RunQuirlo(arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // The fixed page renders what the trap page meant.
    const Result html = RunQuirlo("lint/fixed.md");
    EXPECT_NE(html.out.find("<h1 class=\"qlo-title\" id=\"Kovra-notes\""), std::string::npos);
    // The reference &#89; stands for "Y" and is kept as written, so the sentence stays a paragraph
    // instead of turning into a list item.
    EXPECT_NE(html.out.find("<p>&#89;es. All data ships daily.</p>"), std::string::npos);
    EXPECT_NE(
        html.out.find("<p>The archive (about 300 KB) is at <a href=\"https://example.org/files\""),
        std::string::npos);
}

TEST(QuirloCLI, LintReadsStandardInputAndNamesUnreadableFiles) {
    const Result in = RunQuirlo("--lint", "```qlo\nNote. Frozen.\n```\n");
    EXPECT_EQ(in.status, 1);
    EXPECT_EQ(in.out.rfind("-:2:1: an ordered list item: \"Note.\"", 0), 0u) << in.out;

    const Result missing = RunQuirlo("--lint no-such-file.md lint/fixed.md");
    // Here status 1 comes from the unreadable file, since the empty output shows no findings.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("no-such-file.md"), std::string::npos);
}

// The demo site is where new authors learn the dialect, and the starter is where they begin:
// their pages pass the linter (a page that shows a trap on purpose names it in lint-allow).
TEST(QuirloCLI, LintPassesTheExamplePages) {
    const fs::path example = fs::path(KOVRA_SOURCE_DIR) / "example";
    std::string arguments = "--lint";
    int pages = 0;
    // Neither folder contains the other, so no page is listed twice.
    for (const char* folder : {"Public", "starter/Public"}) {
        for (const auto& entry : fs::recursive_directory_iterator(example / folder)) {
            if (entry.path().extension() != ".md") continue;
            // Paths are relative to `example` because the run below starts there, and quoted so
            // that a space doesn't split a name.
            arguments += " '" + fs::relative(entry.path(), example).string() + "'";
            ++pages;
        }
    }
    // Without pages the command would be a bare "--lint", which reads the empty standard input and
    // would pass without checking anything.
    ASSERT_GT(pages, 1);
    const Result r = RunQuirlo(arguments, "", example);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
