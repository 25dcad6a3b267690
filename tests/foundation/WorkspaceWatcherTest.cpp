#include "LirvexCore/LirvexCore.h"
#include "tests/support/Collector.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace lirvex {
namespace {

TEST(WorkspaceWatcherTest, ReportsLaterChangesIncludingNewNestedFolders) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    dir.write("before.md", "made before the watcher");
    test::PathCollector seen;
    std::atomic<bool> onMainThread{false};
    const auto mainThread = std::this_thread::get_id();
    WorkspaceWatcher watcher({root}, 0.05, [&](const std::vector<std::string>& paths) {
        if (std::this_thread::get_id() == mainThread) onMainThread = true;
        seen.add(paths);
    });
    ASSERT_TRUE(watcher.isRunning());

    std::filesystem::create_directories(dir / "a/b");
    ASSERT_TRUE(seen.waitFor(root + "/a"));
    // Once the nested folder is known, files made in it later are reported too.
    ASSERT_TRUE(seen.waitFor(root + "/a/b"));
    dir.write("a/b/later.md", "x");
    ASSERT_TRUE(seen.waitFor(root + "/a/b/later.md"));
    EXPECT_FALSE(seen.contains(root + "/before.md"));
    EXPECT_FALSE(onMainThread);
}

TEST(WorkspaceWatcherTest, NothingArrivesAfterStop) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    // One watcher whose gathered batch waits on a clock that only the test moves, so stop()
    // comes while a batch is pending.
    auto clock = std::make_shared<ManualClock>();
    test::PathCollector stopped;
    auto pending = std::make_unique<WorkspaceWatcher>(
        std::vector<std::string>{root}, 1.0, [&](const auto& paths) { stopped.add(paths); }, clock);
    test::PathCollector sentinel;
    WorkspaceWatcher running({root}, 0.0, [&](const auto& paths) { sentinel.add(paths); });

    dir.write("first.md", "x");
    ASSERT_TRUE(sentinel.waitFor(root + "/first.md"));
    pending->stop();
    clock->advance(5.0);  // the batch is now due, but its watcher has stopped
    pending->stop();      // harmless a second time
    EXPECT_FALSE(pending->isRunning());

    dir.write("second.md", "x");
    ASSERT_TRUE(sentinel.waitFor(root + "/second.md"));
    pending.reset();
    EXPECT_EQ(stopped.batchCount(), 0u);
}

TEST(WorkspaceWatcherTest, GathersChangesWithinTheLatencyIntoOneBatch) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    auto clock = std::make_shared<ManualClock>();
    test::PathCollector seen;
    WorkspaceWatcher watcher({root}, 1.0, [&](const auto& paths) { seen.add(paths); }, clock);
    test::PathCollector sentinel;
    WorkspaceWatcher running({root}, 0.0, [&](const auto& paths) { sentinel.add(paths); });

    dir.write("one.md", "1");
    dir.write("one.md", "2");
    dir.write("two.md", "x");
    ASSERT_TRUE(sentinel.waitFor(root + "/two.md"));
    EXPECT_EQ(seen.batchCount(), 0u);  // nothing before the latency has passed
    // The watcher's own thread may still be reading the events the sentinel already saw; move the
    // clock until they have all been handed over.
    for (int i = 0; i < 200 && !seen.contains(root + "/two.md"); ++i) {
        clock->advance(1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen.contains(root + "/two.md"));
    auto batches = seen.batches();
    EXPECT_EQ(batches.front().front(), root + "/one.md");
    std::size_t oneCount = 0;
    for (const auto& batch : batches) oneCount += std::count(batch.begin(), batch.end(), root + "/one.md");
    EXPECT_GE(oneCount, 2u);  // repeats are kept
}

// A given path may pass through a symbolic link, as the last component or as the folder of a
// watched file; changes are reported under the path as given.
TEST(WorkspaceWatcherTest, FollowsGivenPathsThroughSymbolicLinks) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    dir.write("real/watched.md", "one");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    struct Case {
        std::string watched;
        std::string written;
        std::string reported;
    };
    const Case cases[] = {
        {"link", "real/new.md", "link/new.md"},
        {"link/", "real/other.md", "link/other.md"},
        {"link/watched.md", "real/watched.md", "link/watched.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watched);
        test::PathCollector seen;
        WorkspaceWatcher watcher({root + "/" + c.watched}, 0.0, [&](const auto& paths) { seen.add(paths); });
        ASSERT_TRUE(watcher.isRunning());
        EXPECT_TRUE(watcher.unwatchedPaths().empty());
        dir.write(c.written, "changed");
        EXPECT_TRUE(seen.waitFor(root + "/" + c.reported));
    }
}

TEST(WorkspaceWatcherTest, NamesThePathsItCannotWatch) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    dir.write("file.md", "x");
    const std::vector<std::string> unwatchable = {root + "/missing/deeper", root + "/file.md/child", ""};

    // Beside a path it can watch, it runs and lists the others.
    std::vector<std::string> paths = unwatchable;
    paths.push_back(root);
    test::PathCollector seen;
    WorkspaceWatcher partly(paths, 0.0, [&](const auto& changed) { seen.add(changed); });
    EXPECT_TRUE(partly.isRunning());
    EXPECT_EQ(partly.unwatchedPaths(), unwatchable);
    dir.write("new.md", "x");
    EXPECT_TRUE(seen.waitFor(root + "/new.md"));

    // With none it can watch, it is idle from the start.
    bool called = false;
    WorkspaceWatcher none(unwatchable, 0.0, [&](const auto&) { called = true; });
    EXPECT_FALSE(none.isRunning());
    EXPECT_EQ(none.unwatchedPaths(), unwatchable);
    none.stop();
    EXPECT_FALSE(called);
}

TEST(WorkspaceWatcherTest, AnEmptyListWatchesNothing) {
    bool called = false;
    {
        WorkspaceWatcher watcher({}, 0.0, [&](const auto&) { called = true; });
        EXPECT_FALSE(watcher.isRunning());
        watcher.stop();
    }
    EXPECT_FALSE(called);
}

TEST(WeakObjectTableTest, MembersLeaveWhenReleased) {
    WeakObjectTable<int> table;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    table.add(a);
    table.add(b);
    table.add(a);
    EXPECT_EQ(table.count(), 2u);
    b.reset();
    EXPECT_EQ(table.allObjects(), (std::vector<std::shared_ptr<int>>{a}));
    table.remove(a.get());
    EXPECT_EQ(table.count(), 0u);
}

}  // namespace
}  // namespace lirvex
