#pragma once
// The translations manager: sentences by language and key. Loaded once, in NewI18NManager,
// from the sources the settings name; afterwards only read, so any number of threads may
// call Get and GetRaw at once. A lookup never fails: without a sentence, the first text of
// the request comes back.

#include <memory>
#include <string>
#include <string_view>

#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Managers {

class I18NManager : public Interfaces::I18NInterface {
  public:
    // An empty store with english selected; loads nothing (see NewI18NManager).
    explicit I18NManager(Models::KovraModel kovra);

    // Loads the translation source `inputs` (anything LoadJSON takes: objects from language
    // names to objects of sentences) into the store. An existing sentence is replaced only
    // with `overwrite`; header keys for `header` are skipped.
    void Add(const Utils::Value& inputs, bool overwrite, std::string_view header);

    // The sentence of the first key of `texts` (a text or a list of texts, nested at will)
    // that has one: the selected language first, then the default one, then the others in
    // name order. A sentence may be a text or a list of texts (joined without separator);
    // any other value gives `_default`. Nothing found: the first text of `texts`, else
    // `_default`.
    std::string GetRaw(const Utils::Value& texts, const std::string& _default = "") const override;
    // GetRaw, then its {key} placeholders filled from `inputs` (a dictionary or a list of
    // dictionaries) when `inputs` is not null.
    std::string Get(const Utils::Value& texts, const Utils::Value& inputs,
                    const std::string& _default = "") const override;

    const Models::KovraModel& GetKovra() const { return kovra; }

  private:
    Models::KovraModel kovra;
    std::string default_language = "english";
    std::string language_selected = "english";
    Utils::DictionaryOfDictionaries sentences;
};

// Builds the manager and loads the sources the settings give under "default_i18n_files",
// "default_i18n", "i18n_files" and "i18n", in that order, later ones winning. `inputs` is
// accepted and not used. `kovra.Request` and `kovra.Settings` must be filled.
std::unique_ptr<I18NManager> NewI18NManager(Models::KovraModel kovra, const Utils::Value& inputs);

}  // namespace Managers
