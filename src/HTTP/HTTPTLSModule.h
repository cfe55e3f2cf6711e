#pragma once
// What the TLS module (kovra-tls.so) hands the server that loads it: one table, found under
// the C name kovra_tls_module. The module and the program come from one build; `abi` turns
// away a module from a build whose table or interfaces differ instead of calling into it.

#include <memory>
#include <string>
#include <vector>

#include "HTTP/HTTPListenOptions.h"

namespace HTTP {

class HTTPTLSContext;

struct HTTPTLSModule {
    int abi;
    // The context of the certificate pairs `pairs` (the default first), whose files the
    // caller has found set and readable, with the HSTS and ticket settings of `options`; null
    // with `error` saying what is wrong, prefixed by the pair's `names` entry ("" or
    // "certificates[1] ").
    std::shared_ptr<const HTTPTLSContext> (*make_context)(
        const std::vector<HTTPCertificatePair>& pairs, const std::vector<std::string>& names,
        const HTTPListenOptions& options, std::string& error);
    void (*release_thread_state)();
};

// Raised whenever HTTPTLSModule, HTTPTLSContext or HTTPTLSConnection changes.
constexpr int kTLSModuleABI = 4;
constexpr const char* kTLSModuleFile = "kovra-tls.so";
constexpr const char* kTLSModuleSymbol = "kovra_tls_module";

}  // namespace HTTP
