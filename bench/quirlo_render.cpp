// Rendering throughput of a large mixed document (titles, paragraphs with inline styles and
// links, quotes) at two sizes; the time per byte should not grow with the size.

#include <benchmark/benchmark.h>

#include <string>

#include "Modules/Quirlo/Quirlo.h"

namespace {

using Modules::Quirlo::QLO;

// One section of varied prose; `n` keeps titles and words from repeating exactly.
std::string Section(std::size_t n) {
    const std::string i = std::to_string(n);
    std::string text;
    text += "## Section " + i + " of the guide\n\n";
    text += "This paragraph has **bold text " + i +
            "**, *italic words*, __underlined__ and "
            "~~struck~~ parts, a ``code item`` and a [link to the docs](/docs/" +
            i + " \"Docs " + i +
            "\").\nIt goes on over a second line with a bare address "
            "https://example.org/page/" +
            i + " and a mail to team" + i +
            "@example.org, then an escaped \\*star\\* and a [x] done box.\n\n";
    text += "> [!? Question " + i +
            "] Why does *this* work?\n> Because **the renderer** "
            "reads [the manual](/manual Manual).\n\n";
    text += "=== Notes " + i + " ===\n\n";
    text +=
        "Short paragraph with [[#ff8800]] colour, (see here) remark, {v} tick and "
        "[[!raw *text* kept]] excluded.\nAnother line of plain words, plain words and "
        "more plain words to fill the paragraph with ordinary prose.\n\n";
    text += "> A plain quote without a header,\nspanning two lines.\n\n";
    return text;
}

std::string Document(std::size_t size) {
    std::string body;
    for (std::size_t n = 0; body.size() < size; ++n) body += Section(n);
    body.resize(size);
    return "<article>\n```qlo\n" + body + "\n```\n</article>\n";
}

void BM_Render(benchmark::State& state) {
    const std::string document = Document(static_cast<std::size_t>(state.range(0)) << 10);
    const auto renderer = Modules::Quirlo::NewQuirlo();
    for (auto _ : state) {
        auto result = renderer->Process(document, QLO.HTML, "bench.md");
        benchmark::DoNotOptimize(result.first.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(document.size()));
}

// Sizes in KiB.
BENCHMARK(BM_Render)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
