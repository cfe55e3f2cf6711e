// Rendering speed of the block modules: documents made of lists, tables, code blocks and
// media (and each kind alone) at 256 KiB and 1 MiB. Throughput should stay flat as the
// document grows; a falling rate means some step rescans or copies the rest of the text.

#include <benchmark/benchmark.h>

#include <string>

#include "Modules/Quirlo/Quirlo.h"

namespace {

using Modules::Quirlo::QLO;

std::string ListUnit(int n) {
    return "- item " + std::to_string(n) +
           " with **bold** text\n- second item [x] done\n  + nested item\n    - deeper item\n"
           "  + back one level\n1. first\n2. second\n\n";
}

std::string TableUnit(int n) {
    return "[| class=\"t\"\n|^ Name | Value | Notes\n| row " + std::to_string(n) +
           " | 1 | \"x|y\"\n|| wide cell | end\n| b | __2__ | plain\n|_ sum | 3 | ok\n|]\n\n";
}

std::string CodeUnit(int n) {
    return "```js\nfunction f" + std::to_string(n) +
           "(a, b) { return a < b && b > 0; }\nconsole.log(f(1, 2));\nconst s = \"<tag>\";\n```"
           "\n\n";
}

std::string MediaUnit(int n) {
    return "((!image \"a" + std::to_string(n) +
           ".png b.png\" Caption)) text after the image ((!video https://youtu.be/x)).\n\n"
           "[[\"\"\"\nAlice\n *https://img.example/a.png\n https://a.example/\n\"\"\"]]\n\n";
}

std::string MixedUnit(int n) {
    return "## Section " + std::to_string(n) + "\n\n" + ListUnit(n) + TableUnit(n) + CodeUnit(n) +
           MediaUnit(n) + "A paragraph with *italic* and a [link](https://x.example/ \"t\").\n\n";
}

// One block (opened by the comment form, so that code fences inside do not close it) of
// units up to `size` bytes.
template <class Unit>
std::string Document(std::size_t size, Unit unit) {
    std::string document = "<h1>Benchmark</h1>\n<!-- [[qlo]] -->\n";
    for (int n = 0; document.size() < size; ++n) document += unit(n);
    return document;
}

template <class Unit>
void Render(benchmark::State& state, Unit unit) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const std::string document = Document(static_cast<std::size_t>(state.range(0)), unit);
    for (auto _ : state) {
        auto result = renderer->Process(document, QLO.HTML, "bench.md");
        benchmark::DoNotOptimize(result);
        // Titles hand out ids for ever; start each run from the same cache.
        state.PauseTiming();
        renderer->ResetIds();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(document.size()));
}

void BM_BlocksMixed(benchmark::State& state) { Render(state, MixedUnit); }
void BM_BlocksLists(benchmark::State& state) { Render(state, ListUnit); }
void BM_BlocksTables(benchmark::State& state) { Render(state, TableUnit); }
void BM_BlocksCode(benchmark::State& state) { Render(state, CodeUnit); }
void BM_BlocksMedia(benchmark::State& state) { Render(state, MediaUnit); }

// One code block of the whole size: the escaping and counting of a large listing.
void BM_BlocksOneLargeCodeBlock(benchmark::State& state) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    std::string body;
    while (body.size() < static_cast<std::size_t>(state.range(0))) {
        body += "if (a < b && c > d) { x = \"y\"; }\n";
    }
    const std::string document = "<!-- [[qlo]] -->\n```cpp\n" + body + "```\n";
    for (auto _ : state) {
        auto result = renderer->Process(document, QLO.HTML, "bench.md");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(document.size()));
}

constexpr int64_t kSmall = 256 << 10;
constexpr int64_t kLarge = 1 << 20;

BENCHMARK(BM_BlocksMixed)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksLists)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksTables)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksCode)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksMedia)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksOneLargeCodeBlock)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
