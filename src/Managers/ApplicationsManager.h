#pragma once
// Every configured application (web site), built at start-up. For each request the
// applications are asked in turn whether they claim its domain; the first that does answers.

#include <map>
#include <memory>
#include <string>

#include "Interfaces/Interfaces.h"
#include "Models/ApplicationModel.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Managers {

class ApplicationsManager : public Interfaces::ApplicationsInterface {
  public:
    // Registers every application entry of every dictionary that `inputs` (a dictionary, JSON
    // text, a file name or a list of these) yields. An application named again replaces the
    // earlier one when `overwrite` is set and is ignored otherwise.
    void Add(const Utils::Value& inputs, bool overwrite);

    // The response of the first application that claims the request's domain; the default
    // response (502) when none does. Only reads the manager; safe for concurrent requests.
    Utils::DictionaryPtr Go(const Interfaces::RequestModelInterface& request) override;

    Models::KovraModel kovra;
    std::map<std::string, Models::ApplicationModel, std::less<>> applications;
};

// Loads the applications named by "default_applications_files", "applications_files",
// "default_applications" and "applications", in this order, later ones replacing earlier
// ones of the same name.
std::unique_ptr<ApplicationsManager> NewApplicationsManager(const Models::KovraModel& kovra);

}  // namespace Managers
