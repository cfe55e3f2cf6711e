#include "HTTP/HTTPTLSContext.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "HTTP/HTTPTLSModule.h"
#include "Utils/Program.h"

namespace HTTP {

namespace {

// A certificate chain or key is a few kilobytes; anything this large is not one, and reading
// it through would only hold up the start.
constexpr off_t kLargestPEMFile = 1024 * 1024;

// Why `path` cannot serve as a PEM file, "" when it can be read. Opened without blocking: a
// pipe named in the configuration must not stop the start.
std::string FileProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    std::string problem;
    if (::fstat(fd, &status) != 0)
        problem = std::strerror(errno);
    else if (S_ISDIR(status.st_mode))
        problem = std::strerror(EISDIR);
    else if (!S_ISREG(status.st_mode))
        problem = "not a regular file";
    else if (status.st_size > kLargestPEMFile)
        problem = "larger than 1 MiB, not a PEM file";
    else if (status.st_size == 0)
        problem = "empty file";
    else {
        char byte = 0;
        if (::read(fd, &byte, 1) < 0) problem = std::strerror(errno);
    }
    ::close(fd);
    return problem;
}

// The folder of the running program, "" when the system does not say.
std::string ProgramFolder() {
    return std::filesystem::path(Utils::ExecutablePath()).parent_path().string();
}

struct LoadedModule {
    const HTTPTLSModule* module = nullptr;
    std::string error;  // why there is none
};

// Only places tied to the program itself: the module runs inside the server, so neither the
// working folder nor the environment may choose it.
LoadedModule Load() {
    const std::string folder = ProgramFolder();
    if (folder.empty()) return {nullptr, "HTTPS support: the program's folder is unknown"};
    const std::vector<std::string> candidates = {
        folder + "/" + kTLSModuleFile,
        folder + "/../lib/kovra/" + kTLSModuleFile,
    };
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), F_OK) != 0) continue;
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return {nullptr, "HTTPS support: " + std::string(::dlerror())};
        using Entry = const HTTPTLSModule* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kTLSModuleSymbol));
        const HTTPTLSModule* module = entry ? entry() : nullptr;
        if (!module || module->abi != kTLSModuleABI)
            return {nullptr, "HTTPS support: " + candidate + " is not from this build of kovra"};
        return {module, {}};
    }
    return {nullptr, "HTTPS support: " + std::string(kTLSModuleFile) + " is not installed in " +
                         folder + " nor in " + folder + "/../lib/kovra"};
}

// Set once the module is loaded; read by threads that may end before any HTTPS server exists.
std::atomic<const HTTPTLSModule*> loaded_module{nullptr};

const LoadedModule& Module() {
    static const LoadedModule module = [] {
        LoadedModule result = Load();
        loaded_module.store(result.module, std::memory_order_release);
        return result;
    }();
    return module;
}

}  // namespace

std::shared_ptr<const HTTPTLSContext> HTTPTLSContext::Make(const std::string& certificate,
                                                           const std::string& certificate_key,
                                                           std::string& error) {
    HTTPListenOptions options;
    options.certificate = certificate;
    options.certificate_key = certificate_key;
    return Make(options, error);
}

std::shared_ptr<const HTTPTLSContext> HTTPTLSContext::Make(const HTTPListenOptions& options,
                                                           std::string& error) {
    std::vector<HTTPCertificatePair> pairs;
    std::vector<std::string> names;
    if (!options.certificate.empty() || !options.certificate_key.empty() ||
        options.certificates.empty()) {
        pairs.push_back({options.certificate, options.certificate_key});
        names.emplace_back();
    }
    for (std::size_t i = 0; i < options.certificates.size(); ++i) {
        pairs.push_back(options.certificates[i]);
        names.push_back("certificates[" + std::to_string(i) + "] ");
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const HTTPCertificatePair& pair = pairs[i];
        // Half a setting would otherwise serve plain HTTP where HTTPS was meant.
        if (pair.certificate.empty()) {
            error = names[i] + "certificate not set";
            return nullptr;
        }
        if (pair.certificate_key.empty()) {
            error = names[i] + "certificate_key not set";
            return nullptr;
        }
        if (std::string problem = FileProblem(pair.certificate); !problem.empty()) {
            error = names[i] + "certificate " + pair.certificate + ": " + problem;
            return nullptr;
        }
        if (std::string problem = FileProblem(pair.certificate_key); !problem.empty()) {
            error = names[i] + "certificate_key " + pair.certificate_key + ": " + problem;
            return nullptr;
        }
    }
    const LoadedModule& module = Module();
    if (!module.module) {
        error = module.error;
        return nullptr;
    }
    return module.module->make_context(pairs, names, options, error);
}

void ReleaseTLSThreadState() {
    if (const HTTPTLSModule* module = loaded_module.load(std::memory_order_acquire))
        module->release_thread_state();
}

}  // namespace HTTP
