// The entry of the TLS module: the one name the server looks up after loading it.

#include <openssl/crypto.h>

#include "HTTP/HTTPTLSModule.h"
#include "HTTP/TLS/OpenSSLContext.h"

namespace {

void ReleaseThreadState() { OPENSSL_thread_stop(); }

constexpr HTTP::HTTPTLSModule kModule = {HTTP::kTLSModuleABI, HTTP::OpenSSLContext::Make,
                                         ReleaseThreadState};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HTTP::HTTPTLSModule* kovra_tls_module() {
    return &kModule;
}
