// Uninstall has a way out of every state a home can be in: a client program whose answer cannot
// be read, a client file that cannot be read, a client program that is gone, a shim that cannot
// be removed. Each line that stops it names what the person can do, and once they have done it the
// next uninstall exits 0 and leaves nothing of ours. Whatever stays says so in a line of its own,
// and only ours is taken out, in every file and every scope a client reads.

#include "tests/lirvex-installer/InstallerTestSupport.h"

#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/install/ProviderOverrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string shimAndContractGone = "✓ 没有其他客户端在用，软链与契约已清理\n";

// A client whose own program registers lirvex, and where it keeps what it registered.
struct AskedClient {
    const char* program;
    std::string display;
    std::string registry;  // below the home folder
    std::string remove;    // the person's command that takes lirvex out of the user scope
};

const std::vector<AskedClient>& askedClients() {
    static const std::vector<AskedClient> clients{
        {"kimi", "Kimi CLI", ".kimi/mcp.json", "kimi mcp remove lirvex"},
        {"qwen", "Qwen Code", ".qwen/settings.json", "qwen mcp remove --scope user lirvex"},
        {"codebuddy", "CodeBuddy", ".codebuddy.json", "codebuddy mcp remove --scope user lirvex"},
    };
    return clients;
}

// Runs the program in a folder of the person's, as runProgram does, and takes away the files
// runProgram keeps its streams in, which are not the person's.
ProgramRun runInFolder(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& variables, const fs::path& folder) {
    auto run = runProgram(program, arguments, variables, folder);
    for (const char* stream : {"program-stdin", "program-stdout", "program-stderr"}) fs::remove(folder / stream);
    return run;
}

// The first line of the text that starts with `start`, without its newline; empty when none does.
std::string lineStartingWith(const std::string& text, const std::string& start) {
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with(start)) return line;
    }
    return {};
}

// What the uninstall printed for one client: from its "▶" line up to the next client's.
std::string sectionOf(const std::string& output, const std::string& display) {
    const auto start = output.find("▶ " + display + "\n");
    if (start == std::string::npos) return {};
    const auto end = output.find("▶ ", start + 1);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The last question ("mcp list" or "mcp get …") the program was asked among the logged calls from
// `from` on, as a person types it; empty when it was asked none.
std::string lastQuestion(const std::vector<nlohmann::json>& calls, std::size_t from, const std::string& program) {
    std::string question;
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (fs::path(calls[i]["program"].get<std::string>()).filename() != program) continue;
        const auto arguments = calls[i]["args"].get<std::vector<std::string>>();
        if (arguments.size() < 2 || arguments[0] != "mcp" || (arguments[1] != "list" && arguments[1] != "get")) continue;
        question = program;
        for (const auto& argument : arguments) question += " " + argument;
    }
    return question;
}

// The note of a client whose file is missing and whose program's answer could not be read: the
// missing file decides, and the person is told how to check and what to remove.
void expectMissingFileDecides(const std::string& note, const std::string& file, const AskedClient& client,
                              const std::string& check) {
    const std::string head = "· " + file + " 不存在，";
    const std::string tail = "，按 " + client.display + " 没有登记 lirvex 处理；请运行 " + check +
                             " 查看，其中若有指向 Lirvex 的 lirvex，运行 " + client.remove + " 将其移除";
    EXPECT_THAT(note, StartsWith(head));
    EXPECT_THAT(note, EndsWith(tail));
    EXPECT_GT(note.size(), head.size() + tail.size()) << "the line says nothing of the program's answer: " << note;
}

// A client file missing (deleted, or never made by a stopped install) while its program's answer
// cannot be read: it prints nothing, cannot be executed, answers in another language, or floods
// its output (CodeBuddy's "mcp get" says a name is missing on standard error, which a flood on
// standard output leaves clear). The missing file decides: one line says what could not be read,
// naming the command the person can check with and the one that removes lirvex; the uninstall
// goes on and takes the rest. The person checks, finds nothing of ours, and the next uninstall
// exits 0 too. One client at a time, each a test of its own.
class UninstallWayOutAnswerTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UninstallWayOutAnswerTest, AProgramWhoseAnswerCannotBeReadLeavesTheMissingFileToDecide) {
    const auto& client = askedClients()[GetParam()];
    const std::vector<std::string> troubles{"FAKE_SILENT_ANSWER", "FAKE_MISSING_RUNTIME", "FAKE_FOREIGN_ANSWER",
                                            "FAKE_FLOODING_ANSWER"};
    for (const auto& trouble : troubles) {
        if (trouble == "FAKE_FLOODING_ANSWER" && client.program == std::string_view("codebuddy")) continue;
        SCOPED_TRACE(trouble);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        const auto file = machine.home / client.registry;
        ASSERT_THAT(TempDir::read(file), HasSubstr(machine.shim().string())) << install.error;
        fs::remove(file);
        const std::map<std::string, std::string> troubled{{trouble, client.program}};

        const auto before = machine.calls().size();
        auto first = machine.run({"uninstall", "--all"}, troubled);
        const auto check = lastQuestion(machine.calls(), before, client.program);
        if (check.empty()) {
            ADD_FAILURE() << "the program was not asked";
            continue;
        }
        EXPECT_EQ(first.exitCode, 0) << first.error;
        EXPECT_EQ(first.error, "");
        const auto section = sectionOf(first.output, client.display);
        expectMissingFileDecides(lineStartingWith(section, "· " + file.string()), file.string(), client, check);
        EXPECT_THAT(section, Not(HasSubstr("✓ MCP 注册已移除")));
        EXPECT_THAT(section, Not(HasSubstr("✓ 未发现 Lirvex 的 MCP 注册")));
        EXPECT_THAT(first.output, HasSubstr(shimAndContractGone));

        // The person runs the command named, which shows nothing of ours, and removes nothing.
        std::vector<std::string> words;
        std::istringstream split(check.substr(check.find(' ') + 1));
        for (std::string word; split >> word;) words.push_back(word);
        runProgram(machine.bin() / client.program, words, machine.variablesWith(troubled), machine.dir.path());
        auto second = machine.run({"uninstall", "--all"}, troubled);
        EXPECT_EQ(second.exitCode, 0) << second.error;
        EXPECT_EQ(second.error, "");
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{}) << first.output << first.error;
    }
}

INSTANTIATE_TEST_SUITE_P(EachClient, UninstallWayOutAnswerTest, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(askedClients()[info.param].program);
                         });

// A program that never answers is stopped at its time limit (two minutes for the built program,
// one second here) and asked nothing more: the missing file decides as for any answer that cannot
// be read, and the uninstall of that client fails nothing.
TEST(UninstallWayOutTest, AHangingProgramLeavesTheMissingFileToDecide) {
    const std::vector<AgentProviderManifest> manifests{ProviderCatalog::kimiCLI(), ProviderCatalog::qwenCode(),
                                                       ProviderCatalog::codeBuddy()};
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        const auto& client = askedClients()[i];
        const auto& manifest = manifests[i];
        SCOPED_TRACE(client.program);
        TempDir dir;
        const auto home = dir / "home";
        const auto bin = dir / "bin";
        fs::create_directories(home);
        fs::create_directories(bin);
        fs::create_symlink(fs::path(LIRVEX_TEST_DATA_DIR) / "fake_client.py", bin / client.program);
        ScopedVariables variables;
        variables.unset("LIRVEX_HOOK_CONTRACT");
        variables.unset("LIRVEX_INSTALL_REPORT");
        variables.set("XDG_DATA_HOME", (dir / "data").string());
        variables.set("HOME", home.string());
        variables.set("LIRVEX_TEST_LOG", (dir / "calls.log").string());
        variables.set("FAKE_HANGING_ANSWER", client.program);
        auto adapter = ManifestDrivenAdapter(manifest, ProviderOverrides::lookup(manifest.id),
                                             ProviderEnvironment{home.string(), {bin.string()}, true});
        adapter.setClientTimeLimit(std::chrono::seconds(1));

        const auto report = adapter.uninstall(StableEntryPath{"/opt/lirvex/bin/lirvex", true});
        std::vector<nlohmann::json> calls;
        std::istringstream log(TempDir::read(dir / "calls.log"));
        for (std::string line; std::getline(log, line);) calls.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(calls.size(), 1u) << "asked again after it was stopped: " << TempDir::read(dir / "calls.log");
        const auto check = lastQuestion(calls, 0, client.program);
        const auto file = (home / client.registry).string();

        EXPECT_EQ(report.errors, std::vector<std::string>{});
        EXPECT_THAT(report.notes, ::testing::Contains("· " + file + " 不存在，" + check + " 超过 1 秒没有结束，已被停止，按 " +
                                                      client.display + " 没有登记 lirvex 处理；请运行 " + check +
                                                      " 查看，其中若有指向 Lirvex 的 lirvex，运行 " + client.remove +
                                                      " 将其移除"));
        for (const auto& note : report.notes) EXPECT_THAT(note, Not(HasSubstr("MCP 注册")));
    }
}

// A client file that exists but cannot be read (cut short, or a folder in its place) while the
// client's program cannot say either (it fails over that file): one error names the file with the
// parser's or the system's reason and the program's answer, and asks to correct or delete the
// file; the shim stays. Once the person has done so, the next uninstall exits 0 and leaves nothing.
TEST(UninstallWayOutTest, AFileThatCannotBeReadIsNamedWithItsReasonUntilFixedOrDeleted) {
    enum class Damage { cut, folder };
    enum class Fix { deleted, restored };
    struct Case {
        std::size_t client;  // in askedClients()
        Damage damage;
        Fix fix;
    };
    const std::vector<Case> cases{
        {0, Damage::cut, Fix::deleted},
        {1, Damage::folder, Fix::restored},
        {2, Damage::cut, Fix::restored},
        {2, Damage::folder, Fix::deleted},
    };
    for (const auto& c : cases) {
        const auto& client = askedClients()[c.client];
        SCOPED_TRACE(std::string(client.program) + (c.damage == Damage::cut ? " cut" : " folder") +
                     (c.fix == Fix::deleted ? ", deleted" : ", restored"));
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        const auto file = machine.home / client.registry;
        const auto registered = TempDir::read(file);
        ASSERT_THAT(registered, HasSubstr(machine.shim().string())) << install.error;
        if (c.damage == Damage::cut) {
            machine.dir.write("home/" + client.registry, registered.substr(0, registered.size() / 2));
        } else {
            fs::remove(file);
            fs::create_directories(file / "inside");
        }

        auto first = machine.run({"uninstall", "--all"});
        EXPECT_EQ(first.exitCode, 1);
        const std::string head = "lirvex: " + client.display + " 的 MCP 注册无法确认：" +
                                 (c.damage == Damage::cut ? "读不懂 " : "读不了 ") + file.string() + "：";
        const std::string tail = "。请改正或删去 " + file.string() + "，再运行一次 lirvex uninstall";
        const auto line = lineStartingWith(first.error, head);
        EXPECT_THAT(line, EndsWith(tail)) << first.error;
        if (line.ends_with(tail)) {
            // The file's reason, then the program's answer.
            const auto middle = line.substr(head.size(), line.size() - head.size() - tail.size());
            const auto semicolon = middle.find("；");
            EXPECT_NE(semicolon, std::string::npos) << "no answer of the program: " << line;
            EXPECT_GT(semicolon, 0u) << "no reason for the file: " << line;
            if (semicolon != std::string::npos) {
                EXPECT_GT(middle.size(), semicolon + std::string("；").size()) << "no answer of the program: " << line;
            }
        }
        EXPECT_THAT(first.output, Not(HasSubstr(shimAndContractGone)));
        EXPECT_TRUE(fs::is_symlink(machine.shim()));

        fs::remove_all(file);
        if (c.fix == Fix::restored) machine.dir.write("home/" + client.registry, registered);
        auto second = machine.run({"uninstall", "--all"});
        EXPECT_EQ(second.exitCode, 0) << second.error;
        EXPECT_EQ(second.error, "");
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{}) << second.output;
    }
}

// A client's program removed after the install while its file still holds our entry. Where the
// client's file is the one the installer's manifest names, our entry is taken out of it as the
// installer's own editors do, every other byte staying, and one line says so. CodeBuddy's file
// holds the person's whole history and is not edited: one error names the file and where our
// entries are, and once the person has deleted them, the next uninstall finishes.
TEST(UninstallWayOutTest, AClientProgramGoneWhileItsFileHoldsOurEntryIsNeverPassedInSilence) {
    struct Case {
        std::size_t client;  // in askedClients()
        // The person's file around our entry, written over the installed one; "OURS" stands for it.
        std::string written;
        std::vector<std::string> kept;  // the person's bytes, each of which stays
    };
    const std::vector<Case> cases{
        {0,
         "{\"mcpServers\": {\n    \"lirvex\": OURS,\n    \"notes\": {\"command\": \"notes-server\", \"args\": [\"--port\", \"7\"]}\n"
         "  },\n  \"ui\":  {\"theme\":\"dark\"}\n}\n",
         {"\"notes\": {\"command\": \"notes-server\", \"args\": [\"--port\", \"7\"]}", "\"ui\":  {\"theme\":\"dark\"}\n}\n"}},
        {1,
         "{\n  // the person's settings\n  \"theme\": \"GitHub\",\n  \"mcpServers\": {\n    \"lirvex\": OURS,\n"
         "    \"notes\": {\"command\": \"notes-server\", \"args\": []}, /* mine */\n  },\n}\n",
         {"{\n  // the person's settings\n  \"theme\": \"GitHub\",\n  \"mcpServers\": {",
          "\"notes\": {\"command\": \"notes-server\", \"args\": []}, /* mine */\n  },\n}\n"}},
        {2, "", {}},
    };
    for (const auto& c : cases) {
        const auto& client = askedClients()[c.client];
        SCOPED_TRACE(client.program);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        const auto file = machine.home / client.registry;
        ASSERT_THAT(TempDir::read(file), HasSubstr(machine.shim().string())) << install.error;
        std::string folder;
        if (c.written.empty()) {
            // An older install also registered in a folder's local scope.
            const auto project = machine.home / "code/app";
            fs::create_directories(project);
            folder = fs::canonical(project).string();
            auto older = runInFolder(machine.bin() / client.program,
                                     {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"},
                                     machine.variablesWith({}), project);
            ASSERT_EQ(older.exitCode, 0) << older.error;
        } else {
            const auto ours = nlohmann::json::parse(TempDir::read(file))["mcpServers"]["lirvex"].dump();
            auto text = c.written;
            text.replace(text.find("OURS"), 4, ours);
            machine.dir.write("home/" + client.registry, text);
        }
        fs::remove(machine.bin() / client.program);
        const auto before = TempDir::read(file);

        auto first = machine.run({"uninstall", "--all"});
        if (!c.written.empty()) {
            EXPECT_EQ(first.exitCode, 0) << first.error;
            EXPECT_EQ(first.error, "");
            EXPECT_THAT(sectionOf(first.output, client.display),
                        HasSubstr("✓ MCP 注册已移除（找不到 " + std::string(client.program) + "，已直接从 " + file.string() +
                                  " 删去 lirvex）\n"));
            const auto after = TempDir::read(file);
            EXPECT_THAT(after, Not(HasSubstr("\"lirvex\"")));
            for (const auto& bytes : c.kept) EXPECT_THAT(after, HasSubstr(bytes));
            EXPECT_EQ(oursLeft(machine), std::vector<std::string>{}) << first.output;
        } else {
            EXPECT_EQ(first.exitCode, 1);
            EXPECT_THAT(first.error, HasSubstr("lirvex: CodeBuddy 的 MCP 注册没有移除：找不到 codebuddy，而 " + file.string() +
                                               " 中仍有指向 Lirvex 的 lirvex（用户范围、文件夹 " + folder +
                                               "）。请装回 codebuddy 后再运行一次 lirvex uninstall，或手动删去这些 lirvex "
                                               "条目后再运行一次\n"));
            EXPECT_THAT(first.output, Not(HasSubstr(shimAndContractGone)));
            EXPECT_TRUE(fs::is_symlink(machine.shim()));
            EXPECT_EQ(TempDir::read(file), before);

            // The person deletes both entries by hand.
            auto document = nlohmann::json::parse(before);
            document["mcpServers"].erase("lirvex");
            document["projects"][folder]["mcpServers"].erase("lirvex");
            machine.dir.write("home/" + client.registry, document.dump(2));
        }
        auto second = machine.run({"uninstall", "--all"});
        EXPECT_EQ(second.exitCode, 0) << second.error;
        EXPECT_EQ(second.error, "");
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{}) << second.output;
    }
}

// Kimi Code's file is edited by the installer itself: a lirvex there that the person pointed at
// a program of their own, or at a remote server, stays byte for byte with one line saying what it
// runs, and keeps nothing of ours from going.
TEST(UninstallWayOutTest, AKimiCodeLirvexThatIsNotOursStaysByteForByte) {
    struct Case {
        std::string server;
        std::string runs;
    };
    const std::vector<Case> cases{
        {R"({"command": "/opt/dev/build/lirvex", "args": ["mcp"]})", "/opt/dev/build/lirvex mcp"},
        {R"({"url": "https://mcp.example.test/mcp"})", "https://mcp.example.test/mcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runs);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        const auto file = machine.home / ".kimi-code/mcp.json";
        ASSERT_THAT(TempDir::read(file), HasSubstr("lirvex")) << install.error;
        const std::string persons = "{\n  \"mcpServers\": {\"lirvex\": " + c.server +
                                    ", \"notes\": {\"command\": \"notes-server\"}}\n}\n";
        machine.dir.write("home/.kimi-code/mcp.json", persons);

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_THAT(uninstall.output, HasSubstr("▶ Kimi Code\n✓ 未发现 Lirvex 的 MCP 登记\n· Kimi Code 中的 lirvex 指向 " + c.runs +
                                                "，不是 Lirvex 的入口，保留不动\n"));
        EXPECT_EQ(TempDir::read(file), persons);
        EXPECT_THAT(uninstall.output, HasSubstr(shimAndContractGone));
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
    }
}

// An entry of another name that runs the shim, in any client file uninstall reads, is the
// person's and stays; so does the shim it runs, with one line naming the file and the entry, and
// the uninstall exits 0, this time and the next.
TEST(UninstallWayOutTest, AnEntryOfAnotherNameThatRunsTheShimKeepsIt) {
    struct Case {
        const char* where;
        std::string file;  // below the home folder
        std::string name;
    };
    const std::vector<Case> cases{
        {"Kimi CLI", ".kimi/mcp.json", "lirvex-mine"},
        {"a folder's local scope of CodeBuddy", ".codebuddy.json", "notes"},
        {"Kimi Code", ".kimi-code/mcp.json", "lirvex-dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
        const auto variables = machine.variablesWith({});
        const auto shim = machine.shim().string();
        if (c.file == ".kimi/mcp.json") {
            auto own = runProgram(machine.bin() / "kimi", {"mcp", "add", c.name, "--", shim, "mcp"}, variables, machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        } else if (c.file == ".codebuddy.json") {
            const auto project = machine.home / "code/app";
            fs::create_directories(project);
            auto own = runInFolder(machine.bin() / "codebuddy", {"mcp", "add", c.name, "--", shim, "mcp"}, variables, project);
            ASSERT_EQ(own.exitCode, 0) << own.error;
        } else {
            auto document = nlohmann::json::parse(TempDir::read(machine.home / c.file));
            document["mcpServers"][c.name] = {{"command", shim}, {"args", {"mcp"}}};
            machine.dir.write("home/" + c.file, document.dump(2));
        }
        const auto file = (machine.home / c.file).string();

        for (const char* run : {"first", "second"}) {
            SCOPED_TRACE(run);
            auto uninstall = machine.run({"uninstall", "--all"});
            EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
            EXPECT_EQ(uninstall.error, "");
            const auto line = lineStartingWith(uninstall.output, "· " + file + " 中的 " + c.name + " 仍指向 Lirvex 的入口（");
            EXPECT_THAT(line, EndsWith("），软链与契约为它保留")) << uninstall.output;
            EXPECT_THAT(line, HasSubstr(shim));
            EXPECT_THAT(uninstall.output, Not(HasSubstr(shimAndContractGone)));
            EXPECT_TRUE(fs::is_symlink(machine.shim()));
            const auto text = TempDir::read(file);
            EXPECT_THAT(text, HasSubstr("\"" + c.name + "\""));
            EXPECT_THAT(text, Not(HasSubstr("\"lirvex\"")));
        }
    }
}

// CodeBuddy's file with a lone surrogate escape (a cut emoji in a saved prompt), valid to the
// client, is read as the client reads it, and an answer counts for the scope it names: ours goes
// from the scope it is in, the person's lirvex stays in its own (a folder's .mcp.json, or the user
// scope), the person's text stays with its escape, and uninstall, run from that folder, exits 0.
TEST(UninstallWayOutTest, CodeBuddyOursGoesAndThePersonsStaysInEachScope) {
    struct Case {
        const char* name;
        bool personsInUserScope;  // else in the folder's .mcp.json, ours in the user scope
    };
    const std::string mine = "/opt/dev/build/lirvex";
    for (const auto& c : {Case{"the folder's .mcp.json is the person's", false},
                          Case{"the user scope is the person's, the folder's local scope ours", true}}) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        const auto registry = machine.home / ".codebuddy.json";
        const auto installed = TempDir::read(registry);
        ASSERT_TRUE(installed.starts_with("{")) << install.error;
        machine.dir.write("home/.codebuddy.json", "{\n  \"lastPrompt\": \"保存的提示 \\ud83d\"," + installed.substr(1));
        const auto project = machine.home / "code/app";
        fs::create_directories(project);
        const auto folder = fs::canonical(project).string();
        const auto variables = machine.variablesWith({});
        const auto codebuddy = machine.bin() / "codebuddy";
        std::vector<std::vector<std::string>> persons;
        if (c.personsInUserScope) {
            persons = {{"mcp", "remove", "--scope", "user", "lirvex"},
                       {"mcp", "add", "--scope", "user", "lirvex", "--", mine, "mcp"},
                       {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"}};
        } else {
            persons = {{"mcp", "add", "--scope", "project", "lirvex", "--", mine, "mcp"}};
        }
        for (const auto& words : persons) {
            auto own = runInFolder(codebuddy, words, variables, project);
            ASSERT_EQ(own.exitCode, 0) << own.error;
        }
        const auto projectFile = project / ".mcp.json";
        const auto projectBytes = fs::exists(projectFile) ? TempDir::read(projectFile) : std::string();

        auto uninstall = runInFolder(LIRVEX_PROGRAM, {"uninstall", "--all"}, variables, project);
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_THAT(uninstall.output, HasSubstr(shimAndContractGone));
        if (c.personsInUserScope) {
            EXPECT_THAT(uninstall.output, HasSubstr("· CodeBuddy 中的 lirvex 指向 " + mine + " mcp，不是 Lirvex 的入口，保留不动\n"));
        } else {
            EXPECT_EQ(TempDir::read(projectFile), projectBytes);
        }
        const auto text = TempDir::read(registry);
        EXPECT_THAT(text, HasSubstr("\"lastPrompt\": \"保存的提示 \\ud83d\""));
        // Python reads the file as the client does.
        const std::string check =
            "import json, sys\n"
            "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
            "assert d['lastPrompt'] == '保存的提示 \\ud83d', d.get('lastPrompt')\n"
            "user = d.get('mcpServers', {}).get('lirvex')\n"
            "if sys.argv[3] == 'persons':\n"
            "    assert user is not None and user['command'] == sys.argv[4], user\n"
            "else:\n"
            "    assert user is None, user\n"
            "local = d.get('projects', {}).get(sys.argv[2], {}).get('mcpServers', {})\n"
            "assert 'lirvex' not in local, local\n";
        EXPECT_EQ(pythonFailures({"-c", check, registry.string(), folder, c.personsInUserScope ? "persons" : "ours", mine}), "");
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
    }
}

// Older installs registered Qwen Code without a scope, in the project settings of the folder they
// ran in. Uninstall run from that folder reads them too: ours is taken out by Qwen Code's own
// program, the person's own lirvex stays with one line naming the folder, and where the program
// leaves ours in place, one error says how to take it out; "✓ MCP 注册已移除" stands only for an
// entry that is gone from every scope.
TEST(UninstallWayOutTest, QwenCodeProjectSettingsOfTheFolderAreReadToo) {
    enum class Folder { ours, persons, oursLeftByTheProgram };
    const std::vector<std::pair<Folder, const char*>> cases{
        {Folder::ours, "ours"},
        {Folder::persons, "the person's"},
        {Folder::oursLeftByTheProgram, "ours, which the program fails to take out"},
    };
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
        const auto project = machine.home / "code/app";
        fs::create_directories(project);
        const auto folder = fs::canonical(project).string();
        const auto settings = folder + "/.qwen/settings.json";
        const auto variables = machine.variablesWith({});
        std::vector<std::string> older{"mcp", "add", "lirvex", "--"};
        if (kind == Folder::persons) {
            older.insert(older.end(), {"/opt/dev/build/lirvex", "mcp"});
        } else {
            older.insert(older.end(), {machine.shim().string(), "mcp", "--provider", "qwen-code"});
        }
        auto added = runInFolder(machine.bin() / "qwen", older, variables, project);
        ASSERT_EQ(added.exitCode, 0) << added.error;
        const auto before = TempDir::read(settings);
        std::map<std::string, std::string> extra;
        if (kind == Folder::oursLeftByTheProgram) {
            // Only the folder's settings hold ours, and the program's removal fails there.
            auto own = runProgram(machine.bin() / "qwen", {"mcp", "remove", "--scope", "user", "lirvex"}, variables,
                                  machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
            extra = {{"FAKE_FAILING_REMOVE", "qwen"}, {"FAKE_REMOVE_MESSAGE", "Error: busy"}};
        }

        auto uninstall = runInFolder(LIRVEX_PROGRAM, {"uninstall", "--all"}, machine.variablesWith(extra), project);
        const auto section = sectionOf(uninstall.output, "Qwen Code");
        switch (kind) {
        case Folder::ours:
            EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
            EXPECT_EQ(uninstall.error, "");
            EXPECT_THAT(section, HasSubstr("✓ MCP 注册已移除\n"));
            EXPECT_THAT(TempDir::read(settings), Not(HasSubstr(machine.shim().string())));
            EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
            break;
        case Folder::persons:
            EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
            EXPECT_EQ(uninstall.error, "");
            EXPECT_THAT(section, HasSubstr("· 文件夹 " + folder +
                                           " 中的 lirvex 指向 /opt/dev/build/lirvex mcp，不是 Lirvex 的入口，保留不动\n"));
            EXPECT_EQ(TempDir::read(settings), before);
            EXPECT_THAT(uninstall.output, HasSubstr(shimAndContractGone));
            EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
            break;
        case Folder::oursLeftByTheProgram: {
            EXPECT_EQ(uninstall.exitCode, 1);
            // What the program said of its failed removal stands between the file and the way out.
            EXPECT_THAT(uninstall.error, HasSubstr("lirvex: Qwen Code 的 MCP 注册没有全部移除：" + settings +
                                                   " 中仍有指向 Lirvex 的 lirvex：qwen mcp remove --scope project lirvex "));
            EXPECT_THAT(uninstall.error, HasSubstr("。请在文件夹 " + folder +
                                                   " 中运行 qwen mcp remove --scope project lirvex，再运行一次 lirvex uninstall\n"));
            EXPECT_THAT(section, Not(HasSubstr("✓ MCP 注册已移除")));
            EXPECT_THAT(uninstall.output, Not(HasSubstr(shimAndContractGone)));
            EXPECT_TRUE(fs::is_symlink(machine.shim()));
            EXPECT_EQ(TempDir::read(settings), before);
            // The person runs what the line says, where it says.
            auto own = runInFolder(machine.bin() / "qwen", {"mcp", "remove", "--scope", "project", "lirvex"}, variables, project);
            ASSERT_EQ(own.exitCode, 0) << own.error;
            auto again = runInFolder(LIRVEX_PROGRAM, {"uninstall", "--all"}, variables, project);
            EXPECT_EQ(again.exitCode, 0) << again.error;
            EXPECT_EQ(again.error, "");
            EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
            break;
        }
        }
    }
}

// Kimi CLI keeps its servers in $KIMI_SHARE_DIR/mcp.json when that is set. Install registers
// there, and uninstall takes it out of there, whatever an older ~/.kimi/mcp.json holds; that file
// stays as it was.
TEST(UninstallWayOutTest, KimiCLIRegistryFollowsItsShareFolder) {
    ScratchMachine machine;
    const std::string older = "{\"mcpServers\": {\"notes\": {\"command\": \"notes-server\", \"args\": []}}}\n";
    machine.dir.write("home/.kimi/mcp.json", older);
    const auto share = machine.home / ".local/share/kimi";
    const std::map<std::string, std::string> shared{{"KIMI_SHARE_DIR", share.string()}};

    auto install = machine.run({"install", "--all"}, shared);
    EXPECT_EQ(install.exitCode, 0) << install.output << install.error;
    ASSERT_THAT(TempDir::read(share / "mcp.json"), HasSubstr(machine.shim().string()));

    auto uninstall = machine.run({"uninstall", "--all"}, shared);
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.error, "");
    EXPECT_THAT(uninstall.output, HasSubstr("▶ Kimi CLI\n✓ MCP 注册已移除\n"));
    EXPECT_THAT(uninstall.output, HasSubstr(shimAndContractGone));
    EXPECT_EQ(TempDir::read(machine.home / ".kimi/mcp.json"), older);
    EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
}

// Makes a folder immutable for as long as it lives, as `chattr +i` does.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            failure_ = std::strerror(errno);
            return;
        }
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
            failure_ = std::strerror(errno);
            return;
        }
        set_ = true;
    }
    ~ImmutableFolder() {
        release();
        if (fd_ >= 0) ::close(fd_);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    // Why the folder could not be made immutable; empty when it was.
    const std::string& failure() const { return failure_; }
    void release() {
        if (!set_) return;
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        set_ = false;
    }

private:
    int fd_;
    bool set_ = false;
    std::string failure_;
};

// A shim that cannot be removed (its folder made immutable) is named with the system's reason,
// no line says it was cleaned up, and the uninstall exits 1; once the folder can be changed
// again, the next uninstall removes it and exits 0.
TEST(UninstallWayOutTest, AShimThatCannotBeRemovedIsNamedAndTriedAgain) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
    ImmutableFolder immutable(machine.shim().parent_path());
    if (!immutable.failure().empty()) GTEST_SKIP() << "a folder cannot be made immutable here: " << immutable.failure();

    auto first = machine.run({"uninstall", "--all"});
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_THAT(first.output, Not(HasSubstr("软链与契约已清理")));
    const std::string head = "lirvex: 软链没有移除：" + (machine.home / ".lirvex").string();
    const auto line = lineStartingWith(first.error, head);
    EXPECT_NE(line, "") << first.error;
    EXPECT_THAT(line.substr(std::min(line.size(), head.size())), HasSubstr("："));
    EXPECT_FALSE(line.ends_with("：")) << "no reason: " << line;
    EXPECT_TRUE(fs::is_symlink(machine.shim()));

    immutable.release();
    auto second = machine.run({"uninstall", "--all"});
    EXPECT_EQ(second.exitCode, 0) << second.error;
    EXPECT_EQ(second.error, "");
    EXPECT_THAT(second.output, HasSubstr(shimAndContractGone));
    EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
}

}  // namespace
}  // namespace lirvex::test
