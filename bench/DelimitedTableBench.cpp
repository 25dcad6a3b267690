// The table and diff viewers on large files, as whole processes started afresh each run:
// - a 100 MB CSV (quoted fields with commas, doubled quotes and line breaks, Chinese and ASCII
//   text) indexed and every cell decoded by `lirvex_delimited_table_file csv`, against Python's
//   `csv` module reading every row of the same file (counter "x_python_csv");
// - a 50 MB git-style diff (its lines half Chinese, so that it stays within the scanner's 32 Mi
//   UTF-16 unit ceiling) scanned by `lirvex_delimited_table_file diff`, against `git apply
//   --numstat`, which parses and checks the same hunks (counter "x_git_apply").
// Counters are ours ÷ baseline (below 1 is faster), in wall-clock time and, with "_cpu", in
// processor time. In memory, the parse alone is compared with a straightforward C++ loop that
// splits the same UTF-16 text at delimiters and line breaks, honouring quotes, and counts the
// fields ("x_split_loop").
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ProcessComparison.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

lirvex::bench::ScratchFolder& tableScratch() {
    static lirvex::bench::ScratchFolder folder("lirvex-table-bench-");
    return folder;
}

// Words of a mixed pool, or (for the diff, which must stay within 32 Mi UTF-16 units at 50 MB)
// of Chinese only.
std::string words(std::mt19937& random, int count, bool chineseOnly = false) {
    static const char* pool[] = {"订单", "客户", "北京", "上海", "发货", "退款", "status", "ok", "pending", "note"};
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(pool[random() % (chineseOnly ? 6 : 10)]);
    return out;
}

std::string makeCSV(std::mt19937& random, std::size_t bytes) {
    std::string text = "id,customer,city,amount,comment,updated\n";
    for (int row = 0; text.size() < bytes; ++row) {
        text += std::to_string(row) + ",\"" + words(random, 2) + ", Ltd\"," + words(random, 1) + "," +
                std::to_string(random() % 100000) + "." + std::to_string(random() % 100) + ",";
        switch (random() % 4) {
            case 0: text += "\"said \"\"" + words(random, 2) + "\"\"\""; break;
            case 1: text += "\"" + words(random, 2) + "\n" + words(random, 2) + "\""; break;
            default: text += words(random, 3); break;
        }
        text += ",2026-12-" + std::to_string(10 + random() % 20) + "\n";
    }
    return text;
}

std::string makeDiff(std::mt19937& random, std::size_t bytes) {
    std::string text;
    for (int file = 0; text.size() < bytes; ++file) {
        const std::string path = "docs/chapter" + std::to_string(file) + ".md";
        text += "diff --git a/" + path + " b/" + path + "\nindex 1234567..89abcde 100644\n--- a/" + path + "\n+++ b/" + path + "\n";
        for (int hunk = 0; hunk < 4; ++hunk) {
            // Hunks of 60 lines keep a 50 MB diff within the scanner's 16,384 hunks.
            text += "@@ -" + std::to_string(1 + hunk * 100) + ",40 +" + std::to_string(1 + hunk * 100) + ",40 @@ 第" +
                    std::to_string(hunk) + "节\n";
            for (int line = 0; line < 20; ++line) text += " " + words(random, 12, true) + "\n";
            for (int line = 0; line < 20; ++line) text += "-" + words(random, 12, true) + "\n";
            for (int line = 0; line < 20; ++line) text += "+" + words(random, 12, true) + "\n";
        }
    }
    return text;
}

struct TableFixture {
    std::string bytes;
    std::filesystem::path path;
};

const TableFixture& tableFixture(const std::string& kind) {
    static std::map<std::string, TableFixture> fixtures;
    if (auto found = fixtures.find(kind); found != fixtures.end()) return found->second;
    std::mt19937 random(11);
    TableFixture f;
    f.bytes = kind == "csv" ? makeCSV(random, 100'000'000) : makeDiff(random, 50'000'000);
    std::filesystem::create_directories(tableScratch().path());
    f.path = tableScratch().path() / ("large." + kind);
    std::ofstream(f.path, std::ios::binary) << f.bytes;
    return fixtures.emplace(kind, std::move(f)).first->second;
}

void compareWholeProcesses(benchmark::State& state, const std::string& kind, const std::vector<std::string>& baseline,
                           const std::string& counter) {
    const TableFixture& f = tableFixture(kind);
    lirvex::bench::compareProcesses(state, {LIRVEX_DELIMITED_TABLE_FILE, kind, f.path.string()}, baseline, counter, f.bytes.size());
}

void BM_CSVProcess(benchmark::State& state) {
    const std::string script =
        "import csv, sys\n"
        "csv.field_size_limit(sys.maxsize)\n"
        "cells = 0\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    for row in csv.reader(f):\n"
        "        cells += len(row)\n"
        "print(cells)\n";
    compareWholeProcesses(state, "csv", {lirvex::bench::baselineProgram("python3"), "-c", script, tableFixture("csv").path.string()}, "x_python_csv");
}
BENCHMARK(BM_CSVProcess)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DiffProcess(benchmark::State& state) {
    compareWholeProcesses(state, "diff", {lirvex::bench::baselineProgram("git"), "apply", "--numstat", tableFixture("diff").path.string()}, "x_git_apply");
}
BENCHMARK(BM_DiffProcess)->Unit(benchmark::kMillisecond)->Iterations(2);

// The baseline of the in-memory comparison: fields counted by a plain quote-aware split.
std::size_t splitLoopFields(std::u16string_view text) {
    std::size_t fields = 0;
    bool quoted = false;
    bool fieldOpen = false;
    for (const char16_t unit : text) {
        fieldOpen = true;
        if (unit == u'"') {
            quoted = !quoted;
        } else if (!quoted && (unit == u',' || unit == u'\n' || unit == u'\r')) {
            ++fields;
            fieldOpen = false;
        }
    }
    return fields + (fieldOpen ? 1 : 0);
}

void BM_CSVParseInMemory(benchmark::State& state) {
    const std::u16string text = lirvex::Unicode::toUTF16(tableFixture("csv").bytes);
    const auto never = [] { return false; };
    double theirs = 0;
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(splitLoopFields(text));
        theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    theirs /= 2;
    double ours = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lirvex::DelimitedTextParser::parse(text, lirvex::DelimitedTextDelimiter::comma,
                                                                    lirvex::DelimitedTableBudget::parserLimits, never));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_split_loop"] = ours / static_cast<double>(state.iterations()) / theirs;
}
BENCHMARK(BM_CSVParseInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
