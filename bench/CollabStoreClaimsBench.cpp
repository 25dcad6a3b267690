// claimTask and renewLeases on a ledger of 100,000 actions (1,000 tasks of 100 actions; the
// renewing session holds 100 of them). Both run inside one write transaction, so while they run
// every other writer waits: a second process appends to its own task in a loop the whole time and
// its append latencies (p50, p99, max) are reported next to each operation. Baseline: the same
// writer with nothing else running (BM_OtherWriterAlone).
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Ledger {
    fs::path root;
    fs::path dir;

    Ledger() {
        std::string pattern = (fs::temp_directory_path() / "lirvex-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        dir = root / "store";
        lirvex::CollabStore store(dir, lirvex::CollabStoreRole::app, [](const lirvex::CollabSessionRow&) { return false; });
        store.actions("warm-up");  // creates the schema
        auto db = lirvex::SQLiteDatabase::open((dir / "store.sqlite").string());
        // Each task: a claim (the first 100 by "S", the others by their own session), then rounds,
        // changes and acknowledgements.
        db.exec(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at, actor_session_id, schema_version)
SELECT printf('%026d', i), 'task-' || (i / 100), (i % 100) + 1,
       CASE WHEN i % 100 = 0 THEN 'task_claimed'
            WHEN i % 3 = 0 THEN 'round_submitted'
            WHEN i % 3 = 1 THEN 'change_recorded'
            ELSE 'ack' END,
       CASE WHEN i % 100 = 0 THEN '{"lease_until":2800,"session_id":"' ||
                                   (CASE WHEN i / 100 < 100 THEN 'S' ELSE 'other-' || (i / 100) END) || '"}'
            WHEN i % 3 = 0 THEN '{"round_id":"r' || i || '","count":1}'
            WHEN i % 3 = 1 THEN '{"files":[{"path":"/w/doc-' || (i / 100) || '.md","after_hash":"h' || i || '"}]}'
            ELSE NULL END,
       1000 + i % 100, NULL, 9
FROM n;
COMMIT;
)SQL");
        db.close();
        store.rebuildProjections();
    }
    ~Ledger() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Ledger& ledger() {
    static Ledger shared;
    return shared;
}

// A second process that appends to its own task until stopped, writing each latency in ms.
struct OtherWriter {
    pid_t pid = -1;
    fs::path output;

    explicit OtherWriter(const fs::path& dir, const fs::path& file) : output(file) {
        pid = fork();
        if (pid != 0) return;
        static volatile sig_atomic_t stop = 0;
        signal(SIGTERM, [](int) { stop = 1; });
        lirvex::CollabStore store(dir, lirvex::CollabStoreRole::cliAppend,
                                  [](const lirvex::CollabSessionRow&) { return true; });
        std::ofstream out(file);
        for (int i = 0; !stop; ++i) {
            auto start = Clock::now();
            try {
                store.appendAction("other-writer", lirvex::CollabActionKind::ack, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, 1e9 + i);
            } catch (const lirvex::CollabStoreError&) {
                out << "-1\n";
                continue;
            }
            out << std::chrono::duration<double, std::milli>(Clock::now() - start).count() << '\n';
            usleep(2000);
        }
        out.flush();
        _exit(0);
    }

    // Stops the writer and adds its latency percentiles to the benchmark's counters.
    void report(benchmark::State& state) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        std::vector<double> latencies;
        double failures = 0;
        std::ifstream in(output);
        for (double ms; in >> ms;) {
            if (ms < 0) {
                ++failures;
            } else {
                latencies.push_back(ms);
            }
        }
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double p) {
            return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
        };
        state.counters["writer_p50_ms"] = at(0.5);
        state.counters["writer_p99_ms"] = at(0.99);
        state.counters["writer_max_ms"] = at(1.0);
        state.counters["writer_failed"] = failures;
    }
};

void BM_RenewLeases(benchmark::State& state) {
    auto& shared = ledger();
    lirvex::CollabStore store(shared.dir, lirvex::CollabStoreRole::cliAppend,
                              [](const lirvex::CollabSessionRow&) { return true; });
    OtherWriter writer(shared.dir, shared.root / "renew-writer");
    double at = 1e6;
    int renewed = 0;
    for (auto _ : state) {
        at += 1000;  // every lease of S has less than 900 s left again
        renewed = store.renewLeases("S", at);
    }
    writer.report(state);
    state.counters["renewed_per_call"] = renewed;
}
// A fixed number of calls: every call appends 100 renewals, so the ledger grows as it runs.
BENCHMARK(BM_RenewLeases)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ClaimTask(benchmark::State& state) {
    auto& shared = ledger();
    lirvex::CollabStore store(shared.dir, lirvex::CollabStoreRole::cliAppend,
                              [](const lirvex::CollabSessionRow&) { return true; });
    OtherWriter writer(shared.dir, shared.root / "claim-writer");
    double at = 2e6;
    std::size_t pending = 0;
    for (auto _ : state) {
        // The holder claiming again: the lapse check, the insert and the second fold every time.
        pending = store.claimTask("task-500", "claimer", at += 1).pending.size();
    }
    writer.report(state);
    state.counters["pending_rounds"] = static_cast<double>(pending);
}
BENCHMARK(BM_ClaimTask)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_OtherWriterAlone(benchmark::State& state) {
    auto& shared = ledger();
    OtherWriter writer(shared.dir, shared.root / "alone-writer");
    for (auto _ : state) usleep(1000);
    writer.report(state);
}
BENCHMARK(BM_OtherWriterAlone)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
