// Pack export and import of a history of 50,000 messages in 100 tasks (with one action each) and
// 1,000 documents with one generation and one 4 KiB kept copy each. Baseline: copying the pack
// folder that the export wrote, recursively with std::filesystem::copy in this process (the least
// any transfer of those bytes costs; neither side starts a process). Each benchmark reports the
// ratio ours ÷ copy as "x_copy".
#include "LirvexCore/LirvexCore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The history is 100 tasks × 500 messages = 50,000 messages, the exact count BM_Import expects
// back from the import.
constexpr int taskCount = 100;
constexpr int messagesPerTask = 500;
constexpr int documentCount = 1000;
// Each document's kept copy is 4096 bytes; build overwrites its first 8 bytes with a distinct
// number so that no two blobs share a digest.
constexpr std::size_t blobBytes = 4096;

// A temporary folder holding the source store, filled once, and the pack exported from it; that
// pack is both the import input and the source the copy baseline duplicates.
struct Fixture {
    fs::path root;
    fs::path sourceStore;
    fs::path pack;

    // The order is needed: build fills the store before the store used for export is opened, and
    // the export's returned path is kept in `pack`.
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "lirvex-pack-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, hence the writable `pattern.data()`; without the
        // folder nothing can run, so failure aborts.
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        sourceStore = root / "source";
        build();
        lirvex::CollabStore store(sourceStore, lirvex::CollabStoreRole::app, [](const lirvex::CollabSessionRow&) { return true; });
        pack = lirvex::LirvexPack::exportPack(taskIDs(), "bench", store, root / "reference", "bench", 1);
    }
    // Removal takes an error_code so that a failed cleanup at program exit is ignored instead of
    // throwing.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // These IDs match the tasks build writes: "task-0" through "task-99".
    static std::vector<std::string> taskIDs() {
        std::vector<std::string> ids;
        for (int t = 0; t < taskCount; ++t) ids.push_back("task-" + std::to_string(t));
        return ids;
    }

    // The history goes in through one connection and one transaction; the kept copies are laid
    // out as the store keeps them.
    void build() {
        {
            lirvex::CollabStore store(sourceStore, lirvex::CollabStoreRole::app,
                                      [](const lirvex::CollabSessionRow&) { return true; });
            // The call is made only for its side effect of creating the schema; the block closes
            // this store before the raw connection opens the same database file.
            store.isTaskImported("open");  // creates the schema
        }
        auto db = lirvex::SQLiteDatabase::open((sourceStore / "store.sqlite").string());
        db.immediateTransaction([&] {
            auto message = db.prepare(
                "INSERT INTO messages (id, task_id, doc_id, thread_id, author_kind, body, anchor_json, state, created_at) "
                "VALUES (?1, ?2, ?3, ?4, 'human', ?5, ?6, 'sent', ?7);");
            auto action = db.prepare(
                "INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at, schema_version) "
                "VALUES (?1, ?2, 1, 'task_declared', '{\"title\":\"t\"}', 1, 9);");
            auto binding = db.prepare("INSERT INTO doc_binding (doc_id, path, last_sha, updated_at) VALUES (?1, ?2, ?3, 1);");
            auto generation = db.prepare(
                "INSERT INTO generations (doc_id, gen_no, sha256, ts, source, bytes) VALUES (?1, 1, ?2, 1, 'save', ?3);");
            for (int d = 0; d < documentCount; ++d) {
                // For d = 3 this gives 4096 'd' bytes, then "10000003" over the first 8; 10000000
                // + d stays 8 digits for every d below 1000.
                std::string content(blobBytes, static_cast<char>('a' + d % 26));
                content.replace(0, 8, std::to_string(10000000 + d));
                auto digest = lirvex::SHA256::hash(content);
                std::string hex = lirvex::hexString(digest);
                // Blobs go under blobs/sha256/<first two hex digits>/<remaining digits>, named by
                // their digest.
                auto file = sourceStore / "blobs" / "sha256" / hex.substr(0, 2) / hex.substr(2);
                fs::create_directories(file.parent_path());
                std::FILE* out = std::fopen(file.c_str(), "wb");
                std::fwrite(content.data(), 1, content.size(), out);
                std::fclose(out);
                std::string doc = "D" + std::to_string(d);
                // The prepared statements are reused for every row, so each is reset before it is
                // bound again.
                binding.reset();
                binding.bind(1, doc).bind(2, "/work/docs/" + std::to_string(d) + ".md").bind(3, hex);
                binding.step();
                generation.reset();
                // generations keep the raw digest bytes as a blob, while doc_binding keeps its hex
                // text.
                generation.bind(1, doc).bindBlob(2, digest.data(), digest.size());
                generation.bind(3, static_cast<std::int64_t>(content.size()));
                generation.step();
            }
            int n = 0;
            for (int t = 0; t < taskCount; ++t) {
                std::string task = "task-" + std::to_string(t);
                action.reset();
                action.bind(1, lirvex::ULID(1).string()).bind(2, task);
                action.step();
                for (int m = 0; m < messagesPerTask; ++m, ++n) {
                    message.reset();
                    // n runs from 0 to 49,999: document n % 1000 gives each document 50 messages,
                    // and thread n / 10 groups ten consecutive messages.
                    message.bind(1, lirvex::ULID(1700000000.0 + n).string())
                        .bind(2, task)
                        .bind(3, "D" + std::to_string(n % documentCount))
                        .bind(4, "THREAD-" + std::to_string(n / 10))
                        .bind(5, "请把这一段改得更短一些，保留第二个例子。 " + std::to_string(n))
                        .bind(6, R"({"anchor":{"quote":"一段引文","line":12}})")
                        .bind(7, 1700000000.0 + n);
                    message.step();
                }
            }
        });
    }
};

// Built on first use and shared by both benchmarks; the static's destructor removes the folder at
// exit.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Clears what the previous iteration left at `output`, then times the baseline: a recursive copy
// of the reference pack into a fresh folder.
double prepareAndTimeCopy(const Fixture& f, const fs::path& output) {
    // Clearing `output` lets each export or import start from nothing; clearing the earlier copy
    // matters because a recursive fs::copy without overwrite options fails on files that already
    // exist.
    std::error_code ignored;
    fs::remove_all(output, ignored);
    fs::remove_all(f.root / "copy", ignored);
    auto start = Clock::now();
    fs::copy(f.pack, f.root / "copy", fs::copy_options::recursive);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ratio of summed times: ours 0.6 s and copy 0.2 s over the same iterations give x_copy = 3.
void report(benchmark::State& state, double ours, double copy) {
    state.counters["x_copy"] = ours / copy;
}

void BM_Export(benchmark::State& state) {
    auto& f = fixture();
    // Opened once, outside the loop, so opening the store is never counted in the export time.
    lirvex::CollabStore store(f.sourceStore, lirvex::CollabStoreRole::app, [](const lirvex::CollabSessionRow&) { return true; });
    double ours = 0;
    double copy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The copy runs while timing is paused, so it stays out of the reported time but is summed
        // for the ratio.
        copy += prepareAndTimeCopy(f, f.root / "export");
        state.ResumeTiming();
        auto start = Clock::now();
        benchmark::DoNotOptimize(lirvex::LirvexPack::exportPack(Fixture::taskIDs(), "bench", store, f.root / "export", "bench", 2));
        ours += std::chrono::duration<double>(Clock::now() - start).count();
    }
    report(state, ours, copy);
}

void BM_Import(benchmark::State& state) {
    auto& f = fixture();
    double ours = 0;
    double copy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copy += prepareAndTimeCopy(f, f.root / "target");
        // The target store and its schema are created while timing is still paused, so the timed
        // span holds only importPack.
        lirvex::CollabStore target(f.root / "target", lirvex::CollabStoreRole::app,
                                   [](const lirvex::CollabSessionRow&) { return true; });
        target.isTaskImported("open");
        state.ResumeTiming();
        auto start = Clock::now();
        auto result = lirvex::LirvexPack::importPack(f.pack, target, 3);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        // A whole import must bring in 50,000 messages and 1,000 blobs; any other count marks the
        // run as an error.
        if (result.messagesImported != taskCount * messagesPerTask || result.blobsImported != documentCount) {
            state.SkipWithError("import counted wrong");
        }
    }
    report(state, ours, copy);
}

}  // namespace

// Wall-clock time, since the work is mostly file and database I/O; one import iteration is enough
// given its size.
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
