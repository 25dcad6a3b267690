#include "lirvex/commands/HookMarkers.h"

#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace lirvex {
namespace {

using test::TempDir;

TEST(HookMarkersTest, SessionIDsBecomeSafeFileNames) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a/b c", "a%2Fb%20c"},
        {"会话甲", "会话甲"},
        {"..", "%2E%2E"},
        {"x-1_2.3", "x%2D1%5F2%2E3"},
        {"é", "é"},
        {std::string("a\0b", 3), "a%00b"},
        {"", std::nullopt},
        {std::string(201, 'a'), std::nullopt},
        {std::string(70, '/'), std::nullopt},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(HookMarkers::escapedSessionID(id), expected) << id;
}

TEST(HookMarkersTest, MarkersLiveBesideTheHookContract) {
    test::CommandHarness harness;
    harness.variables.set("LIRVEX_HOOK_CONTRACT", "/tmp/x/contract.json");
    auto environment = harness.environment();
    HookMarkers markers(HookMarkers::contractDirectory(environment), [] { return 0.0; });
    EXPECT_EQ(markers.sessionMarkerURL("codex", "a/b c"), std::filesystem::path("/tmp/x/sessions/codex/a%2Fb%20c"));
    EXPECT_EQ(markers.externalChangeMarkerURL("codex", "s"), std::filesystem::path("/tmp/x/external-change/codex/s"));
    EXPECT_EQ(markers.sessionMarkerURL("../codex", "s"), std::nullopt);
}

TEST(HookMarkersTest, WritingCreatesThePrivateFileWithTheTime) {
    TempDir dir;
    HookMarkers markers(dir / "deep" / "folder", [] { return 1746354030.0; });
    EXPECT_FALSE(markers.sessionMarkerExists("codex", std::string("s 1")));
    markers.writeSessionMarker("codex", std::string("s 1"));
    EXPECT_TRUE(markers.sessionMarkerExists("codex", std::string("s 1")));
    EXPECT_FALSE(markers.externalChangeMarkerExists("codex", std::string("s 1")));
    auto file = dir / "deep" / "folder" / "sessions" / "codex" / "s%201";
    EXPECT_EQ(TempDir::read(file), "2025-05-04T10:20:30Z");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    HookMarkers later(dir / "deep" / "folder", [] { return 1746354031.0; });
    later.writeSessionMarker("codex", std::string("s 1"));
    EXPECT_EQ(TempDir::read(file), "2025-05-04T10:20:31Z");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1) << "no leftovers";
}

TEST(HookMarkersTest, WithoutASessionEveryMarkerCountsAsPresentAndNothingIsWritten) {
    TempDir dir;
    HookMarkers markers(dir.path(), [] { return 0.0; });
    for (const auto& session : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_TRUE(markers.sessionMarkerExists("codex", session));
        EXPECT_TRUE(markers.externalChangeMarkerExists("codex", session));
        markers.writeSessionMarker("codex", session);
        markers.writeExternalChangeMarker("codex", session);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HookMarkersTest, ALinkPlantedAtTheMarkerIsReplacedNotFollowed) {
    TempDir dir;
    auto victim = dir.write("victim.txt", "keep");
    std::filesystem::create_directories(dir / "m" / "sessions" / "codex");
    std::filesystem::create_symlink(victim, dir / "m" / "sessions" / "codex" / "s");
    HookMarkers markers(dir / "m", [] { return 0.0; });
    markers.writeSessionMarker("codex", std::string("s"));
    EXPECT_EQ(TempDir::read(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "m" / "sessions" / "codex" / "s"));
    EXPECT_EQ(TempDir::read(dir / "m" / "sessions" / "codex" / "s"), "1970-01-01T00:00:00Z");
}

// A link planted at the contract's folder or at a marker folder below it is not followed: no
// marker is made where it leads, and one there does not count.
TEST(HookMarkersTest, ALinkPlantedAtAMarkerFolderIsNotFollowed) {
    struct Case {
        const char* linked;  // relative to the markers' folder "m"
        const char* elsewhere;  // the link's target, where a followed write would land
    };
    const Case cases[] = {{"m/sessions", "elsewhere/codex/s"},
                          {"m/sessions/codex", "elsewhere/s"},
                          {"m", "elsewhere/sessions/codex/s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linked);
        TempDir dir;
        std::filesystem::create_directories(dir / c.linked);
        std::filesystem::remove(dir / c.linked);
        std::filesystem::create_directories(dir / "elsewhere");
        std::filesystem::create_symlink(dir / "elsewhere", dir / c.linked);
        HookMarkers markers(dir / "m", [] { return 0.0; });
        markers.writeSessionMarker("codex", std::string("s"));
        EXPECT_FALSE(std::filesystem::exists(dir / c.elsewhere));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / c.linked));
        // One made there by someone else does not count either.
        dir.write(c.elsewhere, "planted");
        EXPECT_FALSE(markers.sessionMarkerExists("codex", std::string("s")));
    }
}

TEST(HookMarkersTest, AnUnwritableFolderLeavesTheMarkerAbsent) {
    TempDir dir;
    dir.write("m", "a file where the folder should be");
    HookMarkers markers(dir / "m", [] { return 0.0; });
    markers.writeSessionMarker("codex", std::string("s"));
    EXPECT_FALSE(markers.sessionMarkerExists("codex", std::string("s")));
}

const std::string someDigits = "0123456789abcdef";

// A small file at `path`, last modified an hour ago when `old`.
void writeFile(const std::filesystem::path& path, bool old) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    if (!old) return;
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What writers killed while writing a marker left in its folder goes with the next marker written
// there: the file layer's temporaries that no live writer holds locked, and the earlier versions'
// once they are old. A live writer's, anything else and the markers stay.
TEST(HookMarkersTest, AWriteRemovesWhatKilledWritersLeftInItsFolder) {
    TempDir dir;
    const auto folder = dir / "m" / "sessions" / "codex";
    struct Entry {
        std::string name;
        bool old;
        bool stays;
    };
    const Entry entries[] = {
        {".s.lirvex-" + someDigits, false, false},
        {".t%2Fu.lirvex-" + someDigits, false, false},
        {".t." + someDigits + ".tmp", true, false},
        {".会话.lirvex-" + someDigits, false, false},
        // An earlier version's written just now may be a live writer's: those held no lock.
        {".u." + someDigits + ".tmp", false, true},
        // Not names a writer of markers gives.
        {".t.lirvex-0123456789ABCDEF", true, true},
        {".t.lirvex-" + someDigits.substr(1), true, true},
        {".t." + someDigits + ".tmp2", true, true},
        {"t." + someDigits + ".tmp", true, true},
        {"t", true, true},
    };
    for (const auto& entry : entries) ASSERT_NO_FATAL_FAILURE(writeFile(folder / entry.name, entry.old));
    // A live writer holds its temporary locked.
    const auto live = folder / (".v.lirvex-" + someDigits);
    ASSERT_NO_FATAL_FAILURE(writeFile(live, true));
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // A link of a temporary's name is not a temporary.
    auto victim = dir.write("victim", "keep");
    std::filesystem::create_symlink(victim, folder / (".w.lirvex-" + someDigits));

    HookMarkers markers(dir / "m", [] { return 0.0; });
    markers.writeSessionMarker("codex", std::string("s"));
    EXPECT_EQ(TempDir::read(folder / "s"), "1970-01-01T00:00:00Z");
    for (const auto& entry : entries) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / entry.name)), entry.stays)
            << entry.name;
    }
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / (".w.lirvex-" + someDigits)));
    EXPECT_EQ(TempDir::read(victim), "keep");
    ::close(held);
}

// What uninstalling uses: every marker folder below the contract's folder, opened as the markers
// are, never through a link, and nothing outside them.
TEST(HookMarkersTest, StaleTemporariesGoFromEveryMarkerFolderAndNowhereElse) {
    TempDir dir;
    const std::string replacement = ".s.lirvex-" + someDigits;
    const std::string earlier = ".s." + someDigits + ".tmp";
    const std::filesystem::path removed[] = {
        dir / "m" / "sessions" / "codex" / replacement,
        dir / "m" / "sessions" / "kimi-code" / earlier,
        dir / "m" / "external-change" / "codex" / replacement,
    };
    const std::filesystem::path kept[] = {
        dir / "m" / "external-change" / "codex" / "s",
        dir / "m" / replacement,
        dir / "m" / "sessions" / replacement,
        dir / "m" / "other" / "codex" / replacement,
        dir / "elsewhere" / replacement,
        dir / "m2" / "sessions" / "codex" / replacement,
    };
    for (const auto& path : removed) ASSERT_NO_FATAL_FAILURE(writeFile(path, true));
    for (const auto& path : kept) ASSERT_NO_FATAL_FAILURE(writeFile(path, true));
    // A provider folder, and a contract folder, that are links.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "m" / "external-change" / "linked");
    std::filesystem::create_symlink(dir / "m2", dir / "n");

    EXPECT_EQ(HookMarkers::removeStaleTemporaries(dir / "n"), 0u);
    EXPECT_EQ(HookMarkers::removeStaleTemporaries(dir / "missing"), 0u);
    EXPECT_EQ(HookMarkers::removeStaleTemporaries(dir / "m"), 3u);
    for (const auto& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace lirvex
