// The five clients that register servers through their own programs, each against a stand-in
// that answers as that program's documentation has it: Claude Code, Codex, Kimi CLI, CodeBuddy
// and Qwen Code. Whatever each holds, uninstall reads it in that program's words, takes out only
// what is ours and, with nothing of ours left, says so and fails nothing, at every run.

#include "tests/lirvex-support/LirvexTestSupport.h"

#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/install/ClientProgramAnswer.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/install/ProviderOverrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string noneOfOurs = "✓ 未发现 Lirvex 的 MCP 注册";

struct Client {
    const AgentProviderManifest& (*manifest)();
    std::string registry;  // below the home folder
    // The person's own commands that point "lirvex" in the scope our install uses at their program.
    std::vector<std::vector<std::string>> repoint;
};

std::vector<std::string> withMine(std::vector<std::string> words) {
    words.insert(words.end(), {"--", "/opt/dev/lirvex", "mcp"});
    return words;
}

const std::vector<Client>& clients() {
    static const std::vector<Client> all{
        {ProviderCatalog::claudeCode, ".claude.json",
         {{"mcp", "remove", "--scope", "user", "lirvex"}, withMine({"mcp", "add", "--scope", "user", "lirvex"})}},
        {ProviderCatalog::codex, ".codex/config.toml", {withMine({"mcp", "add", "lirvex"})}},
        {ProviderCatalog::kimiCLI, ".kimi/mcp.json", {withMine({"mcp", "add", "--transport", "stdio", "lirvex"})}},
        {ProviderCatalog::codeBuddy, ".codebuddy.json",
         {{"mcp", "remove", "--scope", "user", "lirvex"}, withMine({"mcp", "add", "--scope", "user", "lirvex"})}},
        {ProviderCatalog::qwenCode, ".qwen/settings.json", {withMine({"mcp", "add", "--scope", "user", "lirvex"})}},
    };
    return all;
}

class ClientProgramWordsTest : public ::testing::Test {
protected:
    ClientProgramWordsTest() {
        variables.unsetAllLirvexVariables();
        variables.set("HOME", home.string());
        variables.set("XDG_DATA_HOME", (dir / "data").string());
        variables.set("LIRVEX_TEST_LOG", (dir / "calls.log").string());
        fs::create_directories(home);
        fs::create_directories(bin);
        for (const auto& client : clients()) {
            fs::create_symlink(fs::path(LIRVEX_TEST_DATA_DIR) / "fake_client.py", bin / *client.manifest().binaryName);
        }
    }
    ManifestDrivenAdapter adapter(const Client& client) const {
        const auto& manifest = client.manifest();
        return ManifestDrivenAdapter(manifest, ProviderOverrides::lookup(manifest.id),
                                     ProviderEnvironment{home.string(), {bin.string()}, true});
    }
    // Registers our entry as an install does: the client's own "mcp remove", then "mcp add".
    void registerOurs(const ManifestDrivenAdapter& client) const {
        const auto report = client.apply({client.planMCP(entry)}, entry);
        ASSERT_EQ(report.errors, std::vector<std::string>{});
    }
    void run(const Client& client, const std::vector<std::string>& words) const {
        std::map<std::string, std::string> environment{{"HOME", home.string()}, {"LIRVEX_TEST_LOG", (dir / "calls.log").string()}};
        auto own = runProgram(bin / *client.manifest().binaryName, words, environment, dir.path());
        ASSERT_EQ(own.exitCode, 0) << own.error;
    }
    std::vector<std::string> mcpNotes(const ProviderAdapter::Report& report) const {
        std::vector<std::string> notes;
        for (const auto& note : report.notes) {
            if (note.find("MCP") != std::string::npos || note.find("lirvex") != std::string::npos) notes.push_back(note);
        }
        return notes;
    }

    TempDir dir;
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    ScopedVariables variables;
    // The shim's place, whether or not a shim is there.
    const StableEntryPath entry{(dir / "home/.lirvex/bin/lirvex").string(), true};
};

TEST_F(ClientProgramWordsTest, OursGoesAndTheNextUninstallFindsNothing) {
    for (const auto& client : clients()) {
        SCOPED_TRACE(client.manifest().displayName);
        const auto adapter = this->adapter(client);
        registerOurs(adapter);
        ASSERT_THAT(TempDir::read(home / client.registry), HasSubstr(entry.path));

        const auto first = adapter.uninstall(entry);
        EXPECT_EQ(first.errors, std::vector<std::string>{});
        EXPECT_EQ(mcpNotes(first), std::vector<std::string>{"✓ MCP 注册已移除"});
        EXPECT_THAT(TempDir::read(home / client.registry), Not(HasSubstr(entry.path)));
        const auto second = adapter.uninstall(entry);
        EXPECT_EQ(second.errors, std::vector<std::string>{});
        EXPECT_EQ(mcpNotes(second), std::vector<std::string>{noneOfOurs});
    }
}

// Without the file it keeps its servers in, a client's program holds nothing: it is asked, in its
// own words, and says so. An install stopped before the program registered, or a person who
// deleted the file, leaves every uninstall with nothing to fail.
TEST_F(ClientProgramWordsTest, WithoutItsRegistryFileTheProgramIsAskedAndHoldsNothing) {
    for (bool registeredBefore : {true, false}) {
        for (const auto& client : clients()) {
            SCOPED_TRACE(client.manifest().displayName + (registeredBefore ? ", file deleted" : ", never registered"));
            const auto adapter = this->adapter(client);
            if (registeredBefore) registerOurs(adapter);
            fs::remove(home / client.registry);
            for (int run = 0; run < 2; ++run) {
                const auto report = adapter.uninstall(entry);
                EXPECT_EQ(report.errors, std::vector<std::string>{}) << "run " << run;
                EXPECT_EQ(mcpNotes(report), std::vector<std::string>{noneOfOurs}) << "run " << run;
            }
            EXPECT_FALSE(fs::exists(home / client.registry));
        }
    }
}

// A "lirvex" that the person pointed at a program of their own is theirs: it stays byte for byte,
// named in one line, and nothing fails.
TEST_F(ClientProgramWordsTest, ALirvexThatRunsAnotherProgramStays) {
    for (const auto& client : clients()) {
        SCOPED_TRACE(client.manifest().displayName);
        const auto adapter = this->adapter(client);
        registerOurs(adapter);
        for (const auto& words : client.repoint) run(client, words);
        const auto before = TempDir::read(home / client.registry);

        const auto report = adapter.uninstall(entry);
        EXPECT_EQ(report.errors, std::vector<std::string>{});
        EXPECT_EQ(mcpNotes(report), (std::vector<std::string>{noneOfOurs, "· " + client.manifest().displayName +
                                                                          " 中的 lirvex 指向 /opt/dev/lirvex mcp，"
                                                                          "不是 Lirvex 的入口，保留不动"}));
        EXPECT_EQ(TempDir::read(home / client.registry), before);
    }
}

// What each program says it holds, read from its own output: its "mcp get" where it has one (with
// the command on a line of its own, or as JSON), else its listing. A registry the program itself
// cannot read leaves its answer unclear, naming the command whose answer could not be read: the
// listing where "mcp get" failed too.
TEST_F(ClientProgramWordsTest, EachProgramTellsWhatItHoldsInItsOwnWords) {
    const std::map<std::string, std::string> unreadAnswers{{"claude-code", "claude mcp list"},
                                                           {"codex", "codex mcp get lirvex --json"},
                                                           {"kimi-cli", "kimi mcp list"},
                                                           {"codebuddy", "codebuddy mcp list"},
                                                           {"qwen-code", "qwen mcp list"}};
    for (const auto& client : clients()) {
        const auto& manifest = client.manifest();
        SCOPED_TRACE(manifest.displayName);
        const auto words = ProviderOverrides::lookup(manifest.id).programWords;
        const auto program = (bin / *manifest.binaryName).string();
        auto ask = [&] { return ClientProgramAnswer::ask(program, *manifest.binaryName, words, "lirvex", std::chrono::seconds(60)); };

        EXPECT_EQ(ask().state, HeldServer::State::absent);
        registerOurs(adapter(client));
        auto held = ask();
        EXPECT_EQ(held.state, HeldServer::State::held);
        EXPECT_EQ(held.runs, entry.path + " mcp --provider " + manifest.id);
        // Claude Code and CodeBuddy print the command on a line of its own, Codex as JSON.
        if (manifest.id != "kimi-cli" && manifest.id != "qwen-code") {
            EXPECT_EQ(held.command, entry.path);
        }
        for (const auto& words : client.repoint) run(client, words);
        held = ask();
        EXPECT_EQ(held.state, HeldServer::State::held);
        EXPECT_EQ(held.runs, "/opt/dev/lirvex mcp");

        dir.write("home/" + client.registry, "{ broken");
        const auto unclear = ask();
        EXPECT_EQ(unclear.state, HeldServer::State::unclear);
        EXPECT_THAT(unclear.why, HasSubstr(unreadAnswers.at(manifest.id)));
        EXPECT_EQ(unclear.asked, unreadAnswers.at(manifest.id));
        EXPECT_FALSE(unclear.stopped);
        fs::remove(home / client.registry);
    }
}

}  // namespace
}  // namespace lirvex::test
