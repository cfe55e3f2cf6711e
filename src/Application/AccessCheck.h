#pragma once
// A look at how protected routes are reached, made at start-up (and by kovra --check).

#include "Models/KovraModel.h"

namespace Application {

// Warns (a configuration warning, not a problem) for every server entry without TLS when
// some application has routes that name permissions: their credentials would cross the
// network readable by anyone on the way, unless a proxy in front adds TLS.
void WarnOfPlainProtectedRoutes(const Models::KovraModel& kovra);

}  // namespace Application
