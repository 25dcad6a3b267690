// A 2 MB notebook of Markdown cells, each a table whose rows the library pads out to a 1,000-column
// header (a 4 KB header and delimiter row, then 1,000 one-character rows: half a million cells
// from 6 KB), read and prepared for display (`NotebookParser::parse`, then
// `PreparedNotebookBuilder::prepare`). Every cell makes the parser build far more than a text of
// its size may hold, so every one is refused and shown as written: the figure is what refusing
// costs, cell after cell. The headers differ from cell to cell, as a real notebook's do.
//
// The baseline is the cmark-gfm command of the release the core links, with the renderer's
// extensions and options, rendering one of these cells in full (the library's own bound on the
// cells it pads in is what stops it). Rendering every cell that way takes minutes, so one cell
// stands for them: the counter is a yardstick for the machine's speed at building these tables,
// which a busy machine slows alike for both sides, not a like-for-like race. Each iteration runs
// both, one after the other, in wall-clock time. Counters: "ours_s" and "baseline_s" per run,
// "cells", and "x_cmark_gfm_cell", ours ÷ the command over all iterations.
#include "LirvexCore/LirvexCore.h"

#include "bench/ProcessTiming.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The command of the release the core links, by absolute path: a wrapper or another build first
// on PATH would be timed in its place.
constexpr const char* baselineProgram = LIRVEX_CMARK_GFM_PROGRAM;

constexpr std::size_t notebookBytes = 2 * 1000 * 1000;

// A table of `columns` headed by the cell's number, then `rows` rows of one cell each.
std::string paddedTable(std::size_t cell, std::size_t columns, std::size_t rows) {
    std::string text;
    for (std::size_t i = 0; i < columns; ++i) text += "|" + (i == 0 ? "c" + std::to_string(cell) : std::string("a"));
    text += "|\n";
    for (std::size_t i = 0; i < columns; ++i) text += "|-";
    text += "|\n";
    for (std::size_t i = 0; i < rows; ++i) text += "a\n";
    return text;
}

struct Notebook {
    lirvex::bench::ScratchFolder folder{"lirvex-notebook-refused-cells-bench-"};
    std::string data;
    std::size_t cells = 0;
    std::filesystem::path oneCell;

    Notebook() {
        nlohmann::json list = nlohmann::json::array();
        std::size_t bytes = 0;
        for (std::size_t i = 0;; ++i) {
            const std::string source = paddedTable(i, 1000, 1000);
            if (bytes + source.size() + 80 > notebookBytes) break;
            bytes += source.size() + 80;
            list.push_back({{"cell_type", "markdown"},
                            {"id", "cell" + std::to_string(i)},
                            {"metadata", nlohmann::json::object()},
                            {"source", source}});
        }
        cells = list.size();
        data = nlohmann::json{{"nbformat", 4}, {"nbformat_minor", 5}, {"metadata", nlohmann::json::object()}, {"cells", list}}
                   .dump();
        std::filesystem::create_directories(folder.path());
        oneCell = folder.path() / "cell.md";
        std::ofstream(oneCell, std::ios::binary) << list[0]["source"].get<std::string>();
    }
};

const Notebook& notebook() {
    static const Notebook instance;
    return instance;
}

std::vector<std::string> baselineCommand(const std::filesystem::path& file) {
    return {baselineProgram, "--sourcepos", "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "tasklist",
            "-e", "autolink", "-e", "tagfilter", "-e", "footnotes", file.string()};
}

void BM_NotebookOfRefusedCells(benchmark::State& state) {
    if (!std::filesystem::exists(baselineProgram)) {
        state.SkipWithError("the baseline cmark-gfm is not built (run scripts/setup)");
        return;
    }
    const Notebook& book = notebook();
    const auto never = [] { return false; };
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto prepared = lirvex::PreparedNotebookBuilder::prepare(lirvex::NotebookParser::parse(book.data, {}, never), never);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::size_t asWritten = 0;
        for (const auto& cell : prepared.cells) asWritten += cell.displayedSource == cell.cell.source ? 1 : 0;
        if (asWritten != book.cells) {
            state.SkipWithError("a cell was not refused");
            return;
        }
        const auto theirs = lirvex::bench::processTimes(baselineCommand(book.oneCell), 1, true);
        if (theirs.wall == 0) {
            state.SkipWithError("the cmark-gfm command failed");
            return;
        }
        ours += seconds;
        baseline += theirs.wall;
        state.SetIterationTime(seconds);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(book.data.size()));
    state.counters["cells"] = static_cast<double>(book.cells);
    state.counters["ours_s"] = ours / runs;
    state.counters["baseline_s"] = baseline / runs;
    state.counters["x_cmark_gfm_cell"] = ours / baseline;
}
BENCHMARK(BM_NotebookOfRefusedCells)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Says once which program is compared, before any result.
const bool announced = [] {
    std::fprintf(stderr, "lirvex_bench_notebook_refused_cells: baseline %s\n", baselineProgram);
    return true;
}();

}  // namespace
