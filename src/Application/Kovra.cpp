#include "Application/Kovra.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPMetrics.h"
#include "Managers/ApplicationsManager.h"
#include "Managers/ConfigurationCheck.h"
#include "Managers/HTTPServersManager.h"
#include "Managers/I18NManager.h"
#include "Managers/PageStore.h"
#include "Managers/RoutesManager.h"
#include "Managers/SettingsManager.h"
#include "Models/DebugModel.h"
#include "Models/DiagnosticsModel.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Utils/Check.h"
#include "Utils/WriteAll.h"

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

namespace {

// Every slot but the HTTP servers.
Models::KovraModel BuildBeforeServers(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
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
    return kovra;
}

}  // namespace

Models::KovraModel NewKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
    Models::KovraModel kovra = BuildBeforeServers(inputs, wait_group);
    kovra.HTTPServers = Keep(Managers::NewHTTPServersManager(kovra, inputs));
    return kovra;
}

namespace {

ConfigurationSummary Summarise(const Models::KovraModel& kovra, int problems_before) {
    ConfigurationSummary summary;
    if (const auto* applications =
            dynamic_cast<const Managers::ApplicationsManager*>(kovra.Applications)) {
        for (const auto& [name, application] : applications->applications) {
            ++summary.applications;
            if (const auto* routes =
                    dynamic_cast<const Managers::RoutesManager*>(application.Routes.get()))
                summary.routes += static_cast<int>(routes->routes.size());
        }
    }
    summary.servers = static_cast<int>(Managers::ServerEntryNames(kovra).size());
    summary.problems = Models::ConfigurationProblems() - problems_before;
    return summary;
}

}  // namespace

namespace {

// The metrics listener of the top-level "metrics_address" (none without it), and the
// families of the framework's own counters on its page.
void StartMetrics(const Models::KovraModel& kovra) {
    static std::once_flag sources;
    std::call_once(sources, [] {
        HTTP::AddMetricsSource([](std::string& out) {
            const Managers::PageStoreTotals totals = Managers::GetPageStoreTotals();
            const struct {
                const char* name;
                const char* type;
                const char* help;
                std::uint64_t value;
            } families[] = {
                {"kovra_page_store_hits_total", "counter", "Pages served from the page store.",
                 totals.hits},
                {"kovra_page_store_misses_total", "counter",
                 "Pages rendered because none was stored or the stored one was stale.",
                 totals.misses},
                {"kovra_page_store_evictions_total", "counter",
                 "Pages let go to make room in the page store.", totals.evictions},
                {"kovra_page_store_bytes", "gauge", "Bytes the page stores hold now.",
                 totals.bytes},
                {"kovra_trace_lines_dropped_total", "counter",
                 "Trace lines dropped (standard error not drained, or a failed write).",
                 Models::DebugDropped()},
            };
            for (const auto& family : families) {
                out += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " +
                       family.name + " " + family.type + "\n" + family.name + " " +
                       std::to_string(family.value) + "\n";
            }
        });
    });
    if (!kovra.Settings) return;
    const std::string address = Utils::Get<std::string>(
        kovra.Settings->Get(Utils::Value("metrics_address"), Utils::Value()));
    if (address.empty()) return;
    const std::string error = HTTP::StartMetricsListener(address, KOVRA_VERSION);
    // Said like a server that cannot listen; the servers serve on without their metrics.
    if (!error.empty()) Utils::WriteAll(1, "Error: " + error + "\n");
}

}  // namespace

ConfigurationSummary CheckKovra(const Utils::Value& inputs) {
    const int before = Models::ConfigurationProblems();
    Models::BeginConfigurationRound();
    Utils::WaitGroup* no_servers = nullptr;
    Models::KovraModel kovra = BuildBeforeServers(inputs, no_servers);
    Managers::CheckConfiguration(kovra, true);
    ConfigurationSummary summary = Summarise(kovra, before);
    Models::EndConfigurationRound();
    return summary;
}

ConfigurationSummary StartKovra(const Utils::Value& inputs, Utils::WaitGroup* wait_group) {
    const int before = Models::ConfigurationProblems();
    Models::BeginConfigurationRound();
    Models::KovraModel kovra = BuildBeforeServers(inputs, wait_group);
    Managers::CheckConfiguration(kovra, false);
    ConfigurationSummary summary = Summarise(kovra, before);
    // The certificates are left to listening, which names them in its own error line.
    if (summary.problems == 0 || (summary.servers > 0 && summary.routes > 0)) {
        kovra.HTTPServers = Keep(Managers::NewHTTPServersManager(kovra, inputs));
        StartMetrics(kovra);
    }
    Models::EndConfigurationRound();
    return summary;
}

}  // namespace Application
