/*
 * Exercises TOMLHooksStore, which keeps the marked hook blocks in a TOML config in line with a
 * list of events and an entry command, while leaving the rest of the file untouched. Golden cases
 * compare files after install and remove. Other tests cover refusing marked blocks the store
 * cannot trust, the optional validator that runs on a freshly written file, and the rollback after
 * a rejection, including the cases where the rollback itself fails. Fixtures are hand-written
 * files under a toml folder.
 */
#include "lirvex/install/TOMLHooksStore.h"
#include "tests/lirvex-install/InstallTestSupport.h"

#include "LirvexCore/platform/FileSystemCalls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using test::TempDir;
using Status = MCPRegistrationStore::Status;

// The hand-written TOML fixtures.
std::string tomlFixture(const std::string& name) { return test::fixture("toml/" + name); }

// The events the store is built for by default; a store given an empty list treats every owned
// block as stale.
const std::vector<std::string> tomlEvents{"SessionStart", "Stop"};
// Command endings the store recognises as its own, so the legacy " ingest-feedback" block in a
// stale fixture is found and rewritten.
const std::vector<std::string> tomlSuffixes{" hook codex", " ingest-feedback"};
const std::string tomlCommand = "/opt/lirvex/bin/lirvex hook codex";

// Every store here gets the fixed value 5 and the shared suffixes, so a test varies only the file,
// the validator, the entry command and the events.
TOMLHooksStore storeAt(const std::filesystem::path& file, TOMLHooksStore::Validator validator = {},
                       const std::string& entryCommand = tomlCommand, std::vector<std::string> storeEvents = tomlEvents) {
    return TOMLHooksStore(file, std::move(storeEvents), entryCommand, 5, tomlSuffixes, std::move(validator));
}

// Each case gives the starting file (none, empty text, or a fixture), the operation, whether it
// reports a change, the expected result fixture, and the status read before the operation. For
// example, an existing created.out.toml reads upToDate and install returns false.
TEST(TOMLHooksStore, GoldenFilesAfterInstallAndRemove) {
    // An entry path containing a space appears single-quoted, and the last two cases show that the
    // quoted form is written and then recognised as current.
    const std::string spaced = "'/home/a b/.lirvex/bin/lirvex' hook codex";
    constexpr auto install = test::HookOperation::install;
    constexpr auto remove = test::HookOperation::remove;
    const std::vector<test::GoldenCase> cases{
        {"missing file", std::nullopt, install, true, "created.out.toml", Status::absent},
        {"empty file", "", install, true, "created.out.toml", Status::absent},
        {"foreign tables, comments and unmarked hooks kept", "foreign.in.toml", install, true,
         "foreign.out.toml", Status::absent},
        {"already current", "created.out.toml", install, false, "created.out.toml", Status::upToDate},
        {"legacy ending and older entry path", "stale-legacy-path.in.toml", install, true,
         "stale-legacy-path.out.toml", Status::stale},
        {"missing and other timeout", "stale-timeout.in.toml", install, true, "stale-timeout.out.toml",
         Status::stale},
        {"members in another order", "stale-order.in.toml", install, true, "stale-order.out.toml",
         Status::stale},
        {"block of an event no longer configured", "dropped-event.in.toml", install, true,
         "dropped-event.out.toml", Status::stale},
        {"remove gives the foreign file back", "foreign.out.toml", remove, true, "foreign.in.toml",
         Status::upToDate},
        {"remove without owned blocks", "foreign.in.toml", remove, false, "foreign.in.toml", Status::absent},
        {"entry path with a space", "spaced.in.toml", install, true, "spaced.out.toml", Status::stale, spaced},
        {"quoted entry path is current", "spaced.out.toml", install, false, "spaced.out.toml",
         Status::upToDate, spaced},
    };
    // The factory uses the case's own entry command when it has one, and tomlCommand otherwise.
    test::expectGoldenFiles("toml", "config.toml", tomlSuffixes, cases, [](const std::filesystem::path& file, const std::optional<std::string>& entryCommand) {
        return std::make_unique<TOMLHooksStore>(storeAt(file, {}, entryCommand.value_or(tomlCommand)));
    });
}

// With no events configured, every owned block in foreign.out.toml is stale. Install strips them
// all to give back foreign.in.toml, after which the status reads absent.
TEST(TOMLHooksStore, NoEventsRemovesEveryOwnedBlock) {
    TempDir dir;
    auto file = dir.write("config.toml", tomlFixture("foreign.out.toml"));
    auto store = storeAt(file, {}, tomlCommand, {});
    EXPECT_EQ(store.status(), Status::stale);
    EXPECT_TRUE(store.install());
    EXPECT_EQ(TempDir::read(file), tomlFixture("foreign.in.toml"));
    EXPECT_EQ(store.status(), Status::absent);
}

// Every case is a file the store must not touch. When reason is set, the store refuses with code 2
// and the file name followed by that reason. Otherwise the TOML editor's own error is expected,
// with the file as its location. All four operations must refuse, even the read-only status and
// hasOwnedEntries, and each must leave the bytes as they were and never reach the validator.
TEST(TOMLHooksStore, UntrustedMarkedBlocksAreRefusedAndNeverRewritten) {
    const std::string marker = "model = \"o3\"\n\n# lirvex:hook Stop\n[[hooks]]\n";
    const std::string notOurs = " 的 Lirvex 标记段里的命令不是 Lirvex 的，拒绝改写";
    const std::string handEdited = " 的 Lirvex 标记段形状不对（被手改过？），拒绝改写";
    struct Case {
        std::string text;
        std::optional<std::string> reason;  // none: the editor's own refusal
    };
    // Three cases fail as notOurs: a foreign command, a non-string command and a missing one. An
    // extra matcher key counts as hand-edited. The last three reach the editor's error: two marked
    // blocks for one event, a marker separated from a block that has no event, and a byte that is
    // not valid UTF-8.
    const std::vector<Case> cases{
        {marker + "event = \"Stop\"\ncommand = \"other-tool run\"\ntimeout = 5\n", notOurs},
        {marker + "event = \"Stop\"\ncommand = 5\n", notOurs},
        {marker + "event = \"Stop\"\ntimeout = 5\n", notOurs},
        {marker + "event = \"Stop\"\ncommand = \"/x/lirvex hook codex\"\nmatcher = \"*\"\n", handEdited},
        {marker + "event = \"Stop\"\ncommand = \"/x/lirvex hook codex\"\n" + "\n# lirvex:hook Stop\n[[hooks]]\n" +
             "event = \"Stop\"\ncommand = \"/x/lirvex hook codex\"\n",
         std::nullopt},
        {"# lirvex:hook Stop\n\n[[hooks]]\ncommand = \"/x/lirvex hook codex\"\n", std::nullopt},
        {"model = \"\xff\"\n", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = dir.write("config.toml", c.text);
        // This stays false only if no operation reaches the validator.
        bool validated = false;
        auto store = storeAt(file, [&](const std::filesystem::path&) -> std::optional<std::string> {
            validated = true;
            return std::nullopt;
        });
        auto expectRefused = [&](auto&& operation) {
            try {
                operation();
                ADD_FAILURE() << "not refused";
            } catch (const HookStoreError& error) {
                ASSERT_TRUE(c.reason.has_value()) << error.what();
                EXPECT_EQ(error.code(), 2);
                EXPECT_EQ(error.userMessage(), file.string() + *c.reason);
            } catch (const ConfigEditorError& error) {
                EXPECT_FALSE(c.reason.has_value()) << error.what();
                EXPECT_EQ(error.location(), file.string());
            }
            EXPECT_EQ(TempDir::read(file), c.text);
        };
        expectRefused([&] { store.install(); });
        expectRefused([&] { store.remove(); });
        expectRefused([&] { store.hasOwnedEntries(); });
        expectRefused([&] { store.status(); });
        EXPECT_FALSE(validated);
    }
}

// The validator rejects every write. For an existing file and for a new one, install must throw
// code 3, the validator must have seen the new content exactly once, and afterwards the old
// content, or no file at all, must be back.
TEST(TOMLHooksStore, RejectedWriteIsRolledBack) {
    TempDir dir;
    const std::string original = tomlFixture("foreign.in.toml");
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
    };
    for (const auto& c : {Case{"existing file", original}, Case{"new file", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        auto file = dir / "codex" / "config.toml";
        // Clearing the folder from the previous pass is what lets the "new file" case start with
        // no file.
        std::filesystem::remove_all(dir / "codex");
        if (c.before) dir.write("codex/config.toml", *c.before);
        std::vector<std::string> seen;
        auto store = storeAt(file, [&](const std::filesystem::path& checked) -> std::optional<std::string> {
            seen.push_back(TempDir::read(checked));
            return "config.toml: unknown field `timeout` in hooks";
        });
        try {
            store.install();
            ADD_FAILURE() << "not rejected";
        } catch (const HookStoreError& error) {
            EXPECT_EQ(error.code(), 3);
            EXPECT_EQ(error.userMessage(),
                      file.string() + " 写入后校验失败，已回滚：config.toml: unknown field `timeout` in hooks");
        }
        // The check saw the new file; afterwards the old one is back, or none when there was none.
        ASSERT_EQ(seen.size(), 1u);
        // What the validator read is the written content: foreign.out.toml over an existing file,
        // or created.out.toml when there was none.
        EXPECT_EQ(seen[0], c.before ? tomlFixture("foreign.out.toml") : tomlFixture("created.out.toml"));
        if (c.before) {
            EXPECT_EQ(TempDir::read(file), *c.before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
}

// The second install has nothing to change and does not run the validator, while remove writes and
// runs it again. The validator is always handed the real file path.
TEST(TOMLHooksStore, AcceptedWriteStandsAndAnUnchangedFileIsNotChecked) {
    TempDir dir;
    auto file = dir / "config.toml";
    int checks = 0;
    auto store = storeAt(file, [&](const std::filesystem::path& checked) -> std::optional<std::string> {
        EXPECT_EQ(checked, file);
        ++checks;
        return std::nullopt;
    });
    EXPECT_TRUE(store.install());
    EXPECT_FALSE(store.install());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(TempDir::read(file), tomlFixture("created.out.toml"));
    EXPECT_TRUE(store.remove());
    EXPECT_EQ(checks, 2);
}

// When the old bytes cannot be put back, the failure says so and names both causes.
void expectTruthfulRollbackFailure(const TOMLHooksStore& store, const std::filesystem::path& file) {
    // Rollback failure must throw code 3. The message must start with the file and the
    // failed-rollback wording, end with the validator's reason, and never contain the phrase used
    // when a rollback succeeded.
    try {
        store.install();
        ADD_FAILURE() << "not rejected";
    } catch (const HookStoreError& error) {
        std::string message = error.userMessage();
        EXPECT_EQ(error.code(), 3);
        EXPECT_TRUE(message.starts_with(file.string() + " 写入后校验失败，回滚也失败（")) << message;
        EXPECT_TRUE(message.ends_with("），文件停在新写入的内容：hooks rejected")) << message;
        EXPECT_EQ(message.find("已回滚"), std::string::npos) << message;
    }
}

// Renames are made to fail only from inside the validator, so the first write has already landed
// and only the rollback's renameat2 fails with EROFS.
TEST(TOMLHooksStore, FailedRollbackIsReportedTruthfully) {
    TempDir dir;
    auto file = dir.write("config.toml", tomlFixture("foreign.in.toml"));
    std::optional<ScopedFileSystemCalls> refusedRenames;
    auto store = storeAt(file, [&](const std::filesystem::path&) -> std::optional<std::string> {
        FileSystemCalls calls;
        calls.renameat2 = [](int, const char*, int, const char*, unsigned) {
            errno = EROFS;
            return -1;
        };
        refusedRenames.emplace(calls);
        return "hooks rejected";
    });
    expectTruthfulRollbackFailure(store, file);
    // With normal renames restored, the file is shown to still hold the new content, as the
    // message says.
    refusedRenames.reset();
    EXPECT_EQ(TempDir::read(file), tomlFixture("foreign.out.toml"));
}

// The validator replaces the new file with a non-empty folder, so the rollback cannot unlink what
// stands at the path.
TEST(TOMLHooksStore, FailedRemovalOfANewFileIsReportedTruthfully) {
    TempDir dir;
    auto file = dir / "config.toml";
    // What stands at the path when the check answers cannot be unlinked.
    auto store = storeAt(file, [&](const std::filesystem::path& checked) -> std::optional<std::string> {
        std::filesystem::remove(checked);
        std::filesystem::create_directories(checked / "inside");
        return "hooks rejected";
    });
    expectTruthfulRollbackFailure(store, file);
}

TEST(TOMLHooksStore, RollbackIntoAReadOnlyFolderIsReportedTruthfully) {
    // Root is not stopped by folder permissions, so the failure cannot be forced there.
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: a read-only folder does not stop this process";
    TempDir dir;
    auto file = dir.write("codex/config.toml", tomlFixture("foreign.in.toml"));
    // Making the folder read-only after the write stops the rollback from replacing the file. The
    // mode is restored afterwards so the content can be checked and the folder cleaned up.
    auto store = storeAt(file, [&](const std::filesystem::path& checked) -> std::optional<std::string> {
        ::chmod(checked.parent_path().c_str(), 0500);
        return "hooks rejected";
    });
    expectTruthfulRollbackFailure(store, file);
    ::chmod(file.parent_path().c_str(), 0700);
    // The new content stays in place, as the failure message states.
    EXPECT_EQ(TempDir::read(file), tomlFixture("foreign.out.toml"));
}

}  // namespace
}  // namespace lirvex
