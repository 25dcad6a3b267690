#include "lirvex/commands/HookMarkers.h"

#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
}  // namespace lirvex
