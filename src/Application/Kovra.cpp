#include "Application/Kovra.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Application/AccessCheck.h"
#include "Application/Attributes.h"
#include "Application/Components.h"
#include "Drivers/HTTPDriver.h"
#include "Drivers/URLPathDriver.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPServer.h"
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

// The objects of a configuration read again (a reload): they live as long as a driver or a
// request in progress holds the generation, and go, the last built first, after that.
struct Generation {
    std::vector<std::shared_ptr<void>> objects;
    ~Generation() {
        while (!objects.empty()) objects.pop_back();
    }
};

// Keep, or into `generation` when one is given.
template <class T>
T* Hold(std::unique_ptr<T> object, Generation* generation) {
    if (!generation) return Keep(std::move(object));
    T* raw = object.get();
    generation->objects.push_back(std::shared_ptr<void>(std::move(object)));
    return raw;
}

// Every slot but the HTTP servers.
Models::KovraModel BuildBeforeServers(const Utils::Value& inputs, Utils::WaitGroup* wait_group,
                                      Generation* generation = nullptr) {
    Models::KovraModel kovra;
    kovra.WaitGroup = wait_group;
    // The renderer takes no record; it enters the record just before the applications.
    Modules::Quirlo::Quirlo* quirlo = Hold(Modules::Quirlo::NewQuirlo(), generation);
    kovra.Request = Hold(Drivers::NewURLPathDriver(kovra), generation);
    kovra.Settings = Hold(Managers::NewSettingsManager(kovra, inputs), generation);
    kovra.I18N = Hold(Managers::NewI18NManager(kovra, inputs), generation);
    kovra.Attributes = Hold(NewAttributes(kovra), generation);
    kovra.Components = Hold(NewComponents(kovra), generation);
    kovra.Quirlo = quirlo;
    kovra.Applications = Hold(Managers::NewApplicationsManager(kovra), generation);
    WarnOfPlainProtectedRoutes(kovra);
    return kovra;
}

// What a reload needs of the configuration that serves now.
struct Serving {
    Utils::Value inputs;
    Utils::WaitGroup* wait_group = nullptr;
    Managers::HTTPServersManager* servers = nullptr;
    std::shared_ptr<Generation> generation;
};
std::mutex serving_mutex;
Serving* serving = nullptr;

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
        auto servers = Managers::NewHTTPServersManager(kovra, inputs);
        Managers::HTTPServersManager* started = servers.get();
        kovra.HTTPServers = Keep(std::move(servers));
        StartMetrics(kovra);
        std::lock_guard guard(serving_mutex);
        serving = new Serving{inputs, wait_group, started, nullptr};
    }
    Models::EndConfigurationRound();
    return summary;
}

namespace {

constexpr std::chrono::seconds kReloadGrace{10};
// How long a reload waits for a new server to say whether it listens.
constexpr std::chrono::seconds kListenWait{15};

bool SameNetworks(const std::vector<HTTP::HTTPNetwork>& a,
                  const std::vector<HTTP::HTTPNetwork>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].bytes != b[i].bytes || a[i].prefix != b[i].prefix) return false;
    }
    return true;
}

// Whether the server `old` runs can serve `fresh`'s entry as it is: nothing it was started
// with differs. A server with a certificate is always started again, so that a renewed
// certificate is read.
bool SameServer(const Drivers::HTTPDriver& old, const Drivers::HTTPDriver& fresh) {
    return old.host == fresh.host && old.port == fresh.port && old.reuse_port == fresh.reuse_port &&
           old.autorun == fresh.autorun && old.certificate.empty() && fresh.certificate.empty() &&
           old.certificate_key.empty() && fresh.certificate_key.empty() &&
           old.access_log == fresh.access_log && old.access_log_format == fresh.access_log_format &&
           SameNetworks(old.trusted_proxies, fresh.trusted_proxies);
}

// Starts `fresh` and waits to learn whether it listens: the empty text, or why not.
std::string StartAndWait(Drivers::HTTPDriver& fresh) {
    auto told = std::make_shared<std::promise<std::string>>();
    std::future<std::string> listened = told->get_future();
    fresh.on_listen = [told](const std::string& error) { told->set_value(error); };
    Drivers::HTTPDriver running = fresh;
    running.Run();
    fresh.running_server = running.server;
    fresh.on_listen = nullptr;
    if (listened.wait_for(kListenWait) != std::future_status::ready)
        return "it did not start listening within " + std::to_string(kListenWait.count()) + " s";
    return listened.get();
}

}  // namespace

ReloadOutcome ReloadKovra() {
    std::lock_guard guard(serving_mutex);
    ReloadOutcome outcome;
    if (!serving || !serving->servers) {
        outcome.message = "nothing was started to reload";
        return outcome;
    }
    const int before = Models::ConfigurationProblems();
    Models::BeginConfigurationRound();
    auto generation = std::make_shared<Generation>();
    Models::KovraModel kovra =
        BuildBeforeServers(serving->inputs, serving->wait_group, generation.get());
    Managers::CheckConfiguration(kovra, true);
    const ConfigurationSummary summary = Summarise(kovra, before);
    outcome.problems = summary.problems;
    if (summary.problems > 0) {
        Models::EndConfigurationRound();
        outcome.message =
            std::to_string(summary.problems) +
            (summary.problems == 1 ? " configuration problem" : " configuration problems") +
            " (above); the running configuration serves on";
        return outcome;
    }
    Managers::HTTPServersManager fresh_servers;
    fresh_servers.kovra = kovra;
    fresh_servers.start = false;
    for (const char* key : {"default_http_servers_files", "default_http_servers",
                            "http_servers_files", "http_servers"})
        fresh_servers.Add(kovra.Settings->Get(Utils::Value(key), Utils::Value()), false);
    Models::EndConfigurationRound();

    std::map<std::string, std::shared_ptr<Drivers::HTTPDriver>> now;
    // Each with whether a new server joined its port to take over.
    std::vector<std::pair<std::shared_ptr<HTTP::HTTPServer>, bool>> retired;
    int kept = 0, started = 0, failed = 0;
    auto& running = serving->servers->servers;
    for (auto& [name, fresh] : fresh_servers.servers) {
        fresh->generation = generation;
        // The handler's own copy holds the new configuration too; it holds no way back to
        // the slot, or the two would keep each other (and the generation) forever.
        if (fresh->handler_slot) {
            auto answering = std::make_shared<Drivers::HTTPDriver>(*fresh);
            answering->handler_slot.reset();
            answering->listener.reset();
            fresh->handler_slot->current.store(std::move(answering));
        }
        auto found = running.find(name);
        const std::shared_ptr<Drivers::HTTPDriver> old =
            found != running.end() ? found->second : nullptr;
        const bool old_runs = old && old->running_server;
        if (old_runs && old->handler_slot && fresh->handler_slot && SameServer(*old, *fresh)) {
            // The same socket serves on; its next requests take the new configuration.
            old->handler_slot->current.store(fresh->handler_slot->current.load());
            old->generation = generation;
            now[name] = old;
            ++kept;
            continue;
        }
        if (!fresh->autorun) {
            if (old_runs) retired.emplace_back(old->running_server, false);
            now[name] = fresh;
            continue;
        }
        // Joins the port the old server holds, which then hands its connections over.
        fresh->take_over = old_runs && old->host == fresh->host && old->port == fresh->port;
        const std::string error = StartAndWait(*fresh);
        if (error.empty()) {
            if (old_runs) retired.emplace_back(old->running_server, fresh->take_over);
            now[name] = fresh;
            ++started;
            continue;
        }
        ++failed;
        std::string line = "kovra: reload: server \"";
        line += name;
        line += "\" cannot listen (";
        line += error;
        line += old_runs ? "); it serves on as it was\n" : ")\n";
        Models::DebugWrite(line);
        if (old) now[name] = old;
    }
    for (const auto& [name, old] : running) {
        if (!fresh_servers.servers.contains(name) && old->running_server)
            retired.emplace_back(old->running_server, false);
    }
    for (const auto& [server, successor] : retired) {
        // Its requests in flight finish on the configuration they began with.
        std::thread([server, successor] { server->Shutdown(kReloadGrace, successor); }).detach();
    }
    running = std::move(now);
    serving->generation = generation;
    outcome.applied = true;
    outcome.message = "configuration reloaded: " + std::to_string(summary.applications) +
                      (summary.applications == 1 ? " application, " : " applications, ") +
                      std::to_string(kept) + " servers kept, " + std::to_string(started) +
                      " started, " + std::to_string(retired.size()) + " stopping" +
                      (failed ? ", " + std::to_string(failed) + " failed to listen" : "");
    return outcome;
}

}  // namespace Application
