// MarkdownChangeScript on two Markdown files (100,000 and 1,000,000 lines) with scattered edits,
// against `git diff --patience --no-index` on the same two files. Two comparisons, each reported
// as ours ÷ git in the counter "x_git" (below 1 is faster):
// - the computation alone, on texts already in memory, against git's whole run;
// - a whole process each side: `lirvex_change_script_files` reads, decodes and compares the two
//   files, git reads and compares them; both started afresh each run, in turns, output sent to
//   /dev/null.
// The computation runs under a 2-second deadline and fails the benchmark if it gives no script.
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ProcessTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

struct Fixture {
    std::string oldText, newText;
    std::u16string oldUnits, newUnits;
    std::filesystem::path folder, oldPath, newPath;
};

std::string makeLine(std::mt19937& random, int number) {
    static const char* words[] = {"批注",   "agent", "document", "passage",  "修改",
                                  "reader", "the",   "of",       "Markdown", "line"};
    std::string line = number % 40 == 0 ? "## Section " : "- item ";
    line += std::to_string(number % 40 == 0 ? number / 40 : number);
    for (int i = 0; i < 6; ++i) {
        line += ' ';
        line += words[random() % 10];
    }
    line += '\n';
    return line;
}

// `lineCount` lines with one edit per 500 of them: replacements, insertions and deletions.
Fixture makeFixture(int lineCount) {
    Fixture f;
    std::mt19937 random(42);
    std::vector<std::string> lines;
    for (int i = 0; i < lineCount; ++i) {
        // Blank lines and rules repeat, as they do in real documents.
        lines.push_back(i % 7 == 0 ? "\n" : i % 97 == 0 ? "---\n" : makeLine(random, i));
    }
    for (const auto& line : lines) f.oldText += line;
    const int editCount = lineCount / 500;
    for (int edit = 0; edit < editCount; ++edit) {
        std::size_t at = 250 + static_cast<std::size_t>(edit) * 495 + random() % 200;
        switch (edit % 3) {
            case 0: lines[at].insert(0, "changed "); break;
            case 1: {
                std::string inserted = "inserted line ";
                inserted += std::to_string(edit);
                inserted += '\n';
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserted);
                break;
            }
            case 2: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
    }
    for (const auto& line : lines) f.newText += line;
    f.oldUnits = lirvex::Unicode::toUTF16(f.oldText);
    f.newUnits = lirvex::Unicode::toUTF16(f.newText);
    f.folder = std::filesystem::temp_directory_path() /
               ("lirvex-bench-" + std::to_string(::getpid()) + "-" + std::to_string(lineCount));
    std::filesystem::create_directories(f.folder);
    f.oldPath = f.folder / "old.md";
    f.newPath = f.folder / "new.md";
    std::ofstream(f.oldPath, std::ios::binary) << f.oldText;
    std::ofstream(f.newPath, std::ios::binary) << f.newText;
    return f;
}

const Fixture& fixture(int lineCount) {
    static std::map<int, Fixture> fixtures;
    auto found = fixtures.find(lineCount);
    if (found == fixtures.end()) found = fixtures.emplace(lineCount, makeFixture(lineCount)).first;
    return found->second;
}

using lirvex::bench::processSeconds;

std::vector<std::string> gitArguments(const Fixture& f) {
    return {lirvex::bench::baselineProgram("git"), "diff", "--patience", "--no-index", f.oldPath.string(), f.newPath.string()};
}

void BM_ChangeScript(benchmark::State& state) {
    const auto& f = fixture(static_cast<int>(state.range(0)));
    const double git = processSeconds(gitArguments(f), 3);
    std::size_t edits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto script = lirvex::MarkdownChangeScript::compute(f.oldUnits, f.newUnits, lirvex::Deadline::after(2.0));
        if (!script) {
            state.SkipWithError("no script within the 2-second deadline");
            break;
        }
        edits = script->edits.size();
        benchmark::DoNotOptimize(script->edits.data());
    }
    const double perRun = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
    state.counters["edits"] = static_cast<double>(edits);
    state.counters["x_git"] = git > 0 ? perRun / git : 0;
}
BENCHMARK(BM_ChangeScript)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Both sides start a process that reads the two files from disk. Each iteration runs ours, then
// git, so that both meet the same load on a shared machine; the time reported is ours.
void BM_ChangeScriptProcess(benchmark::State& state) {
    const auto& f = fixture(static_cast<int>(state.range(0)));
    const std::vector<std::string> ours = {LIRVEX_CHANGE_SCRIPT_FILES, f.oldPath.string(), f.newPath.string()};
    double oursTotal = 0, gitTotal = 0;
    for (auto _ : state) {
        const double seconds = processSeconds(ours, 1);
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        gitTotal += processSeconds(gitArguments(f), 1);
    }
    state.counters["x_git"] = gitTotal > 0 ? oursTotal / gitTotal : 0;
}
BENCHMARK(BM_ChangeScriptProcess)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int lines : {100000, 1000000}) {
        std::error_code ignored;
        std::filesystem::remove_all(fixture(lines).folder, ignored);
    }
    return 0;
}
