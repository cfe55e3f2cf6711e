/*
 * Renders one document from eight threads at once through a single shared renderer and compares
 * each result, byte for byte, with a reference made by a separate renderer. The heading ids are
 * the telling part: the second "Intro" becomes Intro-2, so a record of used ids that leaked from
 * one rendering into another would change the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

std::vector<std::string> IdsOf(const std::string& html) {
    std::vector<std::string> ids;
    const std::string key = R"( id=")";
    for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at)) {
        at += key.size();
        const std::size_t end = html.find('"', at);
        ids.push_back(html.substr(at, end - at));
    }
    return ids;
}

}  // namespace

TEST(Thread, ConcurrentRenderingsEachStartAfresh) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const std::string document =
        "<main>\n```qlo\n# Intro\n\nSome **text** and [a link](http://x.y z).\n\n"
        "## Usage\n\n> [!? Q] a *quote*\n\n## Intro\n\n=== Hello World! ===\n\nend\n```\n</main>\n";
    constexpr int kThreads = 8;
    constexpr int kRenderings = 40;
    const std::string reference =
        Modules::Quirlo::NewQuirlo()->Process(document, QLO.HTML, "doc.md").first;
    EXPECT_EQ(IdsOf(reference),
              (std::vector<std::string>{"Intro", "Usage", "Intro-2", "Hello-World"}));

    std::vector<std::vector<std::string>> outputs(kThreads);
    {
        // Each thread appends only to its own, already allocated element of outputs, so no lock is
        // needed. The jthreads join when this scope closes, before the results are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRenderings; ++i) {
                    outputs[t].push_back(renderer->Process(document, QLO.HTML, "doc.md").first);
                }
            });
        }
    }
    for (const auto& thread_outputs : outputs) {
        ASSERT_EQ(thread_outputs.size(), static_cast<std::size_t>(kRenderings));
        for (const std::string& html : thread_outputs) EXPECT_EQ(html, reference);
    }
}
