// The built `lirvex mcp` under the limits a person sets with `prlimit --as` and `--data`, given an
// initialize and twenty tool calls at once, as a client that sends before it reads does. Each call
// runs on a thread of its own, which such a limit may not leave room for: every request is still
// answered, with its result or an error carrying its id, and the server ends when its input ends.
//
// And `lirvex mcp` with OpenSSL refused memory at one of its allocations, over its start-up and the
// hashes of the first messages: it ends at its start with one line, or it answers every message.
#include "lirvex/entry/Entry.h"
#include "tests/heap/LimitedChildren.h"
#include "tests/heap/OpenSSLRefusals.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

namespace lirvex::test {
namespace {

using json = nlohmann::json;

constexpr int calls = 20;
// Far above what twenty calls that read an empty folder need on a busy two-core machine; a server
// still running then waits for something that will not come.
constexpr std::chrono::seconds deadline{90};

// What a client says first: initialize, then the notification that it is ready.
constexpr std::string_view handshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"heap-test","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string sessionInput() {
    std::string input(handshake);
    for (int id = 1; id <= calls; ++id) {
        // A local tool that reads the person's annotations: no reader needed, and none are there.
        input += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                      {"params", {{"name", "list_annotations"}, {"arguments", {{"directory", "/work"}}}}}}
                     .dump() +
                 "\n";
    }
    return input;
}

// The variables of a server with empty folders of its own under `folder`: no annotation database,
// no store, no reader to reach or start.
std::map<std::string, std::string> serverVariables(const std::filesystem::path& folder) {
    auto variables = currentVariables();
    for (auto it = variables.begin(); it != variables.end();) {
        it = it->first.rfind("LIRVEX_", 0) == 0 ? variables.erase(it) : std::next(it);
    }
    variables["LIRVEX_ANNOTATION_DB"] = (folder / "annotations.sqlite").string();
    variables["LIRVEX_COLLAB_STORE_DIR"] = (folder / "collab").string();
    variables["LIRVEX_PROVIDERS_DIR"] = (folder / "providers").string();
    variables["LIRVEX_MCP_SOCKET_PATH"] = (folder / "no-reader.sock").string();
    variables["LIRVEX_MCP_NO_LAUNCH"] = "1";
    return variables;
}

using MCPServerRunningShort = HeapTest;

TEST_F(MCPServerRunningShort, AnswersEveryRequestAndEndsWithItsInput) {
    TempDir dir;
    const auto input = dir.write("input.jsonl", sessionInput());
    const auto variables = serverVariables(dir.path());

    std::vector<LimitSetting> settings;
    for (std::size_t as : {60, 90, 128, 160, 200}) settings.push_back(LimitSetting::at(MemoryLimit::addressSpace, mebibytes(as)));
    for (std::size_t data : {20, 35, 50, 65, 80}) settings.push_back(LimitSetting::at(MemoryLimit::data, mebibytes(data)));

    // The servers are separate processes with files of their own, so they all run at once.
    std::vector<pid_t> servers;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const std::string name = "server-" + std::to_string(i);
        servers.push_back(startProgram({LIRVEX_PROGRAM, {"mcp", "--provider", "codex"}, variables, settings[i], input,
                                        dir / (name + ".out"), dir / (name + ".err")}));
    }
    const auto ends = waitForAll(servers, deadline);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const std::string name = "server-" + std::to_string(i);
        const std::string where = settings[i].describe() + ": " + ends[i].describe() + "; standard error: " +
                                  TempDir::read(dir / (name + ".err"));
        EXPECT_TRUE(ends[i].exited(0)) << where;
        std::set<int> answered;
        std::istringstream lines(TempDir::read(dir / (name + ".out")));
        for (std::string line; std::getline(lines, line);) {
            const auto message = json::parse(line, nullptr, false);
            const bool carriesID = message.is_object() && message.contains("id") && message["id"].is_number_integer();
            const bool isAnswer = message.is_object() && (message.contains("result") || message.contains("error"));
            EXPECT_TRUE(carriesID && isAnswer) << where << "\nnot an answer to a request: " << line;
            if (carriesID) answered.insert(message["id"].get<int>());
        }
        std::string missing;
        for (int id = 0; id <= calls; ++id) {
            if (!answered.contains(id)) missing += " " + std::to_string(id);
        }
        EXPECT_EQ(missing, "") << where << "\nunanswered requests:" << missing;
    }
}

// An initialize, then two messages an agent posts in an annotation thread at once; each message's
// idempotency key is a hash, the first the server makes.
std::string threadMessagesInput() {
    std::string input(handshake);
    for (int id = 1; id <= 2; ++id) {
        input += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                      {"params", {{"name", "post_thread_message"},
                                  {"arguments", {{"task_id", "task-1"}, {"thread_id", "thread-" + std::to_string(id)},
                                                 {"body", id == 1 ? "已改" : "已解释"}}}}}}
                     .dump() +
                 "\n";
    }
    return input;
}

// How one server run went.
struct ServerRun {
    WorkEnd end;
    std::string output;
    std::string errors;
};

// Runs `lirvex mcp` as the program's main does (lirvex/main.cpp), in a forked child with OpenSSL's
// `nth` allocation refused (0: none), its standard streams on files under `folder`, and the
// variables given as its whole environment. The program itself takes OpenSSL in from its static
// archive, where no allocator of a test's can reach it; this program takes the shared library,
// and the child replaces its allocator before anything in it reaches OpenSSL. The report is the
// status main would return and OpenSSL's allocations; a child that ends on its own reports nothing.
ServerRun runServer(const std::filesystem::path& folder, const std::filesystem::path& input,
                    const std::map<std::string, std::string>& variables, std::size_t nth) {
    std::filesystem::create_directories(folder);
    const std::string output = (folder / "out").string();
    const std::string errors = (folder / "err").string();
    ServerRun run;
    run.end = runInChild(std::nullopt, [&] {
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            return std::string("the standard streams could not be set");
        }
        ::clearenv();
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        if (!replaceOpenSSLAllocator()) return std::string("OpenSSL had allocated before the child replaced its allocator");
        refuseOpenSSLAllocation(nth);
        std::string program = "lirvex", command = "mcp", option = "--provider", provider = "codex";
        char* argv[] = {program.data(), command.data(), option.data(), provider.data(), nullptr};
        auto environment = CommandEnvironment::process(4, argv);
        Entry::startProcess(environment);
        const int status = Entry::main(environment);
        return "status " + std::to_string(status) + ", " + std::to_string(openSSLAllocations()) + " allocations";
    }, deadline);
    run.output = TempDir::read(output);
    run.errors = TempDir::read(errors);
    return run;
}

// The answers on standard output, by id: whether each was refused (an error, or a tool result
// marked as one). Anything else on the output is a line that answers nothing, under -1.
std::map<int, std::vector<bool>> answersOf(const std::string& output) {
    std::map<int, std::vector<bool>> answers;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
            !(message.contains("result") || message.contains("error"))) {
            answers[-1].push_back(true);
            continue;
        }
        const bool refused = message.contains("error") || message["result"].value("isError", false);
        answers[message["id"].get<int>()].push_back(refused);
    }
    return answers;
}

using MCPServerWithOpenSSLRefused = HeapTest;

TEST_F(MCPServerWithOpenSSLRefused, EndsAtItsStartWithOneLineOrAnswersBothMessages) {
    TempDir dir;
    const auto input = dir.write("input.jsonl", threadMessagesInput());

    // Nothing refused: every message answered, none refused, and the number of OpenSSL's
    // allocations over the run, its start-up's and the hashes'.
    const ServerRun whole = runServer(dir / "whole", input, serverVariables(dir / "whole"), 0);
    const std::string wholeWhere = whole.end.end.describe() + ": " + whole.end.report + "\n" + whole.output + whole.errors;
    ASSERT_TRUE(whole.end.end.exited(0) && whole.end.report.starts_with("status 0, ")) << wholeWhere;
    const auto wholeAnswers = answersOf(whole.output);
    for (int id = 0; id <= 2; ++id) {
        EXPECT_EQ(wholeAnswers.contains(id) ? wholeAnswers.at(id) : std::vector<bool>{}, std::vector<bool>{false})
            << "message " << id << "\n" << wholeWhere;
    }
    const std::size_t allocations = std::strtoull(whole.end.report.c_str() + 10, nullptr, 10);
    ASSERT_GT(allocations, 0u) << wholeWhere;

    // Every one of the first 100 (OpenSSL's context and the start of its configuration) and of the
    // last 40 (the end of the method's fetch, the hashes), and every 97th between: the thousands of
    // small allocations of the configuration and the provider's tables are alike.
    std::vector<std::size_t> refusals;
    for (std::size_t nth = 1; nth <= allocations; ++nth) {
        if (nth < 100 || nth + 40 > allocations || nth % 97 == 0) refusals.push_back(nth);
    }
    std::size_t endedAtStart = 0;
    std::size_t oneRefused = 0;
    for (const std::size_t nth : refusals) {
        const std::string name = "refused-" + std::to_string(nth);
        const ServerRun run = runServer(dir / name, input, serverVariables(dir / name), nth);
        const std::string where = "OpenSSL's allocation " + std::to_string(nth) + " of " + std::to_string(allocations) +
                                  " refused: " + run.end.end.describe() + ", " + run.end.report +
                                  "\nstandard output:\n" + run.output + "standard error:\n" + run.errors;
        ASSERT_FALSE(run.end.end.signalled()) << where;
        if (run.end.end.exited(Entry::outOfMemoryStatus)) {
            EXPECT_EQ(run.errors, Entry::outOfMemoryLine) << where;
            EXPECT_EQ(run.output, "") << where;
            ++endedAtStart;
            continue;
        }
        ASSERT_TRUE(run.end.end.exited(0) && run.end.report.starts_with("status 0, ")) << where;
        const auto answers = answersOf(run.output);
        EXPECT_FALSE(answers.contains(-1)) << where;
        EXPECT_EQ(answers.contains(0) ? answers.at(0) : std::vector<bool>{}, std::vector<bool>{false}) << where;
        std::size_t refused = 0;
        for (int id = 1; id <= 2; ++id) {
            const auto given = answers.contains(id) ? answers.at(id) : std::vector<bool>{};
            EXPECT_EQ(given.size(), 1u) << "message " << id << "\n" << where;
            for (const bool each : given) refused += each ? 1 : 0;
        }
        EXPECT_LE(refused, 1u) << where;
        if (refused == 1) ++oneRefused;
    }
    // The start-up's own allocations are among those refused, and some of them cannot be done
    // without; the last are the hashes', each of which a message needs.
    EXPECT_GT(endedAtStart, 0u);
    EXPECT_GT(oneRefused, 0u);
}

}  // namespace
}  // namespace lirvex::test
