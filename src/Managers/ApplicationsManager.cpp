#include "Managers/ApplicationsManager.h"

#include "Managers/RoutesManager.h"
#include "Models/ResponseModel.h"

namespace Managers {

using Utils::Value;

std::unique_ptr<ApplicationsManager> NewApplicationsManager(const Models::KovraModel& kovra) {
    auto manager = std::make_unique<ApplicationsManager>();
    manager->kovra = kovra;
    if (!kovra.Settings) return manager;
    for (const char* key : {"default_applications_files", "applications_files",
                            "default_applications", "applications"}) {
        manager->Add(kovra.Settings->Get(Value(key), Value()), true);
    }
    return manager;
}

void ApplicationsManager::Add(const Value& inputs, bool overwrite) {
    if (!kovra.Request) return;
    kovra.Request->LoadJSON(
        inputs,
        [this, overwrite](const Value& value) {
            const Utils::DictionaryPtr* entries = value.As<Utils::DictionaryPtr>();
            if (!entries || !*entries) return;
            for (const auto& [name, entry] : **entries) {
                if (!overwrite && applications.contains(name)) continue;
                std::shared_ptr<Interfaces::RoutesInterface> routes =
                    NewRoutesManager(kovra, entry);
                applications.insert_or_assign(
                    name, Models::NewApplicationModel(kovra, std::move(routes), entry));
            }
        },
        true);
}

Utils::DictionaryPtr ApplicationsManager::Go(const Interfaces::RequestModelInterface& request) {
    Utils::DictionaryPtr response = Models::NewDefaultResponse();
    for (const auto& [name, application] : applications) {
        if (!application.Routes) continue;
        auto [answer, claimed] =
            application.Routes->Go(request, application.GetAttributes(), application.Paths);
        response = std::move(answer);
        if (claimed) return response;
    }
    return response;
}

}  // namespace Managers
