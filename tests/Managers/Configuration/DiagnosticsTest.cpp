// Configuration problems named at start-up: which file does not parse and where, no
// settings file at all, applications that cannot answer. What is loaded stays as it was.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "JsonText.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/HTTPServersManager.h"
#include "Managers/SettingsManager.h"
#include "Models/DiagnosticsModel.h"
#include "Support/CaptureStderr.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"
#include "Utils/Utils.h"

namespace {

using Utils::Value;

// Splits the captured stderr text at line breaks and keeps what follows the prefix on each line
// that starts with it. Other output is dropped, so an empty result means that no problem was
// reported, not that nothing was written.
std::vector<std::string> Problems(const std::string& trace) {
    std::vector<std::string> problems;
    std::istringstream in(trace);
    const std::string prefix = "Configuration problem: ";
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start, so a line with the prefix further in
        // is not taken.
        if (line.rfind(prefix, 0) == 0) problems.push_back(line.substr(prefix.size()));
    }
    return problems;
}

TEST(DescribeJSONProblem, ThePlaceAndTheParsersReason) {
    // An empty `problem` marks valid text. Columns count from 1: in "{} {}" the second opening
    // brace is character 4, and the unclosed string gives 5, one past the four characters of its
    // line. For "[1e999]" the column is 6, the last digit of the number. The 600 brackets are
    // balanced and still refused, being deeper than 512.
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {R"({"a": 1})", ""},
        {"[1, 2]", ""},
        {"{\n  \"a\": 1,\n}",
         "line 3, column 1: syntax error while parsing object key - unexpected '}'; expected "
         "string literal"},
        {"",
         "line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"[1,\n2,\n\"abc",
         "line 3, column 5: syntax error while parsing value - invalid string: missing closing "
         "quote; last read: '\"abc'"},
        {"{} {}",
         "line 1, column 4: syntax error while parsing value - unexpected '{'; expected "
         "end of input"},
        // What the reader refuses although the parser would not.
        {"\xEF\xBB\xBF{}", "line 1, column 1: a byte-order mark before the JSON text"},
        {std::string(600, '[') + std::string(600, ']'), "nested deeper than 512 levels"},
        {"[1e999]", "line 1, column 6: number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Models::DescribeJSONProblem(c.text), c.problem) << c.text.substr(0, 40);
        // Whatever this says, the reader agrees on whether the text is valid.
        Value ignored;
        // Decoding must succeed exactly where the description is empty. If the two drifted apart,
        // a file could be dropped without a message, or reported although it loaded.
        EXPECT_EQ(Utils::JSONDecode(c.text, ignored), c.problem.empty()) << c.text.substr(0, 40);
    }
}

TEST(ReportConfigurationProblem, OneCountedLineWhateverTheText) {
    // The count is compared with its earlier value, not a fixed number, because other reports in
    // the same process may already have raised it.
    const int before = Models::ConfigurationProblems();
    std::string trace =
        CaptureStderr([] { Models::ReportConfigurationProblem("two\nlines\r\nin one"); });
    // Each line-break character becomes one space, so "\n" leaves one and "\r\n" leaves two.
    // Problems relies on a report being a single line when it splits the trace.
    EXPECT_EQ(trace, "Configuration problem: two lines  in one\n");
    EXPECT_EQ(Models::ConfigurationProblems(), before + 1);
}

// A site whose executable sits in site/bin, run from an empty working directory.
class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override { here.emplace(tree.Mkdir("cwd")); }

    // The settings manager's problems (and the manager through `loaded`).
    std::vector<std::string> LoadSettings(
        const Value& inputs = Value(),
        std::unique_ptr<Managers::SettingsManager>* loaded = nullptr) {
        std::unique_ptr<Managers::SettingsManager> settings;
        std::string trace = CaptureStderr([&] {
            Models::KovraModel kovra;
            kovra.Request = &driver;
            settings = Managers::NewSettingsManager(kovra, inputs);
        });
        // Without `loaded` the manager is destroyed on return, and only the messages remain.
        if (loaded) *loaded = std::move(settings);
        return Problems(trace);
    }

    // The applications manager's problems with `applications` as the settings' "applications".
    std::vector<std::string> LoadApplications(const std::string& applications) {
        // The text is spliced in as raw JSON, so it must be a complete JSON value. Both managers
        // are built inside the capture, so a problem from the settings stage would show up in the
        // result too.
        std::string trace = CaptureStderr([&] {
            Models::KovraModel kovra;
            kovra.Request = &driver;
            settings = Managers::NewSettingsManager(
                kovra, Json(R"({"applications":)" + applications + "}"));
            // A plain pointer: the fixture's `settings` member owns the manager and keeps it alive
            // after the lambda ends. A second call replaces the manager of the first.
            kovra.Settings = settings.get();
            // The returned manager is discarded; the test needs only what building it writes to
            // stderr.
            Managers::NewApplicationsManager(kovra);
        });
        return Problems(trace);
    }

    // Must stay ahead of the other members: the initializer of `driver` calls tree.Path, and
    // destruction runs in reverse, so `here` goes before the tree that holds its folder.
    TempTree tree;
    Drivers::URLPathDriver driver{Models::KovraModel{}, tree.Path("site/bin/kovra")};
    std::optional<WorkingDirectory> here;
    std::unique_ptr<Managers::SettingsManager> settings;
};

// In the second line of the broken file the brace is character 13: a space, "port" in quotes at 2
// to 7, the colon at 8, a space, 80 at 10 and 11, the comma at 12. The title stands before the
// error and is still not loaded, since a file counts whole or not at all. The second file shows
// that loading goes on afterwards.
TEST_F(DiagnosticsTest, ASettingsFileThatDoesNotParseIsNamedAndStillContributesNothing) {
    const std::string broken =
        tree.Write("site/bin/JSON/Kovra.settings.json", "{\"title\": \"a\",\n \"port\": 80,}");
    tree.Write("cwd/Kovra.go.settings.json", R"({"name": "good"})");
    std::unique_ptr<Managers::SettingsManager> loaded;
    EXPECT_EQ(
        LoadSettings(Value(), &loaded),
        std::vector<std::string>{
            broken + ": line 2, column 13: syntax error while parsing object key - unexpected '}'; "
                     "expected string literal"});
    EXPECT_TRUE(loaded->Get(Value("title"), Value()).IsNull());
    EXPECT_TRUE(loaded->Get(Value("port"), Value()).IsNull());
    EXPECT_EQ(Utils::ToString(loaded->Get(Value("name"), Value())), "good");
}

TEST_F(DiagnosticsTest, NoSettingsFileNamesEveryPlaceLookedIn) {
    const std::vector<std::string> problems = LoadSettings();
    // ASSERT ends the test on another count, because problems[0] below needs an element.
    ASSERT_EQ(problems.size(), 1u);
    const std::string& problem = problems[0];
    EXPECT_EQ(
        problem.rfind("no settings file found; looked for /Public/json/Kovra.settings.json, ", 0),
        0u)
        << problem;
    const std::string bin = tree.Path("site/bin");
    // The places cover the executable's path taken as a folder, the folder it sits in, folders
    // above that, and the working directory. The bare relative name is searched with its commas,
    // because longer paths end in the same name and would match otherwise.
    for (const std::string& place :
         {tree.Path("site/bin/kovra/JSON/Kovra.settings.json"), bin + "/JSON/Kovra.settings.json",
          tree.Path("site/Public/json/Kovra.go.settings.json"), tree.Path("Kovra.go.settings.json"),
          std::string(", Kovra.go.settings.json,")}) {
        EXPECT_NE(problem.find(place), std::string::npos) << place << "\n" << problem;
    }
    // Each place once.
    EXPECT_EQ(problem.find(bin + "/JSON/Kovra.settings.json,"),
              problem.rfind(bin + "/JSON/Kovra.settings.json,"));
}

// The steps share one folder and build on each other: a file with an empty object, the same file
// emptied, then no file but start-up values. An empty object counts as found although it holds no
// setting.
TEST_F(DiagnosticsTest, SettingsFoundOrGivenAreNoProblem) {
    tree.Write("site/bin/JSON/Kovra.settings.json", "{}");
    EXPECT_EQ(LoadSettings(), std::vector<std::string>{});
    tree.Write("site/bin/JSON/Kovra.settings.json", "");
    // An empty file is a file that does not parse, not a missing one.
    EXPECT_EQ(LoadSettings(),
              std::vector<std::string>{
                  tree.Path("site/bin/JSON/Kovra.settings.json") +
                  ": line 1, column 1: syntax error while parsing value - unexpected end of "
                  "input; expected '[', '{', or a literal"});
    std::filesystem::remove(tree.Path("site/bin/JSON/Kovra.settings.json"));
    // Start-up values that hold the settings themselves need no file.
    EXPECT_EQ(LoadSettings(Json(R"({"port": 80})")), std::vector<std::string>{});
}

// The folder ./Public is found in the working directory, while /HTML and the template are found
// below site/bin. Whole lists are compared, so an extra message fails a check as much as a missing
// one.
TEST_F(DiagnosticsTest, ApplicationsThatCannotAnswerAreNamed) {
    tree.Mkdir("cwd/Public");
    tree.Write("site/bin/HTML/page.html", "{contents}");
    // A healthy application: folders found (as named or below the executable), its template
    // found below the executable's folder.
    EXPECT_EQ(LoadApplications(R"({"site": {"domains": [""], "quirlo_html": "/HTML/page.html",
                                   "routes": ["get:/ ./Public", "get:/p/ /HTML * cache"]}})"),
              std::vector<std::string>{});

    // An empty list of domains is a problem, whereas the list holding one empty text above counts
    // as having a domain.
    EXPECT_EQ(LoadApplications(R"({"a": {"domains": [], "routes": ["get:/ ./Public"]}})"),
              std::vector<std::string>{"application \"a\" has no domains, so it answers nothing"});
    // A single text under "domain" serves as well as a list under "domains": the missing template
    // is the sole complaint, and the absence of routes is none.
    EXPECT_EQ(
        LoadApplications(R"({"b": {"domain": "b.com", "quirlo_html": "/HTML/pages.html"}})"),
        std::vector<std::string>{"application \"b\": template \"/HTML/pages.html\" not found"});
    // Two routes to one missing folder: said once.
    EXPECT_EQ(LoadApplications(R"({"c": {"domains": ["c.com"],
                                   "routes": ["get:/ ./Missing", "get:/x/ ./Missing", "get:/y/ ./Public"]}})"),
              std::vector<std::string>{"application \"c\": route folder \"./Missing\" not found"});
    // Not a route, not JSON, not a file; the routes beside it still load.
    EXPECT_EQ(LoadApplications(R"({"d": {"domains": ["d.com"],
                                   "routes": ["get:/ ./Public cache", "get:/ ./Public"]}})"),
              std::vector<std::string>{
                  "route \"get:/ ./Public cache\" does not parse, and no routes file has that "
                  "name"});
}

TEST_F(DiagnosticsTest, SiteRulesThatCannotBeUsedAreNamed) {
    tree.Mkdir("cwd/Public");
    tree.Write("site/bin/Errors/404.md", "Nothing here");
    // Sound rules, the error page found below the executable's folder.
    EXPECT_EQ(LoadApplications(R"({"s": {"domains": [""], "routes": ["get:/ ./Public"],
                                   "clean_urls": true, "redirects": ["/old /new 302"],
                                   "error_pages": {"404": "Errors/404.md"}}})"),
              std::vector<std::string>{});
    // "/c /d" has no code and is accepted; the other values each break a rule. The expected order
    // matters too: redirects, the entries of error_pages, clean_urls, and last the file lookup,
    // which is why the 404 page comes after 500. The entry for 200 is refused for its status even
    // though its file exists.
    EXPECT_EQ(LoadApplications(R"({"s": {"domains": [""], "routes": ["get:/ ./Public"],
                                   "clean_urls": "yes",
                                   "redirects": ["/old //evil.example", "/a /b 200", "/c /d"],
                                   "error_pages": {"404": "Errors/gone.md", "200": "Errors/404.md",
                                                   "500": ["Errors/500.md"]}}})"),
              (std::vector<std::string>{
                  "application \"s\": redirect \"/old //evil.example\": TO begins with \"//\", "
                  "which names another host",
                  "application \"s\": redirect \"/a /b 200\": CODE must be 301, 302, 307 or 308",
                  "application \"s\": error_pages: \"200\" is no error status (400 to 599)",
                  "application \"s\": error_pages: the page for 500 must be a file name",
                  "application \"s\": clean_urls must be true or false",
                  "application \"s\": error page \"Errors/gone.md\" for 404 not found"}));
}

TEST_F(DiagnosticsTest, AnHTTPSRedirectThatCannotWorkIsNamed) {
    auto problems = [&](const std::string& servers) {
        std::string trace = CaptureStderr([&] {
            Models::KovraModel kovra;
            kovra.Request = &driver;
            settings =
                Managers::NewSettingsManager(kovra, Json(R"({"http_servers":)" + servers + "}"));
            kovra.Settings = settings.get();
            // Called for the problems it reports; the names it returns are not used.
            Managers::ServerEntryNames(kovra);
        });
        return Problems(trace);
    };
    EXPECT_EQ(problems(R"({"plain": {"port": 80, "redirect_https": 443}})"),
              std::vector<std::string>{});
    // "443" is refused because it is a text, 70000 because it exceeds 65535. "other" is expected
    // before "plain" although it is written second.
    EXPECT_EQ(problems(R"({"plain": {"port": 80, "redirect_https": "443"},
                          "other": {"port": 81, "redirect_https": 70000}})"),
              (std::vector<std::string>{
                  "server \"other\": redirect_https must be the HTTPS port, a whole number from 1 "
                  "to 65535",
                  "server \"plain\": redirect_https must be the HTTPS port, a whole number from 1 "
                  "to 65535"}));
    // The port itself is valid here; the certificate makes this an HTTPS server, which leaves the
    // redirect without effect.
    EXPECT_EQ(problems(R"({"secure": {"port": 443, "certificate": "c.pem",
                                       "certificate_key": "k.pem", "redirect_https": 443}})"),
              std::vector<std::string>{"server \"secure\": redirect_https does nothing on an HTTPS "
                                       "server (one with a certificate)"});
}

}  // namespace
