#pragma once
// Small stand-ins for the managers a routes manager reaches through its record.

#include <string>

#include "Interfaces/Interfaces.h"
#include "Models/RequestModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace routes_test {

// The entry first, then one dictionary of settings.
class FakeSettings : public Interfaces::SettingsInterface {
  public:
    Utils::Value Get(const Utils::Value& keys, const Utils::Value& inputs,
                     const Utils::Value* _default = nullptr) const override {
        return Utils::GetValue<Utils::Value>(
            keys, Utils::MakeList({inputs, Utils::Value(settings)}), _default);
    }
    Utils::DictionaryPtr settings = std::make_shared<Utils::Dictionary>();
};

// One language of sentences; a key without a sentence comes back as the first text.
class FakeI18N : public Interfaces::I18NInterface {
  public:
    std::string GetRaw(const Utils::Value& texts, const std::string& _default) const override {
        for (const std::string& key : Utils::GetKeys(texts)) {
            auto found = sentences.find(key);
            if (found != sentences.end()) return found->second;
        }
        Utils::TextList all = Utils::GetStrings(texts);
        return all.empty() ? _default : all.front();
    }
    std::string Get(const Utils::Value& texts, const Utils::Value& inputs,
                    const std::string& _default) const override {
        std::string text = GetRaw(texts, _default);
        return inputs.IsNull() ? text : Utils::StringVariables(text, inputs);
    }
    std::map<std::string, std::string> sentences;
};

inline Models::RequestModel Request(const std::string& domain, const std::string& url) {
    Models::RequestModel request;
    request.Domain = domain;
    request.Method = "get";
    request.URL = url;
    return request;
}

}  // namespace routes_test
