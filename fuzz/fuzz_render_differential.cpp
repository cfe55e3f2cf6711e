// libFuzzer entry: the renderer against the frozen copy of its engine. Each input is rendered
// as it is and also read as the seed of a generated document; both must come out of the two
// engines byte for byte the same. At start-up the whole seeded sweep and every committed
// document are compared once (KOVRA_DIFFERENTIAL_DOCUMENTS documents, 10000 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Differential.h"

namespace {

void Fail(const std::string& what, const std::string& difference) {
    std::fprintf(stderr, "fuzz_render_differential: %s: %s\n", what.c_str(), difference.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::uint64_t count = 10000;
    if (const char* text = std::getenv("KOVRA_DIFFERENTIAL_DOCUMENTS")) {
        count = std::strtoull(text, nullptr, 10);
    }
    const std::string path = Differential::FixturePath();
    for (std::uint64_t seed = 1; seed <= count; ++seed) {
        const std::string difference =
            Differential::Compare(Differential::GenerateDocument(seed), path);
        if (!difference.empty()) Fail("seed " + std::to_string(seed), difference);
    }
    std::size_t files = 0;
    for (const auto& [file, content] : Differential::CorpusAndFixtures()) {
        const std::string difference = Differential::Compare(content, file);
        if (!difference.empty()) Fail(file, difference);
        ++files;
    }
    std::fprintf(stderr, "fuzz_render_differential: %llu generated documents and %zu files agree\n",
                 static_cast<unsigned long long>(count), files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string path = Differential::FixturePath();
    std::string difference = Differential::Compare(input, path);
    if (!difference.empty()) Fail("input", difference);
    std::uint64_t seed = 0;
    std::memcpy(&seed, data, size < sizeof seed ? size : sizeof seed);
    difference = Differential::Compare(Differential::GenerateDocument(seed), path);
    if (!difference.empty()) Fail("seed " + std::to_string(seed), difference);
    return 0;
}
