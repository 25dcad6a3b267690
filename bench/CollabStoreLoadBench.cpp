// Eight command-line processes appending to one task that already holds 100,000 actions (acks,
// with a recorded change of one file every 1,000th action), 250 appends each, all released at
// once. Ours: CollabStore::appendAction (role cliAppend), which also refreshes the task's
// projections; its writers take turns in the order they asked (the writers' side file beside the
// database), so an append waits behind the writers ahead of it rather than on its luck. Baseline (BM_RawSQLiteInserts): eight processes inserting the same action rows
// through the SQLite C API — a prepared max-plus-one INSERT inside BEGIN IMMEDIATE … COMMIT on a
// connection with the same 2 s busy timeout, no projections, a transaction that meets a busy lock
// rolled back and tried again. Both start from a copy of the same ledger file. Reported per
// variant: appends per second, single-append latency (p50, p99, max; the baseline times its
// whole transaction, retries included) and the appends that failed for good. Ours ÷ baseline is
// the ratio of their times. Each variant also runs with one writer: there no write lock changes
// hands, so its figures are the cost of one append itself, while those of eight writers add the
// waits for the lock. Run by scripts/bench with the other benchmarks (a few minutes).
#include "LirvexCore/LirvexCore.h"
#include "bench/ForkedWriters.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int appendsPerWriter = 250;

lirvex::CollabStore makeStore(const fs::path& dir, lirvex::CollabStoreRole role) {
    return lirvex::CollabStore(dir, role, [](const lirvex::CollabSessionRow&) { return true; });
}

// The ledger every run starts from, made once: one file without a write-ahead log beside it.
struct Template {
    fs::path root;
    fs::path file;

    Template() {
        std::string pattern = (fs::temp_directory_path() / "lirvex-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::path dir = root / "template";
        {
            auto store = makeStore(dir, lirvex::CollabStoreRole::app);
            store.actions("t");  // creates the schema
            auto db = lirvex::SQLiteDatabase::open((dir / "store.sqlite").string());
            db.exec(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at, schema_version)
SELECT printf('%026d', i), 't', i,
       CASE WHEN i % 1000 = 0 THEN 'change_recorded' ELSE 'ack' END,
       CASE WHEN i % 1000 = 0 THEN '{"files":[{"after_hash":"h' || i || '","path":"\/w\/doc.md"}]}'
            ELSE '{"covers_seq":' || i || '}' END,
       1000 + i, 9
FROM n;
COMMIT;
)SQL");
            db.close();
            store.rebuildProjections();
            store.checkpointWAL();
        }
        file = dir / "store.sqlite";
    }
    ~Template() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A fresh copy of the ledger in its own folder.
    fs::path copy(const std::string& name) const {
        fs::path dir = root / name;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::create_directories(dir);
        fs::copy_file(file, dir / "store.sqlite");
        return dir;
    }
};

Template& ledger() {
    static Template shared;
    return shared;
}

// Latencies in ms, one a line; a failed append is written as -1.
struct Latencies {
    std::vector<double> values;
    double failed = 0;

    void read(const fs::path& file) {
        std::ifstream in(file);
        for (double ms; in >> ms;) {
            if (ms < 0) {
                ++failed;
            } else {
                values.push_back(ms);
            }
        }
    }
    double percentile(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    }
};

// Runs one variant: `append(index, i)` appends once and answers whether it succeeded.
void measure(benchmark::State& state, const std::string& name,
             const std::function<std::function<bool(int)>(const fs::path& dir, int writer)>& open) {
    Latencies latencies;
    double appended = 0;
    double wall = 0;
    for (auto _ : state) {
        const int writers = static_cast<int>(state.range(0));
        fs::path dir = ledger().copy(name);
        const auto run = bench::runWriters(writers, [&](int writer) {
            auto append = open(dir, writer);
            std::ofstream out(dir / ("latency-" + std::to_string(writer)));
            for (int i = 0; i < appendsPerWriter; ++i) {
                auto start = Clock::now();
                bool ok = append(i);
                out << (ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0) << '\n';
            }
        });
        if (run.failed > 0) {
            state.SkipWithError("a writer process failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        wall += run.seconds;
        for (int writer = 0; writer < writers; ++writer) latencies.read(dir / ("latency-" + std::to_string(writer)));
        appended += static_cast<double>(writers * appendsPerWriter);
    }
    state.counters["appends_per_s"] = appended / wall;
    state.counters["failed"] = latencies.failed;
    state.counters["p50_ms"] = latencies.percentile(0.50);
    state.counters["p99_ms"] = latencies.percentile(0.99);
    state.counters["max_ms"] = latencies.percentile(1.0);
}

void eightWritersAndOne(benchmark::internal::Benchmark* registration) {
    registration->ArgName("writers")->Arg(8)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

void BM_AppendsToALargeTask(benchmark::State& state) {
    ledger();
    measure(state, "ours", [](const fs::path& dir, int writer) -> std::function<bool(int)> {
        auto store = std::make_shared<lirvex::CollabStore>(dir, lirvex::CollabStoreRole::cliAppend,
                                                           [](const lirvex::CollabSessionRow&) { return true; });
        return [store, writer](int i) {
            try {
                store->appendAction("t", lirvex::CollabActionKind::ack, std::nullopt,
                                    R"({"covers_seq":)" + std::to_string(writer * 1000 + i) + "}", std::nullopt,
                                    std::nullopt, 2e9 + i);
                return true;
            } catch (const lirvex::CollabStoreError&) {
                return false;
            }
        };
    });
}
BENCHMARK(BM_AppendsToALargeTask)->Apply(eightWritersAndOne);

void BM_RawSQLiteInserts(benchmark::State& state) {
    ledger();
    measure(state, "baseline", [](const fs::path& dir, int writer) -> std::function<bool(int)> {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((dir / "store.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at, schema_version) "
                           "VALUES (?1, 't', (SELECT COALESCE(MAX(seq), 0) + 1 FROM actions WHERE task_id = 't'), "
                           "'ack', ?2, ?3, 9);",
                           -1, &insert, nullptr);
        return [db, insert, writer](int i) {
            const std::string id = "raw-" + std::to_string(writer) + "-" + std::to_string(i);
            const std::string payload = R"({"covers_seq":)" + std::to_string(writer * 1000 + i) + "}";
            for (int attempt = 0; attempt < 5; ++attempt) {
                if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) continue;
                sqlite3_reset(insert);
                sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
                sqlite3_bind_double(insert, 3, 2e9 + i);
                if (sqlite3_step(insert) == SQLITE_DONE &&
                    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    return true;
                }
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            }
            return false;
        };
    });
}
BENCHMARK(BM_RawSQLiteInserts)->Apply(eightWritersAndOne);

}  // namespace
