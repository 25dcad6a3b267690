/*
 * Tests the review switch. It is on by default and kept in the suite's defaults file, so a change
 * made in one process shows on the next read in another. A change notification is posted on every
 * set, and an explicitly given store is used in place of the default one.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/ConfigHomeTest.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lirvex {
namespace {

class ReviewSwitchTest : public test::ConfigHomeTest {
protected:
    std::filesystem::path defaultFile() const { return suiteFile(); }
};

// What a separate process reading the suite sees: 1 for on, 0 for off.
int enabledInAnotherProcess() {
    return test::exitCodeInChild([] { return ReviewSwitch().isEnabled() ? 1 : 0; });
}

TEST_F(ReviewSwitchTest, OnUntilSwitchedOffAndSharedBetweenProcesses) {
    ReviewSwitch reviewSwitch;
    EXPECT_TRUE(reviewSwitch.isEnabled());
    EXPECT_EQ(reviewSwitch.defaults()->file(), defaultFile());

    reviewSwitch.set(false);
    EXPECT_FALSE(reviewSwitch.isEnabled());
    // A fresh ReviewSwitch reads the stored value, not the first instance's memory.
    EXPECT_FALSE(ReviewSwitch().isEnabled());
    EXPECT_EQ(enabledInAnotherProcess(), 0);

    reviewSwitch.toggle();
    EXPECT_TRUE(reviewSwitch.isEnabled());
    EXPECT_EQ(enabledInAnotherProcess(), 1);

    // Another process switching it off shows on this process's next read.
    ASSERT_EQ(test::exitCodeInChild([] {
                  ReviewSwitch().set(false);
                  return 0;
              }),
              0);
    // The same long-lived instance reads again here, so the child's write is visible without
    // making a new switch.
    EXPECT_FALSE(reviewSwitch.isEnabled());
}

TEST_F(ReviewSwitchTest, EverySetPostsOneNotification) {
    int posted = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        std::string(ReviewSwitch::didChangeNotification), [&](const auto&) { ++posted; });
    ReviewSwitch reviewSwitch;
    reviewSwitch.set(true);
    EXPECT_EQ(posted, 1);
    reviewSwitch.set(true);  // unchanged, still announced
    EXPECT_EQ(posted, 2);
    reviewSwitch.toggle();
    EXPECT_EQ(posted, 3);
}

TEST_F(ReviewSwitchTest, AnExplicitStoreLeavesTheDefaultOneAlone) {
    auto own = std::make_shared<UserDefaults>("own", dir_ / "own.json");
    ReviewSwitch reviewSwitch(own);
    reviewSwitch.set(false);
    EXPECT_FALSE(reviewSwitch.isEnabled());
    // The value lands in the given store under defaultsKey. The default file is never created, and
    // a switch on the default store still reads on.
    EXPECT_EQ(own->boolean(ReviewSwitch::defaultsKey), false);
    EXPECT_FALSE(std::filesystem::exists(defaultFile()));
    EXPECT_TRUE(ReviewSwitch().isEnabled());
}

}  // namespace
}  // namespace lirvex
