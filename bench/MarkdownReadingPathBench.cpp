// The reading path (`MarkdownBlockRendering::renderBlockDocument`: parse, coordinates, semantic
// snapshot, projections with their text-mapping spans, block HTML) on texts that make a node of
// nearly every byte, against the cmark-gfm command of the release the core links, with the
// renderer's extensions and options, on the same text:
//   quote_line: one line of ">" characters, each a quote inside the one before;
//   letter_lines: a letter on every line, one paragraph of a text run and a line break a byte.
// Arguments: the text (0 quote_line, 1 letter_lines) and its size in KB. Work that grows faster
// than the text shows as a ratio that grows with the size. Each iteration runs both sides one after
// the other and counts processor time (ours on this thread, the command's from its exit), so that a
// loaded machine disturbs both alike. Counter "x_cmark_gfm": ours ÷ the command over all iterations.
#include "LirvexCore/LirvexCore.h"

#include "bench/ProcessTiming.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string makeText(std::int64_t kind, std::size_t bytes) {
    if (kind == 0) return std::string(bytes, '>');
    std::string text;
    for (std::size_t i = 0; text.size() + 2 <= bytes; ++i) {
        text += static_cast<char>('a' + i % 26);
        text += '\n';
    }
    return text;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time (user and system) of one run of the program, its output thrown away; none
// when it could not run or failed.
std::optional<double> processorSecondsOf(const std::vector<std::string>& arguments) {
    const auto times = lirvex::bench::processTimes(arguments, 1, true);
    if (times.processor <= 0 && times.wall <= 0) return std::nullopt;
    return times.processor;
}

void BM_ReadingPath(benchmark::State& state) {
    static const lirvex::bench::ScratchFolder folder("lirvex-reading-path-bench-");
    std::filesystem::create_directories(folder.path());
    const std::string text = makeText(state.range(0), static_cast<std::size_t>(state.range(1)) * 1000);
    const auto file = folder.path() / (std::to_string(state.range(0)) + "-" + std::to_string(state.range(1)) + ".md");
    std::ofstream(file, std::ios::binary) << text;
    // The command of the release the core links, by absolute path.
    const std::vector<std::string> cmark{LIRVEX_CMARK_GFM_PROGRAM, "--sourcepos", "--unsafe", "-e", "table", "-e",
                                         "strikethrough", "-e", "tasklist", "-e", "autolink", "-e", "tagfilter",
                                         file.string()};
    if (!processorSecondsOf(cmark)) {
        state.SkipWithError("the cmark-gfm command is not installed (run scripts/setup)");
        return;
    }
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        const auto document = lirvex::MarkdownBlockRendering::renderBlockDocument(text, "bench", 1, 1);
        const double seconds = threadSeconds() - start;
        if (document.blocks.empty()) {
            state.SkipWithError("the text was refused");
            return;
        }
        const auto theirs = processorSecondsOf(cmark);
        if (!theirs) {
            state.SkipWithError("the cmark-gfm command failed");
            return;
        }
        ours += seconds;
        baseline += *theirs;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["x_cmark_gfm"] = ours / baseline;
}
BENCHMARK(BM_ReadingPath)
    ->Args({0, 50})
    ->Args({0, 100})
    ->Args({0, 200})
    ->Args({1, 130})
    ->Args({1, 260})
    ->Args({1, 520})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
