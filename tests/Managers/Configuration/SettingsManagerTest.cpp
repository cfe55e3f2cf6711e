/*
 * Checks where settings come from and which source wins. Each test writes JSON files into a
 * temporary site, builds a settings manager from them and optional start-up values, and reads the
 * result back through Find. Files are read while the manager is being built, so a test has to
 * write or remove them before it calls Load; a manager built earlier is not expected to change.
 * The expected values fix the order of files, of stores and of keys, and what happens to broken
 * files and header keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "Drivers/URLPathDriver.h"
#include "JsonText.h"
#include "Managers/SettingsManager.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"
#include "Utils/Utils.h"

namespace {

using Utils::Value;

// A site whose executable sits in site/bin, run from an empty working directory, so the
// default files are found only where a test puts them.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { here.emplace(tree.Mkdir("cwd")); }

    // The record carries only the driver, whose executable path decides where the default files
    // are looked for.
    std::unique_ptr<Managers::SettingsManager> Load(const Value& inputs = Value()) {
        Models::KovraModel kovra;
        kovra.Request = &driver;
        return Managers::NewSettingsManager(kovra, inputs);
    }
    std::string Write(const std::string& relative, const std::string& content) {
        return tree.Write(relative, content);
    }
    // The JSON of what Get finds for `keys`, "default" when nothing is found.
    static std::string Find(const Managers::SettingsManager& settings, const Value& keys,
                            const Value& inputs = Value()) {
        // Passed by pointer so that Get can return it when nothing is found, which keeps a missing
        // key apart from a stored null. A stored text "default" would look the same as a missing
        // one, so tests should not use that value.
        const Value fallback("default");
        Value found = settings.Get(keys, inputs, &fallback);
        return found == fallback ? "default" : Utils::JSONEncode(found);
    }

    TempTree tree;
    Drivers::URLPathDriver driver{Models::KovraModel{}, tree.Path("site/bin/kovra")};
    std::optional<WorkingDirectory> here;
};

TEST_F(SettingsTest, NothingConfiguredLeavesTheBuiltInLists) {
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("default_settings_files")),
              R"(["/Public/json/Kovra.settings.json","/JSON/Kovra.settings.json",)"
              R"("/Public/json/Kovra.go.settings.json","/JSON/Kovra.go.settings.json",)"
              R"("Kovra.go.settings.json"])");
    EXPECT_EQ(Find(*settings, Value("default_secrets_files")),
              R"(["/Public/json/Kovra.secrets.json","/JSON/Kovra.secrets.json",)"
              R"("/Public/json/Kovra.go.secrets.json","/JSON/Kovra.go.secrets.json",)"
              R"("Kovra.go.secrets.json"])");
    EXPECT_EQ(Find(*settings, Value("port")), "default");
    EXPECT_TRUE(settings->Get(Value("port"), Value()).IsNull());
    EXPECT_EQ(settings->GetKovra().Request, &driver);
    // The record was filled before this manager existed, so it does not point back to it.
    EXPECT_EQ(settings->GetKovra().Settings, nullptr);
    EXPECT_EQ(settings->GetKovra().I18N, nullptr);
}

// The four files answer to four different names in the default list, so all are loaded and merged.
// The title goes from "public" to "json", "json go" and finally "go", while keys found in one file
// only are kept.
TEST_F(SettingsTest, DefaultFilesLoadInListOrderLaterOnesWinning) {
    Write("site/Public/json/Kovra.settings.json", R"({"title":"public","public":true})");
    Write("site/bin/JSON/Kovra.settings.json", R"({"title":"json","json":1})");
    Write("site/bin/JSON/Kovra.go.settings.json", R"({"title":"json go"})");
    Write("Kovra.go.settings.json", R"({"title":"go","go":1})");
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("title")), R"("go")");
    EXPECT_EQ(Find(*settings, Value("public")), "true");
    EXPECT_EQ(Find(*settings, Value("json")), "1");
    EXPECT_EQ(Find(*settings, Value("go")), "1");
}

// Both files are candidates for the same listed name. The working directory is tried first and
// ends the search, so the other file is not merged in and its "bin" stays unknown.
TEST_F(SettingsTest, OnlyTheFirstCandidateOfAFileNameLoads) {
    Write("site/bin/Kovra.go.settings.json", R"({"title":"next to the executable","bin":1})");
    Write("cwd/Kovra.go.settings.json", R"({"title":"working directory"})");
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("title")), R"("working directory")");
    EXPECT_EQ(Find(*settings, Value("bin")), "default");
}

// Start-up values are consulted before the default files are looked for, so an empty list there
// keeps an existing file from being read.
TEST_F(SettingsTest, StartUpValuesCanEmptyTheDefaultFileList) {
    Write("site/bin/JSON/Kovra.settings.json", R"({"title":"json"})");
    auto settings = Load(Json(R"({"default_settings_files":[]})"));
    EXPECT_EQ(Find(*settings, Value("title")), "default");
}

// The port is set at each level and the levels are taken away one by one: 83 from the call, 81
// from the secrets, 82 from start-up, 80 from the file. "host" is in no secret, so start-up beats
// the file.
TEST_F(SettingsTest, LookupOrderCallSecretsStartUpSettingsDefaults) {
    Write("site/bin/JSON/Kovra.settings.json", R"({"port":80,"host":"file"})");
    std::string secrets = Write("site/bin/JSON/Kovra.secrets.json", R"({"port":81})");

    auto with_secret = Load(Json(R"({"port":82,"host":"start-up"})"));
    EXPECT_EQ(Find(*with_secret, Value("port")), "81");
    EXPECT_EQ(Find(*with_secret, Value("host")), R"("start-up")");
    EXPECT_EQ(Find(*with_secret, Value("port"), Json(R"({"port":83})")), "83");
    // The call's own inputs may be a list of sources, searched in order.
    EXPECT_EQ(Find(*with_secret, Value("port"), Json(R"([{"x":0},[{"port":84}],{"port":85}])")),
              "84");

    std::filesystem::remove(secrets);
    EXPECT_EQ(Find(*Load(Json(R"({"port":82})")), Value("port")), "82");
    EXPECT_EQ(Find(*Load(), Value("port")), "80");
    // Start-up values given as a list of dictionaries merge, later ones winning.
    EXPECT_EQ(Find(*Load(Json(R"([{"port":1},{"port":2}])")), Value("port")), "2");
}

// Within one source the first key of the list wins. Across sources the order of the sources
// decides: a call with "port" 1 beats the stored "http_port" 2, although "http_port" is asked for
// first.
TEST_F(SettingsTest, KeyListsSourceOrderBeforeKeyOrder) {
    Write("site/bin/JSON/Kovra.settings.json", R"({"http_port":2,"port":3,"my-key":4})");
    auto settings = Load();
    Value keys = Json(R"(["http_port","port"])");
    EXPECT_EQ(Find(*settings, keys), "2");
    EXPECT_EQ(Find(*settings, Json(R"(["port","http_port"])")), "3");
    EXPECT_EQ(Find(*settings, keys, Json(R"({"port":1})")), "1");
    // Texts that are not keys are never looked up.
    EXPECT_EQ(Find(*settings, Value("my-key")), "default");
    // The unusable text is passed over and the nested list is searched like a flat one.
    EXPECT_EQ(Find(*settings, Json(R"(["bad key",["port"]])")), "3");
    EXPECT_EQ(Find(*settings, Value()), "default");

    Write("site/bin/JSON/Kovra.secrets.json", R"({"port":1})");
    // A new manager is loaded because the secrets file was written after the first one was built.
    EXPECT_EQ(Find(*Load(), keys), "1");
}

// Names ending in _end, or starting with the header word and ending in _start, are dropped. The
// header word alone is not enough, so "Kovra_main" is stored.
TEST_F(SettingsTest, HeaderKeysAreNotStoredAndNullIs) {
    Write("site/bin/JSON/Kovra.settings.json",
          R"({"Kovra_main_start":1,"name":"n","list_end":2,"Kovra_main":3,"maybe":null})");
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("name")), R"("n")");
    EXPECT_EQ(Find(*settings, Value("Kovra_main")), "3");
    EXPECT_EQ(Find(*settings, Value("Kovra_main_start")), "default");
    EXPECT_EQ(Find(*settings, Value("list_end")), "default");
    // A stored null is found: the caller's default does not replace it.
    EXPECT_EQ(Find(*settings, Value("maybe")), "null");
}

// The list of objects merges in order, giving "b" the value 2. The other three files add nothing:
// one begins with a byte-order mark, one is cut off, one is a list without objects. None of them
// stops the last file from loading.
TEST_F(SettingsTest, ListsOfObjectsAndBrokenFiles) {
    Write("site/bin/JSON/Kovra.settings.json", R"([{"a":1,"b":1},{"b":2}])");
    Write("site/bin/JSON/Kovra.go.settings.json", "\xEF\xBB\xBF{\"bom\":1}");
    Write("site/bin/Public/json/Kovra.settings.json", R"({"broken":)");
    Write("site/bin/Public/json/Kovra.go.settings.json", R"([1,"x",null,true])");
    Write("cwd/Kovra.go.settings.json", R"({"last":1})");
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("a")), "1");
    EXPECT_EQ(Find(*settings, Value("b")), "2");
    EXPECT_EQ(Find(*settings, Value("bom")), "default");
    EXPECT_EQ(Find(*settings, Value("broken")), "default");
    EXPECT_EQ(Find(*settings, Value("last")), "1");
}

// The settings file names a second settings file, a secrets file and inline settings; the secrets
// file names a further one in turn. A file may be given as a single text or inside a list.
TEST_F(SettingsTest, SettingsNameFurtherSettingsAndSecrets) {
    std::string second = Write("more/second.json", R"({"title":"second"})");
    std::string secret = Write("more/secret.json", R"({"token":"s","title":"secret"})");
    std::string more_secret = Write("more/more-secret.json", R"({"extra":"x"})");
    Write("site/bin/JSON/Kovra.settings.json", R"({"title":"first","keep":1,"settings_files":")" +
                                                   second + R"(","secrets_files":[")" + secret +
                                                   R"("],"settings":{"inline":true}})");
    Write("site/bin/JSON/Kovra.secrets.json", R"({"secrets":")" + more_secret + R"("})");
    auto settings = Load();
    // The secret wins over both settings files.
    EXPECT_EQ(Find(*settings, Value("title")), R"("secret")");
    EXPECT_EQ(Find(*settings, Value("keep")), "1");
    EXPECT_EQ(Find(*settings, Value("inline")), "true");
    EXPECT_EQ(Find(*settings, Value("token")), R"("s")");
    EXPECT_EQ(Find(*settings, Value("extra")), R"("x")");

    // With the secret gone, the title falls back to the second settings file, which shows that a
    // named file overrides the one naming it. The missing file does not stop the load.
    std::filesystem::remove(secret);
    EXPECT_EQ(Find(*Load(), Value("title")), R"("second")");
}

// The file refers to itself under both keys, once as a text and once in a list. Load has to return
// at all for the check to be reached.
TEST_F(SettingsTest, AFileThatNamesItselfStillLoadsAndEnds) {
    std::string self = tree.Path("site/bin/Kovra.go.settings.json");
    Write("site/bin/Kovra.go.settings.json",
          R"({"v":1,"settings_files":")" + self + R"(","settings":[")" + self + R"("]})");
    auto settings = Load();
    EXPECT_EQ(Find(*settings, Value("v")), "1");
}

TEST_F(SettingsTest, AddMergesWithOrWithoutOverwrite) {
    auto settings = Load();
    // Add accepts JSON as text. Without overwrite the first "a" stays while the new "b" is still
    // stored.
    settings->Add(Value(R"({"a":1})"), false, "Kovra");
    settings->Add(Value(R"({"a":2,"b":2,"x_end":1})"), false, "Kovra");
    EXPECT_EQ(Find(*settings, Value("a")), "1");
    EXPECT_EQ(Find(*settings, Value("b")), "2");
    EXPECT_EQ(Find(*settings, Value("x_end")), "default");
    settings->Add(Value(R"({"a":3})"), true, "Kovra");
    EXPECT_EQ(Find(*settings, Value("a")), "3");
    // Secrets are a store of their own, searched first.
    settings->AddSecrets(Json(R"([{"a":4},{"a":5}])"), false, "Kovra");
    EXPECT_EQ(Find(*settings, Value("a")), "4");
    // Another header word marks other keys.
    settings->Add(Value(R"({"Site_x_start":1,"Kovra_y_start":2})"), true, "Site");
    EXPECT_EQ(Find(*settings, Value("Site_x_start")), "default");
    EXPECT_EQ(Find(*settings, Value("Kovra_y_start")), "2");
}

TEST_F(SettingsTest, BuiltInSettingsHoldExactlyTheTwoLists) {
    const Utils::DictionaryPtr* entries = Managers::default_settings.As<Utils::DictionaryPtr>();
    // Ends the test if the built-in settings are not a dictionary, before their keys are read.
    ASSERT_NE(entries, nullptr);
    Utils::TextList keys = Utils::GetMapKeys(Managers::default_settings);
    // Sorted so that the comparison does not depend on the order in which the keys are returned.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (Utils::TextList{"default_secrets_files", "default_settings_files"}));
}

}  // namespace
