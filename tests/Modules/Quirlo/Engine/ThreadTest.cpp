#include <gtest/gtest.h>

#include <set>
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

// The HTML with every id taken out, to compare renderings made at different times.
std::string WithoutIds(std::string html) {
    const std::string key = R"( id=")";
    for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at)) {
        const std::size_t end = html.find('"', at + key.size());
        html.erase(at, end + 1 - at);
    }
    return html;
}

}  // namespace

TEST(Thread, ConcurrentRenderingsHandOutUniqueIds) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const std::string document =
        "<main>\n```qlo\n# Intro\n\nSome **text** and [a link](http://x.y z).\n\n"
        "## Usage\n\n> [!? Q] a *quote*\n\n## Intro\n\n=== Hello World! ===\n\nend\n```\n</main>\n";
    constexpr int kThreads = 8;
    constexpr int kRenderings = 40;
    constexpr std::size_t kTitles = 4;
    const std::string reference =
        WithoutIds(Modules::Quirlo::NewQuirlo()->Process(document, QLO.HTML, "doc.md").first);

    std::vector<std::vector<std::string>> outputs(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRenderings; ++i) {
                    outputs[t].push_back(renderer->Process(document, QLO.HTML, "doc.md").first);
                }
            });
        }
    }

    std::set<std::string> seen;
    std::size_t total = 0;
    for (const auto& thread_outputs : outputs) {
        for (const std::string& html : thread_outputs) {
            const std::vector<std::string> ids = IdsOf(html);
            ASSERT_EQ(ids.size(), kTitles);
            for (const std::string& id : ids) {
                EXPECT_TRUE(seen.insert(id).second) << "id handed out twice: " << id;
                ++total;
            }
            EXPECT_EQ(WithoutIds(html), reference);
        }
    }
    EXPECT_EQ(total, kThreads * kRenderings * kTitles);
    // The same titles, numbered on without gaps.
    EXPECT_TRUE(seen.count("Intro") && seen.count("Usage") && seen.count("Hello-World"));
    EXPECT_TRUE(seen.count("Intro-" + std::to_string(2 * kThreads * kRenderings)));
    EXPECT_TRUE(seen.count("Usage-" + std::to_string(kThreads * kRenderings)));
}
