#include "Managers/HTTPServersManager.h"

#include <algorithm>

namespace Managers {

namespace {

// The keys server entries come from, in the order they are read.
constexpr const char* kServerKeys[] = {"default_http_servers_files", "default_http_servers",
                                       "http_servers_files", "http_servers"};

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
                if (!overwrite && servers.count(name)) continue;
                servers[name] = Drivers::NewHTTPDriver(kovra, entry, name, start);
            }
        },
        true);
}

std::unique_ptr<HTTPServersManager> NewHTTPServersManager(const Models::KovraModel& kovra,
                                                          const Utils::Value&) {
    auto manager = std::make_unique<HTTPServersManager>();
    manager->kovra = kovra;
    if (!kovra.Settings) return manager;
    for (const char* key : kServerKeys)
        manager->Add(kovra.Settings->Get(Utils::Value(key), Utils::Value()), false);
    return manager;
}

std::vector<std::string> ServerEntryNames(const Models::KovraModel& kovra) {
    std::vector<std::string> names;
    if (!kovra.Settings || !kovra.Request) return names;
    for (const char* key : kServerKeys) {
        kovra.Request->LoadJSON(
            kovra.Settings->Get(Utils::Value(key), Utils::Value()),
            [&names](const Utils::Value& loaded) {
                const Utils::DictionaryPtr* entries = loaded.As<Utils::DictionaryPtr>();
                if (!entries || !*entries) return;
                for (const auto& [name, entry] : **entries) {
                    if (!entry.Is<Utils::DictionaryPtr>()) continue;
                    if (std::find(names.begin(), names.end(), name) == names.end())
                        names.push_back(name);
                }
            },
            true);
    }
    return names;
}

}  // namespace Managers
