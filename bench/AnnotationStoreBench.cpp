// The annotation store against the same SQL run by the `sqlite3` shell on the same file:
// - listing the annotations of one document among 100,000 rows (1,000 documents of 100), the
//   store's call with its decoding and main-queue hop against the shell running the listing
//   statement 1,000 times in one process ("x_sqlite3" = the store's time per listing divided by the
//   shell's);
// - inserting 10,000 annotations one statement each into a fresh file in WAL mode, against the
//   shell running the same 10,000 INSERT statements.
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// 1,000 documents of 100 annotations each make the 100,000 rows the listing searches.
constexpr int documents = 1000;
constexpr int perDocument = 100;

// Removed with its contents when the process ends.
const lirvex::bench::ScratchFolder scratch("lirvex-store-bench-");

const fs::path& benchFolder() { return scratch.path(); }

std::string documentPath(int index) { return "/bench/docs/doc-" + std::to_string(index) + ".md"; }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of the whole shell run, its start and its opening of the file included; a nonzero exit
// status returns 0 instead.
double runShell(const fs::path& database, const fs::path& script) {
    const std::string command = lirvex::bench::baselineProgram("sqlite3") + " " + database.string() + " < " + script.string() + " > /dev/null";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return secondsSince(start);
}

// One annotation's INSERT as literal SQL, the same twenty columns the store writes.
std::string insertStatement(int number, const std::string& path) {
    // The location is the number and both times are 1.7e9 plus it: number 5 gives anchor_location
    // 5 and created_at 1700000005.000000, so later rows sort as newer.
    return "INSERT INTO annotations (id, doc_file_id, doc_path, scope, quote, anchor_location, anchor_length, "
           "anchor_prefix, anchor_suffix, anchor_line, instruction, agent, created_at, updated_at, state, action, "
           "anchor_json, attachments_json, anchor_page, anchor_container) VALUES ('" +
           lirvex::UUID::random() + "', NULL, '" + path + "', 'selection', 'the quoted passage', " +
           std::to_string(number) + ", 18, 'text before the quote', 'text after the quote', 3, '请把这段写清楚', " +
           "'codex', " + std::to_string(1.7e9 + number) + ", " + std::to_string(1.7e9 + number) +
           ", 'delivered', 'refine', NULL, NULL, NULL, NULL);\n";
}

lirvex::AnnotationDraft draftFor(int number, const std::string& path) {
    auto anchor = lirvex::AnnotationAnchor{"the quoted passage",   number, 18,           "text before the quote",
                                           "text after the quote", 3,      std::nullopt, std::nullopt};
    return {{path, std::nullopt},
            lirvex::AnnotationScope::selection(anchor),
            "请把这段写清楚",
            lirvex::AnnotationAction::refine,
            "codex",
            {}};
}

// A file with 100,000 annotations, made by the store's schema and filled in one transaction.
const fs::path& populatedDatabase() {
    // Built once per process and shared by the store's listing and the shell's.
    static const fs::path path = [] {
        fs::create_directories(benchFolder());
        fs::path file = benchFolder() / "listing.sqlite";
        {
            // The store, opened and queried once, leaves its schema in the file; the block closes
            // it before the raw connection writes.
            lirvex::AnnotationStore store(file, lirvex::AnnotationStoreRole::app);
            (void)store.draftsSync({"/none", std::nullopt}, 1);
        }
        auto db = lirvex::SQLiteDatabase::open(file.string());
        // All 100,000 inserts go in one transaction; row n belongs to document n % 1000, so 1234
        // lands in doc-234.
        db.immediateTransaction([&] {
            for (int n = 0; n < documents * perDocument; ++n) db.exec(insertStatement(n, documentPath(n % documents)));
        });
        return file;
    }();
    return path;
}

double shellListingSeconds() {
    // Measured once: one shell process runs 1,000 listings, doc-0 to doc-999, and the total, shell
    // start included, is divided by 1,000.
    static const double seconds = [] {
        const fs::path script = benchFolder() / "listing.sql";
        std::ofstream out(script);
        constexpr int queries = 1000;
        for (int i = 0; i < queries; ++i) {
            out << "SELECT * FROM annotations WHERE doc_path = '" << documentPath(i) << "' ORDER BY created_at DESC;\n";
        }
        out.close();
        return runShell(populatedDatabase(), script) / queries;
    }();
    return seconds;
}

void BM_ListDocumentAmong100k(benchmark::State& state) {
    // Opens the already filled file, so only listing is timed.
    lirvex::AnnotationStore store(populatedDatabase(), lirvex::AnnotationStoreRole::app);
    int index = 0;
    std::size_t rows = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool done = false;
        // Lists the documents in turn, wrapping after doc-999; the result comes back through the
        // main queue, drained below until it arrives, so rows ends as the last listing's count.
        store.annotations({documentPath(index++ % documents), std::nullopt}, [&](auto result) {
            rows = result.ok() ? result->size() : 0;
            done = true;
        });
        while (!done) lirvex::MainQueue::drainWaiting(1);
    }
    const double perListing = secondsSince(start) / static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["x_sqlite3"] = perListing / shellListingSeconds();
}
BENCHMARK(BM_ListDocumentAmong100k)->Unit(benchmark::kMicrosecond);

// Runs once; every round gets its own pair of files, so each side inserts into a fresh database.
void BM_Insert10kAnnotations(benchmark::State& state) {
    constexpr int count = 10000;
    double storeSeconds = 0, shellSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path storeFile = benchFolder() / ("insert-store-" + std::to_string(round) + ".sqlite");
        const fs::path shellFile = benchFolder() / ("insert-shell-" + std::to_string(round) + ".sqlite");
        ++round;
        {
            lirvex::AnnotationStore store(storeFile, lirvex::AnnotationStoreRole::app);
            (void)store.draftsSync({"/none", std::nullopt}, 1);
            // All 10,000 submissions are queued without waiting, and the timing ends when the
            // queue has delivered every completion.
            int finished = 0;
            auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < count; ++n) {
                store.submit(draftFor(n, documentPath(n % documents)), lirvex::AnnotationState::delivered,
                             [&](auto) { ++finished; });
            }
            while (finished < count) lirvex::MainQueue::drainWaiting(1);
            storeSeconds += secondsSince(start);
        }
        // Making the shell's schema and writing its script are kept out of the framework's time;
        // shellSeconds counts only the shell run.
        state.PauseTiming();
        {
            lirvex::AnnotationStore schemaOnly(shellFile, lirvex::AnnotationStoreRole::app);
            (void)schemaOnly.draftsSync({"/none", std::nullopt}, 1);
        }
        const fs::path script = benchFolder() / "insert.sql";
        std::ofstream out(script);
        // The shell switches the fresh file to WAL mode and then runs each INSERT as its own
        // transaction.
        out << "PRAGMA journal_mode=WAL;\n";
        for (int n = 0; n < count; ++n) out << insertStatement(n, documentPath(n % documents));
        out.close();
        state.ResumeTiming();
        shellSeconds += runShell(shellFile, script);
    }
    state.counters["store_ms"] = storeSeconds * 1000 / static_cast<double>(state.iterations());
    // The store's total over the shell's; below 1 means the store inserted faster.
    state.counters["x_sqlite3"] = storeSeconds / shellSeconds;
}
BENCHMARK(BM_Insert10kAnnotations)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
