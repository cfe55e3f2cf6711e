/*
 * Builds the configured applications and offers each request to them. NewApplicationsManager runs
 * the settings through Add, which makes an entry's routes, wraps them in an application model,
 * reports what is wrong with them and stores the model under its name. Go walks that same map
 * without a lock, so adding has to be finished before requests arrive.
 */
#include "Managers/ApplicationsManager.h"

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "Drivers/URLPathDriver.h"
#include "Managers/RoutesManager.h"
#include "Models/DiagnosticsModel.h"
#include "Models/ResponseModel.h"

namespace Managers {

using Utils::Value;

namespace {

// Mistakes that leave an application answering nothing, or nothing useful, said at start-up:
// no domains (502 for every request), a configured page template that is not there, a route
// folder that is not there, a redirect or error page that cannot be used.
void ReportApplicationProblems(const Models::KovraModel& kovra, const std::string& name,
                               const Value& entry, const RoutesManager& routes,
                               const Utils::TextList& paths) {
    const std::string application = "application \"" + name + "\"";
    if (routes.domains.empty())
        Models::ReportConfigurationProblem(application + " has no domains, so it answers nothing");

    const Value configured =
        kovra.Settings ? kovra.Settings->Get(Value("quirlo_html"), entry) : Value();
    // A missing template is reported only when the setting holds a text; a default file name that
    // leads nowhere passes in silence.
    if (configured.Is<std::string>() &&
        !routes.GetOwnFullPath(routes.quirlo_html_file, &paths).second)
        Models::ReportConfigurationProblem(application + ": template \"" + routes.quirlo_html_file +
                                           "\" not found");

    auto report = [&application](std::string_view problem) {
        std::string line = application;
        line += ": ";
        line += problem;
        Models::ReportConfigurationProblem(line);
    };
    for (const std::string& problem : routes.problems) report(problem);
    for (const auto& [code, document] : routes.error_pages.Pages()) {
        if (routes.GetOwnFullPath(document, &paths).second) continue;
        std::string problem = "error page \"";
        problem += document;
        problem += "\" for ";
        problem += std::to_string(code);
        problem += " not found";
        report(problem);
    }

    if (!kovra.Request) return;
    // Several routes may share one folder; the set keeps a missing folder to one report per
    // application.
    std::set<std::string> reported;
    for (const Models::RoutesModel& route : routes.routes) {
        if (route.Type != Models::ROUTE_PATH || reported.contains(route.Path)) continue;
        // With an error code is_directory does not throw on a file system error but returns false,
        // so a folder that cannot be examined is reported like a missing one.
        std::error_code error;
        if (std::filesystem::is_directory(kovra.Request->GetAbsolutePath(route.Path, &paths),
                                          error))
            continue;
        reported.insert(route.Path);
        Models::ReportConfigurationProblem(application + ": route folder \"" + route.Path +
                                           "\" not found");
    }
}

}  // namespace

std::unique_ptr<ApplicationsManager> NewApplicationsManager(const Models::KovraModel& kovra) {
    auto manager = std::make_unique<ApplicationsManager>();
    manager->kovra = kovra;
    // Without settings the manager stays empty, and Go then gives the default response.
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
                // Tested before the routes are built, so an entry that would be ignored costs
                // nothing and reports no problems.
                if (!overwrite && applications.contains(name)) continue;
                std::unique_ptr<RoutesManager> routes = NewRoutesManager(kovra, entry);
                // The reference is taken before ownership moves into the model, because `routes`
                // must not be used after that.
                const RoutesManager& built = *routes;
                Models::ApplicationModel application =
                    Models::NewApplicationModel(kovra, std::move(routes), entry);
                ReportApplicationProblems(kovra, name, entry, built, application.Paths);
                applications.insert_or_assign(name, std::move(application));
            }
        },
        true);
}

Utils::DictionaryPtr ApplicationsManager::Go(const Interfaces::RequestModelInterface& request) {
    // The default answer is made only when no application had its say.
    Utils::DictionaryPtr response;
    bool asked = false;
    // The map is sorted by name, so when two applications claim the same domain, the one whose
    // name sorts first answers, whatever their order in the configuration.
    for (const auto& [name, application] : applications) {
        if (!application.Routes) continue;
        Interfaces::RoutesInterface& routes = *application.Routes;
        auto [answer, claimed] = routes.Go(
            request,
            routes.ReadsSettingsOnly() ? application.Attributes : application.GetAttributes(),
            application.Paths);
        // An answer that came without a claim is kept as well. If "a" and "b" are asked and
        // neither claims the request, the answer of "b" is returned; the default response is for
        // the case that no application had routes to ask.
        response = std::move(answer);
        asked = true;
        if (claimed) return response;
    }
    return asked ? response : Models::NewDefaultResponse();
}

}  // namespace Managers
