// The configuration check as a new user meets it: every mistake that loading would pass
// over in silence gives one line saying what to fix, and a configuration that uses every
// key the system reads gives none.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Application/Kovra.h"
#include "JsonText.h"
#include "Managers/ConfigurationCheck.h"
#include "Support/CaptureStderr.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"

namespace {

// Picks the problem lines out of everything written to stderr and drops the prefix. They are
// sorted so that tests do not depend on the order in which the checks run. A problem has to fit on
// one line, as anything after a line break lacks the prefix and is lost.
std::vector<std::string> Problems(const std::string& trace) {
    std::vector<std::string> problems;
    std::istringstream in(trace);
    const std::string prefix = "Configuration problem: ";
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line, so a line
        // that merely mentions the prefix further on is not taken.
        if (line.rfind(prefix, 0) == 0) problems.push_back(line.substr(prefix.size()));
    }
    std::sort(problems.begin(), problems.end());
    return problems;
}

// Gives each test a small site of its own and makes it the working directory, because the settings
// under test use relative paths such as ./Public and i18n.json. The folder and files must exist
// before a check runs, or correct settings would be reported as well.
class ConfigurationCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.Mkdir("site/Public");
        tree.Write("site/HTML/page.html", "{contents}");
        tree.Write("site/i18n.json", R"({"english": {"home": "Home"}})");
        here.emplace(tree.Path("site"));
    }

    // The problems CheckKovra names for the settings `settings`, sorted, and its count.
    std::vector<std::string> Check(const std::string& settings, int* counted = nullptr) {
        // The check reports in two ways, lines on stderr and a count in its summary. Both are
        // taken from one run, so a test can see whether they agree.
        Application::ConfigurationSummary summary;
        std::string trace =
            CaptureStderr([&] { summary = Application::CheckKovra(Json(settings)); });
        if (counted) *counted = summary.problems;
        return Problems(trace);
    }

    TempTree tree;
    // Optional because the folder can be entered only once SetUp has created it. Declared after
    // the tree, it is destroyed before it.
    std::optional<WorkingDirectory> here;
};

TEST_F(ConfigurationCheckTest, EveryKeyTheSystemReadsPassesUnremarked) {
    // Starts at a value no check returns, so the 0 expected below must really have been written by
    // Check.
    int counted = -1;
    // Holds both spellings of the server keys, such as host and http_driver_host or port and
    // http_port. When the system learns to read a new key, add it here: if the check does not know
    // it, it shows up as an unknown key. The route's last word, cache, has to name a header set
    // under options.
    EXPECT_EQ(Check(R"({
        "http_servers": {
            "www": {"host": "127.0.0.1", "port": 38080, "reuse_port": true, "autorun": false,
                    "access_log": "access.log", "access_log_format": "json",
                    "trusted_proxies": ["10.0.0.0/8", "::1", "192.0.2.7"]},
            "old": {"http_driver_host": "", "http_port": 8080, "http_autorun": false}},
        "metrics_address": "127.0.0.1:9105",
        "i18n_files": ["i18n.json"],
        "page_reuse_bytes": 1000,
        "applications": {"site": {
            "domains": [""], "alternative_domains": {"a.example": ".example"},
            "quirlo_html": "/HTML/page.html", "page_size_limit": 65536,
            "follow_symlinks_outside": false, "serve_dotfiles": false,
            "options": {"cache": {"Cache-Control": "max-age=60"}},
            "name": "Site", "charset": "utf-8", "class": ["a", "b"], "scripts": "x.js",
            "menu": ["/about", ["/", null, "home", "Home"], ["/x", "_blank", "x"]],
            "licenses": [["MIT"]], "path": ".",
            "Kovra_part_pages_start": "", "pages_end": "",
            "routes": ["get:/ ./Public * cache", "get:/b/ ./Public"]}}})",
                    &counted),
              std::vector<std::string>{});
    // Checked apart from the lines, as a problem that is counted but printed without the prefix
    // would not show in the list.
    EXPECT_EQ(counted, 0);
}

TEST_F(ConfigurationCheckTest, EachMistakeIsNamedWithWhatToFix) {
    // Each row lists every line its settings give, so a surplus complaint fails as surely as a
    // missing one. Some rows mix right and wrong on purpose: Public/a.log passes because its
    // folder exists, while no/such/folder/a.log does not. Menu entries are numbered from one, so
    // of the four given the second and third are named.
    const struct {
        std::string settings;
        // Without the common prefix and in any order. A suggestion is part of the text only when a
        // known name is near: "asets" gets assets, while "cors" is close to none of the header
        // sets and gets no hint.
        std::vector<std::string> problems;
    } cases[] = {
        {R"({"quirlo_htm": "/HTML/page.html"})",
         {"quirlo_htm: unknown setting; did you mean quirlo_html?"}},
        {R"({"rotues": ["get:/ ./Public"]})", {"rotues: unknown setting; did you mean routes?"}},
        // Keys of an entry at the top, where nothing reads them.
        {R"({"menu": []})",
         {"menu: unknown setting; it is read elsewhere (in an application entry)"}},
        {R"({"http_servers": {"www": {"port": "38280", "prot": 1, "host": 7}}})",
         {"server \"www\": host: a number (7) where a text is wanted",
          "server \"www\": port: a text (\"38280\") where a port number is wanted; write it "
          "without quotes",
          "server \"www\": prot: unknown key; did you mean port?"}},
        {R"({"port": 70000, "reuse_port": "yes"})",
         {"port: 70000 is not a port: a whole number 0-65535",
          "reuse_port: a text (\"yes\") where true or false is wanted"}},
        {R"({"http_servers": {"www": {"access_log_format": "xml",
                                       "trusted_proxies": ["10.0.0.0/33", "proxy"]}},
             "metrics_address": "9105"})",
         {"metrics_address: \"9105\" is not \"host:port\"; for example \"127.0.0.1:9105\"",
          "server \"www\": access_log_format: \"xml\" is no log format; \"combined\" or \"json\" "
          "is wanted",
          "server \"www\": trusted_proxies: \"10.0.0.0/33\" is neither an address nor a network "
          "such as 10.0.0.0/8",
          "server \"www\": trusted_proxies: \"proxy\" is neither an address nor a network such "
          "as 10.0.0.0/8"}},
        {R"({"applications": {"site": {"domains": [""], "rotues": [],
              "options": {"assets": {"Cache-Control": "max-age=60"}, "Set": {"X": {"a": 1}},
                          "bare": "no"},
              "routes": ["get:/ ./Public * asets", "get:/a/ ./Public * cors"]}}})",
         {"application \"site\": options: header set \"Set\": header \"X\": an object "
          "({\"a\":1}) where a text is wanted",
          "application \"site\": options: header set \"bare\": a text where an object of "
          "headers is wanted",
          "application \"site\": route \"get:/ ./Public * asets\": header set \"asets\" does not "
          "exist; did you mean assets?",
          "application \"site\": route \"get:/a/ ./Public * cors\": header set \"cors\" does not "
          "exist",
          "application \"site\": rotues: unknown key; did you mean routes?"}},
        {R"({"http_servers": {"www": {"autorun": false, "access_log": "no/such/folder/a.log"},
                              "ok": {"autorun": false, "access_log": "Public/a.log"}}})",
         {"server \"www\": access_log: \"no/such/folder/a.log\" cannot be written (its folder "
          "no/such/folder is missing or not writable)"}},
        {R"({"i18n_files": ["i18n.json", "missing/i18n.json"]})",
         {"i18n_files: file \"missing/i18n.json\" not found"}},
        {R"({"applications": {"site": {"domains": [""],
              "menu": ["/ok", ["/a", "About"], 7, ["/", null, "home", "Home"]]}}})",
         {"application \"site\": menu: entry 2 [\"/a\",\"About\"]: a menu entry is a link text, "
          "or a list [link, target, name] or [link, target, name, title]",
          "application \"site\": menu: entry 3 7: a menu entry is a link text, or a list [link, "
          "target, name] or [link, target, name, title]"}},
        {R"({"applications": {"site": {"domains": [""],
              "routes": ["/ Public", "/api api:item"]}}})",
         {"application \"site\": route \"/ Public\": \"Public\" names a view, and there are none: "
          "every request it matches answers 503; a folder is written as a path, such as "
          "\"./Public\"",
          "application \"site\": route \"/api api:item\": a target of the form name:thing is not "
          "served: every request it matches answers 500; a folder is written as a path, such as "
          "\"./Public\""}},
        {R"({"http_servers": {"tls": {"port": 0, "autorun": false,
              "certificate": "missing.pem", "certificate_key": "missing.key"}}})",
         {"server \"tls\": certificate missing.pem: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        int counted = -1;
        // Sorted like the result of Check, so rows can be written in the order that reads best.
        std::vector<std::string> expected = c.problems;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Check(c.settings, &counted), expected);
        // The summary must count each printed problem once, also where one server or application
        // has several.
        EXPECT_EQ(counted, static_cast<int>(c.problems.size()));
    }
}

// Two swapped neighbours, one letter missing, added or changed, or a difference in case still lead
// to the known name. The distance allowed has to suit short names: "pt" lacks two letters of
// "port", half of that word, and gets no suggestion.
TEST(ClosestName, OnlyATypingSlipAwayCounts) {
    constexpr std::array<std::string_view, 4> known{"routes", "quirlo_html", "port", "domains"};
    const struct {
        std::string name;
        // Empty when nothing is near enough, which also has to hold for a name far longer than all
        // known ones, like the 200 letters in the last row.
        std::string closest;
    } cases[] = {
        {"rotues", "routes"},           // two neighbours swapped
        {"quirlo_htm", "quirlo_html"},  // one left out
        {"Port", "port"},               // case alone
        {"porrt", "port"},              // one too many
        {"domain5", "domains"},         // one changed
        {"pt", ""},                     // a short name far from all
        {"templates", ""},              // nothing near
        {std::string(200, 'x'), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Managers::ClosestName(c.name, known), c.closest) << c.name;
}

}  // namespace
