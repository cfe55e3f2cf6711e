#pragma once
// The HTTP servers manager: collects the server entries of the configuration and builds one
// HTTP driver per named entry, starting each whose autorun is on. Built once, last of all
// at start-up; nothing changes afterwards.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Drivers/HTTPDriver.h"
#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Managers {

class HTTPServersManager : public Interfaces::HTTPServersInterfaces {
  public:
    Models::KovraModel kovra;
    // Entry name -> its driver. The stored drivers never run themselves (Run works on a
    // copy), so their `server` stays empty.
    std::map<std::string, std::shared_ptr<Drivers::HTTPDriver>> servers;
    // Whether Add starts the servers whose autorun is on (a reload starts them itself).
    bool start = true;

    // Loads `inputs` (a dictionary of server entries, its JSON text, a file holding one, or
    // a list of these) and builds a driver for each entry that is a dictionary; an entry
    // whose name is already taken is built only with `overwrite`.
    void Add(const Utils::Value& inputs, bool overwrite);
};

// Reads "default_http_servers_files", "default_http_servers", "http_servers_files" and
// "http_servers", in this order, through the settings, and adds each without overwriting:
// the first entry under a name wins. `inputs` is accepted and not consulted.
std::unique_ptr<HTTPServersManager> NewHTTPServersManager(const Models::KovraModel& kovra,
                                                          const Utils::Value& inputs);

// The server entries NewHTTPServersManager would build, by name (the same keys, the first
// entry under a name winning), without building or starting any.
std::vector<std::pair<std::string, Utils::Value>> ServerEntries(const Models::KovraModel& kovra);
// The names of the server entries NewHTTPServersManager would build (the same keys, the first
// entry under a name winning), without building or starting any.
std::vector<std::string> ServerEntryNames(const Models::KovraModel& kovra);

}  // namespace Managers
