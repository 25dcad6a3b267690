// The built `lirvex mcp` under the limits a person sets with `prlimit --as` and `--data`, given an
// initialize and twenty tool calls at once, as a client that sends before it reads does. Each call
// runs on a thread of its own, which such a limit may not leave room for: every request is still
// answered, with its result or an error carrying its id, and the server ends when its input ends.
#include "tests/heap/LimitedChildren.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

namespace lirvex::test {
namespace {

using json = nlohmann::json;

constexpr int calls = 20;
// Far above what twenty calls that read an empty folder need on a busy two-core machine; a server
// still running then waits for something that will not come.
constexpr std::chrono::seconds deadline{90};

std::string sessionInput() {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"heap-test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (int id = 1; id <= calls; ++id) {
        // A local tool that reads the person's annotations: no reader needed, and none are there.
        input += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                      {"params", {{"name", "list_annotations"}, {"arguments", {{"directory", "/work"}}}}}}
                     .dump() +
                 "\n";
    }
    return input;
}

using MCPServerRunningShort = HeapTest;

TEST_F(MCPServerRunningShort, AnswersEveryRequestAndEndsWithItsInput) {
    TempDir dir;
    const auto input = dir.write("input.jsonl", sessionInput());
    auto variables = currentVariables();
    for (auto it = variables.begin(); it != variables.end();) {
        it = it->first.rfind("LIRVEX_", 0) == 0 ? variables.erase(it) : std::next(it);
    }
    // Empty folders of its own: no annotation database, no store, no reader to reach or start.
    variables["LIRVEX_ANNOTATION_DB"] = (dir / "annotations.sqlite").string();
    variables["LIRVEX_COLLAB_STORE_DIR"] = (dir / "collab").string();
    variables["LIRVEX_PROVIDERS_DIR"] = (dir / "providers").string();
    variables["LIRVEX_MCP_SOCKET_PATH"] = (dir / "no-reader.sock").string();
    variables["LIRVEX_MCP_NO_LAUNCH"] = "1";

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

}  // namespace
}  // namespace lirvex::test
