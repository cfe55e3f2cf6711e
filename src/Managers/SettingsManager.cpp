/*
 * Fills one application's settings and secrets and answers lookups over them. NewSettingsManager
 * works through the loading keys in order: it looks up a key's sources with the manager's own Get,
 * then hands them to merge_into, which lets the path driver load them and copies the entries found
 * into a store. Settings are loaded before secrets, and the two stay in separate stores because
 * GetSettings ranks them differently. When no settings result, the places searched are reported as
 * a configuration problem.
 */
#include "Managers/SettingsManager.h"

#include <algorithm>

#include "Drivers/URLPathDriver.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Managers {

namespace {

// Given to IsKovraKey during a merge: entry names it recognises under this header are left out of
// the stores.
constexpr std::string_view kHeader = "Kovra";

// The keys each loading phase looks up, in order: built-in lists first, so that start-up
// values and loaded files can replace them or name files of their own.
constexpr std::string_view kSettingsKeys[] = {"default_settings_files", "default_settings",
                                              "settings_files", "settings"};
// Merged with overwriting, so a name found under both "secrets_files" and "secrets" ends with the
// value from "secrets".
constexpr std::string_view kSecretsKeys[] = {"default_secrets_files", "default_secrets",
                                             "secrets_files", "secrets"};

Utils::Value FileList(std::initializer_list<const char*> names) {
    Utils::List list;
    for (const char* name : names) list.emplace_back(name);
    return Utils::MakeList(std::move(list));
}

// The file names a settings source holds (texts that are not inline JSON), in order.
void CollectFileNames(const Utils::Value& source, Utils::TextList& names, int depth = 0) {
    // As deep as the loader follows texts into texts.
    if (depth > 16) return;
    if (const std::string* text = source.As<std::string>()) {
        Utils::Value decoded;
        // Text that decodes is followed instead of being taken as a name: ["a.json", "b.json"]
        // written as one text gives two names, while an inline dictionary gives none.
        if (Utils::JSONDecode(*text, decoded))
            CollectFileNames(decoded, names, depth + 1);
        else
            names.push_back(*text);
    } else if (const Utils::ListPtr* list = source.As<Utils::ListPtr>(); list && *list) {
        for (const Utils::Value& element : **list) CollectFileNames(element, names, depth + 1);
    } else if (const Utils::TextList* texts = source.As<Utils::TextList>()) {
        for (const std::string& text : *texts)
            CollectFileNames(Utils::Value(text), names, depth + 1);
    }
}

bool IsEmptyStore(const Utils::Value& store) {
    const Utils::DictionaryPtr* dictionary = store.As<Utils::DictionaryPtr>();
    return !dictionary || !*dictionary || (*dictionary)->empty();
}

// Says so when none of the settings files named exists: every place the path driver tried.
void ReportNoSettingsFile(const Models::KovraModel& kovra, const Utils::TextList& names) {
    // Without a path driver no place can be worked out, so nothing is reported.
    const Interfaces::URLPathInterface* paths = kovra.Request;
    if (!paths) return;
    for (const std::string& name : names) {
        if (Drivers::FileExists(paths->GetAbsolutePath(name))) return;
    }
    Utils::TextList places;
    const auto* driver = dynamic_cast<const Drivers::URLPathDriver*>(paths);
    for (const std::string& name : names) {
        // Root paths are known only to the concrete driver; for another implementation the single
        // empty root makes each name stand as its own place.
        const Utils::TextList no_roots{""};
        for (const std::string& root : driver ? driver->GetRootPaths() : no_roots) {
            std::string joined = root.empty() ? name : root;
            if (!root.empty()) joined.append(paths->GetSlash()).append(name);
            std::string place = paths->FixPath(joined);
            // Different roots and names can lead to the same fixed path; it is listed once, where
            // it first came up.
            if (std::find(places.begin(), places.end(), place) == places.end())
                places.push_back(std::move(place));
        }
    }
    std::string problem = "no settings file found; looked for ";
    for (size_t i = 0; i < places.size(); ++i) {
        if (i) problem += ", ";
        problem += places[i];
    }
    if (places.empty()) problem += "no file at all (no settings file is named)";
    Models::ReportConfigurationProblem(problem);
}

}  // namespace

// Asked last by GetSettings, so a list given elsewhere under the same key replaces the whole
// built-in list and is not joined to it.
const Utils::Value default_settings = Utils::MakeDictionary({
    {"default_settings_files",
     FileList({"/Public/json/Kovra.settings.json", "/JSON/Kovra.settings.json",
               "/Public/json/Kovra.go.settings.json", "/JSON/Kovra.go.settings.json",
               "Kovra.go.settings.json"})},
    {"default_secrets_files",
     FileList({"/Public/json/Kovra.secrets.json", "/JSON/Kovra.secrets.json",
               "/Public/json/Kovra.go.secrets.json", "/JSON/Kovra.go.secrets.json",
               "Kovra.go.secrets.json"})},
});

// Both stores start as fresh dictionaries because merge_into writes through the pointer they hold
// and does nothing for a store without one.
SettingsManager::SettingsManager(Models::KovraModel kovra, const Utils::Value& inputs)
    : kovra(kovra),
      inputs(Utils::GetDictionary(inputs, true)),
      settings(Utils::MakeDictionary()),
      secrets(Utils::MakeDictionary()) {}

Utils::Value GetSettings(const SettingsManager& _self, const Utils::Value& keys,
                         const Utils::Value& inputs, const Utils::Value* _default) {
    Utils::TextList key_list = Utils::GetKeys(keys);
    if (!key_list.empty()) {
        // Secrets beat start-up values, which beat anything loaded from settings files.
        const Utils::Value* sources[] = {&inputs, &_self.secrets, &_self.inputs, &_self.settings,
                                         &default_settings};
        // The first source that reports the key found ends the search, so values are never
        // combined across sources. With a key in the call's inputs, the secrets and the start-up
        // values, the call's inputs win.
        for (const Utils::Value* source : sources) {
            auto [value, found] = Utils::get_value<Utils::Value>(key_list, *source);
            if (found) return value;
        }
    }
    // Also reached when no key was given; a null default yields an empty value.
    return _default ? *_default : Utils::Value();
}

// Start-up values count, so an application configured without files is not reported as lacking
// them. Secrets and the built-in defaults do not count.
bool SettingsManager::IsEmpty() const { return IsEmptyStore(inputs) && IsEmptyStore(settings); }

Utils::Value SettingsManager::Get(const Utils::Value& keys, const Utils::Value& inputs,
                                  const Utils::Value* _default) const {
    return GetSettings(*this, keys, inputs, _default);
}

// Can be const because it changes the dictionary the store points to, not the store itself.
void SettingsManager::merge_into(const Utils::Value& store, const Utils::Value& inputs,
                                 bool overwrite, std::string_view header) const {
    const Utils::DictionaryPtr* target = store.As<Utils::DictionaryPtr>();
    if (!kovra.Request || !target) return;
    Utils::Dictionary& entries = **target;
    kovra.Request->LoadJSON(
        inputs,
        [&](const Utils::Value& found) {
            const Utils::DictionaryPtr* dictionary = found.As<Utils::DictionaryPtr>();
            if (!dictionary || !*dictionary) return;
            for (const auto& [name, value] : **dictionary) {
                if (Utils::IsKovraKey(Utils::Value(name), header)) continue;
                // The merge is one level deep: with "port" stored as 80 and found as 8080,
                // overwriting leaves 8080 and otherwise 80 stays, and a nested dictionary is
                // replaced or kept whole.
                if (overwrite)
                    entries.insert_or_assign(name, value);
                else
                    entries.emplace(name, value);
            }
        },
        true);
}

void SettingsManager::Add(const Utils::Value& inputs, bool overwrite, std::string_view header) {
    merge_into(settings, inputs, overwrite, header);
}

void SettingsManager::AddSecrets(const Utils::Value& inputs, bool overwrite,
                                 std::string_view header) {
    merge_into(secrets, inputs, overwrite, header);
}

std::unique_ptr<SettingsManager> NewSettingsManager(Models::KovraModel kovra,
                                                    const Utils::Value& inputs) {
    auto manager = std::make_unique<SettingsManager>(kovra, inputs);
    // Each key is looked up in the manager as it stands, so a file loaded under one key can
    // name the sources of the keys after it.
    Utils::TextList settings_files;
    for (std::string_view key : kSettingsKeys) {
        Utils::Value sources = manager->Get(Utils::Value(key), Utils::Value());
        // Gathered only for the report below; loading works from the sources themselves.
        CollectFileNames(sources, settings_files);
        manager->Add(sources, true, kHeader);
    }
    // Asked once every settings key has been tried, since any one of them may have filled the
    // store.
    if (manager->IsEmpty()) ReportNoSettingsFile(kovra, settings_files);
    for (std::string_view key : kSecretsKeys)
        manager->AddSecrets(manager->Get(Utils::Value(key), Utils::Value()), true, kHeader);
    return manager;
}

}  // namespace Managers
