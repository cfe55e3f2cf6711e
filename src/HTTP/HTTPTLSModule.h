#pragma once
// What the TLS module (kovra-tls.so) hands the server that loads it: one table, found under
// the C name kovra_tls_module. The module and the program come from one build; `abi` turns
// away a module from a build whose table or interfaces differ instead of calling into it.

#include <memory>
#include <string>

namespace HTTP {

class HTTPTLSContext;

struct HTTPTLSModule {
    int abi;
    // The context of the PEM files `certificate` and `certificate_key`, which the caller has
    // found set and readable; null with `error` saying what is wrong with them.
    std::shared_ptr<const HTTPTLSContext> (*make_context)(const std::string& certificate,
                                                          const std::string& certificate_key,
                                                          std::string& error);
    void (*release_thread_state)();
};

// Raised whenever HTTPTLSModule, HTTPTLSContext or HTTPTLSConnection changes.
constexpr int kTLSModuleABI = 2;
constexpr const char* kTLSModuleFile = "kovra-tls.so";
constexpr const char* kTLSModuleSymbol = "kovra_tls_module";

}  // namespace HTTP
