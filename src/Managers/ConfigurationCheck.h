#pragma once
// The mistakes loading passes over in silence, said out loud: a key nothing reads (with the
// closest key that is read), a value of the wrong kind, a header set a route names that does
// not exist, a translations or other named file that cannot be read, a menu entry of the
// wrong shape, a route whose target is not a folder, and (when asked) a certificate or key
// that will not load. Each is one "Configuration problem:" line (Models::DiagnosticsModel).
//
// The tables of known keys below are the one list of every key the system reads; a new
// setting must be added there, or it is reported as unknown.

#include <span>
#include <string>
#include <string_view>

#include "Models/KovraModel.h"

namespace Managers {

// Checks the configuration the record was built from: the settings, secrets and start-up
// values, every server entry and application entry, their routes and menus and the files
// they name. With `load_certificates` each HTTPS server's certificate and key are loaded
// (the TLS module with them) as listening would. `kovra` needs Settings and Request; the
// Applications slot is used when filled. Reports only; changes nothing.
void CheckConfiguration(const Models::KovraModel& kovra, bool load_certificates);

// The name of `known` closest to `name` (edits: insert, delete, change, swap two neighbours),
// when it is close enough to be what was meant; empty otherwise.
std::string ClosestName(std::string_view name, std::span<const std::string_view> known);

}  // namespace Managers
