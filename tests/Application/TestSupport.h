#pragma once
// Helpers shared by the builder tests: JSON literals as configuration values, and a
// one-language stand-in for the translations manager: the first key of the request that
// has a sentence wins, else the first text of the request, else the default; placeholders
// are filled when variables are given. Enough for the builders, which only read sentences.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Interfaces/Interfaces.h"
#include "JsonText.h"
#include "Models/KovraModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

class FakeI18N : public Interfaces::I18NInterface {
  public:
    explicit FakeI18N(Utils::Dictionary sentences = {}) : sentences_(std::move(sentences)) {}

    std::string GetRaw(const Utils::Value& texts, const std::string& _default = "") const override {
        for (const std::string& key : Utils::GetKeys(texts)) {
            auto it = sentences_.find(key);
            if (it == sentences_.end()) continue;
            const std::string* sentence = it->second.As<std::string>();
            return sentence ? *sentence : _default;
        }
        Utils::TextList strings = Utils::GetStrings(texts);
        return strings.empty() ? _default : strings.front();
    }

    std::string Get(const Utils::Value& texts, const Utils::Value& inputs,
                    const std::string& _default = "") const override {
        std::string text = GetRaw(texts, _default);
        return inputs.IsNull() ? text : Utils::StringVariables(text, inputs);
    }

  private:
    Utils::Dictionary sentences_;
};

// A value as it would arrive from a configuration file (every number a floating number).
inline Utils::Value J(std::string_view json) { return Json(json); }

// A list of items as the component builder takes it.
inline Utils::ItemList Items(Utils::List items) {
    return Utils::ItemList{std::make_shared<Utils::List>(std::move(items))};
}

// The builders as start-up makes them: translations (here the stand-in), the attribute
// builder, then the component builder with its licence badges.
struct ComponentBuilders {
    explicit ComponentBuilders(Utils::Dictionary sentences = {}) : i18n(std::move(sentences)) {
        Models::KovraModel kovra;
        kovra.I18N = &i18n;
        attributes = Application::NewAttributes(kovra);
        kovra.Attributes = attributes.get();
        components = Application::NewComponents(kovra);
    }

    FakeI18N i18n;
    std::unique_ptr<Application::Attributes> attributes;
    std::unique_ptr<Application::Components> components;
};
