// MarkdownChangeScript on two 100,000-line Markdown files with 200 scattered edits, against
// `git diff --patience --no-index` on the same two files (a fresh process each run, output sent to
// /dev/null). The "git_over_script" counter is the ratio: git's time divided by the script's.
// The computation runs under a 2-second deadline and fails the benchmark if it gives no script.
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

const Fixture& fixture() {
    static const Fixture value = [] {
        Fixture f;
        std::mt19937 random(42);
        std::vector<std::string> lines;
        for (int i = 0; i < 100000; ++i) {
            // Blank lines and rules repeat, as they do in real documents.
            lines.push_back(i % 7 == 0 ? "\n" : i % 97 == 0 ? "---\n" : makeLine(random, i));
        }
        for (const auto& line : lines) f.oldText += line;
        // 200 scattered edits: replacements, insertions and deletions.
        for (int edit = 0; edit < 200; ++edit) {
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
        f.folder = std::filesystem::temp_directory_path() / ("lirvex-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f.folder);
        f.oldPath = f.folder / "old.md";
        f.newPath = f.folder / "new.md";
        std::ofstream(f.oldPath, std::ios::binary) << f.oldText;
        std::ofstream(f.newPath, std::ios::binary) << f.newText;
        return f;
    }();
    return value;
}

// Measured once, then the files go.
double gitDiffSeconds() {
    static const double seconds = [] {
        const auto& f = fixture();
        const std::string command =
            "git diff --patience --no-index " + f.oldPath.string() + " " + f.newPath.string() + " > /dev/null 2>&1";
        constexpr int runs = 3;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            if (std::system(command.c_str()) == -1) return 0.0;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
        std::error_code ignored;
        std::filesystem::remove_all(f.folder, ignored);
        return elapsed;
    }();
    return seconds;
}

void BM_ChangeScript100kLines(benchmark::State& state) {
    const auto& f = fixture();
    const double git = gitDiffSeconds();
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
    state.counters["git_over_script"] = git / perRun;
}
BENCHMARK(BM_ChangeScript100kLines)->Unit(benchmark::kMillisecond);

}  // namespace
