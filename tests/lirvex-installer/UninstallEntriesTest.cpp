// Uninstall through the built program, against stand-ins that answer as each client's program
// does: whatever state an install left a home in, two uninstalls leave nothing of ours there; an
// entry is ours however its path is spelled, and only ours is taken out, in every scope.

#include "tests/lirvex-installer/InstallerTestSupport.h"
#include "tests/lirvex-support/BackgroundProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string allCleaned = "✓ 没有其他客户端在用，软链与契约已清理\n";

// Whether the process has ended: gone, or waiting to be reaped.
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Kimi CLI keeps its servers in ~/.kimi/mcp.json and has no "mcp get"; without that file its
// listing says it holds nothing. An install stopped before Kimi CLI's "mcp add", or a person who
// deleted the file, leaves nothing to remove: both uninstalls exit 0 and nothing of ours is left.
TEST(UninstallEntriesTest, KimiWithoutItsRegistryFileHoldsNothingAndUninstallFinishes) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_THAT(TempDir::read(machine.home / ".kimi/mcp.json"), HasSubstr(machine.shim().string())) << install.error;
    fs::remove(machine.home / ".kimi/mcp.json");

    auto first = machine.run({"uninstall", "--all"});
    EXPECT_EQ(first.exitCode, 0) << first.error;
    EXPECT_EQ(first.error, "");
    EXPECT_THAT(first.output, HasSubstr("▶ Kimi CLI\n✓ 未发现 Lirvex 的 MCP 注册\n✓ Lirvex Skill 已移除\n"));
    EXPECT_THAT(first.output, HasSubstr(allCleaned));
    auto second = machine.run({"uninstall", "--all"});
    EXPECT_EQ(second.exitCode, 0) << second.error;
    EXPECT_EQ(second.output, allCleaned);
    EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(machine.home / ".kimi/mcp.json"));
}

// An install ended at any moment by any signal: before or during a client's "mcp add" (the
// stand-in held at a gate before or after it wrote its registry), or once it had started some
// number of client programs. Two uninstalls later nothing of ours is left in the home, and the
// second exits 0.
TEST(UninstallEntriesTest, AnInstallStoppedAnywhereLeavesNothingAfterTwoUninstalls) {
    struct Case {
        std::string gatedProgram;  // held at its "mcp add" until the install is ended; else none
        bool afterWriting = false;
        int signal = SIGKILL;
        std::size_t callsBefore = 0;  // without a gate: the install ends once this many programs started
    };
    std::vector<Case> cases;
    const int signals[] = {SIGKILL, SIGINT, SIGTERM, SIGHUP};
    int next = 0;
    for (const char* program : {"kimi", "codebuddy", "qwen"}) {
        for (bool after : {false, true}) cases.push_back({program, after, signals[next++ % 4], 0});
    }
    for (std::size_t calls = 0; calls <= 7; ++calls) cases.push_back({"", false, signals[next++ % 4], calls});

    for (const auto& c : cases) {
        SCOPED_TRACE((c.gatedProgram.empty() ? "after " + std::to_string(c.callsBefore) + " calls"
                                             : c.gatedProgram + (c.afterWriting ? " after writing" : " before writing")) +
                     ", " + ::strsignal(c.signal));
        ScratchMachine machine;
        const auto gate = machine.dir / "gate";
        const auto started = machine.dir / "started";
        std::map<std::string, std::string> extra;
        if (!c.gatedProgram.empty()) {
            ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
            extra = {{"FAKE_GATED_ADD", c.gatedProgram}, {"FAKE_ADD_GATE", gate.string()}, {"FAKE_ADD_STARTED", started.string()}};
            if (c.afterWriting) extra["FAKE_GATE_AFTER_WRITE"] = "1";
        }
        {
            BackgroundProgram install(LIRVEX_PROGRAM, {"install", "--all"}, machine.variablesWith(extra), machine.dir.path(), {});
            if (!c.gatedProgram.empty()) {
                ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
            } else {
                // The log grows by a line as each client program starts; an install that ends first
                // is ended at its end.
                eventually([&] {
                    const std::size_t calls = fs::exists(machine.log()) ? linesOf(TempDir::read(machine.log())).size() : 0;
                    return calls >= c.callsBefore || hasEnded(install.pid());
                });
            }
            ::kill(install.pid(), c.signal);
            install.finish();
        }
        // A stand-in still at its gate is let through: it may finish what it started meanwhile.
        if (!c.gatedProgram.empty()) {
            const int opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
            if (opened >= 0) ::close(opened);
            const pid_t client = std::stoi(TempDir::read(started));
            EXPECT_TRUE(eventually([&] { return hasEnded(client); }));
        }

        auto first = machine.run({"uninstall", "--all"});
        auto second = machine.run({"uninstall", "--all"});
        EXPECT_EQ(second.exitCode, 0) << "first: " << first.error << "second: " << second.error;
        EXPECT_EQ(second.error, "");
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{}) << first.output << first.error;
    }
}

// An entry that runs our shim is ours however its path is spelled: through "..", with doubled
// slashes, through a link to the home folder, or as the program itself (older installs named it
// when they could not make the shim). Each goes at the first uninstall, in a folder's local scope
// and in a client's user scope alike, and the shim goes with the last of them.
TEST(UninstallEntriesTest, OurEntrySpelledAnotherWayIsTakenOutAtTheFirstUninstall) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
    fs::create_directory_symlink(machine.home, machine.dir / "home-link");
    const std::string root = machine.dir.path().string();
    const std::vector<std::string> spellings{
        root + "/home/.lirvex/bin/../bin/lirvex",
        root + "/home//.lirvex/bin/lirvex",
        root + "/home-link/.lirvex/bin/lirvex",
        LIRVEX_PROGRAM,
    };
    const auto variables = machine.variablesWith({});
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        const auto folder = machine.dir / ("project-" + std::to_string(i));
        fs::create_directories(folder);
        auto older = runProgram(machine.bin() / "codebuddy",
                                {"mcp", "add", "lirvex", "--", spellings[i], "mcp", "--provider", "codebuddy"}, variables, folder);
        ASSERT_EQ(older.exitCode, 0) << older.error;
        folders.push_back(fs::canonical(folder).string());
    }
    // Kimi CLI's and Qwen Code's user scopes, written the same way by their own programs.
    for (const auto& [program, spelling] : {std::pair{"kimi", spellings[0]}, std::pair{"qwen", spellings[2]}}) {
        std::vector<std::string> add{"mcp", "add", "lirvex", "--", spelling, "mcp"};
        if (std::string(program) == "qwen") add.insert(add.begin() + 2, {"--scope", "user"});
        auto again = runProgram(machine.bin() / program, add, variables, machine.dir.path());
        ASSERT_EQ(again.exitCode, 0) << again.error;
    }

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.error, "");
    EXPECT_THAT(uninstall.output, Not(HasSubstr("不是 Lirvex 的入口")));
    EXPECT_THAT(uninstall.output, HasSubstr(allCleaned));
    const auto codebuddy = nlohmann::json::parse(TempDir::read(machine.home / ".codebuddy.json"));
    for (const auto& folder : folders) EXPECT_EQ(codebuddy["projects"][folder]["mcpServers"], nlohmann::json::object()) << folder;
    EXPECT_EQ(nlohmann::json::parse(TempDir::read(machine.home / ".kimi/mcp.json"))["mcpServers"], nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(TempDir::read(machine.home / ".qwen/settings.json"))["mcpServers"], nlohmann::json::object());
    EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
}

// A "lirvex" in a client's user scope that the person pointed at a program of their own, or at a
// remote server, stays byte for byte, with one line saying what it runs; nothing of ours keeps the
// shim, which goes, and the uninstall exits 0.
TEST(UninstallEntriesTest, AUserScopeLirvexThePersonRepointedStays) {
    struct Case {
        const char* program;
        std::string display;
        std::string registry;
        std::vector<std::vector<std::string>> repoint;  // the person's commands
        std::string written = {};                       // else the file as the person wrote it
        std::string runs = "/opt/dev/lirvex mcp --debug";
    };
    const std::vector<std::string> mine{"--", "/opt/dev/lirvex", "mcp", "--debug"};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.end(), mine.begin(), mine.end());
        return words;
    };
    const std::vector<Case> cases{
        {"kimi", "Kimi CLI", ".kimi/mcp.json", {with({"mcp", "add", "lirvex"})}},
        {"qwen", "Qwen Code", ".qwen/settings.json", {with({"mcp", "add", "--scope", "user", "lirvex"})}},
        {"codebuddy", "CodeBuddy", ".codebuddy.json",
         {{"mcp", "remove", "--scope", "user", "lirvex"}, with({"mcp", "add", "--scope", "user", "lirvex"})}},
        {"kimi", "Kimi CLI", ".kimi/mcp.json", {},
         R"({"mcpServers": {"lirvex": {"url": "https://mcp.example.test/mcp", "transport": "http"}}})",
         "https://mcp.example.test/mcp"},
        {"qwen", "Qwen Code", ".qwen/settings.json", {},
         "{\n  // my remote one\n  \"mcpServers\": {\"lirvex\": {\"httpUrl\": \"https://mcp.example.test/mcp\"},},\n}\n",
         "https://mcp.example.test/mcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.runs);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(fs::is_symlink(machine.shim())) << install.error;
        for (const auto& words : c.repoint) {
            auto own = runProgram(machine.bin() / c.program, words, machine.variablesWith({}), machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        }
        if (!c.written.empty()) machine.dir.write("home/" + c.registry, c.written);
        const auto before = TempDir::read(machine.home / c.registry);

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_THAT(uninstall.output, HasSubstr("▶ " + c.display + "\n✓ 未发现 Lirvex 的 MCP 注册\n· " + c.display +
                                                " 中的 lirvex 指向 " + c.runs + "，不是 Lirvex 的入口，保留不动\n"));
        EXPECT_EQ(TempDir::read(machine.home / c.registry), before);
        EXPECT_THAT(uninstall.output, HasSubstr(allCleaned));
        EXPECT_EQ(oursLeft(machine), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace lirvex::test
