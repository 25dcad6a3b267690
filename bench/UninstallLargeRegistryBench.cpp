// `lirvex uninstall codebuddy`, process start to exit, in a home whose ~/.codebuddy.json is a
// 100 MB workspace registry shaped as the client keeps it: a few servers of the user scope under
// "mcpServers", and under "projects" about 2,600 folders, each with a long prompt "history" and
// up to three servers of its own. Nothing in it is ours, so every run does the same work (reading
// the file and finding no "lirvex" in any scope) and leaves the file as it was. CodeBuddy's
// program is a shell stand-in on LIRVEX_AGENT_PATH that answers its "mcp" commands as the client
// does for this home, where no scope holds "lirvex".
//
// Baseline: the least any reader of that file does, reading and parsing it once, by Python
// (`python3 -c "import json,sys; json.load(open(sys.argv[1]))" FILE`). The two run in turn, each
// once per iteration; "x_python3" = our median wall-clock time ÷ the baseline's (below 1 is
// faster), "x_python3_cpu" the same in processor time, which a busy machine disturbs less.
//
// LIRVEX_UNINSTALL_BENCH_PROGRAM, when set, names another built `lirvex` to time in place of this
// tree's (an older commit's, say), so that figures of two builds come from the same file and the
// same stand-in.
#include "bench/BaselineProgram.h"
#include "bench/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t registryBytes = 100'000'000;

const lirvex::bench::ScratchFolder uninstallScratch("lirvex-uninstall-bench-");

const fs::path& benchFolder() { return uninstallScratch.path(); }
fs::path home() { return benchFolder() / "home"; }
fs::path registry() { return home() / ".codebuddy.json"; }

std::string ourProgram() {
    const char* other = std::getenv("LIRVEX_UNINSTALL_BENCH_PROGRAM");
    return other && *other ? std::string(other) : std::string(LIRVEX_PROGRAM);
}

// The user scope's servers, as the registry holds them and the stand-in's "mcp list" shows them.
struct Server {
    const char* name;
    const char* command;
    std::vector<const char*> arguments;
};
const std::vector<Server> userServers{
    {"notes", "node", {"/opt/tools/notes-server/index.js", "--vault", "~/notes"}},
    {"sqlite", "uvx", {"mcp-server-sqlite", "--db-path", "~/data/app.db"}},
    {"browser", "node", {"/opt/tools/browser-server/cli.js", "--headless"}},
};
const std::vector<Server> folderServers{
    {"docs", "node", {"./scripts/docs-server.js"}},
    {"database", "uvx", {"mcp-server-postgres", "postgresql://localhost/dev"}},
    {"issues", "python3", {"-m", "issue_server", "--project", "."}},
};

void appendServers(std::string& out, const std::vector<Server>& servers, std::size_t count, const std::string& indent) {
    out += "{";
    for (std::size_t i = 0; i < count; ++i) {
        const auto& server = servers[i];
        out += (i ? ",\n" : "\n") + indent + "  \"" + server.name + "\": {\n" + indent + "    \"type\": \"stdio\",\n" + indent +
               "    \"command\": \"" + server.command + "\",\n" + indent + "    \"args\": [";
        for (std::size_t a = 0; a < server.arguments.size(); ++a) {
            out += (a ? ",\n" : "\n") + indent + "      \"" + server.arguments[a] + "\"";
        }
        out += "\n" + indent + "    ],\n" + indent + "    \"env\": {}\n" + indent + "  }";
    }
    out += count ? "\n" + indent + "}" : "}";
}

// One saved prompt, as JSON string text: mixed Chinese and English, with line breaks, quotes and
// code as people paste them.
std::string prompt(std::mt19937& random) {
    static const char* pieces[] = {
        "请把这个函数改成异步的，并且补上错误处理",
        "why does the test in tests/parser fail on CI but not locally?",
        "\\n```cpp\\nauto value = parse(input);\\nif (!value) return std::nullopt;\\n```\\n",
        "帮我看看 \\\"Unexpected token\\\" 这个报错是哪里来的",
        "refactor the loader so that it reads the file once",
        "把 README 里的安装步骤写清楚一点，尤其是 Linux 的部分",
        "run the benchmarks again and compare with yesterday's numbers",
        "这段日志里为什么会出现两次 retry？\\n[12:01:03] retry 1/3\\n[12:01:05] retry 2/3",
    };
    std::string text;
    const int count = 2 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(pieces[random() % std::size(pieces)]);
    return text;
}

// The registry, written as the client writes it (two-space indents), a little over `bytes` long.
void writeRegistry(const fs::path& file, std::size_t bytes) {
    std::mt19937 random(97);
    std::string out = "{\n  \"numStartups\": 412,\n  \"installMethod\": \"native\",\n  \"autoUpdates\": true,\n"
                      "  \"theme\": \"dark\",\n  \"mcpServers\": ";
    appendServers(out, userServers, userServers.size(), "  ");
    out += ",\n  \"projects\": {";
    for (int folder = 0; out.size() < bytes; ++folder) {
        char name[32];
        std::snprintf(name, sizeof name, "project-%04d", folder);
        out += std::string(folder ? ",\n" : "\n") + "    \"" + (home() / "work" / name).string() +
               "\": {\n      \"allowedTools\": [],\n      \"history\": [";
        const int prompts = 80 + static_cast<int>(random() % 80);
        for (int i = 0; i < prompts; ++i) out += std::string(i ? ",\n" : "\n") + "        \"" + prompt(random) + "\"";
        out += "\n      ],\n      \"mcpContextUris\": [],\n      \"mcpServers\": ";
        appendServers(out, folderServers, random() % (folderServers.size() + 1), "      ");
        out += ",\n      \"enabledMcpjsonServers\": [],\n      \"disabledMcpjsonServers\": [],\n"
               "      \"hasTrustDialogAccepted\": true,\n      \"projectOnboardingSeenCount\": " +
               std::to_string(random() % 5) + ",\n      \"lastCost\": 0." + std::to_string(random() % 10000) + "\n    }";
    }
    out += "\n  },\n  \"userID\": \"5f0c6d2a9b3e4c1f8a7d6e5b4c3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a\"\n}\n";
    std::ofstream(file, std::ios::binary) << out;
}

// CodeBuddy's "mcp" commands as the client answers them in this home: the user scope's servers
// listed, none connected; "lirvex" held by no scope, so getting or removing it fails in the
// client's own words for that scope. Anything else is not modelled and fails.
void writeStandIn(const fs::path& file) {
    std::string list = "Checking MCP server health...\n\n";
    for (const auto& server : userServers) {
        list += std::string(server.name) + ": " + server.command;
        for (const char* argument : server.arguments) list += std::string(" ") + argument;
        list += " - ✗ Failed to connect\n";
    }
    std::ofstream(file, std::ios::binary)
        << "#!/bin/sh\n"
           "if [ \"$1\" != mcp ]; then echo \"codebuddy stand-in: $* is not modelled\" >&2; exit 1; fi\n"
           "case \"$2\" in\n"
           "  list) printf '%s' '"
        << list
        << "'; exit 0 ;;\n"
           "  get) echo \"No MCP server found with name: $3\" >&2; exit 1 ;;\n"
           "  remove)\n"
           "    scope=; shift 2\n"
           "    while [ $# -gt 1 ]; do case \"$1\" in -s|--scope) scope=$2; shift 2 ;; *) break ;; esac; done\n"
           "    case \"$scope\" in\n"
           "      user) echo \"No user-scoped MCP server found with name: $1\" >&2 ;;\n"
           "      local) echo \"No project-local MCP server found with name: $1\" >&2 ;;\n"
           "      project) echo \"No MCP server found with name: $1 in .mcp.json\" >&2 ;;\n"
           "      '') echo \"No MCP server found with name: \\\"$1\\\"\" >&2 ;;\n"
           "      *) echo \"Invalid scope: $scope. Must be one of: local, user, project\" >&2 ;;\n"
           "    esac\n"
           "    exit 1 ;;\n"
           "  *) echo \"error: unknown command '$2'\" >&2; exit 1 ;;\n"
           "esac\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> scratchEnvironment() {
    const auto at = [](const char* folder) { return (benchFolder() / folder).string(); };
    return {
        "HOME=" + home().string(),
        "PATH=/usr/bin:/bin",
        "TMPDIR=" + at("tmp"),
        "XDG_DATA_HOME=" + at("data"),
        "XDG_CONFIG_HOME=" + at("config"),
        "XDG_CACHE_HOME=" + at("cache"),
        "XDG_STATE_HOME=" + at("state"),
        "LIRVEX_AGENT_HOME=" + home().string(),
        "LIRVEX_AGENT_PATH=" + at("bin"),
        "LIRVEX_PROVIDERS_DIR=" + at("providers"),
        "LIRVEX_COLLAB_STORE_DIR=" + at("collab"),
        "LIRVEX_ANNOTATION_DB=" + at("annotations.sqlite"),
        "LIRVEX_MCP_SOCKET_PATH=" + at("no-reader.sock"),
    };
}

struct Run {
    int status = -1;
    double wall = 0;
    double processor = 0;
};

// Runs the command in the scratch environment from its working folder, standard output to
// /dev/null and standard error to `errors`.
Run timedRun(std::vector<std::string> arguments, const fs::path& errors = "/dev/null") {
    static std::vector<std::string> variables = scratchEnvironment();
    std::vector<char*> argv, envp;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string folder = (benchFolder() / "work").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.processor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string fileText(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The home, the registry and the stand-in, made once.
void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    for (const char* folder : {"home", "tmp", "data", "config", "cache", "state", "bin", "providers", "collab", "work"}) {
        fs::create_directories(benchFolder() / folder);
    }
    writeRegistry(registry(), registryBytes);
    writeStandIn(benchFolder() / "bin" / "codebuddy");
}

// What the registry is before a run, to tell that a run left it alone.
struct FileMark {
    std::uintmax_t size = 0;
    struct timespec modified {};
    bool operator==(const FileMark& other) const {
        return size == other.size && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};
FileMark mark(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return {static_cast<std::uintmax_t>(info.st_size), info.st_mtim};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_UninstallCodeBuddyWith100MBRegistry(benchmark::State& state) {
    prepare();
    const std::vector<std::string> ours{ourProgram(), "uninstall", "codebuddy"};
    const std::string& python = lirvex::bench::baselineProgram("python3");
    if (python.empty()) {
        state.SkipWithError("python3 not found");
        return;
    }
    const std::vector<std::string> baseline{python, "-c", "import json,sys; json.load(open(sys.argv[1]))", registry().string()};
    std::fprintf(stderr, "ours: %s\n", ours[0].c_str());
    const auto before = mark(registry());
    std::vector<double> oursWall, oursProcessor, theirsWall, theirsProcessor;
    for (auto _ : state) {
        const fs::path errors = benchFolder() / "uninstall-errors.txt";
        const auto run = timedRun(ours, errors);
        const auto theirs = timedRun(baseline);
        if (run.status != 0 || theirs.status != 0) {
            const auto said = run.status != 0 ? "lirvex uninstall codebuddy failed: " + fileText(errors)
                                              : std::string("the python3 baseline failed");
            state.SkipWithError(said.c_str());
            return;
        }
        if (!(mark(registry()) == before)) {
            state.SkipWithError("the uninstall changed ~/.codebuddy.json, so runs would not do the same work");
            return;
        }
        state.SetIterationTime(run.wall);
        oursWall.push_back(run.wall);
        oursProcessor.push_back(run.processor);
        theirsWall.push_back(theirs.wall);
        theirsProcessor.push_back(theirs.processor);
    }
    state.counters["MB"] = static_cast<double>(before.size) / 1e6;
    state.counters["baseline_s"] = median(theirsWall);
    state.counters["x_python3"] = median(oursWall) / median(theirsWall);
    state.counters["x_python3_cpu"] = median(theirsProcessor) > 0 ? median(oursProcessor) / median(theirsProcessor) : 0;
}
BENCHMARK(BM_UninstallCodeBuddyWith100MBRegistry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
