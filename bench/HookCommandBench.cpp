// `lirvex hook codebuddy` on a "UserPromptSubmit" event, process start to exit, with 10,000
// annotations under the working folder of which 10 are still unread for the client (the other
// 9,990 confirmed in the delivery ledger), and no reader running. The baseline is the least any
// hook costs: a shell that reads its input and prints an empty answer
// (`sh -c 'cat >/dev/null; echo {}'`). "x_sh" = our median time per event divided by the
// baseline's, the two run in turn; the goal is at most 1.5.
//
// As in real use, the ledger holds the settled mark an earlier event left after the 9,990 that
// were handed over before the 10 came. Each event delivers its 10 annotations, so the delivery
// ledger is put back before every run (outside the timing).
#include "LirvexCore/LirvexCore.h"
#include "bench/BaselineProgram.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int annotationCount = 10000;
constexpr int unreadCount = 10;
constexpr std::string_view client = "codebuddy";

const lirvex::bench::ScratchFolder hookScratch("lirvex-hook-bench-");

const fs::path& benchFolder() { return hookScratch.path(); }

std::string insertStatement(const std::string& id, int number) {
    return "INSERT INTO annotations (id, doc_file_id, doc_path, scope, quote, anchor_location, anchor_length, "
           "anchor_prefix, anchor_suffix, anchor_line, instruction, agent, created_at, updated_at, state, action, "
           "anchor_json, attachments_json, anchor_page, anchor_container) VALUES ('" +
           id + "', NULL, '/bench/work/doc-" + std::to_string(number % 100) +
           ".md', 'selection', 'the quoted passage', " + std::to_string(number) +
           ", 18, 'text before the quote', 'text after the quote', 3, '请把这段写清楚', NULL, " +
           std::to_string(1.7e9 + number) + ", " + std::to_string(1.7e9 + number) +
           ", 'delivered', 'refine', NULL, NULL, NULL, NULL);\n";
}

double timedRun(const std::vector<std::string>& arguments);

// The annotation database and a delivery ledger in which all but the newest ten are confirmed,
// with the settled mark of one event run before the ten came; the ledger's pristine copy is
// kept beside it.
void populate() {
    static bool done = false;
    if (done) return;
    done = true;
    fs::create_directories(benchFolder() / "collab");
    fs::create_directories(benchFolder() / "home");
    fs::create_directories(benchFolder() / "providers");
    fs::path annotations = benchFolder() / "annotations.sqlite";
    {
        lirvex::AnnotationStore store(annotations, lirvex::AnnotationStoreRole::app);
        (void)store.draftsSync({"/none", std::nullopt}, 1);
    }
    std::vector<std::string> ids;
    auto db = lirvex::SQLiteDatabase::open(annotations.string());
    auto insertUpTo = [&](int end) {
        db.immediateTransaction([&] {
            for (int n = static_cast<int>(ids.size()); n < end; ++n) {
                ids.push_back(lirvex::UUID::random());
                db.exec(insertStatement(ids.back(), n));
            }
        });
    };
    insertUpTo(annotationCount - unreadCount);
    {
        // The reader checkpoints the log in real use, so each run starts from a checkpointed file.
        lirvex::CollabStore collab(benchFolder() / "collab", lirvex::CollabStoreRole::app,
                                   [](const lirvex::CollabSessionRow&) { return false; });
        collab.appendDeliveries(ids,
                                {.provider = std::string(client),
                                 .transport = lirvex::CollabDeliveryTransport::hookInject,
                                 .kind = lirvex::CollabDeliveryKind::confirmed,
                                 .at = 1.7e9});
    }
    timedRun({LIRVEX_PROGRAM, "hook", std::string(client)});
    insertUpTo(annotationCount);
    fs::copy(benchFolder() / "collab", benchFolder() / "collab-pristine", fs::copy_options::recursive);
}

void restoreLedger() {
    fs::remove_all(benchFolder() / "collab");
    fs::copy(benchFolder() / "collab-pristine", benchFolder() / "collab", fs::copy_options::recursive);
}

// Runs the command with the event on standard input and its output discarded; the seconds
// from start to exit.
double timedRun(const std::vector<std::string>& arguments) {
    static const fs::path input = [] {
        fs::path file = benchFolder() / "event.json";
        FILE* out = std::fopen(file.c_str(), "w");
        std::string event = R"({"hook_event_name":"UserPromptSubmit","cwd":"/bench/work","session_id":"bench-1"})";
        std::fwrite(event.data(), 1, event.size(), out);
        std::fclose(out);
        return file;
    }();
    std::vector<std::string> variables{
        "HOME=" + (benchFolder() / "home").string(),
        "XDG_DATA_HOME=" + (benchFolder() / "data").string(),
        "XDG_CONFIG_HOME=" + (benchFolder() / "config").string(),
        "LIRVEX_PROVIDERS_DIR=" + (benchFolder() / "providers").string(),
        "LIRVEX_ANNOTATION_DB=" + (benchFolder() / "annotations.sqlite").string(),
        "LIRVEX_COLLAB_STORE_DIR=" + (benchFolder() / "collab").string(),
        "LIRVEX_MCP_SOCKET_PATH=" + (benchFolder() / "no-reader.sock").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> argv, envp;
    std::vector<std::string> argumentText = arguments;
    for (auto& text : argumentText) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::string> trivialHook{lirvex::bench::baselineProgram("/bin/sh"), "-c", "cat >/dev/null; echo {}"};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_TrivialHookFloor(benchmark::State& state) {
    populate();
    for (auto _ : state) state.SetIterationTime(timedRun(trivialHook));
}
BENCHMARK(BM_TrivialHookFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The baseline runs right before each event, outside the timing, so that both meet the same load
// on a shared machine; "x_sh" is the ratio of their medians.
void BM_HookPromptWith10kAnnotations(benchmark::State& state) {
    populate();
    std::vector<double> ours, floor;
    for (auto _ : state) {
        state.PauseTiming();
        restoreLedger();
        floor.push_back(timedRun(trivialHook));
        state.ResumeTiming();
        double seconds = timedRun({LIRVEX_PROGRAM, "hook", std::string(client)});
        state.SetIterationTime(seconds);
        ours.push_back(seconds);
    }
    if (median(floor) > 0) state.counters["x_sh"] = median(ours) / median(floor);
}
BENCHMARK(BM_HookPromptWith10kAnnotations)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
