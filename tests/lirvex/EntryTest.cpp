/*
 * Tests how Entry::main routes the first argument to a handler in a CommandTable. recordingTable
 * replaces every handler with one that records its name and arguments and returns 7, so each test
 * can check that exactly one handler ran, what it received, and that its return value became
 * main's. Other tests run the real table through the harness to check that version and help stop
 * dispatch, where provider manifest warnings appear, and that the usage text follows the
 * process-wide ProviderCatalog.
 */
#include "lirvex/entry/Entry.h"

#include "LirvexCore/providers/ProviderCatalog.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::CommandHarness;
using Strings = std::vector<std::string>;

// Expected texts come from files under LIRVEX_TEST_DATA_DIR.
std::string fixture(const std::string& name) { return test::TempDir::read(std::string(LIRVEX_TEST_DATA_DIR) + "/" + name); }

// A table whose every command records what it was handed and answers 7.
CommandTable recordingTable(Strings& calls) {
    // Joins with commas. An empty list gives "", so a handler called with no arguments records
    // "name|".
    auto joined = [](const Strings& arguments) {
        std::string text;
        for (const auto& argument : arguments) text += (text.empty() ? "" : ",") + argument;
        return text;
    };
    // Handlers that take only arguments record "name|args". They capture calls by reference, so
    // the table must not outlive the vector.
    auto plain = [&calls, joined](std::string name) {
        return [&calls, joined, name](const Strings& arguments, CommandEnvironment&) {
            calls.push_back(name + "|" + joined(arguments));
            return 7;
        };
    };
    // Handlers that are also given the selector record "name:selector|args", which tells apart
    // open, review and export even though all three share atomic.
    auto named = [&calls, joined](std::string name) {
        return [&calls, joined, name](const std::string& command, const Strings& arguments, CommandEnvironment&) {
            calls.push_back(name + ":" + command + "|" + joined(arguments));
            return 7;
        };
    };
    CommandTable table;
    // This handler receives no arguments, so anything typed after --install is dropped.
    table.installCommandLineTool = [&calls](CommandEnvironment&) {
        calls.push_back("--install");
        return 7;
    };
    table.mcp = plain("mcp");
    table.atomic = named("atomic");
    table.install = named("install");
    // hook receives one client string, not the argument list.
    table.hook = [&calls](const std::string& client, CommandEnvironment&) {
        calls.push_back("hook|" + client);
        return 7;
    };
    table.outputs = plain("outputs");
    table.annotations = plain("annotations");
    table.doctor = plain("doctor");
    table.provider = plain("provider");
    table.wake = plain("wake");
    return table;
}

// From the expectations: install-claude and uninstall-claude call install with a fixed provider id
// and drop their own flags. hook passes only its first argument, or an empty client when none is
// given. Entry writes nothing itself when a handler runs.
TEST(EntryTest, EverySelectorReachesItsCommandWithItsArguments) {
    struct Case {
        Strings arguments;
        std::string call;
    };
    const std::vector<Case> cases{
        {{"--install", "extra"}, "--install"},
        {{"mcp", "--provider", "codex"}, "mcp|--provider,codex"},
        {{"open", "a.md", "--json"}, "atomic:open|a.md,--json"},
        {{"review", "a.md", "--start-line", "3"}, "atomic:review|a.md,--start-line,3"},
        {{"export", "a.md", "--output", "a.pdf"}, "atomic:export|a.md,--output,a.pdf"},
        {{"install", "--all", "--plan"}, "install:install|--all,--plan"},
        {{"uninstall", "codex"}, "install:uninstall|codex"},
        {{"install-claude", "--plan"}, "install:install|claude-code"},
        {{"uninstall-claude", "--all"}, "install:uninstall|claude-code"},
        {{"verify", "codex", "--json"}, "install:verify|codex,--json"},
        {{"hook"}, "hook|"},
        {{"hook", "claude-code", "two", "three"}, "hook|claude-code"},
        {{"outputs", "list", "--json"}, "outputs|list,--json"},
        {{"annotations", "get", "X"}, "annotations|get,X"},
        {{"doctor"}, "doctor|"},
        {{"provider", "remove", "mine"}, "provider|remove,mine"},
        {{"wake", "wait"}, "wake|wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        CommandHarness harness;
        Strings calls;
        auto environment = harness.environment(c.arguments);
        EXPECT_EQ(Entry::main(environment, recordingTable(calls)), 7);
        EXPECT_EQ(calls, Strings{c.call});
        EXPECT_EQ(harness.output.text(), "");
        EXPECT_EQ(harness.error.text(), "");
    }
}

// Version and help, in long or short form, win even when a command name or a file follows. An
// empty argument list prints the usage. No handler runs, and the exit code is 0.
TEST(EntryTest, VersionAndHelpIgnoreWhatFollows) {
    const std::string usage = fixture("usage-builtin.txt");
    struct Case {
        Strings arguments;
        std::string output;
    };
    const std::vector<Case> cases{
        {{"--version"}, "lirvex 0.1.4\n"},
        {{"-v", "mcp", "--json"}, "lirvex 0.1.4\n"},
        {{"--version", "a.md"}, "lirvex 0.1.4\n"},
        {{"--help"}, usage},
        {{"-h", "install"}, usage},
        {{}, usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        CommandHarness harness;
        Strings calls;
        auto environment = harness.environment(c.arguments);
        EXPECT_EQ(Entry::main(environment, recordingTable(calls)), 0);
        EXPECT_EQ(harness.output.writes, Strings{c.output});
        EXPECT_EQ(harness.error.text(), "");
        EXPECT_TRUE(calls.empty());
    }
}

// A malformed manifest in the harness providers folder gives no warning for the bare usage. For
// --version it gives exactly one error write, which starts with the manifest file name and ends
// with a newline. Writes accumulate across runs on one harness, so the second check sees only that
// run's single warning.
TEST(EntryTest, ManifestWarningsComeBeforeEveryCommandButNotBeforeTheBareUsage) {
    CommandHarness harness;
    harness.dir.write("providers/broken.json", "{not json");
    EXPECT_EQ(harness.run({}), 0);
    EXPECT_EQ(harness.error.writes, Strings{});

    EXPECT_EQ(harness.run({"--version"}), 0);
    ASSERT_EQ(harness.error.writes.size(), 1u);
    EXPECT_TRUE(harness.error.writes[0].starts_with("lirvex: broken.json："));
    EXPECT_TRUE(harness.error.writes[0].ends_with("\n"));
    EXPECT_EQ(harness.output.writes.back(), "lirvex 0.1.4\n");
}

// The usage text depends on whether the provider behind the install-claude aliases can be
// installed. A user manifest enabling it in the cn region switches the usage to the second fixture
// and warns that it overrides the built-in entry of the same id.
TEST(EntryTest, UsageListsTheAliasesOnlyWhileClaudeCodeIsInstallable) {
    CommandHarness harness;
    EXPECT_EQ(harness.run({"--help"}), 0);
    EXPECT_EQ(harness.output.text(), fixture("usage-builtin.txt"));

    // The built-in claude-code is not offered in the cn region; a manifest of the person's can
    // bring it in.
    harness.dir.write("providers/claude-code.json",
                      R"({"id":"claude-code","displayName":"Claude Code","regions":["cn"],)"
                      R"("skillRoots":["~/.claude/skills"]})");
    // Output writes pile up across runs of the same harness, so clearing them lets the comparison
    // see only the second usage.
    harness.output.writes.clear();
    EXPECT_EQ(harness.run({"-h"}), 0);
    EXPECT_EQ(harness.output.text(), fixture("usage-with-claude-code.txt"));
    EXPECT_EQ(harness.error.writes, Strings{"lirvex: 用户 provider「claude-code」覆盖了内置同名条目\n"});

    // The catalog is process-wide: leave it as the other tests expect it.
    std::filesystem::remove(harness.dir / "providers/claude-code.json");
    // Reloading after deleting the file puts the shared catalog back. Otherwise later tests in the
    // process would still see the override.
    ProviderCatalog::reloadUserProviders(harness.dir / "providers");
}

}  // namespace
}  // namespace lirvex
