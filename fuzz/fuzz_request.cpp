// libFuzzer entry: arbitrary bytes as what a client sends on one connection, served against
// the fixture site without sockets.
#include <cstdio>
#include <cstdlib>

#include "FuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Build the fixture site before the first input, so its cost is not charged to one.
    Fuzz::ServeConnection("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fuzz::RequestOutcome outcome =
        Fuzz::ServeConnection(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!outcome.fault.empty()) {
        std::fprintf(stderr, "fuzz_request: %s\n", outcome.fault.c_str());
        std::abort();
    }
    return 0;
}
