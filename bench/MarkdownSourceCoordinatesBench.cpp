// Source coordinates on a 1 MB Markdown document: building the coordinates and asking the range of
// every node, against the baseline of the library's own parse of the same text (with the same
// options and extensions). The "x_parse" counter is the ratio: coordinates work ÷ one parse.
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>
#include <cmark-gfm.h>

#include <chrono>
#include <random>
#include <string>

namespace {

// Appends blocks picked at random until the text reaches 1,048,576 bytes, so it can run past that
// by most of one block; the blocks mix CRLF line ends, tabs and a table right under a paragraph
// line.
std::string makeDocument() {
    std::string text;
    // A fixed seed gives the same block sequence, and so the same text, on every run.
    std::mt19937 random(11);
    const char* blocks[] = {
        "## Heading \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n\n",
        "Some *emphasis*, **strong** and `code` with a [link](https://example.com) and\nmore text on a "
        "second line.\r\n\r\n",
        "> quoted *text*\n> continued `here`\n\n",
        "- item one\n  continued *line*\n- [x] done\n\n",
        "Intro line\n| a | b | c |\n| - | :-: | -: |\n| 1 | \xE4\xB8\xAD | \xF0\x9F\x98\x80 |\n\n",
        "```swift\nlet x = 1 // one\n\tlet y = \"two\"\n```\n\n",
        "\tindented code\twith tabs\n\n",
    };
    while (text.size() < 1024 * 1024) text += blocks[random() % std::size(blocks)];
    return text;
}

// Built once on first use and shared by both benchmarks, so making the text stays out of every
// timing.
const std::string& document() {
    static const std::string value = makeDocument();
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto parse = lirvex::MarkdownRenderer::parse(document());
        benchmark::DoNotOptimize(parse->root());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ParseBaseline)->Unit(benchmark::kMillisecond);

void BM_CoordinatesOfEveryNode(benchmark::State& state) {
    // One parse kept for the whole run: each iteration walks this tree, so building the tree is
    // not counted as coordinates work.
    auto parse = lirvex::MarkdownRenderer::parse(document());
    double parseSeconds = 0;
    // The baseline is the fastest of three parses timed here, not the result of BM_ParseBaseline;
    // parses of 12, 10 and 11 ms give 10.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto again = lirvex::MarkdownRenderer::parse(document());
        benchmark::DoNotOptimize(again->root());
        const double seconds = secondsSince(start);
        parseSeconds = i == 0 ? seconds : std::min(parseSeconds, seconds);
    }
    std::int64_t ranged = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Built inside the loop, so its construction is timed along with the range queries.
        const lirvex::MarkdownSourceCoordinates coordinates(document());
        cmark_iter* iter = cmark_iter_new(parse->root());
        for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
            // Only enter events ask for a range, so a container is not asked twice; a node counts
            // when its range answer is truthy.
            if (event == CMARK_EVENT_ENTER && coordinates.range(cmark_iter_get_node(iter))) ++ranged;
        }
        cmark_iter_free(iter);
    }
    const double perRun = secondsSince(start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
    state.counters["x_parse"] = perRun / parseSeconds;
    // The total over all iterations divided by their count gives the nodes ranged in one run.
    state.counters["ranged_nodes"] = static_cast<double>(ranged / state.iterations());
}
BENCHMARK(BM_CoordinatesOfEveryNode)->Unit(benchmark::kMillisecond);

}  // namespace
