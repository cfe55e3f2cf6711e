#include "Application/Kovra.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/HTTPServersManager.h"
#include "Managers/I18NManager.h"
#include "Managers/SettingsManager.h"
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

Models::KovraModel NewKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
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
    kovra.HTTPServers = Keep(Managers::NewHTTPServersManager(kovra, inputs));
    return kovra;
}

}  // namespace Application
