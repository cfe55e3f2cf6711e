#pragma once
// One web site: its routes manager, its root paths and the attributes its page templates
// show (project name, links, logos, charset, classes, scripts, styles, authors, licence
// badges and main menu), computed once from the application's configuration entry.

#include <memory>
#include <string>

#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Models {

struct ApplicationModel {
    KovraModel kovra;
    Utils::DictionaryPtr Attributes;
    std::shared_ptr<Interfaces::RoutesInterface> Routes;
    // Roots tried by the routes manager when a file is not found where it is named.
    Utils::TextList Paths;

    // A fresh dictionary with the same entries (a shallow copy), so that a request may add
    // its template variables without touching the application; null when Attributes is.
    Utils::DictionaryPtr GetAttributes() const;
};

// Computes the attributes from the entry `inputs` alone (never from the settings); the
// component builder of `kovra` writes the menu and licence HTML.
ApplicationModel NewApplicationModel(const KovraModel& kovra,
                                     std::shared_ptr<Interfaces::RoutesInterface> routes,
                                     const Utils::Value& inputs);

// The class names with "kovra" appended unless one of them is exactly "kovra", joined with
// single spaces.
std::string SetClasses(const Utils::TextList& classes);

}  // namespace Models
