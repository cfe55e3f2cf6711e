// libFuzzer entry: arbitrary text given to the configuration loader as a settings source.
#include <cstdio>
#include <cstdlib>

#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fault =
        Fuzz::LoadConfiguration(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_config: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
