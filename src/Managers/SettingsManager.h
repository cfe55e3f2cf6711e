#pragma once
// The settings manager: answers every configuration lookup. Three stores (start-up values,
// settings, secrets) over a small built-in dictionary. Everything is loaded once, in
// NewSettingsManager; afterwards the stores are only read, so any number of threads may call
// Get at once.

#include <memory>
#include <string>
#include <string_view>

#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Managers {

// The built-in settings: "default_settings_files" and "default_secrets_files", the lists of
// the five files each phase reads when nothing names others.
extern const Utils::Value default_settings;

class SettingsManager : public Interfaces::SettingsInterface {
  public:
    // An empty manager: `inputs` become the start-up values (a dictionary is copied, a list
    // of dictionaries merged with later ones winning). Loads nothing; see NewSettingsManager.
    SettingsManager(Models::KovraModel kovra, const Utils::Value& inputs);

    // The value of the first of `keys` (a key or a list of alternative keys) found in, in
    // this order: this call's `inputs`, the secrets, the start-up values, the settings, the
    // built-in settings. The first source holding one of the keys decides, even with null.
    // `*_default` (or null) when nothing is found.
    Utils::Value Get(const Utils::Value& keys, const Utils::Value& inputs,
                     const Utils::Value* _default = nullptr) const override;

    // Loads the settings source `inputs` (anything LoadJSON takes) and merges each dictionary
    // found into the settings: an existing name is replaced only with `overwrite`; header
    // keys for `header` are skipped.
    void Add(const Utils::Value& inputs, bool overwrite, std::string_view header);
    // The same into the secrets.
    void AddSecrets(const Utils::Value& inputs, bool overwrite, std::string_view header);

    const Models::KovraModel& GetKovra() const { return kovra; }
    // The stores as loaded (each a dictionary), for a check of what they hold.
    const Utils::Value& StartupValues() const { return inputs; }
    const Utils::Value& LoadedSettings() const { return settings; }
    const Utils::Value& LoadedSecrets() const { return secrets; }
    // Neither start-up values nor loaded settings hold anything.
    bool IsEmpty() const;

  private:
    friend Utils::Value GetSettings(const SettingsManager& _self, const Utils::Value& keys,
                                    const Utils::Value& inputs, const Utils::Value* _default);
    void merge_into(const Utils::Value& store, const Utils::Value& inputs, bool overwrite,
                    std::string_view header) const;

    Models::KovraModel kovra;
    // Each a dictionary; held as values so a lookup searches them without wrapping.
    Utils::Value inputs;
    Utils::Value settings;
    Utils::Value secrets;
};

// Builds the manager and loads the settings, then the secrets: each list of sources is
// looked up through the manager itself ("default_settings_files", "default_settings",
// "settings_files", "settings", then the same four for secrets), so start-up values and
// files already loaded can name further files. `kovra.Request` must hold the path driver.
std::unique_ptr<SettingsManager> NewSettingsManager(Models::KovraModel kovra,
                                                    const Utils::Value& inputs);

// The lookup behind Get.
Utils::Value GetSettings(const SettingsManager& _self, const Utils::Value& keys,
                         const Utils::Value& inputs, const Utils::Value* _default = nullptr);

}  // namespace Managers
