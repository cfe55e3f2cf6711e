#include "Application/Kovra.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/ConfigurationCheck.h"
#include "Managers/HTTPServersManager.h"
#include "Managers/I18NManager.h"
#include "Managers/RoutesManager.h"
#include "Managers/SettingsManager.h"
#include "Models/DiagnosticsModel.h"
#include "Modules/Quirlo/Quirlo.h"

namespace Application {

namespace {

// The objects behind the slots. Server threads use them until the process ends, so they
// must never be destroyed, not even by static destruction at exit: the holder is never
// freed.
template <class T>
T* Keep(std::unique_ptr<T> object) {
    static std::mutex* lock = new std::mutex();
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    T* raw = object.get();
    std::lock_guard guard(*lock);
    kept->push_back(std::shared_ptr<void>(std::move(object)));
    return raw;
}

}  // namespace

namespace {

// Every slot but the HTTP servers.
Models::KovraModel BuildBeforeServers(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
    Models::KovraModel kovra;
    kovra.WaitGroup = wait_group;
    // The renderer takes no record; it enters the record just before the applications.
    Modules::Quirlo::Quirlo* quirlo = Keep(Modules::Quirlo::NewQuirlo());
    kovra.Request = Keep(Drivers::NewURLPathDriver(kovra));
    kovra.Settings = Keep(Managers::NewSettingsManager(kovra, inputs));
    kovra.I18N = Keep(Managers::NewI18NManager(kovra, inputs));
    kovra.Attributes = Keep(NewAttributes(kovra));
    kovra.Components = Keep(NewComponents(kovra));
    kovra.Quirlo = quirlo;
    kovra.Applications = Keep(Managers::NewApplicationsManager(kovra));
    return kovra;
}

}  // namespace

Models::KovraModel NewKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
    Models::KovraModel kovra = BuildBeforeServers(inputs, wait_group);
    kovra.HTTPServers = Keep(Managers::NewHTTPServersManager(kovra, inputs));
    return kovra;
}

namespace {

ConfigurationSummary Summarise(const Models::KovraModel& kovra, int problems_before) {
    ConfigurationSummary summary;
    if (const auto* applications =
            dynamic_cast<const Managers::ApplicationsManager*>(kovra.Applications)) {
        for (const auto& [name, application] : applications->applications) {
            ++summary.applications;
            if (const auto* routes =
                    dynamic_cast<const Managers::RoutesManager*>(application.Routes.get()))
                summary.routes += static_cast<int>(routes->routes.size());
        }
    }
    summary.servers = static_cast<int>(Managers::ServerEntryNames(kovra).size());
    summary.problems = Models::ConfigurationProblems() - problems_before;
    return summary;
}

}  // namespace

ConfigurationSummary CheckKovra(const Utils::Value& inputs) {
    const int before = Models::ConfigurationProblems();
    Models::BeginConfigurationRound();
    Utils::WaitGroup* no_servers = nullptr;
    Models::KovraModel kovra = BuildBeforeServers(inputs, no_servers);
    Managers::CheckConfiguration(kovra, true);
    ConfigurationSummary summary = Summarise(kovra, before);
    Models::EndConfigurationRound();
    return summary;
}

ConfigurationSummary StartKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
    const int before = Models::ConfigurationProblems();
    Models::BeginConfigurationRound();
    Models::KovraModel kovra = BuildBeforeServers(inputs, wait_group);
    Managers::CheckConfiguration(kovra, false);
    ConfigurationSummary summary = Summarise(kovra, before);
    // The certificates are left to listening, which names them in its own error line.
    if (summary.problems == 0 || (summary.servers > 0 && summary.routes > 0))
        kovra.HTTPServers = Keep(Managers::NewHTTPServersManager(kovra, inputs));
    Models::EndConfigurationRound();
    return summary;
}

}  // namespace Application
