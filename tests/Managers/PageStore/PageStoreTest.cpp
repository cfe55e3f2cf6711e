// The store of rendered pages: exact keys, least recently used pages going first, the byte
// capacity, many threads at once, the quick key and the compressed forms kept with a page.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Managers/PageStore.h"
#include "Support/Decode.h"
#include "Support/TempTree.h"
#include "Utils/FileWatch.h"
#include "Utils/PathStamps.h"

namespace {

using Managers::PageStore;

std::shared_ptr<PageStore::Page> MakePage(std::string key, std::string body) {
    auto page = std::make_shared<PageStore::Page>();
    page->key = std::move(key);
    page->body = std::move(body);
    page->mime = "text/html;charset=utf-8";
    return page;
}

std::string BodyOf(PageStore& store, std::string_view key) {
    const auto page = store.Find(key);
    return page ? page->body : "<none>";
}

TEST(PageStore, FindsOnlyTheExactKey) {
    PageStore store(1 << 20);
    store.Keep(MakePage("document\0a", "A"));
    store.Keep(MakePage(std::string("key\0one", 7), "one"));
    EXPECT_EQ(BodyOf(store, std::string("key\0one", 7)), "one");
    // A prefix, a longer key, one other byte, a key cut at its zero byte: none of them.
    for (std::string_view other : {std::string_view("key"), std::string_view("key\0one!", 8),
                                   std::string_view("key\0onf", 7), std::string_view("")}) {
        EXPECT_EQ(BodyOf(store, other), "<none>") << other;
    }
    EXPECT_EQ(store.count(), 2u);
}

TEST(PageStore, KeepReplacesThePageOfTheSameKey) {
    PageStore store(1 << 20);
    store.Keep(MakePage("k", "first"));
    const std::size_t one = store.bytes();
    store.Keep(MakePage("k", "secnd"));
    EXPECT_EQ(BodyOf(store, "k"), "secnd");
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.bytes(), one);
}

TEST(PageStore, LeastRecentlyUsedGoesFirstAndTheCapacityHolds) {
    const std::size_t each = MakePage("p0", std::string(1000, 'x'))->Bytes();
    PageStore store(3 * each);
    for (const char* key : {"p0", "p1", "p2"}) store.Keep(MakePage(key, std::string(1000, 'x')));
    EXPECT_EQ(store.count(), 3u);
    EXPECT_EQ(store.bytes(), 3 * each);
    // p0 used again: p1 is now the least recently used one.
    ASSERT_NE(store.Find("p0"), nullptr);
    store.Keep(MakePage("p3", std::string(1000, 'x')));
    EXPECT_EQ(store.Find("p1"), nullptr);
    for (const char* key : {"p0", "p2", "p3"}) EXPECT_NE(store.Find(key), nullptr) << key;
    EXPECT_LE(store.bytes(), store.capacity());

    // A page of twice the size pushes out as many as it needs, oldest first (p0, then p2).
    store.Keep(MakePage("p4", std::string(1000 + each, 'y')));
    EXPECT_EQ(store.count(), 2u);
    EXPECT_NE(store.Find("p3"), nullptr);
    EXPECT_NE(store.Find("p4"), nullptr);
    EXPECT_LE(store.bytes(), store.capacity());
}

TEST(PageStore, PagesLargerThanTheCapacityAreNotKept) {
    struct Case {
        std::size_t capacity;
        std::size_t body;
        bool kept;
    };
    const std::size_t small = MakePage("k", "")->Bytes();
    const Case cases[] = {
        {0, 0, false},
        {small - 1, 0, false},
        {small, 0, true},
        {small + 99, 100, false},
        {small + 100, 100, true},
    };
    for (const Case& c : cases) {
        PageStore store(c.capacity);
        store.Keep(MakePage("old", ""));
        const bool old_kept = store.count() == 1;
        store.Keep(MakePage("k", std::string(c.body, 'b')));
        EXPECT_EQ(store.Find("k") != nullptr, c.kept) << c.capacity << " " << c.body;
        EXPECT_LE(store.bytes(), c.capacity);
        // A page that is not kept pushes nothing out.
        if (!c.kept && old_kept) {
            EXPECT_NE(store.Find("old"), nullptr);
        }
    }
}

TEST(PageStore, ObservationsCountInTheSize) {
    auto page = MakePage("k", "body");
    const std::size_t bare = page->Bytes();
    page->observations.push_back(
        {Modules::Quirlo::FileObservation::Kind::Content, "inc.md", std::string(5000, 'i')});
    EXPECT_GE(page->Bytes(), bare + 5000 + 6);
}

TEST(PageStore, ForgetDropsOnlyThatPage) {
    PageStore store(1 << 20);
    const auto stale = MakePage("k", "stale");
    store.Keep(stale);
    store.Keep(MakePage("k", "fresh"));
    store.Forget(stale);  // replaced meanwhile: the fresh page stays
    EXPECT_EQ(BodyOf(store, "k"), "fresh");
    store.Forget(store.Find("k"));
    EXPECT_EQ(BodyOf(store, "k"), "<none>");
    EXPECT_EQ(store.bytes(), 0u);
}

TEST(PageStore, ManyThreadsKeepWithinTheCapacity) {
    PageStore store(64 * 1024);
    constexpr int kThreads = 8;
    std::vector<int> wrong(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(t);
                for (int i = 0; i < 5000; ++i) {
                    const std::string key = "page" + std::to_string(random() % 200);
                    if (random() % 3 == 0) {
                        store.Keep(MakePage(key, key + std::string(random() % 4000, 'z')));
                    } else if (const auto page = store.Find(key)) {
                        // Whatever was found is the page stored under that very key.
                        if (page->key != key || !page->body.starts_with(key)) ++wrong[t];
                    }
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(store.bytes(), store.capacity());
    EXPECT_GT(store.count(), 0u);
}

}  // namespace

namespace {

// A page found by the quick key `quick`, `named` its one route value.
std::shared_ptr<PageStore::Page> QuickPage(std::string key, std::string quick, std::string named) {
    auto page = MakePage(std::move(key), "body of " + named);
    page->quick = std::move(quick);
    page->named = {{"slug", std::move(named)}};
    return page;
}

TEST(PageStore, TheQuickKeyFindsOnlyPagesWhoseStampsHoldAndThatFit) {
    TempTree tree;
    const std::string file = tree.Write("file", "x");
    Utils::FileWatch& watch = Utils::FileWatch::Shared();
    auto stamps = [&] { return Utils::PathStamps::Take(watch, {file}); };
    ASSERT_NE(stamps(), nullptr);
    auto slug_is = [](std::string slug) {
        return [slug](const PageStore::Page& page) { return page.named[0].second == slug; };
    };
    PageStore store(1 << 20);
    store.Keep(QuickPage("k1", "q", "one"), stamps());
    store.Keep(QuickPage("k2", "q", "two"), stamps());
    // Without stamps: found by its key only.
    store.Keep(QuickPage("k3", "q", "three"));
    watch.Refresh();
    auto body = [&](std::string_view quick, std::string slug) {
        const auto page = store.FindQuick(quick, slug_is(std::move(slug)));
        return page ? page->body : "<none>";
    };
    EXPECT_EQ(body("q", "one"), "body of one");
    EXPECT_EQ(body("q", "two"), "body of two");
    EXPECT_EQ(body("q", "three"), "<none>");
    EXPECT_EQ(body("other", "one"), "<none>");
    EXPECT_EQ(BodyOf(store, "k3"), "body of three");
    // Stamped after a check, it is found so too.
    store.Stamp(store.Find("k3"), stamps());
    EXPECT_EQ(body("q", "three"), "body of three");

    // The file changed: none is found so, and a page kept under the same quick key drops
    // those whose stamps no longer hold.
    tree.Write("file", "y");
    watch.Refresh();
    EXPECT_EQ(body("q", "one"), "<none>");
    EXPECT_EQ(BodyOf(store, "k1"), "body of one");
    store.Keep(QuickPage("k4", "q", "four"), stamps());
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(body("q", "four"), "body of four");
}

TEST(PageStore, PagesOfOneQuickKeyAreBounded) {
    TempTree tree;
    const std::string file = tree.Write("file", "x");
    PageStore store(1 << 20);
    for (int i = 0; i < 50; ++i) {
        store.Keep(QuickPage("k" + std::to_string(i), "q", std::to_string(i)),
                   Utils::PathStamps::Take(Utils::FileWatch::Shared(), {file}));
    }
    EXPECT_LE(store.count(), 8u);
    // The newest stays.
    Utils::FileWatch::Shared().Refresh();
    EXPECT_NE(store.FindQuick(
                  "q", [](const PageStore::Page& page) { return page.named[0].second == "49"; }),
              nullptr);
}

TEST(PageStore, CompressedFormsAreKeptWithThePageAndCounted) {
    const std::string text(5000, 'a');
    PageStore store(1 << 20);
    std::shared_ptr<const PageStore::Page> page = MakePage("k", text);
    store.Keep(page);
    const std::size_t plain = store.bytes();
    const auto gzip = store.Coded(page, HTTP::ContentCoding::Gzip);
    ASSERT_NE(gzip, nullptr);
    EXPECT_EQ(coding_test::Decode("gzip", *gzip), text);
    EXPECT_GT(store.bytes(), plain);
    // Made once: the same bytes the next time.
    EXPECT_EQ(store.Coded(page, HTTP::ContentCoding::Gzip), gzip);
    for (auto [coding, name] :
         {std::pair{HTTP::ContentCoding::Zstd, "zstd"}, std::pair{HTTP::ContentCoding::Br, "br"}}) {
        const auto coded = store.Coded(page, coding);
        ASSERT_NE(coded, nullptr) << name;
        EXPECT_EQ(coding_test::Decode(name, *coded), text) << name;
    }
    EXPECT_EQ(store.Coded(page, HTTP::ContentCoding::Identity), nullptr);
    // Replaced, its forms go with it; a page the store does not hold is compressed, not kept.
    store.Keep(MakePage("k", "other"));
    const std::size_t other = store.bytes();
    EXPECT_LT(other, plain);
    EXPECT_NE(store.Coded(page, HTTP::ContentCoding::Zstd), nullptr);
    EXPECT_EQ(store.bytes(), other);
}

}  // namespace
