#include "Managers/HTTPServersManager.h"

namespace Managers {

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
                servers[name] = Drivers::NewHTTPDriver(kovra, entry);
            }
        },
        true);
}

std::unique_ptr<HTTPServersManager> NewHTTPServersManager(const Models::KovraModel& kovra,
                                                          const Utils::Value&) {
    auto manager = std::make_unique<HTTPServersManager>();
    manager->kovra = kovra;
    if (!kovra.Settings) return manager;
    for (const char* key : {"default_http_servers_files", "default_http_servers",
                            "http_servers_files", "http_servers"}) {
        manager->Add(kovra.Settings->Get(Utils::Value(key), Utils::Value()), false);
    }
    return manager;
}

}  // namespace Managers
