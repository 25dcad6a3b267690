// The local tools through the built `lirvex mcp`: every tool over the protocol, refusals as tool
// results rather than protocol errors, two clients' servers racing for one task, and many servers
// writing one store at once.
#include "tests/lirvex-mcp-local/LocalToolsSupport.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/MCPServerProcess.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace lirvex::test {
namespace {

using json = nlohmann::json;

// Fixture that runs the built program as `lirvex mcp --provider <name>` with fixed variables,
// feeds it a whole session as standard input, and turns its standard output back into one tool
// result per call number; the store it writes is then read directly with `sqlite`.
class LocalToolsProgram : public ProgramFixture {
protected:
    // Starts from the fixture's own variables and points the providers folder and the socket path
    // inside the temporary folder, so runs never touch the user's; the sanitizer options are
    // copied only when the test itself has them set.
    std::map<std::string, std::string> programVariables() const {
        auto all = variables();
        all["LIRVEX_PROVIDERS_DIR"] = (dir / "providers").string();
        all["LIRVEX_MCP_SOCKET_PATH"] = (dir / "no-reader.sock").string();
        all["LIRVEX_MCP_NO_LAUNCH"] = "1";
        all["PATH"] = "/usr/bin:/bin";
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) all[name] = value;
        }
        return all;
    }

    // The protocol lines of one server session that makes the calls, numbered from 1.
    std::string sessionInput(const std::vector<std::pair<std::string, json>>& calls) const {
        // Every session opens with the initialize request under id 0 and the initialized
        // notification; `results` skips id 0, so only tool calls come back.
        std::string input =
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"test","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n";
        // Call numbers start at 1 in the order given: three calls get ids 1, 2 and 3, which are
        // the keys `results` returns.
        int id = 0;
        for (const auto& [name, arguments] : calls) {
            json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                            {"params", {{"name", name}, {"arguments", arguments}}}};
            input += request.dump() + "\n";
        }
        return input;
    }

    std::unique_ptr<BackgroundProgram> start(const std::string& provider,
                                             const std::vector<std::pair<std::string, json>>& calls) {
        // Each start gets its own working folder (run-1, run-2, …), so two servers started
        // together never share one.
        auto scratchFolder = dir / ("run-" + std::to_string(++runs_));
        std::filesystem::create_directories(scratchFolder);
        return std::make_unique<BackgroundProgram>(LIRVEX_PROGRAM, std::vector<std::string>{"mcp", "--provider", provider},
                                                   programVariables(), scratchFolder,
                                                   BackgroundProgram::Options{.input = sessionInput(calls)});
    }

    // The tool result of each call by its number; the run's standard error in `error`.
    std::map<int, MCPToolResult> results(BackgroundProgram& program, std::string* error = nullptr) {
        // A nonzero exit is recorded as a failure, but the output is still parsed so the test can
        // report what each call answered.
        auto run = program.finish();
        EXPECT_EQ(run.exitCode, 0) << run.error;
        if (error) *error = run.error;
        std::map<int, MCPToolResult> byID;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            auto message = json::parse(line);
            // Lines without an integer id, and the answer to initialize (id 0), are not tool
            // results.
            if (!message["id"].is_number_integer() || message["id"] == 0) continue;
            EXPECT_TRUE(message.contains("result")) << "a refusal is a result, never a protocol error: " << line;
            const auto& result = message["result"];
            EXPECT_EQ(result["content"].size(), 1u) << line;
            // Only the first content item's text and the isError flag are kept; a result with more
            // items has already failed the check above.
            byID[message["id"].get<int>()] = MCPToolResult{result["content"][0]["text"], result["isError"], {}};
        }
        return byID;
    }

    std::map<int, MCPToolResult> session(const std::string& provider,
                                         const std::vector<std::pair<std::string, json>>& calls) {
        auto program = start(provider, calls);
        return results(*program);
    }

    static std::vector<std::string> keysOf(const MCPToolResult& result) {
        std::vector<std::string> keys;
        // Parsing with exceptions off turns malformed text into a discarded value instead of
        // throwing, and ordered_json keeps keys in the order they were written, so a `Keys`
        // comparison also checks their order.
        auto parsed = nlohmann::ordered_json::parse(result.text, nullptr, false);
        // A non-object becomes a single marker entry that carries the text, so the failing
        // comparison shows what came back.
        if (!parsed.is_object()) return {"<not an object: " + result.text + ">"};
        for (const auto& [key, value] : parsed.items()) keys.push_back(key);
        return keys;
    }

    std::string storeDatabase() const { return (storeDirectory() / "store.sqlite").string(); }

private:
    int runs_ = 0;
};

using Keys = std::vector<std::string>;

// An answer that could not be written must not count as a pickup; the same annotation is then read
// normally to show that it was still unread.
TEST_F(LocalToolsProgram, AnAnnotationWhoseAnswerWasNeverWrittenStaysUnread) {
    auto annotation = submit(
        {{"/work/doc.md", std::nullopt}, AnnotationScope::document(), "看看", std::nullopt, std::nullopt, {}}, 1.7e9);
    auto folder = dir / "closed-output";
    std::filesystem::create_directories(folder);
    dir.write("closed-output/input.jsonl", sessionInput({{"get_annotation", {{"id", annotation.id}}}}));
    // Standard output closed, as a client that went away leaves it.
    auto closed = runProgram("/bin/sh", {"-c", "exec \"$0\" mcp --provider codebuddy <input.jsonl >&-", LIRVEX_PROGRAM},
                             programVariables(), folder);
    // The server must still exit cleanly when its standard output is gone.
    EXPECT_EQ(closed.exitCode, 0) << closed.error;
    // Either an empty answer or a count of zero passes, so no deliveries row may exist yet.
    const std::string pickups = sqlite(storeDatabase(), "SELECT COUNT(*) FROM deliveries;");
    EXPECT_TRUE(pickups == "" || pickups == "0\n") << pickups;

    // A second, normal session reads the same annotation, and exactly one confirmed pull delivery
    // is recorded.
    auto answered = session("codebuddy", {{"get_annotation", {{"id", annotation.id}}}});
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_FALSE(answered[1].isError) << answered[1].text;
    EXPECT_EQ(sqlite(storeDatabase(), "SELECT COUNT(*), kind, transport FROM deliveries;"), "1|confirmed|pull\n");
}

// One long-running server is driven one call at a time, reading each annotation and then at once
// listing the unread ones.
TEST_F(LocalToolsProgram, AnAnnotationJustGivenIsNoLongerUnreadForTheNextCall) {
    // The record of a pickup lands after its answer was written, while the next call already runs
    // elsewhere: each try asks as a client does, at once after reading the answer.
    constexpr int tries = 30;
    std::vector<std::string> ids;
    for (int i = 0; i < tries; ++i) {
        ids.push_back(submit({{"/work/doc-" + std::to_string(i) + ".md", std::nullopt}, AnnotationScope::document(),
                              "看看", std::nullopt, std::nullopt, {}},
                             1.7e9 + i)
                          .id);
    }
    // Unlike `session`, this server stays running across the calls, and each answer is read before
    // the next request is sent.
    MCPServerProcess server(LIRVEX_PROGRAM, programVariables(), dir / "server-stderr", "codebuddy");
    server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    ASSERT_TRUE(server.receive());
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Sends one call and waits for its answer; it returns the parsed text of the result, or a
    // discarded value when there was no answer or the text is not JSON.
    auto call = [&](int id, const std::string& name, const json& arguments) {
        server.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                         {"params", {{"name", name}, {"arguments", arguments}}}}
                        .dump());
        auto answer = server.receive();
        EXPECT_TRUE(answer && (*answer)["id"] == id) << (answer ? answer->dump() : "no answer");
        if (!answer) return json();
        EXPECT_EQ((*answer)["result"]["isError"], false) << answer->dump();
        return json::parse((*answer)["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
    };
    int stillUnread = 0;
    // Try i uses id 2i+1 to read and 2i+2 to list: try 0 uses ids 1 and 2, try 29 uses ids 59 and
    // 60.
    for (int i = 0; i < tries; ++i) {
        call(2 * i + 1, "get_annotation", {{"id", ids[i]}});
        auto unread = call(2 * i + 2, "list_annotations", {{"directory", "/work"}, {"unread", true}});
        ASSERT_TRUE(unread.is_object()) << unread.dump();
        std::size_t listed = 0;
        for (const auto& annotation : unread["annotations"]) listed += annotation["id"] == ids[i] ? 1 : 0;
        stillUnread += listed > 0 ? 1 : 0;
        // After i+1 annotations have been read, tries-i-1 are left unread: 29 after try 0, none
        // after try 29.
        EXPECT_EQ(unread["annotations"].size(), static_cast<std::size_t>(tries - i - 1)) << "try " << i;
    }
    EXPECT_EQ(stillUnread, 0) << "of " << tries << " tries";
    // Closing the input must end the server: no further line, then exit status 0.
    server.closeInput();
    EXPECT_EQ(server.receive(), std::nullopt);
    EXPECT_EQ(server.exitStatus(), 0);
    // One delivery row per annotation read, 30 in all.
    EXPECT_EQ(sqlite(storeDatabase(), "SELECT COUNT(*) FROM deliveries;"), std::to_string(tries) + "\n");
}

TEST_F(LocalToolsProgram, EveryToolAnswersThroughTheServer) {
    auto annotation = submit(
        {{"/work/doc.md", std::nullopt}, AnnotationScope::document(), "看看", std::nullopt, std::nullopt, {}}, 1.7e9);
    const std::string task = collab().declareTask(std::nullopt, "任务", std::nullopt, std::nullopt, 1.7e9);
    // The changed file's after-hash is 64 'd' characters.
    const json files = {{{"path", "/work/doc.md"}, {"after_hash", std::string(64, 'd')}}};

    // Calls of one session run side by side, so each session holds calls that do not depend on
    // each other.
    auto first = session("codex", {
        {"list_annotations", {{"directory", "/work"}}},
        {"get_annotation", {{"id", annotation.id}}},
        {"register_output", {{"path", "/work/out.md"}, {"summary", "产出"}}},
        {"declare_task", {{"title", "另一个"}}},
        {"record_change", {{"task_id", task}, {"files", files}}},
        {"post_thread_message", {{"task_id", task}, {"thread_id", "th-other"}, {"body", "好"}}},
        {"ack_round", {{"task_id", task}, {"covers_seq", 1}}},
        {"claim_task", json::object()},
        {"record_change", {{"task_id", task}, {"files", json::array()}}},
    });
    // Calls 1 to 7 must succeed; calls 8 and 9 lack a required argument and must come back as tool
    // results with isError set, not as protocol errors.
    ASSERT_EQ(first.size(), 9u);
    for (int id = 1; id <= 7; ++id) EXPECT_FALSE(first[id].isError) << id << ": " << first[id].text;
    EXPECT_EQ(keysOf(first[1]), (Keys{"annotations", "fence"}));
    EXPECT_EQ(keysOf(first[2]), (Keys{"annotations", "fence"}));
    EXPECT_EQ(keysOf(first[3]), (Keys{"annotationIDs", "client", "id", "path", "reachable", "registeredAt", "summary"}));
    EXPECT_EQ(keysOf(first[4]), (Keys{"task_id"}));
    EXPECT_EQ(keysOf(first[5]), (Keys{"already_registered", "change_id", "generation", "seq"}));
    EXPECT_EQ(keysOf(first[6]), (Keys{"message_id", "thread_id"}));
    EXPECT_EQ(keysOf(first[7]), (Keys{"ack_id", "seq"}));
    EXPECT_EQ(first[8], MCPLocalTools::textResult("需要 task_id", true));
    EXPECT_EQ(first[9], MCPLocalTools::textResult("需要 files，至少一个文件", true));

    // Claim, complete and release each get a session of their own, because calls within one
    // session do not run in order and each step needs the one before it.
    auto claimed = session("codex", {{"claim_task", {{"task_id", task}, {"session_id", "s-program"}}}});
    EXPECT_EQ(keysOf(claimed[1]), (Keys{"cursor", "lease_until", "note", "pending_round_seqs"}));
    auto completed = session("codex", {{"complete_round", {{"task_id", task},
                                                           {"round_id", "R-1"},
                                                           {"session_id", "s-program"},
                                                           {"dispositions", {{{"thread_id", annotation.id},
                                                                              {"kind", "adopted"},
                                                                              {"body", "改了"}}}}}}});
    EXPECT_EQ(keysOf(completed[1]),
              (Keys{"acked_seq", "already_completed", "change_id", "message_ids", "released", "seq"}));
    auto released = session("codex", {{"release_task", {{"task_id", task}, {"session_id", "s-program"}}}});
    // Release answers with exact text rather than a key list, so its whole body is checked.
    EXPECT_EQ(released[1], MCPLocalTools::textResult(R"({"released":true,"task_id":")" + task + R"("})", false));
}

TEST_F(LocalToolsProgram, TwoClientsRacingForOneTaskLeaveOneHolder) {
    // Both servers are started before either is waited on, so their claims on the task can
    // overlap.
    const std::string task = collab().declareTask(std::nullopt, "抢", std::nullopt, std::nullopt, 1.7e9);
    const std::vector<std::pair<std::string, json>> claim{{"claim_task", {{"task_id", task}}}};
    auto codex = start("codex", claim);
    auto claude = start("claude-code", claim);
    std::string codexError, claudeError;
    // `results` waits for each run to finish; collecting codex first does not change the order in
    // which the claims happened.
    auto codexResult = results(*codex, &codexError)[1];
    auto claudeResult = results(*claude, &claudeError)[1];

    // Each server registered its own session at start: "lirvex mcp: 会话登记 <provider> <id>".
    auto sessionOf = [](const std::string& error, const std::string& provider) {
        const std::string prefix = "lirvex mcp: 会话登记 " + provider + " ";
        EXPECT_TRUE(error.starts_with(prefix)) << error;
        return error.substr(prefix.size(), error.find('\n') - prefix.size());
    };
    const std::string codexSession = sessionOf(codexError, "codex"), claudeSession = sessionOf(claudeError, "claude-code");
    ASSERT_NE(codexSession, claudeSession);

    // Exactly one of the two claims must be refused.
    ASSERT_NE(codexResult.isError, claudeResult.isError) << codexResult.text << "\n" << claudeResult.text;
    // The refusal must name the session that won, taken from the other server's standard error.
    const auto& loser = codexResult.isError ? codexResult : claudeResult;
    const auto& winnerSession = codexResult.isError ? claudeSession : codexSession;
    EXPECT_EQ(loser.text, "登记写入失败：任务 " + task + " 由会话 " + winnerSession +
                              " 认领中（lease 未过）；等它交还、退出或过期后再认领，或让用户改派");

    // The store must record one task_claimed action, made by the winning session.
    EXPECT_EQ(sqlite(storeDatabase(), "SELECT actor_session_id FROM actions WHERE task_id = '" + task +
                                          "' AND kind = 'task_claimed';"),
              winnerSession + "\n");
    // No task may hold the same action seq twice, which a lost race could leave behind.
    EXPECT_EQ(sqlite(storeDatabase(), "SELECT seq FROM actions GROUP BY task_id, seq HAVING COUNT(*) > 1;"), "");
}

TEST_F(LocalToolsProgram, ManyServersPostingAtOnceLoseNoMessageAndLeaveSoundDatabases) {
    // Eight servers write the one store, in WAL mode, at the same moment, each driven as an agent
    // drives it: the next call once the last one was answered. All eight keep a write in flight
    // the whole time, the load under which a lost commit or a damaged page would show; a server
    // fed all its calls at once would instead queue more writers than the store's bounded wait for
    // a writer's turn serves on a busy machine.
    constexpr int servers = 8;
    constexpr int postsEach = 25;
    const std::string task = collab().declareTask(std::nullopt, "一起回", std::nullopt, std::nullopt, 1.7e9);
    const std::string thread = "th-shared";
    const std::vector<std::string> providers{"codex", "claude-code", "codebuddy"};
    // Each body is unique per server and post, so a lost or doubled message shows up in the sorted
    // comparison.
    auto bodyOf = [](int server, int post) {
        return "第 " + std::to_string(server) + " 路第 " + std::to_string(post) + " 条";
    };
    auto errorFileOf = [this](int server) { return dir / ("server-" + std::to_string(server) + ".stderr"); };

    std::vector<std::unique_ptr<MCPServerProcess>> running;
    for (int server = 0; server < servers; ++server) {
        // Providers cycle by server number: servers 0, 3 and 6 run as codex, servers 1, 4 and 7 as
        // claude-code, and servers 2 and 5 as codebuddy.
        running.push_back(std::make_unique<MCPServerProcess>(LIRVEX_PROGRAM, programVariables(), errorFileOf(server),
                                                             providers[server % providers.size()]));
    }
    // Each client thread writes only its own Conversation, and they are read only after every
    // thread has joined, so they need no lock.
    struct Conversation {
        std::vector<std::optional<json>> answers;
        std::optional<json> afterInputEnded;
        int exitStatus = -1;
        std::string failure;
    };
    std::vector<Conversation> conversations(servers);
    std::vector<std::thread> clients;
    for (int server = 0; server < servers; ++server) {
        // `server` is captured by value, because the loop variable changes while the threads run.
        clients.emplace_back([&, server] {
            auto& program = *running[server];
            auto& conversation = conversations[server];
            try {
                program.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
                if (!program.receive()) conversation.failure = "no answer to initialize";
                program.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
                for (int post = 0; post < postsEach; ++post) {
                    json arguments = {{"task_id", task}, {"thread_id", thread}, {"body", bodyOf(server, post)}};
                    program.send(json{{"jsonrpc", "2.0"}, {"id", post + 1}, {"method", "tools/call"},
                                      {"params", {{"name", "post_thread_message"}, {"arguments", arguments}}}}
                                     .dump());
                    // A missing answer is stored as an empty optional instead of stopping, so the
                    // remaining posts are still attempted and reported.
                    conversation.answers.push_back(program.receive());
                }
                program.closeInput();
                // After the input closes, no further line may come before the server ends.
                conversation.afterInputEnded = program.receive();
                conversation.exitStatus = program.exitStatus();
            } catch (const std::exception& error) {
                conversation.failure = error.what();
            }
        });
    }
    for (auto& client : clients) client.join();

    std::vector<std::string> answeredIDs;
    for (int server = 0; server < servers; ++server) {
        const auto& conversation = conversations[server];
        const std::string errors = TempDir::read(errorFileOf(server));
        EXPECT_EQ(conversation.failure, "") << "server " << server;
        EXPECT_EQ(conversation.exitStatus, 0) << "server " << server << ": " << errors;
        EXPECT_EQ(conversation.afterInputEnded, std::nullopt) << "server " << server;
        EXPECT_EQ(conversation.answers.size(), static_cast<std::size_t>(postsEach)) << "server " << server;
        for (std::size_t post = 0; post < conversation.answers.size(); ++post) {
            if (!conversation.answers[post]) {
                ADD_FAILURE() << "server " << server << " call " << post + 1 << ": no answer; " << errors;
                continue;
            }
            json line = *conversation.answers[post];
            // An answer counts only if it carries this post's id (post + 1), a result that is not
            // an error, and exactly one content item.
            const bool answered = line["id"] == post + 1 && line.contains("result") &&
                                  line["result"]["isError"] == false && line["result"]["content"].size() == 1;
            EXPECT_TRUE(answered) << "server " << server << ": " << line.dump();
            if (!answered) continue;
            auto parsed = json::parse(line["result"]["content"][0].value("text", ""), nullptr, false);
            EXPECT_TRUE(parsed.is_object() && parsed["message_id"].is_string()) << line.dump();
            if (!parsed.is_object() || !parsed["message_id"].is_string()) continue;
            EXPECT_EQ(parsed["thread_id"], thread) << line.dump();
            answeredIDs.push_back(parsed["message_id"]);
        }
    }

    // Every database file the run left, as an outside reader of the same files finds it.
    std::vector<std::filesystem::path> databases;
    // Every .sqlite file anywhere under the temporary folder is checked, not just the store, so
    // any database the servers created is covered.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file() && entry.path().extension() == ".sqlite") databases.push_back(entry.path());
    }
    // The store itself must be among the files found.
    EXPECT_NE(std::find(databases.begin(), databases.end(), std::filesystem::path(storeDatabase())), databases.end());
    for (const auto& database : databases) {
        EXPECT_EQ(sqlite(database, "PRAGMA integrity_check;"), "ok\n") << database;
    }

    // Sorting both sides makes the comparison independent of the order in which concurrent commits
    // landed.
    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::vector<std::string> expectedBodies;
    for (int server = 0; server < servers; ++server) {
        for (int post = 0; post < postsEach; ++post) expectedBodies.push_back(bodyOf(server, post));
    }
    std::sort(expectedBodies.begin(), expectedBodies.end());
    // Exactly the 8 × 25 = 200 bodies the clients sent must be stored as agent messages in the
    // shared thread.
    EXPECT_EQ(sortedLines(sqlite(storeDatabase(), "SELECT body FROM messages WHERE task_id = '" + task +
                                                      "' AND thread_id = '" + thread + "' AND author_kind = 'agent';")),
              expectedBodies);
    // The store holds exactly the messages the answers named: none lost after it was answered,
    // none written twice.
    std::sort(answeredIDs.begin(), answeredIDs.end());
    // All 200 answers must have named a message id.
    EXPECT_EQ(answeredIDs.size(), static_cast<std::size_t>(servers * postsEach));
    // This query reads every message in the store, so it must contain exactly the answered ids:
    // any id stored without an answer, or answered but missing, makes the lists differ.
    EXPECT_EQ(sortedLines(sqlite(storeDatabase(), "SELECT id FROM messages;")), answeredIDs);
}

}  // namespace
}  // namespace lirvex::test
