/*
 * Holds translated sentences by language and key, and picks one for a page. NewI18NManager fills
 * the store through Add from four settings; GetRaw then searches it language by language, and Get
 * puts variables into what GetRaw returns. Stored values stay as they were loaded and are turned
 * into text only when looked up, so a value that is no sentence shows up at lookup and not at
 * load.
 */
#include "Managers/I18NManager.h"

#include <vector>

#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Managers {

namespace {

constexpr std::string_view kHeader = "Kovra";
// Read in this order with overwriting on, so a later source wins: a sentence in "i18n" replaces
// the one under the same language and key in "default_i18n".
constexpr std::string_view kSourceKeys[] = {"default_i18n_files", "default_i18n", "i18n_files",
                                            "i18n"};

// A sentence as the page shows it; false when the stored value is no sentence at all.
bool SentenceText(const Utils::Value& sentence, std::string& out) {
    if (const std::string* text = sentence.As<std::string>()) {
        out = *text;
        return true;
    }
    if (const Utils::TextList* texts = sentence.As<Utils::TextList>()) {
        out.clear();
        // Parts are joined with nothing between them, so "Hello, " and "world" give "Hello,
        // world"; spaces have to be in the parts.
        for (const std::string& part : *texts) out += part;
        return true;
    }
    if (const Utils::ListPtr* list = sentence.As<Utils::ListPtr>()) {
        // Joined apart from `out`, so a list with a part that is no text fails without leaving
        // half a sentence there. An empty list counts as an empty sentence.
        std::string joined;
        for (const Utils::Value& part : **list) {
            const std::string* text = part.As<std::string>();
            if (!text) return false;
            joined += *text;
        }
        out = std::move(joined);
        return true;
    }
    return false;
}

}  // namespace

I18NManager::I18NManager(Models::KovraModel kovra) : kovra(kovra) {}

void I18NManager::Add(const Utils::Value& inputs, bool overwrite, std::string_view header) {
    if (!kovra.Request) return;
    kovra.Request->LoadJSON(
        inputs,
        [&](const Utils::Value& found) {
            const Utils::DictionaryPtr* languages = found.As<Utils::DictionaryPtr>();
            if (!languages || !*languages) return;
            for (const auto& [language, value] : **languages) {
                const Utils::DictionaryPtr* entries = value.As<Utils::DictionaryPtr>();
                if (!entries || !*entries) continue;
                // Languages from several sources share one store, so a source may add or replace
                // single sentences without repeating the rest.
                Utils::Dictionary& store = sentences[language];
                for (const auto& [key, sentence] : **entries) {
                    if (Utils::IsKovraKey(Utils::Value(key), header)) continue;
                    if (overwrite)
                        store.insert_or_assign(key, sentence);
                    else
                        store.emplace(key, sentence);
                }
            }
        },
        true);
}

std::string I18NManager::GetRaw(const Utils::Value& texts, const std::string& _default) const {
    Utils::TextList keys = Utils::GetKeys(texts);
    if (!keys.empty()) {
        // The selected language, the default one, then every other in name order.
        std::vector<const std::string*> languages = {&language_selected};
        if (default_language != language_selected) languages.push_back(&default_language);
        for (const auto& entry : sentences) {
            if (entry.first != language_selected && entry.first != default_language)
                languages.push_back(&entry.first);
        }
        for (const std::string* language : languages) {
            auto store = sentences.find(*language);
            if (store == sentences.end()) continue;
            // Every key is tried in one language before the next language is looked at. For keys
            // "a" and "b", a selected language holding only "b" gives its "b", even if the default
            // language has "a".
            for (const std::string& key : keys) {
                auto sentence = store->second.find(key);
                if (sentence == store->second.end()) continue;
                std::string text;
                // The first key found ends the search: a stored value that is no sentence gives
                // `_default`, not the next key or language.
                return SentenceText(sentence->second, text) ? text : _default;
            }
        }
    }
    // Reached when no language has any of the keys: the caller's own text, if there is one, goes
    // before `_default`.
    Utils::TextList strings = Utils::GetStrings(texts);
    return strings.empty() ? _default : strings.front();
}

std::string I18NManager::Get(const Utils::Value& texts, const Utils::Value& inputs,
                             const std::string& _default) const {
    std::string text = GetRaw(texts, _default);
    // Null inputs leave the text as stored, variables included. Otherwise they are filled in
    // whatever GetRaw returned, `_default` too.
    if (inputs.IsNull()) return text;
    return Utils::StringVariables(text, inputs);
}

std::unique_ptr<I18NManager> NewI18NManager(Models::KovraModel kovra, const Utils::Value& inputs) {
    (void)inputs;  // accepted like the other managers'; translations come from the settings
    auto manager = std::make_unique<I18NManager>(kovra);
    if (kovra.Settings) {
        for (std::string_view key : kSourceKeys)
            manager->Add(kovra.Settings->Get(Utils::Value(key), Utils::Value()), true, kHeader);
    }
    return manager;
}

}  // namespace Managers
