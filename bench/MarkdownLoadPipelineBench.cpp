// Time to the first screen and to the whole document through the load pipeline, for a 1 MB and a
// 10 MB Markdown document, against the renderer rendering the whole document at once (one block
// render with its semantic snapshot, as the reader would without the pipeline). Both start from
// the file's bytes in memory. "first_screen" is the pipeline's source stage and first batch;
// "whole_document" adds the tail render and every tail batch at the standard budgets. Each
// iteration runs both sides one after the other and counts processor time, so that a loaded
// machine disturbs both alike; the ratio is ours ÷ baseline over all iterations.
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

namespace {

using namespace lirvex;

const MarkdownDocumentEpoch benchEpoch{"bench-doc", 1};

std::string makeDocument(std::size_t bytes) {
    const char* blocks[] = {
        "## Heading \xE4\xB8\xAD\xE6\x96\x87 and `code`\n\n",
        "Some *emphasis*, **strong** and `code` with a [link](https://example.com) and\nmore text on a "
        "second line.\n\n",
        "> quoted *text*\n> continued `here`\n\n",
        "- item one\n  continued *line*\n- [x] done\n- [ ] open\n\n",
        "| a | b | c |\n| - | :-: | -: |\n| 1 | \xE4\xB8\xAD | x |\n| 2 | y | z |\n\n",
        "```python\ndef f(x):\n    return x + 1  # one\n```\n\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += blocks[i % std::size(blocks)];
    return text;
}

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void firstScreenOrWhole(benchmark::State& state, bool whole) {
    const std::string text = makeDocument(static_cast<std::size_t>(state.range(0)) << 20);
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        double start = processorSeconds();
        auto document = MarkdownLoadPipeline::prepare({"bench.md", text, nullptr}, benchEpoch, 1,
                                                      MarkdownTailBatchPolicy::firstBatchByteBudget, 80,
                                                      MarkdownTailBatchPolicy::maximumPrefixBlockCount);
        benchmark::DoNotOptimize(document.firstBatch.payload.data());
        if (whole) {
            auto tail = MarkdownLoadPipeline::prepareTail(document.committedRevision, document.prefixBlockCount);
            std::int64_t budget = MarkdownTailBatchPolicy::initialTailBatchByteBudget;
            while (tail.renderSession) {
                auto batch = tail.renderSession->nextBatch(budget, MarkdownTailBatchPolicy::tailBatchMaximumBlockCount);
                if (!batch) break;
                benchmark::DoNotOptimize(batch->payload.data());
                budget = MarkdownTailBatchPolicy::adjustedByteBudget(budget, 1.0);
            }
        }
        double middle = processorSeconds();
        auto oneShot = MarkdownBlockRendering::renderBlockDocument(text, benchEpoch.documentID, 1, 1);
        benchmark::DoNotOptimize(oneShot.blocks.data());
        double end = processorSeconds();
        ours += middle - start;
        baseline += end - middle;
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / iterations * 1e3;
    state.counters["baseline_ms"] = baseline / iterations * 1e3;
    state.counters["ratio"] = ours / baseline;
}

void BM_FirstScreen(benchmark::State& state) { firstScreenOrWhole(state, false); }
void BM_WholeDocument(benchmark::State& state) { firstScreenOrWhole(state, true); }

BENCHMARK(BM_FirstScreen)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WholeDocument)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
