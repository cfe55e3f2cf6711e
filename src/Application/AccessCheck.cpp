/*
 * Collects the names of the applications whose routes carry access rules, then reports one
 * configuration warning for each server entry that does not serve TLS. Applications and servers
 * are not matched to each other, so such a warning lists all the collected names.
 */
#include "Application/AccessCheck.h"

#include <string>

#include "Drivers/HTTPDriver.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/HTTPServersManager.h"
#include "Managers/RoutesManager.h"
#include "Models/DiagnosticsModel.h"

namespace Application {

void WarnOfPlainProtectedRoutes(const Models::KovraModel& kovra) {
    // A null slot or another implementation gives null here, and the check ends without a word.
    const auto* applications =
        dynamic_cast<const Managers::ApplicationsManager*>(kovra.Applications);
    if (!applications) return;
    std::string protecting;
    for (const auto& [name, application] : applications->applications) {
        const auto* routes = dynamic_cast<const Managers::RoutesManager*>(application.Routes.get());
        if (routes && routes->access) {
            // Builds a quoted list: shop and then admin give "shop", "admin".
            protecting += protecting.empty() ? "\"" : ", \"";
            protecting += name;
            protecting += '"';
        }
    }
    if (protecting.empty()) return;
    for (const auto& [name, entry] : Managers::ServerEntries(kovra)) {
        if (Drivers::ServesTLS(kovra, entry)) continue;
        std::string warning = "server \"";
        warning += name;
        warning += "\" serves without HTTPS, and routes of ";
        warning += protecting;
        warning +=
            " name permissions: passwords would cross the network in clear text unless a proxy "
            "in front of it adds TLS";
        Models::ReportConfigurationWarning(warning);
    }
}

}  // namespace Application
