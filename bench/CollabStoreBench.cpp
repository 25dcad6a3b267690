// CollabStore::appendAction with 1, 4 and 8 writer processes appending to one task at once:
// throughput and the latency of single appends (p50, p99, max). Baseline: the same number of
// `sqlite3` shell processes running the same insert (BEGIN IMMEDIATE, the max-plus-one INSERT,
// COMMIT, with the same 2 s busy timeout) through the same file. The baseline gives throughput only
// (the shell cannot time single statements) and counts the inserts it lost: the shell does not
// retry a transaction that could not take the write lock, where appendAction does.
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ForkedWriters.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int appendsPerWriter = 200;

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "lirvex-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

lirvex::CollabStore makeStore(const fs::path& dir, lirvex::CollabStoreRole role) {
    return lirvex::CollabStore(dir, role, [](const lirvex::CollabSessionRow&) { return true; });
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_AppendAction(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    double appended = 0;
    double wall = 0;
    for (auto _ : state) {
        Folder folder;
        fs::path dir = folder.path / "store";
        makeStore(dir, lirvex::CollabStoreRole::app).actions("t");  // created by the reader before
        const auto run = bench::runWriters(writers, [&](int index) {
            auto store = makeStore(dir, lirvex::CollabStoreRole::cliAppend);
            std::ofstream out(folder.path / ("latency-" + std::to_string(index)));
            for (int i = 0; i < appendsPerWriter; ++i) {
                auto start = Clock::now();
                store.appendAction("t", lirvex::CollabActionKind::ack, std::nullopt,
                                   R"({"covers_seq":)" + std::to_string(i) + "}", std::nullopt, std::nullopt,
                                   1.7e9 + i);
                out << std::chrono::duration<double, std::milli>(Clock::now() - start).count() << '\n';
            }
        });
        if (run.failed > 0) {
            state.SkipWithError("a writer process failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        wall += run.seconds;
        appended += writers * appendsPerWriter;
        for (int i = 0; i < writers; ++i) {
            std::ifstream in(folder.path / ("latency-" + std::to_string(i)));
            for (double ms; in >> ms;) latencies.push_back(ms);
        }
    }
    state.counters["appends_per_s"] = appended / wall;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
}
BENCHMARK(BM_AppendAction)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SQLiteShellBaseline(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    double appended = 0;
    double lost = 0;
    double failedRuns = 0;
    double wall = 0;
    const std::string& shell = lirvex::bench::baselineProgram("sqlite3");
    for (auto _ : state) {
        Folder folder;
        fs::path dir = folder.path / "store";
        makeStore(dir, lirvex::CollabStoreRole::app).actions("t");
        for (int w = 0; w < writers; ++w) {
            std::ofstream script(folder.path / ("script-" + std::to_string(w) + ".sql"));
            script << ".timeout 2000\nPRAGMA wal_autocheckpoint = 0;\n";
            for (int i = 0; i < appendsPerWriter; ++i) {
                script << "BEGIN IMMEDIATE;\n"
                          "INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at, schema_version) "
                          "VALUES ('"
                       << w << "-" << i
                       << "', 't', (SELECT COALESCE(MAX(seq), 0) + 1 FROM actions WHERE task_id = 't'), 'ack', "
                          "'{\"covers_seq\":"
                       << i << "}', " << 1.7e9 + i
                       << ", 9);\n"
                          "INSERT INTO proj_task_summary (task_id, message_count, last_seq) VALUES ('t', 0, "
                          "(SELECT MAX(seq) FROM actions WHERE task_id = 't')) ON CONFLICT(task_id) DO UPDATE SET "
                          "last_seq = excluded.last_seq;\n"
                          "COMMIT;\n";
            }
        }
        std::string database = (dir / "store.sqlite").string();
        const auto run = bench::runWriters(writers, [&](int index) {
            int input = open((folder.path / ("script-" + std::to_string(index) + ".sql")).c_str(), O_RDONLY);
            int nothing = open("/dev/null", O_WRONLY);
            dup2(input, 0);
            dup2(nothing, 1);
            execl(shell.c_str(), "sqlite3", database.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        });
        // A shell that met "database is locked" past its busy timeout exits with a failure; its
        // run is reported and counted, and what it did not insert counts as lost.
        if (run.failed > 0) {
            std::fprintf(stderr, "baseline sqlite3: %d of %d writer processes failed in this run\n", run.failed, writers);
            failedRuns += run.failed;
        }
        state.SetIterationTime(run.seconds);
        wall += run.seconds;
        auto landed = static_cast<double>(makeStore(dir, lirvex::CollabStoreRole::app).actions("t").size());
        appended += landed;
        lost += writers * appendsPerWriter - landed;
    }
    state.counters["appends_per_s"] = appended / wall;
    state.counters["lost"] = lost;
    state.counters["failed_writers"] = failedRuns;
}
BENCHMARK(BM_SQLiteShellBaseline)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
