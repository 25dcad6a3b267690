/*
 * Tests the command-line helpers. It covers picking option values and the first positional
 * argument out of an argument list, resolving store, database and socket locations from the
 * environment, and opening the annotation store only when its file exists. It also covers deciding
 * whether a collaboration session is alive. Location tests run in a CommandHarness whose variables
 * change between checks and are read back through harness.environment(). Liveness is checked
 * through both RoutingContext::aliveByLedger and sessionIsAlive, which must agree whenever the row
 * lacks a pid or a start time; a recorded process is checked against a real child.
 */
#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collaboration/RoutingContext.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/CommandSupport.h"
#include "lirvex/shared/ProcessLiveness.h"
#include "tests/lirvex-support/ChildProcesses.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using Strings = std::vector<std::string>;
using Optional = std::optional<std::string>;

TEST(CommandOptionsTest, OptionValue) {
    struct Case {
        std::string name;
        Strings arguments;
        Optional value;
    };
    // The first exact, case-sensitive match decides. If it is last or followed by --json there is
    // no value, and later occurrences aren't tried, yet "-x" and the empty string are taken as
    // values.
    const std::vector<Case> cases{
        {"--summary", {"--summary", "text", "a.md"}, "text"},
        {"--summary", {"--summary", "--json", "--summary", "later"}, std::nullopt},
        {"--summary", {"a.md", "--summary"}, std::nullopt},
        {"--summary", {"--summary", ""}, ""},
        {"--summary", {"--Summary", "x"}, std::nullopt},
        {"--summary", {"--summary", "-x"}, "-x"},
        {"--summary", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(optionValue(c.name, c.arguments), c.value);
}

TEST(CommandOptionsTest, OptionValues) {
    // Takes the value after each occurrence. An occurrence followed by the option name yields
    // nothing, and that name is then read as an occurrence itself, giving a and then b; an empty
    // value is kept.
    EXPECT_EQ(optionValues("--annotation", {"--annotation", "a", "--annotation", "--annotation", "b"}),
              (Strings{"a", "b"}));
    EXPECT_EQ(optionValues("--annotation", {"x", "--annotation"}), Strings{});
    EXPECT_EQ(optionValues("--annotation", {"--annotation", "", "--annotation", "c"}), (Strings{"", "c"}));
}

TEST(CommandOptionsTest, FirstPositionalLooksAtEvenPositionsOnly) {
    struct Case {
        Strings arguments;
        Optional positional;
    };
    // Arguments are read in pairs, so only indexes 0, 2, 4 and so on can be positional. In
    // {"--json","a.md"} the file sits at index 1, and in the fourth case index 2 holds a flag.
    const std::vector<Case> cases{
        {{"--json", "a.md"}, std::nullopt},
        {{"--summary", "text", "a.md"}, "a.md"},
        {{"a.md", "--summary", "text"}, "a.md"},
        {{"--summary", "text", "--json"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(firstPositional(c.arguments), c.positional);
}

TEST(CommandOptionsTest, StoreAndDatabaseLocations) {
    test::CommandHarness harness;
    const auto data = harness.dir / "data";
    // With the harness defaults everything lies under data/Lirvex. defaultSocketURL takes no
    // environment, yet it follows the harness, so the harness variables reach the process
    // environment.
    EXPECT_EQ(collabStoreDirectoryURL(harness.environment()), data / "Lirvex/store");
    EXPECT_EQ(annotationDatabaseURL(harness.environment()), data / "Lirvex/annotations.sqlite");
    EXPECT_EQ(defaultSocketURL(), data / "Lirvex/mcp.sock");

    // Empty overrides count as unset and fall back to the defaults.
    harness.variables.set("LIRVEX_COLLAB_STORE_DIR", "");
    harness.variables.set("LIRVEX_ANNOTATION_DB", "");
    EXPECT_EQ(collabStoreDirectoryURL(harness.environment()), data / "Lirvex/store");
    EXPECT_EQ(annotationDatabaseURL(harness.environment()), data / "Lirvex/annotations.sqlite");

    // A leading tilde expands to the harness home.
    harness.variables.set("LIRVEX_COLLAB_STORE_DIR", "~/store");
    harness.variables.set("LIRVEX_ANNOTATION_DB", "~/a.sqlite");
    EXPECT_EQ(collabStoreDirectoryURL(harness.environment()), harness.home / "store");
    EXPECT_EQ(annotationDatabaseURL(harness.environment()), harness.home / "a.sqlite");

    // Without Application Support the socket goes under the temporary folder.
    harness.variables.unset("XDG_DATA_HOME");
    harness.variables.unset("HOME");
    harness.variables.set("TMPDIR", (harness.dir / "tmp").string());
    // Checked only where no application support folder can be found once HOME and XDG_DATA_HOME
    // are gone.
    if (!PlatformPaths::applicationSupportDirectory()) {
        EXPECT_EQ(defaultSocketURL(), harness.dir / "tmp/Lirvex/mcp.sock");
    }
}

TEST(CommandOptionsTest, TheAnnotationStoreOpensOnlyWhenItsFileExists) {
    test::CommandHarness harness;
    harness.variables.set("LIRVEX_ANNOTATION_DB", (harness.dir / "a.sqlite").string());
    // A missing file gives success with a null store and does not create the file.
    auto missing = openAnnotationStoreIfPresent(harness.environment());
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "a.sqlite"));

    harness.dir.write("a.sqlite", "");
    auto opened = openAnnotationStoreIfPresent(harness.environment());
    ASSERT_TRUE(opened.ok());
    auto& store = opened.value();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->databaseURL(), harness.dir / "a.sqlite");
    EXPECT_EQ(store->role(), AnnotationStoreRole::cli);
}

// Only a path that does not exist means there is no database; a path that cannot be looked at is
// an error naming it and the system's reason.
TEST(CommandOptionsTest, AnAnnotationDatabaseThatCannotBeLookedAtIsAnError) {
    test::CommandHarness harness;
    harness.dir.write("plain-file", "");
    struct Case {
        std::string database;
        std::optional<std::string> error;  // none: no store and no error
    };
    const std::string base = harness.dir.path().string();
    // A missing folder at any depth counts as no database and is not created. A path running
    // through a regular file fails with the path, then the system's reason.
    const Case cases[] = {
        {base + "/no-folder/a.sqlite", std::nullopt},
        {base + "/no-folder/deeper/a.sqlite", std::nullopt},
        {base + "/plain-file/a.sqlite", base + "/plain-file/a.sqlite：Not a directory"},
    };
    for (const auto& c : cases) {
        harness.variables.set("LIRVEX_ANNOTATION_DB", c.database);
        auto opened = openAnnotationStoreIfPresent(harness.environment());
        if (c.error) {
            ASSERT_FALSE(opened.ok()) << c.database;
            EXPECT_EQ(opened.error(), AnnotationStoreError::unavailable(*c.error));
        } else {
            ASSERT_TRUE(opened.ok()) << opened.error().message;
            EXPECT_EQ(opened.value(), nullptr);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "no-folder"));
}

// Builds a row for session S of provider codex; lifecycle and end time default to absent.
CollabSessionRow row(std::optional<std::int32_t> pid, std::optional<double> startedAt,
                     std::optional<std::string> lifecycle = std::nullopt, std::optional<double> endedAt = std::nullopt) {
    CollabSessionRow row;
    row.sessionID = "S";
    row.provider = "codex";
    row.pid = pid;
    row.pidStartedAt = startedAt;
    row.lifecycle = std::move(lifecycle);
    row.endedAt = endedAt;
    return row;
}

TEST(SessionLivenessTest, TheLedgerDecidesWithoutARecordedProcess) {
    struct Case {
        std::string name;
        CollabSessionRow row;
        bool alive;
    };
    // Without both a pid and a start time the ledger decides: an "ended" lifecycle or any end time
    // means dead, otherwise alive. A pid alone, even this test's own running process, changes
    // nothing.
    const std::vector<Case> cases{
        {"ended, no end time", row(std::nullopt, std::nullopt, "ended"), false},
        {"idle with an end time", row(std::nullopt, std::nullopt, "idle", 5.0), false},
        {"no lifecycle, no end time", row(std::nullopt, std::nullopt), true},
        {"armed", row(std::nullopt, std::nullopt, "armed"), true},
        {"a process without a start time", row(getpid(), std::nullopt, "ended"), false},
        {"a start time without a process", row(std::nullopt, 1.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoutingContext::aliveByLedger(c.row), c.alive);
        EXPECT_EQ(sessionIsAlive(c.row), c.alive);
    }
}

TEST(SessionLivenessTest, ARecordedProcessMustRunWithTheSameStartTime) {
    // A real child gives a running pid whose start time can be read from the process table.
    test::ChildGroup child("exec sleep 60");
    auto process = ProcessLiveness::info(child.pid());
    ASSERT_TRUE(process);
    const double started = process->startedAt;

    struct Case {
        std::string name;
        double offset;
        bool alive;
    };
    // A start time off by 0.5 s still matches the process, while 1 s or more is read as another
    // process holding the same pid.
    const std::vector<Case> cases{
        {"same start", 0.0, true},
        {"half a second later", 0.5, true},
        {"half a second earlier", -0.5, true},
        {"a second later: another process", 1.0, false},
        {"an hour earlier: another process", -3600.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ledger would call it alive; the process table has the last word.
        EXPECT_EQ(sessionIsAlive(row(child.pid(), started + c.offset, "working")), c.alive);
    }

    const auto pid = child.pid();
    child.end();
    // Once the child has ended, its pid and exact start time no longer count as alive.
    EXPECT_FALSE(sessionIsAlive(row(pid, started)));
}

}  // namespace
}  // namespace lirvex
