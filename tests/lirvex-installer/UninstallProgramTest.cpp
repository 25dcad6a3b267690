// Uninstall through the built program, against clients that keep their registries as the real ones
// do: the shim goes only once no client can still run it, a client program's failed removal is a
// failure only while the client may still hold the entry and stops nothing else, a client program
// never outlives the install that started it, and uninstall alone clears what a killed install
// left.

#include "tests/lirvex-installer/InstallerTestSupport.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/support/ChildProcesses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string cleanedLine = "✓ 没有其他客户端在用，软链与契约已清理\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The files below the home folder whose bytes name the path.
std::vector<std::string> filesNaming(const std::filesystem::path& home, const std::string& path) {
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(home)) {
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (TempDir::read(item.path()).find(path) != std::string::npos) found.push_back(item.path().string());
    }
    return found;
}

// Qwen Code reads its settings with comments allowed, and an entry that names the shim runs it
// whether the shim is there or not: uninstall takes every entry out, also after the person put a
// comment into that file or deleted the shim by hand, and says once that it cleaned up.
TEST(UninstallProgramTest, EveryEntryGoesWhateverTheCommentsAndWhetherTheShimIsThere) {
    struct Case {
        const char* name;
        bool commentInQwenSettings;
        bool shimDeletedByHand;
    };
    for (const auto& c : {Case{"comment", true, false}, Case{"shim deleted", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
        const auto qwen = machine.home / ".qwen/settings.json";
        ASSERT_THAT(TempDir::read(qwen), HasSubstr(machine.shim().string()));
        if (c.commentInQwenSettings) machine.dir.write("home/.qwen/settings.json", "// mine\n" + TempDir::read(qwen));
        if (c.shimDeletedByHand) std::filesystem::remove(machine.shim());

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_EQ(occurrences(uninstall.output, cleanedLine), 1u) << uninstall.output;
        EXPECT_THAT(uninstall.output, HasSubstr("▶ Qwen Code\n✓ MCP 注册已移除\n"));
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
    }
}

// A client file that cannot be read as its client reads it may still run the shim: uninstall keeps
// the shim and the contract and says so in one line naming the file and the way out; once the
// file reads, they go.
TEST(UninstallProgramTest, AClientFileThatCannotBeReadKeepsTheShimWithOneLineNamingIt) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
    const auto broken = machine.home / ".toml-agent/config.toml";
    const auto registered = TempDir::read(broken);
    ASSERT_THAT(registered, HasSubstr(machine.shim().string()));
    machine.dir.write("home/.toml-agent/config.toml", registered + "[unclosed\n");

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 1);
    // The editor's own reason stands between the file and the rest of the line.
    EXPECT_THAT(uninstall.error, ::testing::StartsWith("lirvex: 读不懂 " + broken.string() + "："));
    EXPECT_THAT(uninstall.error, ::testing::EndsWith("，无法确认它是否还指向 " + machine.shim().string() +
                                                     "：软链与契约保留。请先改正这个文件，再运行一次 lirvex uninstall\n"));
    EXPECT_EQ(std::count(uninstall.error.begin(), uninstall.error.end(), '\n'), 1);
    EXPECT_THAT(uninstall.output, Not(HasSubstr(cleanedLine)));
    EXPECT_TRUE(std::filesystem::is_symlink(machine.shim()));
    EXPECT_TRUE(std::filesystem::exists(machine.dataFolder() / "Lirvex" / "hook-contract.json"));

    machine.dir.write("home/.toml-agent/config.toml", registered);
    uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.output, "▶ TOML Agent\n✓ MCP 登记已移除\n" + cleanedLine);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
}

// When the client's own program fails to take its entry out and the entry is still there,
// uninstall says so in one line with the program's own words, keeps the shim and exits 1; the
// client's hooks and skill file go all the same. Once the entry is out, by the person's hand or by
// the program, the next uninstall completes.
TEST(UninstallProgramTest, AClientProgramsFailedRemovalKeepsTheShimAndNothingElse) {
    struct Case {
        const char* program;
        std::string registry;
        std::string failureLine;
        std::string goneAnyway;  // the notes of the parts that go after the failure
        bool takenOutByHand;     // else the program's own next removal works
        std::string completion;
    };
    const std::vector<Case> cases{
        {"kimi", ".kimi/mcp.json",
         "lirvex: Kimi CLI 的 MCP 注册没有移除：kimi mcp remove lirvex 退出码 1：Error: it is locked by another one\n",
         "▶ Kimi CLI\n✓ Lirvex Skill 已移除\n", true, "▶ Kimi CLI\n✓ 未发现 Lirvex 的 MCP 注册\n✓ 未发现 Lirvex Skill\n"},
        {"codebuddy", ".codebuddy.json",
         "lirvex: CodeBuddy 的 MCP 注册没有移除：codebuddy mcp remove --scope user lirvex 退出码 1："
         "Error: it is locked by another one\n",
         "▶ CodeBuddy\n✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n", false,
         "▶ CodeBuddy\n✓ MCP 注册已移除\n✓ 未发现 Lirvex 的 hook\n✓ 未发现 Lirvex Skill\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
        const std::map<std::string, std::string> failing{{"FAKE_FAILING_REMOVE", c.program},
                                                         {"FAKE_REMOVE_MESSAGE", "Error: it is locked\n  by another one"}};

        auto uninstall = machine.run({"uninstall", "--all"}, failing);
        EXPECT_EQ(uninstall.exitCode, 1);
        EXPECT_EQ(uninstall.error, c.failureLine);
        EXPECT_THAT(uninstall.output, HasSubstr(c.goneAnyway));
        EXPECT_THAT(uninstall.output, Not(HasSubstr(cleanedLine)));
        EXPECT_TRUE(std::filesystem::is_symlink(machine.shim()));
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()),
                  std::vector<std::string>{(machine.home / c.registry).string()});
        EXPECT_FALSE(std::filesystem::exists(machine.home / ("." + std::string(c.program)) / "skills/lirvex/SKILL.md"));

        auto again = machine.run({"uninstall", "--all"}, failing);
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_EQ(again.error, c.failureLine);

        if (c.takenOutByHand) {
            machine.dir.write("home/" + c.registry, "{\"mcpServers\": {}}");
        }
        auto completed = machine.run({"uninstall", "--all"}, c.takenOutByHand ? failing : std::map<std::string, std::string>{});
        EXPECT_EQ(completed.exitCode, 0) << completed.error;
        EXPECT_EQ(completed.error, "");
        EXPECT_EQ(completed.output, c.completion + cleanedLine);
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
    }
}

// CodeBuddy's program, like the one its commands follow, fails the removal of a name it does not
// hold ("No MCP server found with name: lirvex", exit 1). Whatever took the registration out
// before (an uninstall, the person), uninstall reads CodeBuddy's registry, finds nothing of ours
// there, says so and takes the rest: it exits 0, as does every uninstall after it.
TEST(UninstallProgramTest, CodeBuddyUninstallFinishesOnceItsRegistrationIsGone) {
    const std::string noneThere = "✓ 未发现 Lirvex 的 MCP 注册\n";
    const std::string restGoes = "✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n";
    const std::string nothingLeft = noneThere + "✓ 未发现 Lirvex 的 hook\n✓ 未发现 Lirvex Skill\n";
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> before;  // commands of the person's, after the install
        std::vector<std::string> uninstall;
        std::string output;
        std::string again;  // the output of the same uninstall run once more
    };
    const std::vector<Case> cases{
        {"all, twice", {}, {"uninstall", "--all"}, "▶ CodeBuddy\n✓ MCP 注册已移除\n" + restGoes, cleanedLine},
        {"codebuddy, twice", {}, {"uninstall", "codebuddy"}, "✓ MCP 注册已移除\n" + restGoes, nothingLeft},
        {"after the person's own removal, all", {{"mcp", "remove", "lirvex"}}, {"uninstall", "--all"},
         "▶ CodeBuddy\n" + noneThere + restGoes, cleanedLine},
        {"after the person's own removal, codebuddy", {{"mcp", "remove", "lirvex"}}, {"uninstall", "codebuddy"},
         noneThere + restGoes, nothingLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_THAT(TempDir::read(machine.home / ".codebuddy.json"), HasSubstr(machine.shim().string())) << install.error;
        for (const auto& arguments : c.before) {
            auto own = runProgram(machine.bin() / "codebuddy", arguments, machine.variablesWith({}), machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        }
        ASSERT_THAT(TempDir::read(machine.home / ".workbuddy/settings.json"), HasSubstr("hook codebuddy"));

        auto first = machine.run(c.uninstall);
        EXPECT_EQ(first.exitCode, 0) << first.error;
        EXPECT_EQ(first.error, "");
        EXPECT_THAT(first.output, HasSubstr(c.output));
        auto second = machine.run(c.uninstall);
        EXPECT_EQ(second.exitCode, 0) << second.error;
        EXPECT_EQ(second.error, "");
        EXPECT_EQ(second.output, c.again);

        EXPECT_THAT(TempDir::read(machine.home / ".workbuddy/settings.json"), Not(HasSubstr("hook codebuddy")));
        EXPECT_FALSE(std::filesystem::exists(machine.home / ".codebuddy/skills/lirvex/SKILL.md"));
        EXPECT_THAT(TempDir::read(machine.home / ".codebuddy.json"), Not(HasSubstr(machine.shim().string())));
        if (c.uninstall.back() == "--all") {
            EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
        }
    }
}

// Installs that named no scope left CodeBuddy's registration in the local scope of the folder they
// ran in, which its program takes out only when run in that folder with "--scope local".
// Uninstall does so for every folder whose local scope holds lirvex, whatever else the user scope
// holds, and once none is left it has done its work: the next uninstall finds nothing to do.
TEST(UninstallProgramTest, CodeBuddyRegistrationsInFoldersLocalScopesGo) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // where an older install ran
        bool userScopeToo;                 // a later install registered in the user scope as well
        std::string progress;              // the line before the folders are taken out
    };
    const std::vector<Case> cases{
        {"one folder", {"project"}, false, ""},
        {"two folders and the user scope", {"project", "other/place"}, true, ""},
        {"six folders", {"a", "b", "c", "d", "e", "f"}, true, "· 正在移除 6 个文件夹中的 lirvex 登记……\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
        const auto variables = machine.variablesWith({});
        if (!c.userScopeToo) {
            auto own = runProgram(machine.bin() / "codebuddy", {"mcp", "remove", "--scope", "user", "lirvex"}, variables,
                                  machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        }
        for (const auto& folder : c.folders) {
            std::filesystem::create_directories(machine.dir / folder);
            auto older = runProgram(machine.bin() / "codebuddy",
                                    {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"},
                                    variables, machine.dir / folder);
            ASSERT_EQ(older.exitCode, 0) << older.error;
            ASSERT_THAT(TempDir::read(machine.home / ".codebuddy.json"),
                        HasSubstr("\"" + std::filesystem::canonical(machine.dir / folder).string() + "\""));
        }

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_THAT(uninstall.output, HasSubstr("▶ CodeBuddy\n" + c.progress +
                                                "✓ MCP 注册已移除\n✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n"));
        EXPECT_THAT(TempDir::read(machine.home / ".codebuddy.json"), Not(HasSubstr("\"lirvex\"")));
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));

        auto again = machine.run({"uninstall", "--all"});
        EXPECT_EQ(again.exitCode, 0) << again.error;
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(again.output, cleanedLine);
    }
}

// A folder that no longer exists cannot be entered, so its local scope keeps lirvex: uninstall
// names it in one line with the way out, keeps the shim and exits 1; the rest of CodeBuddy's
// parts go. Once the person has taken the entry out by hand, uninstall completes.
TEST(UninstallProgramTest, ACodeBuddyLocalScopeOfAFolderThatIsGoneIsNamedWithTheWayOut) {
    ScratchMachine machine;
    auto install = machine.run({"install", "--all"});
    ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
    const auto folder = machine.dir / "removed-project";
    std::filesystem::create_directories(folder);
    const auto key = std::filesystem::canonical(folder).string();
    auto older = runProgram(machine.bin() / "codebuddy",
                            {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"},
                            machine.variablesWith({}), folder);
    ASSERT_EQ(older.exitCode, 0) << older.error;
    std::filesystem::remove_all(folder);

    const auto registry = (machine.home / ".codebuddy.json").string();
    const std::string failureLine = "lirvex: CodeBuddy 的 MCP 注册没有移除：" + registry + " 在文件夹 " + key +
                                    " 下登记了 lirvex，而这个文件夹已不存在，无法在其中运行 codebuddy mcp remove --scope "
                                    "local lirvex。请手动编辑 " + registry + "，删去 projects 里 " + key +
                                    " 下的 lirvex 条目，再运行一次 lirvex uninstall\n";
    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 1);
    EXPECT_EQ(uninstall.error, failureLine);
    EXPECT_THAT(uninstall.output, HasSubstr("▶ CodeBuddy\n✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n"));
    EXPECT_THAT(uninstall.output, Not(HasSubstr(cleanedLine)));
    EXPECT_TRUE(std::filesystem::is_symlink(machine.shim()));
    EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{registry});

    machine.dir.write("home/.codebuddy.json", "{\"projects\": {\"" + key + "\": {\"mcpServers\": {}}}}");
    auto completed = machine.run({"uninstall", "--all"});
    EXPECT_EQ(completed.exitCode, 0) << completed.error;
    EXPECT_EQ(completed.error, "");
    EXPECT_EQ(completed.output, "▶ CodeBuddy\n✓ 未发现 Lirvex 的 MCP 注册\n✓ 未发现 Lirvex 的 hook\n✓ 未发现 Lirvex Skill\n" +
                                    cleanedLine);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
}

// An entry named lirvex in a folder's local scope is ours only when it runs our entry. The person's
// own, here their build of another program, stays byte for byte; one line names the folder and
// what the entry runs, and it keeps nothing of ours from going: uninstall exits 0.
TEST(UninstallProgramTest, APersonsOwnLirvexEntryInAFolderStays) {
    struct Case {
        const char* name;
        bool oursInAnotherFolder;  // an older install registered in another folder's local scope
    };
    for (const auto& c : {Case{"alone", false}, Case{"beside an older entry of ours", true}}) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
        const auto variables = machine.variablesWith({});
        const auto codebuddy = machine.bin() / "codebuddy";
        const auto registry = machine.home / ".codebuddy.json";
        if (!c.oursInAnotherFolder) {
            // Then nothing of ours is left in the file, and nothing writes it again.
            auto own = runProgram(codebuddy, {"mcp", "remove", "--scope", "user", "lirvex"}, variables, machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        } else {
            std::filesystem::create_directories(machine.dir / "project");
            auto older = runProgram(codebuddy,
                                    {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"},
                                    variables, machine.dir / "project");
            ASSERT_EQ(older.exitCode, 0) << older.error;
        }
        const auto mine = machine.dir / "dev";
        std::filesystem::create_directories(mine);
        const auto key = std::filesystem::canonical(mine).string();
        auto own = runProgram(codebuddy, {"mcp", "add", "lirvex", "--", "/opt/dev/build/lirvex", "mcp"}, variables, mine);
        ASSERT_EQ(own.exitCode, 0) << own.error;
        const auto before = TempDir::read(registry);
        const auto personsEntry = nlohmann::json::parse(before)["projects"][key];

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
        EXPECT_EQ(uninstall.error, "");
        EXPECT_THAT(uninstall.output, HasSubstr("· 文件夹 " + key +
                                                " 中的 lirvex 指向 /opt/dev/build/lirvex mcp，不是 Lirvex 的入口，保留不动\n"));
        EXPECT_THAT(uninstall.output, HasSubstr(cleanedLine));
        const auto after = TempDir::read(registry);
        if (!c.oursInAnotherFolder) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(nlohmann::json::parse(after)["projects"][key], personsEntry);
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
    }
}

// CodeBuddy's file also holds each folder's prompt history, and people have it at tens of
// megabytes. A 40 MB one is read whole: install registers, uninstall takes our entries out of the
// user scope and of a folder's local scope and finishes, and every history stays as it was.
TEST(UninstallProgramTest, ALargeCodeBuddyFileWithFolderHistoriesIsReadWhole) {
    ScratchMachine machine;
    const auto project = machine.dir / "project";
    std::filesystem::create_directories(project);
    const auto key = std::filesystem::canonical(project).string();
    // Four long prompts of 10 MB make the size, so that writing and reading the file stays quick.
    const std::vector<std::string> folders{key, "/srv/one", "/srv/two", "/srv/three"};
    std::string text = R"({"numStartups": 12, "projects": {)";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        text += std::string(i == 0 ? "" : ", ") + "\"" + folders[i] + R"(": {"history": [{"display": ")" +
                std::string(10'000'000, static_cast<char>('a' + i)) + R"("}], "mcpServers": {}})";
    }
    machine.dir.write("home/.codebuddy.json", text + "}}");
    const auto registry = machine.home / ".codebuddy.json";

    auto install = machine.run({"install", "--all"});
    ASSERT_THAT(install.output, HasSubstr("✓ MCP 已注册：CodeBuddy → ")) << install.error;
    auto older = runProgram(machine.bin() / "codebuddy",
                            {"mcp", "add", "lirvex", "--", machine.shim().string(), "mcp", "--provider", "codebuddy"},
                            machine.variablesWith({}), project);
    ASSERT_EQ(older.exitCode, 0) << older.error;

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    EXPECT_EQ(uninstall.error, "");
    EXPECT_THAT(uninstall.output, HasSubstr("▶ CodeBuddy\n✓ MCP 注册已移除\n✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n"));
    EXPECT_THAT(uninstall.output, HasSubstr(cleanedLine));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
    // Read with Python's own parser, which takes the whole file quickly.
    const std::string check =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "assert d['numStartups'] == 12 and d['mcpServers'] == {}, d.get('mcpServers')\n"
        "for i, f in enumerate(sys.argv[2:]):\n"
        "    p = d['projects'][f]\n"
        "    assert p['mcpServers'] == {}, (f, p['mcpServers'])\n"
        "    assert p['history'] == [{'display': chr(97 + i) * 10000000}], f\n";
    std::vector<std::string> arguments{"-c", check, registry.string()};
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    EXPECT_EQ(pythonFailures(arguments), "");
}

// A value nested deeper than lirvex reads (512 levels) leaves CodeBuddy's file valid but unread:
// uninstall says so and why in one line, claims nothing about the registrations, asks no one to
// correct the file, and keeps the shim.
TEST(UninstallProgramTest, ACodeBuddyFileNestedDeeperThanLirvexReadsIsSaidSo) {
    struct Case {
        const char* name;
        bool userScopeRemovedBefore;  // by the person, so that CodeBuddy's program fails the removal
    };
    for (const auto& c : {Case{"ours in the user scope", false}, Case{"the user scope emptied before", true}}) {
        SCOPED_TRACE(c.name);
        ScratchMachine machine;
        auto install = machine.run({"install", "--all"});
        ASSERT_TRUE(std::filesystem::is_symlink(machine.shim())) << install.error;
        if (c.userScopeRemovedBefore) {
            auto own = runProgram(machine.bin() / "codebuddy", {"mcp", "remove", "--scope", "user", "lirvex"},
                                  machine.variablesWith({}), machine.dir.path());
            ASSERT_EQ(own.exitCode, 0) << own.error;
        }
        const auto registry = machine.home / ".codebuddy.json";
        const auto text = TempDir::read(registry);
        ASSERT_TRUE(text.starts_with("{") && text.find("\"projects\"") == std::string::npos) << text;
        machine.dir.write("home/.codebuddy.json", R"({"projects": {"/deep": {"history": )" + std::string(800, '[') +
                                                      std::string(800, ']') + "}}," + text.substr(1));

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 1);
        EXPECT_EQ(uninstall.error, "lirvex: CodeBuddy 的 MCP 注册可能没有全部移除：" + registry.string() +
                                       " 嵌套超过 512 层，lirvex 读不了，无从得知哪些文件夹登记了 lirvex\n");
        EXPECT_THAT(uninstall.output, Not(HasSubstr("✓ 未发现 Lirvex 的 MCP 注册")));
        EXPECT_THAT(uninstall.output, Not(HasSubstr(cleanedLine)));
        EXPECT_TRUE(std::filesystem::is_symlink(machine.shim()));
    }
}

// CodeBuddy's program may keep its servers somewhere other than ~/.codebuddy.json. Without that
// file nothing says the entry is gone, so the program is asked: a removal that failed while the
// program still holds our entry is reported and keeps the shim, and once the removal works,
// everything goes.
TEST(UninstallProgramTest, WithoutCodeBuddysFileItsProgramIsAsked) {
    ScratchMachine machine;
    const auto elsewhere = machine.dir / "elsewhere/codebuddy.json";
    const std::map<std::string, std::string> keptElsewhere{{"FAKE_CODEBUDDY_JSON", elsewhere.string()}};
    auto install = machine.run({"install", "--all"}, keptElsewhere);
    ASSERT_THAT(TempDir::read(elsewhere), HasSubstr(machine.shim().string())) << install.error;
    ASSERT_FALSE(std::filesystem::exists(machine.home / ".codebuddy.json"));
    auto failing = keptElsewhere;
    failing["FAKE_FAILING_REMOVE"] = "codebuddy";
    failing["FAKE_REMOVE_MESSAGE"] = "Error: it is locked";

    auto uninstall = machine.run({"uninstall", "--all"}, failing);
    EXPECT_EQ(uninstall.exitCode, 1);
    EXPECT_EQ(uninstall.error,
              "lirvex: CodeBuddy 的 MCP 注册没有移除：codebuddy mcp remove --scope user lirvex 退出码 1：Error: it is locked\n");
    EXPECT_THAT(uninstall.output, HasSubstr("▶ CodeBuddy\n✓ 批注 hook 已移除\n✓ Lirvex Skill 已移除\n"));
    EXPECT_THAT(uninstall.output, Not(HasSubstr(cleanedLine)));
    EXPECT_TRUE(std::filesystem::is_symlink(machine.shim()));
    EXPECT_THAT(TempDir::read(elsewhere), HasSubstr(machine.shim().string()));

    auto completed = machine.run({"uninstall", "--all"}, keptElsewhere);
    EXPECT_EQ(completed.exitCode, 0) << completed.error;
    EXPECT_EQ(completed.error, "");
    EXPECT_THAT(completed.output, HasSubstr("▶ CodeBuddy\n✓ MCP 注册已移除\n"));
    EXPECT_THAT(TempDir::read(elsewhere), Not(HasSubstr(machine.shim().string())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
}

// Whether the process is gone: no such process, or one that has ended and waits to be reaped.
bool isGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// An install interrupted or killed while a client's own program registers, followed at once by
// an uninstall, leaves nothing that runs the removed shim: the program ends with the install (an
// interrupted one ends it before the install turn is let go), and the client is visited by the
// uninstall even when the install died before it wrote anything else for it. The stand-in holds
// at a gate (a named pipe) until the test opens it, before or after it registered.
TEST(UninstallProgramTest, AClientProgramEndsWithTheInstallThatStartedIt) {
    struct Case {
        const char* program;
        int signal;
        bool afterRegistering;
    };
    const std::vector<Case> cases{
        {"kimi", SIGINT, false},      {"kimi", SIGTERM, false},      {"kimi", SIGHUP, false},
        {"kimi", SIGKILL, false},     {"codebuddy", SIGKILL, true},  {"codebuddy", SIGINT, true},
        // Before the registration: CodeBuddy's program then has nothing of ours to remove.
        {"codebuddy", SIGKILL, false}, {"codebuddy", SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + ::strsignal(c.signal) + (c.afterRegistering ? " after" : " before"));
        ScratchMachine machine;
        const auto gate = machine.dir / "gate";
        const auto started = machine.dir / "started";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        std::map<std::string, std::string> extra{
            {"FAKE_GATED_ADD", c.program}, {"FAKE_ADD_GATE", gate.string()}, {"FAKE_ADD_STARTED", started.string()}};
        if (c.afterRegistering) extra["FAKE_GATE_AFTER_WRITE"] = "1";
        std::filesystem::create_directories(machine.dir / "interrupted");
        pid_t client = 0;
        {
            BackgroundProgram install(LIRVEX_PROGRAM, {"install", "--all"}, machine.variablesWith(extra),
                                      machine.dir / "interrupted", {});
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
            client = std::stoi(TempDir::read(started));
            ::kill(install.pid(), c.signal);
            install.finish();
            EXPECT_TRUE(install.endedBySignal());
        }
        if (c.signal != SIGKILL) {
            EXPECT_TRUE(isGone(client)) << "the client program outlived the install";
        }

        auto uninstall = machine.run({"uninstall", "--all"});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;

        // A program that went on waiting is let through now, and may finish what it started.
        const int opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (opened >= 0) ::close(opened);
        EXPECT_TRUE(eventually([&] { return isGone(client); }));
        EXPECT_EQ(filesNaming(machine.home, machine.shim().string()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.shim())));
    }
}

// Temporary copies that killed writes left beside the files the installer writes (client
// settings, the record of created files, the hook contract, the report) go with an uninstall
// alone; one that a live writer holds stays.
TEST(UninstallProgramTest, UninstallAloneRemovesTheTemporariesKilledWritesLeft) {
    ScratchMachine machine;
    const std::string digits = "0123456789abcdef";
    const std::vector<std::string> stale{
        "home/.kimi-code/.mcp.json.lirvex-" + digits,
        "home/.kimi-code/.config.toml.lirvex-" + digits,
        "home/.workbuddy/.settings.json.lirvex-" + digits,
        "data/Lirvex/.install-created.json.lirvex-" + digits,
        "data/Lirvex/.hook-contract.json.lirvex-" + digits,
        "data/Lirvex/.install-report.json.lirvex-" + digits,
    };
    for (const auto& name : stale) machine.dir.write(name, "{\"token\": \"left by a killed run\"}");
    const auto live = machine.dir.write("home/.jsonc-agent/.settings.jsonc.lirvex-fedcba9876543210", "being written");
    HeldInChild writer([path = live.string()] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(writer.held());

    auto uninstall = machine.run({"uninstall", "--all"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.error;
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(machine.dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
}  // namespace lirvex::test
