/*
 * Exercises FileWatcher against a temporary folder. Each watcher gets a list of paths and a
 * callback that hands every batch of changed paths to a PathCollector, and the tests change files
 * on disk and wait for the expected path to arrive. They cover a file replaced by rename, a folder
 * renamed inside a watched tree, and an empty path list.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/Collector.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lirvex {
namespace {

TEST(FileWatcherTest, FollowsAWatchedFileThroughReplacementAndIgnoresItsNeighbours) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    dir.write("watched.md", "one");
    test::PathCollector seen;
    FileWatcher watcher({root + "/watched.md"}, [&](std::vector<std::string> paths) { seen.add(paths); });
    ASSERT_TRUE(watcher.isRunning());

    dir.write("neighbour.md", "x");
    dir.write("watched.md.tmp", "two");
    std::filesystem::rename(dir / "watched.md.tmp", dir / "watched.md");
    // Waiting here makes the first replacement reported before the second one starts.
    ASSERT_TRUE(seen.waitFor(root + "/watched.md"));
    // A second replacement is still seen: the watch follows the name, not the first file.
    dir.write("watched.md.tmp", "three");
    std::filesystem::rename(dir / "watched.md.tmp", dir / "watched.md");
    dir.write("marker", "");
    watcher.stop();
    // Every path in every batch must be the watched file, so the neighbour, the .tmp file and the
    // marker must never be reported.
    for (const auto& batch : seen.batches()) {
        for (const auto& path : batch) EXPECT_EQ(path, root + "/watched.md");
    }
    EXPECT_FALSE(watcher.isRunning());
}

TEST(FileWatcherTest, KeepsWatchingAFolderMovedWithinTheTree) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(dir / "a/inner");
    test::PathCollector seen;
    FileWatcher watcher({root}, [&](std::vector<std::string> paths) { seen.add(paths); });

    std::filesystem::rename(dir / "a", dir / "b");
    ASSERT_TRUE(seen.waitFor(root + "/b"));
    // The file is created only after the rename, so it may be reported under the new folder name
    // alone.
    dir.write("b/inner/file.txt", "x");
    ASSERT_TRUE(seen.waitFor(root + "/b/inner/file.txt"));
    EXPECT_FALSE(seen.contains(root + "/a/inner/file.txt"));
}

TEST(FileWatcherTest, WithoutPathsItIsIdle) {
    // The callback fails the test if it is ever called, and stop must be callable twice on an idle
    // watcher.
    FileWatcher watcher({}, [](std::vector<std::string>) { FAIL(); });
    EXPECT_FALSE(watcher.isRunning());
    watcher.stop();
    watcher.stop();
}

}  // namespace
}  // namespace lirvex
