// Unread annotations for one client among 100,000 delivered annotations of which the oldest
// 99,000 are confirmed to it, so the ledger has to read on past 198 pages before it finds the
// 1,000 still pending. Baseline: one hand-written SQL statement over both databases (the
// collaboration store ATTACHed) run by the `sqlite3` shell, a fresh process each time, as the
// command-line program also starts cold. Ours opens both stores afresh each time too.
// Reported: "x_sqlite3" = our time per selection divided by the shell's.
//
// The statement encodes the confirmed-after-the-person's-latest-message rule; with no messages in
// the store the acknowledgement rule has nothing to say, so both sides answer the same 1,000.
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int total = 100000;
constexpr int confirmed = 99000;
constexpr int pendingCount = total - confirmed;

// Removed with its contents when the process ends.
const lirvex::bench::ScratchFolder scratch("lirvex-ledger-bench-");

const fs::path& benchFolder() { return scratch.path(); }

fs::path annotationsFile() { return benchFolder() / "annotations.sqlite"; }
fs::path storeFolder() { return benchFolder() / "store"; }

std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both databases, laid down once with the stores' own schemas.
void populate() {
    static const bool done = [] {
        fs::create_directories(benchFolder());
        {
            lirvex::AnnotationStore store(annotationsFile(), lirvex::AnnotationStoreRole::app);
            (void)store.draftsSync({"/none", std::nullopt}, 1);
            lirvex::CollabStore collab(storeFolder(), lirvex::CollabStoreRole::app,
                                       [](const lirvex::CollabSessionRow&) { return true; });
            (void)collab.deliveriesOfThread("");
        }
        auto annotations = lirvex::SQLiteDatabase::open(annotationsFile().string());
        annotations.immediateTransaction([&] {
            auto insert = annotations.prepare(
                "INSERT INTO annotations (id, doc_path, scope, quote, anchor_location, anchor_length, anchor_prefix, "
                "anchor_suffix, anchor_line, instruction, agent, created_at, updated_at, state, action) VALUES (?1, "
                "?2, 'selection', 'the quoted passage', 10, 18, 'before', 'after', 3, '请把这段写清楚', NULL, ?3, ?3, "
                "'delivered', 'refine');");
            for (int n = 0; n < total; ++n) {
                insert.reset();
                insert.bind(1, uuid(n)).bind(2, "/bench/app/doc-" + std::to_string(n % 100) + ".md");
                insert.bind(3, 1.7e9 + n);
                insert.step();
            }
        });
        auto store = lirvex::SQLiteDatabase::open((storeFolder() / "store.sqlite").string());
        store.immediateTransaction([&] {
            auto insert = store.prepare(
                "INSERT INTO deliveries (id, thread_id, provider, transport, kind, created_at) VALUES (?1, ?2, "
                "'codex', 'hook_inject', 'confirmed', ?3);");
            for (int n = 0; n < confirmed; ++n) {
                insert.reset();
                insert.bind(1, lirvex::ULID(1.8e9 + n).string()).bind(2, uuid(n)).bind(3, 1.8e9 + n);
                insert.step();
            }
        });
        return true;
    }();
    (void)done;
}

constexpr const char* baselineSQL = R"SQL(
ATTACH DATABASE 'STORE' AS c;
SELECT a.* FROM annotations a
WHERE a.state = 'delivered'
  AND (a.agent IS 'codex' OR (a.agent IS NULL AND (a.doc_path = '/bench/app' OR substr(a.doc_path, 1, 11) = '/bench/app/')))
  AND NOT EXISTS (
    SELECT 1 FROM c.deliveries d LEFT JOIN c.sessions s ON s.session_id = d.session_id
    WHERE d.thread_id = a.id AND d.kind = 'confirmed' AND (d.provider IS NULL OR d.provider = 'codex')
      AND (d.session_id IS NULL OR s.session_id IS NULL OR s.ended_at IS NULL)
      AND d.id > COALESCE((SELECT MAX(m.id) FROM c.messages m WHERE m.thread_id = a.id AND m.author_kind = 'human'), ''))
ORDER BY a.created_at ASC, a.id ASC
LIMIT 1000;
)SQL";

// Seconds per selection of the shell, over ten runs; none when the shell failed or disagreed.
std::optional<double> shellSeconds() {
    static const std::optional<double> seconds = []() -> std::optional<double> {
        std::string sql = baselineSQL;
        sql.replace(sql.find("STORE"), 5, (storeFolder() / "store.sqlite").string());
        const fs::path script = benchFolder() / "unread.sql";
        std::ofstream(script) << sql;
        const fs::path output = benchFolder() / "unread.out";
        const std::string command =
            lirvex::bench::baselineProgram("sqlite3") + " -readonly " + annotationsFile().string() + " < " + script.string() + " > " + output.string();
        constexpr int runs = 10;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            if (std::system(command.c_str()) != 0) return std::nullopt;
        }
        const double perRun = secondsSince(start) / runs;
        std::ifstream in(output);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        if (lines != pendingCount) return std::nullopt;
        return perRun;
    }();
    return seconds;
}

void BM_UnreadSelection100kWith99kConfirmed(benchmark::State& state) {
    populate();
    double seconds = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        // Each selection walks from the start, as the shell does: the mark the one before left
        // is taken away (the hook benchmark measures the walk from a mark).
        {
            auto store = lirvex::SQLiteDatabase::open((storeFolder() / "store.sqlite").string());
            store.setBusyTimeout(2000);
            store.exec("DELETE FROM settled_marks;");
        }
        auto start = std::chrono::steady_clock::now();
        auto annotations =
            std::make_shared<lirvex::AnnotationStore>(annotationsFile(), lirvex::AnnotationStoreRole::cli);
        auto collab = std::make_shared<lirvex::CollabStore>(storeFolder(), lirvex::CollabStoreRole::cliAppend,
                                                            [](const lirvex::CollabSessionRow&) { return true; });
        lirvex::CollabDeliveryLedger ledger(annotations, collab);
        auto selection = ledger.unreadSelection("/bench/app", "codex", pendingCount);
        seconds += secondsSince(start);
        if (!selection.ok()) {
            state.SkipWithError("the ledger failed");
            return;
        }
        found = selection->matched.size();
        benchmark::DoNotOptimize(selection);
    }
    if (found != static_cast<std::size_t>(pendingCount)) {
        state.SkipWithError("the ledger missed pending annotations");
        return;
    }
    auto shell = shellSeconds();
    if (!shell) {
        state.SkipWithError("the sqlite3 shell failed or found another count");
        return;
    }
    const double ours = seconds / static_cast<double>(state.iterations());
    state.counters["found"] = static_cast<double>(found);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["shell_ms"] = *shell * 1000;
    state.counters["x_sqlite3"] = ours / *shell;
}
BENCHMARK(BM_UnreadSelection100kWith99kConfirmed)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
