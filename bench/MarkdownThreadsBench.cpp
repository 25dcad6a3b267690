// Markdown renders on several threads at once, in wall-clock time, since what a reader waits for is
// the clock, not the processor:
//   BM_RenderThreads (arguments: the path, 0 `MarkdownRenderer::render`, 1 the reading path
//     `MarkdownBlockRendering::renderBlockDocument`, 2 the library alone, cmark-gfm's own parse and
//     HTML render in-process with the renderer's extensions and options; and the number of threads):
//     each of the threads renders a 20 KB note over and over. The baseline is our own run on one
//     thread, the same renders of the same note: every iteration runs one thread, then all of them,
//     one after the other, so that a loaded machine disturbs both alike. Counter "x_one_thread":
//     how many times one thread's renders per second all the threads render (4 on 4 threads is
//     perfect; the library's own row shows what the machine allows). items_per_second: renders
//     per second on all the threads. On a busy machine, two more counters tell waiting from
//     slowing down: "on_cpu", the share of the threads' wall-clock time they ran on a processor
//     (1 when nothing else wanted the processors and no render waited for another), and
//     "x_cpu_per_render", a render's processor time on all the threads ÷ on one.
//   BM_NoteBesideLargeParse (argument: the note's path, 0 render, 1 reading path): the 20 KB note's
//     render while another thread renders a 1 MB document of tables and paragraphs over and over,
//     against the baseline of the same note's render with nothing beside it; blocks of both kinds
//     take turns. Counters: "p95_alone_ms", "p95_beside_ms", and "x_alone", the second ÷ the first;
//     "renders_beside": how many renders the blocks beside the large one held.
// A figure is worth reading only on a machine that is not busy with other work: say its load.
#include "LirvexCore/LirvexCore.h"
#include "bench/LibraryRender.h"

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Agent-written material: headings, paragraphs with emphasis (some in Chinese), highlights, links,
// resource paragraphs, fenced code in known languages, a Mermaid fence, lists, quotes and tables.
std::string makeNote(std::size_t bytes, unsigned seed) {
    std::string text;
    std::mt19937 random(seed);
    const char* blocks[] = {
        "## Heading \xE4\xB8\xAD\xE6\x96\x87 and `code`\n\n",
        "Some *emphasis*, **strong** and `code` with a [link](https://example.com) and\nmore text on a "
        "second line, with ==a highlight== in it and ~~a strike~~ and www.example.com.\n\n",
        "The run produced these:\n![before](shots/before.png) ![after](shots/after.png)\n[report](out/report.pdf)\n\n",
        "> quoted *text*\n> continued `here`\n\n",
        "- item one\n  continued *line*\n- [x] done\n- [ ] open\n\n",
        "| a | b | c |\n| - | :-: | -: |\n| 1 | \xE4\xB8\xAD | x |\n| 2 | y | z |\n\n",
        "```python\ndef f(x):\n    return x + 1  # one\ns = \"a<b\" & 'c'\n```\n\n",
        "```mermaid\ngraph TD\n  A --> B\n```\n\n",
        "Plain paragraph with nothing special in it at all, just words that go on for a while to make it "
        "look like prose.\n\n",
    };
    while (text.size() < bytes) text += blocks[random() % std::size(blocks)];
    return text;
}

// A large export: tables of a few rows between short paragraphs.
std::string makeTableDocument(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += "Results of run " + std::to_string(i) + ", with *notes* and a [link](https://example.com).\n\n";
        text += "| name | value | unit | note |\n| --- | ---: | :-: | --- |\n";
        for (int row = 0; row < 4; ++row) {
            text += "| item " + std::to_string(row) + " | " + std::to_string(i * 7 + row) + " | ms | `ok` |\n";
        }
        text += "\n";
    }
    return text;
}

const std::string& note() {
    static const std::string text = makeNote(20 * 1000, 20);
    return text;
}

// One render of `text` by the path `kind`; false when it came back empty.
bool renderOnce(std::int64_t kind, const std::string& text) {
    switch (kind) {
        case 0: return !lirvex::MarkdownRenderer().render(text).empty();
        case 1: return !lirvex::MarkdownBlockRendering::renderBlockDocument(text, "bench", 1, 1).blocks.empty();
        default: return lirvex::bench::libraryHTML(text) > 0;
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct ThreadsRun {
    double wall = 0;
    double processor = 0;
};

// Wall-clock and processor seconds for `threads` threads, let go together, each rendering the note
// `rounds` times; negative when a render failed.
ThreadsRun secondsOn(std::int64_t kind, int threads, int rounds) {
    std::latch ready(threads + 1);
    std::latch go(1);
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ready.count_down();
            go.wait();
            for (int i = 0; i < rounds; ++i) {
                if (!renderOnce(kind, note())) failed = true;
            }
        });
    }
    ready.arrive_and_wait();
    const double processorStart = processSeconds();
    const auto start = std::chrono::steady_clock::now();
    go.count_down();
    for (auto& worker : workers) worker.join();
    const double seconds = secondsSince(start);
    if (failed) return {-1, -1};
    return {seconds, processSeconds() - processorStart};
}

void BM_RenderThreads(benchmark::State& state) {
    const std::int64_t kind = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    // About a tenth of a second of renders on one thread, timed after a first render.
    if (!renderOnce(kind, note())) {
        state.SkipWithError("the note was refused");
        return;
    }
    const auto probe = std::chrono::steady_clock::now();
    renderOnce(kind, note());
    const int rounds = std::max(4, static_cast<int>(0.1 / std::max(secondsSince(probe), 1e-6)));
    ThreadsRun one;
    ThreadsRun all;
    for (auto _ : state) {
        const ThreadsRun alone = secondsOn(kind, 1, rounds);
        const ThreadsRun together = secondsOn(kind, threads, rounds);
        if (alone.wall < 0 || together.wall < 0) {
            state.SkipWithError("a render failed");
            return;
        }
        one.wall += alone.wall;
        one.processor += alone.processor;
        all.wall += together.wall;
        all.processor += together.processor;
        state.SetIterationTime(together.wall);
    }
    state.SetItemsProcessed(state.iterations() * threads * rounds);
    state.SetBytesProcessed(state.iterations() * threads * rounds * static_cast<std::int64_t>(note().size()));
    state.counters["x_one_thread"] = threads * one.wall / all.wall;
    state.counters["on_cpu"] = all.processor / (threads * all.wall);
    state.counters["x_cpu_per_render"] = all.processor / (threads * one.processor);
}
BENCHMARK(BM_RenderThreads)
    ->ArgNames({"path", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Renders the large document over and over on a thread of its own while it is asked to, and says
// when it has stopped, so that a block of the note's renders alone never overlaps one of its renders.
class LargeParse {
public:
    LargeParse() : thread_([this] { run(); }) {}
    ~LargeParse() {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void setBusy(bool busy) {
        std::unique_lock lock(mutex_);
        wanted_ = busy;
        changed_.notify_all();
        changed_.wait(lock, [&] { return rendering_ == busy; });
    }
    bool failed() const { return failed_; }

private:
    void run() {
        static const std::string document = makeTableDocument(1024 * 1024);
        std::unique_lock lock(mutex_);
        while (!quit_) {
            rendering_ = wanted_;
            changed_.notify_all();
            if (!wanted_) {
                changed_.wait(lock, [&] { return quit_ || wanted_; });
                continue;
            }
            lock.unlock();
            if (lirvex::MarkdownRenderer().render(document).empty()) failed_ = true;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool rendering_ = false;
    bool quit_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

double percentile95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void BM_NoteBesideLargeParse(benchmark::State& state) {
    const std::int64_t kind = state.range(0);
    if (!renderOnce(kind, note())) {
        state.SkipWithError("the note was refused");
        return;
    }
    LargeParse large;
    std::vector<double> alone;
    std::vector<double> beside;
    for (auto _ : state) {
        // Blocks of the two kinds in turn, up to 400 renders of each; a block ends after 10 s, so
        // that a render made to wait for the large one's does not hold the run for minutes.
        for (int block = 0; block < 16; ++block) {
            const bool busy = block % 2 == 1;
            large.setBusy(busy);
            const auto blockStart = std::chrono::steady_clock::now();
            for (int i = 0; i < 50 && secondsSince(blockStart) < 10; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const bool rendered = renderOnce(kind, note());
                const double seconds = secondsSince(start);
                if (!rendered) {
                    state.SkipWithError("a render failed");
                    return;
                }
                (busy ? beside : alone).push_back(seconds);
            }
        }
        large.setBusy(false);
        state.SetIterationTime(percentile95(beside));
    }
    if (large.failed()) {
        state.SkipWithError("the large document was refused");
        return;
    }
    state.counters["p95_alone_ms"] = percentile95(alone) * 1000;
    state.counters["p95_beside_ms"] = percentile95(beside) * 1000;
    state.counters["x_alone"] = percentile95(beside) / percentile95(alone);
    state.counters["renders_beside"] = static_cast<double>(beside.size());
}
BENCHMARK(BM_NoteBesideLargeParse)
    ->ArgName("path")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
