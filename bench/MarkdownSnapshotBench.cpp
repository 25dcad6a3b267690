// The reading page's whole-document work on a 1 MB Markdown document: the semantic snapshot and the
// block rendering with DOM projections, against the baseline of the renderer alone turning the same
// text into HTML blocks. The "x_render" counter is the ratio: block document ÷ renderer blocks.
// A 1 MB text is over the block-only threshold, so its blocks are projected by range; a text of
// 400 KB is measured too, where every block gets its text segments and map spans.
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

namespace {

std::string makeDocument(std::size_t size) {
    std::string text;
    std::mt19937 random(17);
    const char* blocks[] = {
        "## Heading \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n\n",
        "Some *emphasis*, **strong** and `code` with a [link](https://example.com) and\nmore text &amp; a "
        "second line.\n\n",
        "> quoted *text*\n> continued `here`\n\n",
        "- item one\n  continued *line*\n- [x] done\n\n",
        "| a | b | c |\n| - | :-: | -: |\n| 1 | \xE4\xB8\xAD | \xF0\x9F\x98\x80 |\n\n",
        "```swift\nlet x = 1 // one\nlet y = \"two\"\n```\n\n",
        "![image](pictures/a.png)\n\n",
        "```mermaid\ngraph TD\n  A --> B\n```\n\n",
    };
    while (text.size() < size) text += blocks[random() % std::size(blocks)];
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void snapshotAndBlocks(benchmark::State& state, std::size_t size) {
    const std::string document = makeDocument(size);
    const lirvex::MarkdownRenderer renderer;
    double baseline = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(renderer.renderBlocks(document));
        const double seconds = secondsSince(start);
        baseline = i == 0 ? seconds : std::min(baseline, seconds);
    }
    std::size_t segments = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto blocks = lirvex::MarkdownBlockRendering::renderBlockDocument(document, "bench", 1, 1);
        for (const auto& projection : blocks.domProjections) segments += projection.segments.size();
        benchmark::DoNotOptimize(blocks.semanticSnapshot);
    }
    const double perRun = secondsSince(start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
    state.counters["x_render"] = perRun / baseline;
    state.counters["segments"] = static_cast<double>(segments / state.iterations());
}

void BM_RendererBlocksBaseline(benchmark::State& state) {
    const std::string document = makeDocument(1024 * 1024);
    const lirvex::MarkdownRenderer renderer;
    for (auto _ : state) benchmark::DoNotOptimize(renderer.renderBlocks(document));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_RendererBlocksBaseline)->Unit(benchmark::kMillisecond);

void BM_SnapshotAndBlockDocument1MB(benchmark::State& state) { snapshotAndBlocks(state, 1024 * 1024); }
BENCHMARK(BM_SnapshotAndBlockDocument1MB)->Unit(benchmark::kMillisecond);

void BM_SnapshotAndBlockDocument400KB(benchmark::State& state) { snapshotAndBlocks(state, 400 * 1024); }
BENCHMARK(BM_SnapshotAndBlockDocument400KB)->Unit(benchmark::kMillisecond);

}  // namespace
