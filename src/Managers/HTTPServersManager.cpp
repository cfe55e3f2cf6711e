/*
 * Gathers server entries from four settings and either builds a driver for each or just lists
 * them. NewHTTPServersManager and ServerEntries walk the same key list in the same order and both
 * keep the first entry under a name, so the listing matches what would be built; a change to the
 * selection in one has to be made in the other. Mistakes about redirect_https are reported both
 * when drivers are built and when ServerEntryNames lists the entries.
 */
#include "Managers/HTTPServersManager.h"

#include <algorithm>

#include "Drivers/HTTPSRedirect.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Check.h"

namespace Managers {

namespace {

// The keys server entries come from, in the order they are read.
constexpr const char* kServerKeys[] = {"default_http_servers_files", "default_http_servers",
                                       "http_servers_files", "http_servers"};

// Mistakes in a server entry that leave a setting without effect: a redirect_https that is no
// port, or one given to an HTTPS server, which serves its applications whatever it says.
void ReportServerProblems(const Models::KovraModel& kovra, const std::string& name,
                          const Utils::Value& entry) {
    if (!kovra.Settings) return;
    auto setting = [&](Utils::TextList keys) {
        return kovra.Settings->Get(Utils::Value(std::move(keys)), entry);
    };
    const Utils::Value port =
        setting({"http_driver_redirect_https", "http_redirect_https", "redirect_https"});
    if (port.IsNull()) return;
    const std::string server = "server \"" + name + "\": ";
    if (Drivers::HTTPSRedirectPort(port) < 0) {
        Models::ReportConfigurationProblem(
            server + "redirect_https must be the HTTPS port, a whole number from 1 to 65535");
        return;
    }
    // A server counts as HTTPS here only when both the certificate and its key are given; one
    // without the other does not lead to the report below.
    const bool https =
        !Utils::Get<std::string>(
             setting({"http_driver_certificate", "http_certificate", "certificate"}))
             .empty() &&
        !Utils::Get<std::string>(
             setting({"http_driver_certificate_key", "http_certificate_key", "certificate_key"}))
             .empty();
    const Utils::DictionaryPtr* own = entry.As<Utils::DictionaryPtr>();
    // `port` was looked up through the settings, so it need not come from this entry. Looking in
    // the entry itself keeps the report to servers that state the redirect themselves; a value
    // found elsewhere is passed over for an HTTPS server.
    const bool in_entry =
        own && *own &&
        ((*own)->contains("redirect_https") || (*own)->contains("http_redirect_https") ||
         (*own)->contains("http_driver_redirect_https"));
    if (https && in_entry)
        Models::ReportConfigurationProblem(
            server + "redirect_https does nothing on an HTTPS server (one with a certificate)");
}

}  // namespace

void HTTPServersManager::Add(const Utils::Value& inputs, bool overwrite) {
    if (!kovra.Request) return;
    kovra.Request->LoadJSON(
        inputs,
        [this, overwrite](const Utils::Value& loaded) {
            const Utils::DictionaryPtr* entries = loaded.As<Utils::DictionaryPtr>();
            if (!entries) return;
            for (const auto& [name, entry] : **entries) {
                if (!entry.Is<Utils::DictionaryPtr>()) continue;
                // This test comes before the report and the driver, so an entry that loses to an
                // earlier one of the same name is neither reported on nor built. With `overwrite`
                // the new driver replaces the stored one.
                if (!overwrite && servers.count(name)) continue;
                ReportServerProblems(kovra, name, entry);
                servers[name] = Drivers::NewHTTPDriver(kovra, entry, name, start);
            }
        },
        true);
}

std::unique_ptr<HTTPServersManager> NewHTTPServersManager(const Models::KovraModel& kovra,
                                                          const Utils::Value&) {
    auto manager = std::make_unique<HTTPServersManager>();
    // Must be set before the first Add, which returns at once without `kovra.Request` and hands
    // `kovra` to each driver.
    manager->kovra = kovra;
    if (!kovra.Settings) return manager;
    // As nothing is overwritten, the defaults win: a name in both "default_http_servers" and
    // "http_servers" keeps the entry of the former.
    for (const char* key : kServerKeys)
        manager->Add(kovra.Settings->Get(Utils::Value(key), Utils::Value()), false);
    return manager;
}

std::vector<std::pair<std::string, Utils::Value>> ServerEntries(const Models::KovraModel& kovra) {
    std::vector<std::pair<std::string, Utils::Value>> entries;
    if (!kovra.Settings || !kovra.Request) return entries;
    for (const char* key : kServerKeys) {
        kovra.Request->LoadJSON(
            kovra.Settings->Get(Utils::Value(key), Utils::Value()),
            [&entries](const Utils::Value& loaded) {
                const Utils::DictionaryPtr* found = loaded.As<Utils::DictionaryPtr>();
                if (!found || !*found) return;
                for (const auto& [name, entry] : **found) {
                    if (!entry.Is<Utils::DictionaryPtr>()) continue;
                    auto same = [&name](const auto& known) { return known.first == name; };
                    // The vector keeps entries in the order they are found, so a name is searched
                    // for among those already taken; a later entry of the same name is dropped, as
                    // Add does without `overwrite`.
                    if (std::none_of(entries.begin(), entries.end(), same))
                        entries.emplace_back(name, entry);
                }
            },
            true);
    }
    return entries;
}

std::vector<std::string> ServerEntryNames(const Models::KovraModel& kovra) {
    std::vector<std::string> names;
    for (auto& [name, entry] : ServerEntries(kovra)) {
        // The report has to come first, since the next step moves `name` out of the list.
        ReportServerProblems(kovra, name, entry);
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace Managers
