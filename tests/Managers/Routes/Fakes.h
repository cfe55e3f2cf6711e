#pragma once
// Small stand-ins for the managers a routes manager reaches through its record, and a
// scratch folder that a test fills with a site.

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kovra-routes-XXXXXX").string();
        root = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes `content` at `relative` below the root, making folders on the way.
    std::string Write(const std::string& relative, const std::string& content) const {
        std::filesystem::path file = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string Path(const std::string& relative = "") const {
        return relative.empty() ? root : (std::filesystem::path(root) / relative).string();
    }

    std::string root;
};

inline Models::RequestModel Request(const std::string& domain, const std::string& url) {
    Models::RequestModel request;
    request.Domain = domain;
    request.Method = "get";
    request.URL = url;
    return request;
}

}  // namespace routes_test
