#pragma once
// Start-up: builds the framework record slot by slot, each constructor getting a copy of the
// record as it stands at that moment. Servers whose autorun is on are already serving when
// NewKovra returns.

#include <string>

#include "Models/KovraModel.h"
#include "Utils/Value.h"
#include "Utils/WaitGroup.h"

namespace Application {

// The filled record. `inputs` are the start-up values (null from the main routine);
// `wait_group` counts the running servers. The objects behind the slots live until the
// process ends, also when the record is dropped. Reports nothing and cannot fail.
Models::KovraModel NewKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group);

// What a check of the configuration found.
struct ConfigurationSummary {
    int problems = 0;
    int applications = 0;
    int routes = 0;
    int servers = 0;
};

// Loads the configuration as NewKovra does, reporting each problem on standard error, and
// starts no server: the HTTPServers slot stays empty, the server entries are only counted.
ConfigurationSummary CheckKovra(const Utils::Value& inputs);

// NewKovra with the check of CheckKovra (certificates aside: listening names them): when
// problems were found and there is nothing to serve (no server entry, or no route at all), no
// server is started. Returns what was found.
ConfigurationSummary StartKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group);

struct ReloadOutcome {
    bool applied = false;
    int problems = 0;
    // One line for the operator: what changed, or why nothing did.
    std::string message;
};

// Reads and checks the configuration again (certificates loaded), as StartKovra started it.
// With a problem nothing changes: the problems are reported and the running configuration
// serves on. Without: each server whose entry is unchanged serves on, its next requests
// answered by the new configuration; new and changed servers start (a changed one on the
// same address joins its port, then the old one drains); removed ones drain. Requests in
// progress finish on the configuration they began with. One reload at a time; thread-safe.
ReloadOutcome ReloadKovra();

}  // namespace Application
