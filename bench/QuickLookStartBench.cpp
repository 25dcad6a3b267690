// The preview program opening one file, process start to exit, against the cmark-gfm command with
// the same extensions on the same file: an empty file, where only start-up counts, and a set of
// small documents of the size most notes have. Both programs run one after the other in every
// iteration, so a loaded machine disturbs both alike. Counters: "x_cmark_gfm" is ours ÷ cmark-gfm
// in wall-clock time, "x_cmark_gfm_cpu" in processor time (user and system).
#include "bench/ProcessComparison.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The command of the release the preview links, by absolute path: a wrapper or another build first
// on PATH would be timed in its place.
constexpr const char* baselineProgram = LIRVEX_CMARK_GFM_PROGRAM;

// A note of about `bytes` bytes as people and agents write them: headings, prose with emphasis,
// inline and reference links, Chinese text, lists and task lists, quotes, fenced code and tables.
std::string makeNote(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    const char* blocks[] = {
        "## Setup \xE4\xB8\xAD\xE6\x96\x87\xE8\xAF\xB4\xE6\x98\x8E\n\n",
        "Run the *installer* once, then open the **settings** file and check `data.folder`; the "
        "[guide](https://example.com/guide) explains each key.\n\n",
        "\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\x80\xE6\xAE\xB5\xE4\xB8\xAD\xE6\x96\x87\xE8\xAF\xB4\xE6\x98\x8E\xEF\xBC\x8C"
        "*\xE5\xBC\xBA\xE8\xB0\x83*\xE4\xB9\x8B\xE5\x90\x8E\xE6\x98\xAF `code` \xE5\x92\x8C\xE9\x93\xBE\xE6\x8E\xA5 "
        "[\xE6\x96\x87\xE6\xA1\xA3][docs]\xE3\x80\x82\n\n",
        "- first step\n- second step with `--flag`\n  continued here\n- [x] done\n- [ ] still open\n\n",
        "> Note: the cache is rebuilt on the next start.\n> Nothing else changes.\n\n",
        "```python\ndef parse(text):\n    return [line.strip() for line in text.splitlines() if line]\n```\n\n",
        "```sh\n$ make install PREFIX=/usr/local\n```\n\n",
        "| option | default | meaning |\n| --- | :-: | --- |\n| `--quiet` | off | less output |\n| `--jobs` | 4 | "
        "parallel work |\n\n",
        "![diagram](images/flow.png)\n\n",
        "A plain paragraph of prose that goes on for a while, with a footnote-like remark (see above) and "
        "~~an old claim~~ a corrected one, so that the line wraps like real text does.\n\n",
    };
    std::string text = "# Notes " + std::to_string(seed) + "\n\n";
    while (text.size() < bytes) text += blocks[random() % std::size(blocks)];
    text += "[docs]: https://example.com/docs \"Documentation\"\n";
    return text;
}

struct Corpus {
    lirvex::bench::ScratchFolder folder{"lirvex-quicklook-start-bench-"};
    std::filesystem::path empty;
    std::vector<std::filesystem::path> notes;
    std::size_t noteBytes = 0;

    Corpus() {
        std::filesystem::create_directories(folder.path());
        empty = folder.path() / "empty.md";
        std::ofstream(empty, std::ios::binary).flush();
        // 24 notes from 500 bytes to 12 KB.
        for (unsigned i = 0; i < 24; ++i) {
            const std::size_t bytes = 500 + i * 500;
            const auto path = folder.path() / ("note-" + std::to_string(i) + ".md");
            const std::string text = makeNote(bytes, i + 1);
            std::ofstream(path, std::ios::binary) << text;
            notes.push_back(path);
            noteBytes += text.size();
        }
    }
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

std::vector<std::string> baselineCommand(const std::filesystem::path& file) {
    return {baselineProgram, "-e", "table", "-e", "strikethrough", "-e", "tasklist", "-e", "autolink", "-e", "tagfilter",
            file.string()};
}

// Runs ours and the baseline on every file once per iteration; the counters compare the sums.
void compareOn(benchmark::State& state, const std::vector<std::filesystem::path>& files, std::size_t bytes) {
    if (!std::filesystem::exists(baselineProgram)) {
        state.SkipWithError("the baseline cmark-gfm is not built (run scripts/setup)");
        return;
    }
    state.SetLabel(std::string("baseline ") + baselineProgram);
    std::vector<lirvex::bench::CommandPair> pairs;
    for (const auto& file : files) pairs.push_back({{LIRVEX_QUICKLOOK_PROGRAM, file.string()}, baselineCommand(file)});
    const auto times = lirvex::bench::alternateProcesses(state, pairs);
    if (!times) return;
    const auto runs = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["KB"] = static_cast<double>(bytes) / 1e3;
    state.counters["ours_ms"] = times->oursWall / runs * 1e3;
    state.counters["baseline_ms"] = times->theirsWall / runs * 1e3;
    state.counters["x_cmark_gfm"] = times->oursWall / times->theirsWall;
    state.counters["x_cmark_gfm_cpu"] = times->theirsProcessor > 0 ? times->oursProcessor / times->theirsProcessor : 0;
}

void BM_QuickLookStartEmpty(benchmark::State& state) { compareOn(state, {corpus().empty}, 0); }
BENCHMARK(BM_QuickLookStartEmpty)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_QuickLookStartSmallNotes(benchmark::State& state) { compareOn(state, corpus().notes, corpus().noteBytes); }
BENCHMARK(BM_QuickLookStartSmallNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Says once which programs are compared, before any result.
const bool announced = [] {
    std::fprintf(stderr, "lirvex_bench_quick_look_start: ours %s, baseline %s\n", LIRVEX_QUICKLOOK_PROGRAM,
                 baselineProgram);
    return true;
}();

}  // namespace
