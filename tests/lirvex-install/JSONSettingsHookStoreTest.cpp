/*
 * Tests of JSONSettingsHookStore against hand-written JSON fixtures. The golden cases run through
 * the shared runner, and further tests check that install and remove leave bytes and modification
 * time alone when nothing changes, that only the configured events are examined, and that
 * unexpected shapes, invalid JSON, deep nesting, NUL bytes and a failed rename all leave the file
 * unchanged. The last test checks how an entry path is quoted into a hook command.
 */
#include "lirvex/install/JSONSettingsHookStore.h"
#include "tests/lirvex-install/InstallTestSupport.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileSystemCalls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// The hand-written JSON fixtures.
std::string fixture(const std::string& name) { return test::fixture("json/" + name); }
using test::TempDir;
using Status = MCPRegistrationStore::Status;

const std::vector<std::string> events{"SessionStart", "Stop"};
const std::vector<std::string> suffixes{" hook claude-code", " ingest-feedback"};
const std::string command = "/opt/lirvex/bin/lirvex hook claude-code";

// Every store built here shares the same number argument and suffix list, so only the file, the
// entry command and the events vary between tests.
JSONSettingsHookStore storeAt(const std::filesystem::path& file, const std::string& entryCommand = command,
                              std::vector<std::string> storeEvents = events) {
    return JSONSettingsHookStore(file, std::move(storeEvents), entryCommand, 5, suffixes);
}

TEST(JSONSettingsHookStore, GoldenFilesAfterInstallAndRemove) {
    const std::string spaced = "'/home/a b/.lirvex/bin/lirvex' hook claude-code";
    constexpr auto install = test::HookOperation::install;
    constexpr auto remove = test::HookOperation::remove;
    // Outputs reappear as inputs: "already current" installs over created.out.json and expects no
    // change, and the roundtrip pair installs into roundtrip.in.json and then removes from
    // roundtrip.out.json to get the input bytes back.
    const std::vector<test::GoldenCase> cases{
        {"missing file", std::nullopt, install, true, "created.out.json", Status::absent},
        {"empty file", "", install, true, "created.out.json", Status::absent},
        {"foreign hooks and values kept", "foreign.in.json", install, true, "foreign.out.json", Status::absent},
        {"already current", "created.out.json", install, false, "created.out.json", Status::upToDate},
        {"legacy ending and older entry path", "stale-legacy-path.in.json", install, true,
         "stale-legacy-path.out.json", Status::stale},
        {"other timeout", "stale-timeout.in.json", install, true, "stale-timeout.out.json", Status::stale},
        {"duplicated owned entries", "duplicated.in.json", install, true, "duplicated.out.json", Status::stale},
        {"remove keeps foreign hooks", "removed-partly.in.json", remove, true, "removed-partly.out.json",
         Status::stale},
        {"remove drops an emptied hooks member", "removed-all.in.json", remove, true, "removed-all.out.json",
         Status::stale},
        {"remove without owned entries", "roundtrip.in.json", remove, false, "roundtrip.in.json",
         Status::absent},
        {"install into a canonical file", "roundtrip.in.json", install, true, "roundtrip.out.json",
         Status::absent},
        {"remove gives the canonical file back", "roundtrip.out.json", remove, true, "roundtrip.in.json",
         Status::upToDate},
        {"entry path with a space", "spaced.in.json", install, true, "spaced.out.json", Status::stale, spaced},
        {"quoted entry path is current", "spaced.out.json", install, false, "spaced.out.json",
         Status::upToDate, spaced},
    };
    // A case without an entry command falls back to the shared command, so only the spaced cases
    // build a store with the quoted path.
    test::expectGoldenFiles("json", "settings.json", suffixes, cases, [](const std::filesystem::path& file, const std::optional<std::string>& entryCommand) {
        return std::make_unique<JSONSettingsHookStore>(storeAt(file, entryCommand.value_or(command)));
    });
}

TEST(JSONSettingsHookStore, InstallTwiceLeavesBytesAndTimeAlone) {
    TempDir dir;
    auto file = dir / "settings.json";
    auto store = storeAt(file);
    // ASSERT stops the test here if the first install writes nothing, since the bytes and time
    // taken next would then mean nothing.
    ASSERT_TRUE(store.install());
    auto bytes = TempDir::read(file);
    auto time = test::modificationTime(file);
    EXPECT_FALSE(store.install());
    EXPECT_EQ(TempDir::read(file), bytes);
    // An unchanged modification time shows the second install did not rewrite the file with the
    // same bytes.
    EXPECT_EQ(test::modificationTime(file), time);
}

TEST(JSONSettingsHookStore, RemoveWithNothingToRemoveWritesNothing) {
    TempDir dir;
    auto missing = dir / "none" / "settings.json";
    EXPECT_FALSE(storeAt(missing).remove());
    // Removing from a missing file must not create its parent folder either.
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    // None of these texts, the empty one included, holds an owned entry, so remove returns false
    // and leaves every byte as written.
    for (std::string text : {"{\"hooks\": {}}", "{\"model\": \"x\"}", "{}", ""}) {
        auto file = dir.write("settings.json", text);
        EXPECT_FALSE(storeAt(file).remove()) << text;
        EXPECT_EQ(TempDir::read(file), text);
    }
}

TEST(JSONSettingsHookStore, NoEventsIsUpToDateAndInstallsNothing) {
    TempDir dir;
    auto file = dir.write("settings.json", fixture("duplicated.in.json"));
    // With an empty event list the store reports upToDate even though the fixture holds duplicated
    // owned entries, and install leaves the file alone.
    auto store = storeAt(file, command, {});
    EXPECT_EQ(store.status(), Status::upToDate);
    EXPECT_FALSE(store.install());
    EXPECT_EQ(TempDir::read(file), fixture("duplicated.in.json"));
}

TEST(JSONSettingsHookStore, OnlyConfiguredEventsAreExamined) {
    TempDir dir;
    // Stop holds an entry whose command ends with an owned suffix, and Other is not even an array;
    // neither is looked at when only SessionStart is configured.
    auto file = dir.write("settings.json", R"({"hooks": {"Other": 5, "Stop": [{"hooks": [{"type": "command", "command": "x hook claude-code", "timeout": 5}]}]}})");
    auto store = storeAt(file, command, {"SessionStart"});
    EXPECT_EQ(store.status(), Status::absent);
    EXPECT_TRUE(store.install());
    auto written = nlohmann::json::parse(TempDir::read(file));
    EXPECT_EQ(written["hooks"]["Other"], 5);
    // The unconfigured Stop entry survives install untouched.
    EXPECT_EQ(written["hooks"]["Stop"][0]["hooks"][0]["command"], "x hook claude-code");
}

struct Refusal {
    const char* text;
    int code;
    std::string reason;  // what follows the path
    bool removeChecksShape = true;
};

// Code 1 marks text that is not a JSON object or cannot be parsed; code 2 marks a wrong shape
// under hooks. Columns point where reading stopped: "{\"hooks\": " is 10 characters, so column 11;
// in "{\"a\": 1,}" the closing brace is character 9.
TEST(JSONSettingsHookStore, UnexpectedShapesAreRefusedAndNeverRewritten) {
    const std::vector<Refusal> cases{
        {"[1, 2]", 1, " 不是 JSON 对象，拒绝改写"},
        {"\"text\"", 1, " 不是 JSON 对象，拒绝改写"},
        {R"({"hooks": []})", 2, " 的 hooks 不是对象，拒绝改写"},
        {R"({"hooks": {"Stop": {}}})", 2, " 的 hooks.Stop 不是对象数组，拒绝改写"},
        {R"({"hooks": {"Stop": [1]}})", 2, " 的 hooks.Stop 不是对象数组，拒绝改写"},
        {R"({"hooks": {"Stop": [{}]}})", 2, " 的 hooks.Stop 条目不是包含 hooks 对象数组的对象，拒绝改写"},
        {R"({"hooks": {"Stop": [{"matcher": "x"}]}})", 2, " 的 hooks.Stop 条目不是包含 hooks 对象数组的对象，拒绝改写"},
        {R"({"hooks": {"Stop": [{"hooks": {"type": "command"}}]}})", 2,
         " 的 hooks.Stop 条目不是包含 hooks 对象数组的对象，拒绝改写"},
        {R"({"hooks": {"Stop": [{"hooks": ["echo hi"]}]}})", 2, " 的 hooks.Stop 条目不是包含 hooks 对象数组的对象，拒绝改写"},
        {"{\"hooks\": ", 1, " 不是合法的 JSON（第 1 行第 11 列），拒绝改写"},
        {"{\"a\": 1,}", 1, " 不是合法的 JSON（第 1 行第 9 列），拒绝改写"},
        {"// note\n{}", 1, " 不是合法的 JSON（第 1 行第 1 列），拒绝改写"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = dir.write("settings.json", c.text);
        auto store = storeAt(file);
        // Only HookStoreError is caught, so any other exception escapes and fails the test. The
        // file's bytes are checked after each operation, refused or not.
        auto expectRefused = [&](auto&& operation) {
            try {
                operation();
                ADD_FAILURE() << "not refused";
            } catch (const HookStoreError& error) {
                EXPECT_EQ(error.code(), c.code);
                EXPECT_EQ(error.userMessage(), file.string() + c.reason);
            }
            EXPECT_EQ(TempDir::read(file), c.text);
        };
        expectRefused([&] { store.install(); });
        expectRefused([&] { store.remove(); });
        expectRefused([&] { store.hasOwnedEntries(); });
        // Read-only calls must refuse too, not only the two that write.
        expectRefused([&] { store.status(); });
    }
}

// Paths made only of letters, digits and / . + - _ stay bare; a space, a quote, a non-ASCII letter
// or $( ) gets the path wrapped in single quotes, and an embedded quote is written as '\''.
TEST(JSONSettingsHookStore, HookCommandQuotesAnEntryPathTheShellWouldSplit) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/usr/local/bin/lirvex", "/usr/local/bin/lirvex hook codex"},
        {"/opt/c++/lirvex-1.2_b", "/opt/c++/lirvex-1.2_b hook codex"},
        {"/home/a b/.lirvex/bin/lirvex", "'/home/a b/.lirvex/bin/lirvex' hook codex"},
        {"/tmp/it's/lirvex", "'/tmp/it'\\''s/lirvex' hook codex"},
        {"/home/zoë/lirvex", "'/home/zoë/lirvex' hook codex"},
        {"/x/$(reboot)/lirvex", "'/x/$(reboot)/lirvex' hook codex"},
    };
    for (const auto& [entry, expected] : cases) {
        EXPECT_EQ(hookCommand(entry, "codex"), expected);
        // Each quoted command must still end with an owned suffix, so a quoted path is still
        // recognised as owned.
        EXPECT_TRUE(hasOwnedSuffix(expected, ownedHookSuffixes("codex", {})));
    }
    // The client's " hook <client>" suffix comes first, followed by the given extra suffixes.
    EXPECT_EQ(ownedHookSuffixes("claude-code", {" ingest-feedback"}),
              (std::vector<std::string>{" hook claude-code", " ingest-feedback"}));
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

TEST(JSONSettingsHookStore, NestingBeyondTheBudgetIsRefused) {
    test::TempDir dir;
    // 600 nested arrays inside one object pass the 512-level limit that the message names.
    const std::string deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
    auto file = dir.write("settings.json", deep);
    try {
        storeAt(file).install();
        ADD_FAILURE() << "not refused";
    } catch (const HookStoreError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(error.userMessage(), file.string() + " 的 JSON 嵌套超过 512 层，拒绝改写");
    }
    // Install refuses before writing, so the deep text stays byte for byte.
    EXPECT_EQ(test::TempDir::read(file), deep);
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

TEST(JSONSettingsHookStore, FailedWriteLeavesTheFileAsItWas) {
    test::TempDir dir;
    const std::string original = fixture("foreign.in.json");
    auto file = dir.write("settings.json", original);
    FileSystemCalls calls;
    // Every rename reports ENOSPC, so the write-then-rename step fails at its last move.
    calls.renameat2 = [](int, const char*, int, const char*, unsigned) {
        errno = ENOSPC;
        return -1;
    };
    ScopedFileSystemCalls refusedRenames(calls);
    // This failure surfaces as FileError, not as HookStoreError.
    EXPECT_THROW(storeAt(file).install(), FileError);
    EXPECT_EQ(test::TempDir::read(file), original);
    // Exactly one directory entry, the settings file itself, shows the temporary file was removed
    // after the failed rename.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

// The JSON reader takes a NUL byte for the end of the text; the file is more than the document it
// read, so it is refused rather than rewritten without the bytes after the NUL.
TEST(JSONSettingsHookStore, AFileHoldingANulByteIsRefusedAndKept) {
    using namespace std::string_literals;
    test::TempDir dir;
    // The s suffix keeps the bytes after the NUL; without it the string would end at the NUL.
    const std::string bytes = "{\"a\":1}\0garbage"s;
    auto file = dir.write("settings.json", bytes);
    auto store = storeAt(file);
    // The three operations run in turn on one store, and each must refuse with code 1 while
    // leaving the bytes unchanged.
    for (int operation = 0; operation < 3; ++operation) {
        try {
            if (operation == 0) store.install();
            if (operation == 1) store.remove();
            if (operation == 2) store.status();
            ADD_FAILURE() << "not refused: " << operation;
        } catch (const HookStoreError& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.userMessage(), file.string() + " 含有 NUL 字节，拒绝改写");
        }
        EXPECT_EQ(test::TempDir::read(file), bytes);
    }
}

}  // namespace
}  // namespace lirvex
