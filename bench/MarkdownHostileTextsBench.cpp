// The preview program on hostile texts of 1 MiB each (the largest file it renders), process
// start to exit, against the cmark-gfm command of the release it links with the renderer's
// extensions and options on the same file:
//   wide_header_definitions: a header row of 16,000 cells, then delimiter rows "-|" and link
//     reference definitions in turn (found by fuzzing);
//   wide_header_definitions_two_cells: the same with delimiter rows "-|-", which match no line
//     above them, so that older releases read the whole paragraph again at every one;
//   columns_200: a 200-column header, then one-cell rows the library fills in;
//   email_addresses: one paragraph of distinct e-mail addresses;
//   columns_20: a 20-column header, then one-cell rows.
// Both programs run one after the other in every iteration, so a loaded machine disturbs both alike.
// Counters: "ours_s" and "baseline_s" per run, "x_cmark_gfm" ours ÷ cmark-gfm in wall-clock time,
// "x_cmark_gfm_cpu" in processor time (user and system).
#include "bench/ProcessComparison.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The command of the release the preview links, by absolute path: a wrapper or another build first
// on PATH would be timed in its place.
constexpr const char* baselineProgram = LIRVEX_CMARK_GFM_PROGRAM;

// The preview's own limit: a larger file gets its error page without a parse.
constexpr std::size_t previewLimit = 1024 * 1024;

// `head`, then units while the text stays within `bytes`.
std::string filled(std::string head, const std::function<std::string(int)>& unit, std::size_t bytes) {
    for (int i = 0;; ++i) {
        const std::string next = unit(i);
        if (head.size() + next.size() > bytes) return head;
        head += next;
    }
}

std::string headerRow(int cells) {
    std::string row = "|";
    for (int i = 0; i < cells; ++i) row += "a|";
    return row + "\n";
}

std::string narrowRowsUnderWideHeader(int columns) {
    std::string delimiter = "|";
    for (int i = 0; i < columns; ++i) delimiter += "-|";
    return filled(headerRow(columns) + delimiter + "\n", [](int) { return std::string("a\n"); }, previewLimit);
}

struct Text {
    const char* name;
    std::string (*make)();
};

std::string wideHeaderThenDefinitions(const std::string& delimiterRow) {
    const auto rows = [&](int i) { return i % 2 == 0 ? delimiterRow + "\n" : std::string("[x]: y\n"); };
    return filled(headerRow(16000), rows, previewLimit);
}

const Text texts[] = {
    {"wide_header_definitions", [] { return wideHeaderThenDefinitions("-|"); }},
    {"wide_header_definitions_two_cells", [] { return wideHeaderThenDefinitions("-|-"); }},
    {"columns_200", [] { return narrowRowsUnderWideHeader(200); }},
    {"email_addresses",
     [] { return filled("", [](int i) { return "a" + std::to_string(i) + "@b.com "; }, previewLimit); }},
    {"columns_20", [] { return narrowRowsUnderWideHeader(20); }},
};

struct Corpus {
    lirvex::bench::ScratchFolder folder{"lirvex-markdown-hostile-texts-bench-"};
    std::vector<std::filesystem::path> files;

    Corpus() {
        std::filesystem::create_directories(folder.path());
        for (const auto& text : texts) {
            const auto path = folder.path() / (std::string(text.name) + ".md");
            std::ofstream(path, std::ios::binary) << text.make();
            files.push_back(path);
        }
    }
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

std::vector<std::string> baselineCommand(const std::filesystem::path& file) {
    return {baselineProgram, "--sourcepos", "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "tasklist",
            "-e", "autolink", "-e", "tagfilter", "-e", "footnotes", file.string()};
}

void BM_PreviewHostileText(benchmark::State& state, std::size_t index) {
    if (!std::filesystem::exists(baselineProgram)) {
        state.SkipWithError("the baseline cmark-gfm is not built (run scripts/setup)");
        return;
    }
    const auto& file = corpus().files.at(index);
    state.SetLabel(std::string("baseline ") + baselineProgram);
    const auto times =
        lirvex::bench::alternateProcesses(state, {{{LIRVEX_QUICKLOOK_PROGRAM, file.string()}, baselineCommand(file)}});
    if (!times) return;
    const auto runs = static_cast<double>(state.iterations());
    state.counters["KiB"] = static_cast<double>(std::filesystem::file_size(file)) / 1024;
    state.counters["ours_s"] = times->oursWall / runs;
    state.counters["baseline_s"] = times->theirsWall / runs;
    state.counters["x_cmark_gfm"] = times->oursWall / times->theirsWall;
    state.counters["x_cmark_gfm_cpu"] = times->theirsProcessor > 0 ? times->oursProcessor / times->theirsProcessor : 0;
}
BENCHMARK_CAPTURE(BM_PreviewHostileText, wide_header_definitions, 0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_PreviewHostileText, wide_header_definitions_two_cells, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PreviewHostileText, columns_200, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_PreviewHostileText, email_addresses, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_PreviewHostileText, columns_20, 4)->Unit(benchmark::kMillisecond)->Iterations(3);

// Says once which programs are compared, before any result.
const bool announced = [] {
    std::fprintf(stderr, "lirvex_bench_markdown_hostile_texts: ours %s, baseline %s\n", LIRVEX_QUICKLOOK_PROGRAM,
                 baselineProgram);
    return true;
}();

}  // namespace
