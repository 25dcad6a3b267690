/*
 * Drives the rich content render scheduler through a fake page and checks its ordering,
 * cancellation, failure reports, cache, idle waits and lifetime. `SchedulerPage` records each
 * render and holds its completion until the test calls `answer`. `answer` completes the render and
 * drains the main queue, so the scheduler can apply the result and start the next render. Apply
 * and fail callbacks answer at once, and every event sent through `onEvent` is logged for
 * comparison. Request tests pin the cache key, the bridge round trip and the view box bounds.
 */
#include <gtest/gtest.h>

#include "LirvexCore/LirvexCore.h"

#include <memory>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using Scheduler = RichContentRenderScheduler;
using SchedulerEvent = Scheduler::Event;

// Builders for the expected events, so each test can compare whole event lists.
SchedulerEvent renderedEvent(std::string id, bool cacheHit) { return {SchedulerEvent::Rendered{std::move(id), cacheHit}}; }
SchedulerEvent cancelledEvent(std::string id) { return {SchedulerEvent::Cancelled{std::move(id)}}; }
SchedulerEvent failedEvent(std::string id) { return {SchedulerEvent::Failed{std::move(id)}}; }

// Running queued work can queue more, so draining repeats until one pass runs nothing.
void settleMainQueue() {
    while (MainQueue::drain() > 0) {
    }
}

// The page side of the scheduler: renders wait until the test answers them; apply answers at once
// with `applyAnswer`; fail answers at once.
struct SchedulerPage {
    // A render the scheduler started and the completion that resumes it.
    struct PendingRender {
        Scheduler::Request request;
        std::function<void(Scheduler::RenderOutcome)> done;
    };
    // Renders in the order the scheduler started them; tests index into this list when answering.
    std::vector<PendingRender> renders;
    std::vector<std::pair<std::string, std::string>> applied;  // id, html
    std::vector<std::pair<std::string, std::string>> failed;   // id, message
    std::vector<SchedulerEvent> events;
    // What the apply callback reports; false makes the page refuse the result.
    bool applyAnswer = true;

    // Defaults of 16 entries and 1 MiB keep the cache out of the way unless a test passes tighter
    // bounds.
    std::shared_ptr<Scheduler> make(std::int64_t entries = 16, std::int64_t bytes = 1 << 20) {
        auto scheduler = Scheduler::make(entries, bytes);
        scheduler->onEvent = [this](const SchedulerEvent& event) { events.push_back(event); };
        return scheduler;
    }

    void submit(Scheduler& scheduler, const std::string& id, const std::string& source,
                CanvasRichContentKind kind = CanvasRichContentKind::mermaid, bool display = true) {
        // The render callback only stores the request and completion, so nothing finishes until
        // the test answers. Apply and fail record their arguments and complete at once.
        scheduler.submit(
            Scheduler::Request(id, kind, source, display),
            [this](const Scheduler::Request& request, std::function<void(Scheduler::RenderOutcome)> done) {
                renders.push_back({request, std::move(done)});
            },
            [this](const Scheduler::Request& request, const Scheduler::RenderResult& result,
                   std::function<void(bool)> done) {
                applied.emplace_back(request.id, result.html);
                done(applyAnswer);
            },
            [this](const Scheduler::Request& request, const std::string& message, std::function<void()> done) {
                failed.emplace_back(request.id, message);
                done();
            });
    }

    // Answers the render at `index` and lets the scheduler go on.
    void answer(std::size_t index, Scheduler::RenderOutcome outcome) {
        // `at` throws for an index not yet started, and settling afterwards lets the scheduler
        // finish this render and start the next.
        renders.at(index).done(std::move(outcome));
        settleMainQueue();
    }
};

TEST(RichContentRequestTest, CacheKeyHashesKindVersionModeAndSourceButNotTheID) {
    // sha256 of "katex\0" "0.18.4\0" "true\0" "x^2", and of the Mermaid text in inline mode.
    EXPECT_EQ(Scheduler::Request("lirvex-rich-1", CanvasRichContentKind::katex, "x^2", true).cacheKey(),
              "885dfe0b64d1cd2041cc2c9f4358d8d8e584b56efbc8fffc716e3b351aa983ff");
    // Only the id differs from the line above, and the key is the same.
    EXPECT_EQ(Scheduler::Request("other", CanvasRichContentKind::katex, "x^2", true).cacheKey(),
              "885dfe0b64d1cd2041cc2c9f4358d8d8e584b56efbc8fffc716e3b351aa983ff");
    EXPECT_EQ(Scheduler::Request("x", CanvasRichContentKind::mermaid, "graph TD; A-->B", false).cacheKey(),
              "5a7721beb192280c80f1e98e226f5ec25ad617c39d3643941e5062e42d74c539");
    // The display flag alone changes the key.
    EXPECT_NE(Scheduler::Request("x", CanvasRichContentKind::katex, "x^2", false).cacheKey(),
              Scheduler::Request("x", CanvasRichContentKind::katex, "x^2", true).cacheKey());
}

TEST(RichContentRequestTest, BridgeRequestRoundTrips) {
    const CanvasRichContentRequest bridge{"lirvex-rich-7", CanvasRichContentKind::katex, "a+b", false};
    // A request built from the bridge form equals one built field by field, and converts back
    // unchanged.
    const Scheduler::Request request(bridge);
    EXPECT_EQ(request, Scheduler::Request("lirvex-rich-7", CanvasRichContentKind::katex, "a+b", false));
    EXPECT_EQ(request.bridgeRequest(), bridge);
}

TEST(RichContentRequestTest, ViewBoxValidity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        Scheduler::ViewBox box;
        bool valid;
    } cases[] = {
        {{0, 0, 1000000, 1000}, true},      // ratio exactly 1000
        {{-5, -5, 1000, 1000000}, true},    // ratio exactly 0.001
        {{0, 0, 100, 50}, true},
        {{0, 0, 0, 50}, false},
        {{nan, 0, 100, 50}, false},
        {{0, infinity, 100, 50}, false},
        {{0, 0, 1000500, 1000}, false},     // width over the bound
        {{0, 0, 2001, 2}, false},           // ratio 1000.5
        {{0, 0, 100, -1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.box.isValid(), c.valid) << c.box.minX << " " << c.box.minY << " " << c.box.width << " "
                                            << c.box.height;
    }
}

TEST(RichContentSchedulerTest, RendersOneAtATimeInOrderAndSharesResultsBetweenIdenticalBlocks) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.submit(*scheduler, "a", "graph A");
    page.submit(*scheduler, "b", "graph B");
    page.submit(*scheduler, "c", "graph A");  // same content as "a"
    // Submitting only queues work; the first render starts when the main queue runs.
    EXPECT_TRUE(page.renders.empty());        // the worker starts on the main queue
    settleMainQueue();
    ASSERT_EQ(page.renders.size(), 1u);
    EXPECT_EQ(page.renders[0].request.id, "a");

    page.answer(0, Scheduler::RenderResult::markup("<svg>A</svg>"));
    ASSERT_EQ(page.renders.size(), 2u);
    EXPECT_EQ(page.renders[1].request.id, "b");
    // Only one render runs at a time: "b" starts only after "a" is answered.
    page.answer(1, Scheduler::RenderResult::markup("<svg>B</svg>"));

    // "c" has the same source as "a", so its result is applied from the cache with `cacheHit` true
    // and no third render.
    EXPECT_EQ(page.renders.size(), 2u);  // "c" came from the cache
    const std::vector<std::pair<std::string, std::string>> applied{
        {"a", "<svg>A</svg>"}, {"b", "<svg>B</svg>"}, {"c", "<svg>A</svg>"}};
    EXPECT_EQ(page.applied, applied);
    EXPECT_EQ(page.events, (std::vector<SchedulerEvent>{renderedEvent("a", false), renderedEvent("b", false),
                                                        renderedEvent("c", true)}));
    EXPECT_FALSE(scheduler->isDraining());
}

TEST(RichContentSchedulerTest, ResubmittingARunningBlockDropsTheOldOutcome) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.submit(*scheduler, "a", "old");
    settleMainQueue();
    // Resubmitting an id while it renders reports it cancelled at once.
    page.submit(*scheduler, "a", "new");
    EXPECT_EQ(page.events, std::vector<SchedulerEvent>{cancelledEvent("a")});

    page.answer(0, Scheduler::RenderResult::markup("<svg>old</svg>"));
    EXPECT_TRUE(page.applied.empty());
    // Answering the old render applies nothing and caches nothing, and the new source then starts
    // its own render.
    EXPECT_TRUE(scheduler->cacheOrder().empty());  // a stale result is never cached
    ASSERT_EQ(page.renders.size(), 2u);
    EXPECT_EQ(page.renders[1].request.source, "new");
    page.answer(1, Scheduler::RenderResult::markup("<svg>new</svg>"));
    EXPECT_EQ(page.applied, (std::vector<std::pair<std::string, std::string>>{{"a", "<svg>new</svg>"}}));
    EXPECT_EQ(page.events, (std::vector<SchedulerEvent>{cancelledEvent("a"), renderedEvent("a", false)}));
}

TEST(RichContentSchedulerTest, ResubmittingAQueuedBlockMovesItToTheEnd) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.submit(*scheduler, "a", "A");
    page.submit(*scheduler, "b", "B old");
    page.submit(*scheduler, "c", "C");
    // Resubmitting a queued id cancels its old entry and queues the new one after "c", so renders
    // run a, c, then "B new".
    page.submit(*scheduler, "b", "B new");
    EXPECT_EQ(page.events, std::vector<SchedulerEvent>{cancelledEvent("b")});
    settleMainQueue();
    page.answer(0, Scheduler::RenderResult::markup("1"));
    page.answer(1, Scheduler::RenderResult::markup("2"));
    page.answer(2, Scheduler::RenderResult::markup("3"));
    ASSERT_EQ(page.renders.size(), 3u);
    EXPECT_EQ(page.renders[1].request.id, "c");
    EXPECT_EQ(page.renders[2].request.source, "B new");
}

TEST(RichContentSchedulerTest, CancelReportsOnlyWhatItDropped) {
    SchedulerPage page;
    auto scheduler = page.make();
    // Cancelling an unknown id, or cancelling with nothing queued, reports no event.
    scheduler->cancel("nothing");
    scheduler->cancelAll();
    EXPECT_TRUE(page.events.empty());

    page.submit(*scheduler, "a", "A");
    settleMainQueue();  // "a" runs
    page.submit(*scheduler, "b", "B");
    page.submit(*scheduler, "a", "A again");  // reports "a" once
    page.events.clear();
    // "a" is both running and queued, yet each id is reported once; the sort makes the check
    // independent of report order.
    scheduler->cancelAll();  // "a" runs and is queued: still once
    std::vector<SchedulerEvent> events = page.events;
    std::sort(events.begin(), events.end(), [](const SchedulerEvent& x, const SchedulerEvent& y) {
        return std::get<SchedulerEvent::Cancelled>(x.value).id < std::get<SchedulerEvent::Cancelled>(y.value).id;
    });
    EXPECT_EQ(events, (std::vector<SchedulerEvent>{cancelledEvent("a"), cancelledEvent("b")}));

    // The cancelled render's late answer applies nothing and starts nothing more, and draining
    // ends.
    page.answer(0, Scheduler::RenderResult::markup("A"));
    EXPECT_TRUE(page.applied.empty());
    EXPECT_EQ(page.renders.size(), 1u);
    EXPECT_FALSE(scheduler->isDraining());
}

TEST(RichContentSchedulerTest, RenderFailuresReachThePageUnlessCancelled) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.submit(*scheduler, "bad", "graph ???");
    page.submit(*scheduler, "gone", "x");
    page.submit(*scheduler, "quiet", "y");
    settleMainQueue();
    // `failure(...)` wraps the error as an outcome; the page receives the error's first text as
    // its message.
    page.answer(0, failure(Scheduler::RenderError::failure("Parse error on line 1", "Error: Parse error on line 1")));
    EXPECT_EQ(page.failed, (std::vector<std::pair<std::string, std::string>>{{"bad", "Parse error on line 1"}}));

    // Cancelling "gone" while it renders reports the cancellation and drops its later failure.
    scheduler->cancel("gone");  // running: its failure is dropped
    page.answer(1, failure(Scheduler::RenderError::failure("late")));
    // A cancellation outcome for "quiet" reaches the page as neither a failure nor an event.
    page.answer(2, failure(Scheduler::RenderError::cancellation()));
    EXPECT_EQ(page.failed.size(), 1u);
    EXPECT_EQ(page.events, (std::vector<SchedulerEvent>{failedEvent("bad"), cancelledEvent("gone")}));
    // Failed renders are never cached.
    EXPECT_TRUE(scheduler->cacheOrder().empty());
}

TEST(RichContentSchedulerTest, AResultThePageRefusedStaysCachedWithoutAnEvent) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.applyAnswer = false;
    page.submit(*scheduler, "a", "A");
    settleMainQueue();
    // The page refusing the result gives no event, but the result is still cached.
    page.answer(0, Scheduler::RenderResult::markup("<svg/>"));
    EXPECT_TRUE(page.events.empty());
    page.applyAnswer = true;
    // A different id with the same source is served from that cache entry without a new render.
    page.submit(*scheduler, "b", "A");
    settleMainQueue();
    EXPECT_EQ(page.renders.size(), 1u);
    EXPECT_EQ(page.events, std::vector<SchedulerEvent>{renderedEvent("b", true)});
}

TEST(RichContentSchedulerTest, CacheEvictsLeastRecentlyUsedWithinEntryAndSizeBounds) {
    const auto keyOf = [](const std::string& source) {
        // The id is left empty because the cache key ignores it.
        return Scheduler::Request("", CanvasRichContentKind::mermaid, source, true).cacheKey();
    };
    {
        SchedulerPage page;
        // Two entries: A and B are rendered, A is hit and becomes most recent, and C then evicts
        // B. That leaves A and C, at 2 bytes each ("A!", "C!"), so 4 bytes.
        auto scheduler = page.make(2, 1000);
        std::size_t answered = 0;
        for (const auto* source : {"A", "B", "A", "C"}) {
            page.submit(*scheduler, "id", source);
            settleMainQueue();
            if (page.renders.size() > answered) {
                page.answer(answered++, Scheduler::RenderResult::markup(std::string(source) + "!"));
            }
        }
        EXPECT_EQ(page.renders.size(), 3u);  // the second "A" was a hit and refreshed it
        EXPECT_EQ(scheduler->cacheOrder(), (std::vector<std::string>{keyOf("A"), keyOf("C")}));
        EXPECT_EQ(scheduler->cachedBytes(), 4);
        scheduler->removeAllCachedResults();
        EXPECT_TRUE(scheduler->cacheOrder().empty());
        EXPECT_EQ(scheduler->cachedBytes(), 0);
    }
    {
        SchedulerPage page;
        // A 10-byte bound with 6-byte results: adding B would make 12 bytes, so A is evicted and 6
        // bytes remain.
        auto scheduler = page.make(10, 10);
        for (const auto* source : {"A", "B"}) {
            page.submit(*scheduler, source, source);
            settleMainQueue();
            page.answer(page.renders.size() - 1, Scheduler::RenderResult::markup("123456"));
        }
        EXPECT_EQ(scheduler->cacheOrder(), std::vector<std::string>{keyOf("B")});
        EXPECT_EQ(scheduler->cachedBytes(), 6);
    }
    {
        // Bounds below 1 act as 1: a result longer than one byte evicts itself.
        SchedulerPage page;
        // Both bounds clamp up to 1, so the 2-byte result "ab" is not kept, yet the rendered event
        // still fires.
        auto scheduler = page.make(0, -5);
        EXPECT_EQ(scheduler->maximumCacheEntries(), 1);
        EXPECT_EQ(scheduler->maximumCacheBytes(), 1);
        page.submit(*scheduler, "a", "A");
        settleMainQueue();
        page.answer(0, Scheduler::RenderResult::markup("ab"));
        EXPECT_TRUE(scheduler->cacheOrder().empty());
        EXPECT_EQ(page.events, std::vector<SchedulerEvent>{renderedEvent("a", false)});
    }
}

TEST(RichContentSchedulerTest, WaitUntilIdleWaitsForWorkSubmittedMeanwhile) {
    SchedulerPage page;
    auto scheduler = page.make();
    int idleCalls = 0;
    // With nothing pending, the callback runs at once.
    scheduler->waitUntilIdle([&] { idleCalls += 1; });
    EXPECT_EQ(idleCalls, 1);

    page.submit(*scheduler, "a", "A");
    scheduler->waitUntilIdle([&] { idleCalls += 1; });
    settleMainQueue();
    page.submit(*scheduler, "b", "B");
    page.answer(0, Scheduler::RenderResult::markup("a"));
    // The wait covers "b", which was submitted after it began, so it fires only once "b" is
    // answered.
    EXPECT_EQ(idleCalls, 1);
    page.answer(1, Scheduler::RenderResult::markup("b"));
    EXPECT_EQ(idleCalls, 2);
}

TEST(RichContentSchedulerTest, TheWorkerKeepsTheSchedulerOnlyOnceStarted) {
    {
        SchedulerPage page;
        auto scheduler = page.make();
        page.submit(*scheduler, "a", "A");
        // Dropping the scheduler before the worker starts means no render ever begins.
        scheduler.reset();
        settleMainQueue();
        EXPECT_TRUE(page.renders.empty());
    }
    {
        SchedulerPage page;
        auto scheduler = page.make();
        page.submit(*scheduler, "a", "A");
        settleMainQueue();
        // Once a render is running, the worker keeps the scheduler alive, so the answer is still
        // applied and its event reported.
        scheduler.reset();
        page.answer(0, Scheduler::RenderResult::markup("a"));
        EXPECT_EQ(page.events, std::vector<SchedulerEvent>{renderedEvent("a", false)});
    }
}

TEST(RichContentSchedulerTest, ACompletionCalledTwiceOrFromAnotherThreadResumesOnce) {
    SchedulerPage page;
    auto scheduler = page.make();
    page.submit(*scheduler, "a", "A");
    settleMainQueue();
    std::thread other([&] {
        // Both completions run on another thread; only the first result is applied, once the main
        // queue is settled on this thread.
        page.renders[0].done(Scheduler::RenderResult::markup("a"));
        page.renders[0].done(Scheduler::RenderResult::markup("again"));
    });
    other.join();
    settleMainQueue();
    EXPECT_EQ(page.applied, (std::vector<std::pair<std::string, std::string>>{{"a", "a"}}));
}

}  // namespace
}  // namespace lirvex
