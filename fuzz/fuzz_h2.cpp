// libFuzzer entry: arbitrary bytes after the HTTP/2 preface, on a plain connection of a
// server that takes h2c, served by the server's own sessions over a socket pair.
#include <cstdio>
#include <cstdlib>

#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fuzz::H2Outcome outcome =
        Fuzz::ServeH2Connection(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!outcome.fault.empty()) {
        std::fprintf(stderr, "fuzz_h2: %s\n", outcome.fault.c_str());
        std::abort();
    }
    return 0;
}
