/*
 * Checks two persisted on/off switches, one for direct push and one for opening agent output by
 * default, that share one defaults suite file under the fixture's config home. Each switch is read
 * from that file on every call, so a change made here shows in a forked child and the reverse.
 * Writing a value posts the switch's own change notification. A switch given its own store leaves
 * the suite file alone.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/ConfigHomeTest.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>

namespace lirvex {
namespace {

// The fixture supplies `suiteFile()` and the scratch directory `dir_`, both under the test's own
// config home.
class DeliverySwitchesTest : public test::ConfigHomeTest {
protected:
    // Parses the suite file exactly as written, so a test can compare the whole stored object, not
    // just one key.
    nlohmann::json suiteContents() const { return nlohmann::json::parse(test::TempDir::read(suiteFile())); }
};

// What a separate process reading the suite sees: 1 for on, 0 for off.
template <class Switch>
int enabledInAnotherProcess() {
    // The child's exit code carries the answer: 1 for enabled, 0 for disabled. A value that lived
    // only in this process's memory would not reach it.
    return test::exitCodeInChild([] { return Switch().isEnabled() ? 1 : 0; });
}

// Pins the suite name, keys, notification names and the disabled note, since other readers look
// them up by these exact strings.
TEST_F(DeliverySwitchesTest, NamesAreTheReadersOwn) {
    EXPECT_EQ(DirectPushSwitch::suiteName, "app.lirvex.Lirvex");
    EXPECT_EQ(DirectPushSwitch::defaultsKey, "LirvexDirectPushEnabled");
    EXPECT_EQ(DirectPushSwitch::didChangeNotification, "LirvexDirectPushSwitchDidChange");
    EXPECT_EQ(PresentationSwitch::suiteName, "app.lirvex.Lirvex");
    EXPECT_EQ(PresentationSwitch::defaultsKey, "LirvexAgentDefaultOpenEnabled");
    EXPECT_EQ(PresentationSwitch::didChangeNotification, "LirvexPresentationSwitchDidChange");
    EXPECT_EQ(PresentationSwitch::disabledNote,
              "用户已关闭「agent 产物默认在 Lirvex 打开」：仅当用户要求时调 open_document。");
}

// With no suite file, push defaults to off and presentation to on. Both default-constructed
// switches resolve to the same file.
TEST_F(DeliverySwitchesTest, AFreshSuiteHasPushOffAndPresentationOn) {
    EXPECT_FALSE(DirectPushSwitch().isEnabled());
    EXPECT_TRUE(PresentationSwitch().isEnabled());
    EXPECT_EQ(DirectPushSwitch().defaults()->file(), suiteFile());
    EXPECT_EQ(PresentationSwitch().defaults()->file(), suiteFile());
    EXPECT_FALSE(std::filesystem::exists(suiteFile()));  // reading writes nothing
}

// Turning presentation off writes only its own key. A later toggle posts the presentation
// notification once and the push notification not at all.
TEST_F(DeliverySwitchesTest, PresentationOffIsSeenByAnotherProcessAndToggleAnnouncesOnce) {
    int presentationPosts = 0;
    int pushPosts = 0;
    auto presentation = NotificationCenter::defaultCenter().addObserver(
        "LirvexPresentationSwitchDidChange", [&](const auto&) { ++presentationPosts; });
    auto push = NotificationCenter::defaultCenter().addObserver("LirvexDirectPushSwitchDidChange",
                                                                [&](const auto&) { ++pushPosts; });
    PresentationSwitch presentationSwitch;
    presentationSwitch.set(false);
    EXPECT_FALSE(presentationSwitch.isEnabled());
    EXPECT_EQ(enabledInAnotherProcess<PresentationSwitch>(), 0);
    EXPECT_EQ(suiteContents(), nlohmann::json::parse(R"({"LirvexAgentDefaultOpenEnabled": false})"));

    // Clears the count so that only the toggle's post is measured.
    presentationPosts = 0;
    presentationSwitch.toggle();
    EXPECT_TRUE(presentationSwitch.isEnabled());
    EXPECT_EQ(enabledInAnotherProcess<PresentationSwitch>(), 1);
    EXPECT_EQ(presentationPosts, 1);
    EXPECT_EQ(pushPosts, 0);
}

TEST_F(DeliverySwitchesTest, DirectPushToggleOnAFreshSuiteStoresTrue) {
    int posted = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver("LirvexDirectPushSwitchDidChange",
                                                                       [&](const auto&) { ++posted; });
    DirectPushSwitch pushSwitch;
    pushSwitch.toggle();
    EXPECT_TRUE(pushSwitch.isEnabled());
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(suiteContents(), nlohmann::json::parse(R"({"LirvexDirectPushEnabled": true})"));
    EXPECT_EQ(enabledInAnotherProcess<DirectPushSwitch>(), 1);

    // `set` posts even when the stored value does not change, so the count goes from 1 to 2.
    pushSwitch.set(true);  // unchanged, still announced
    EXPECT_EQ(posted, 2);

    // Another process turning it off shows on this process's next read.
    ASSERT_EQ(test::exitCodeInChild([] {
                  // Runs in a forked child, so the change reaches this process only through the
                  // suite file.
                  DirectPushSwitch().set(false);
                  return 0;
              }),
              0);
    // The switch built at the start of the test sees the child's write, so `isEnabled` rereads the
    // file rather than caching.
    EXPECT_FALSE(pushSwitch.isEnabled());
}

TEST_F(DeliverySwitchesTest, StoredValuesAreReadAsTruthValues) {
    // Values some other writer left in the suite; absent keys keep each switch's own default.
    struct Case {
        const char* stored;
        bool push;
        bool presentation;
    };
    const Case cases[] = {
        {R"({})", false, true},
        {R"({"LirvexDirectPushEnabled": 1, "LirvexAgentDefaultOpenEnabled": 0})", true, false},
        {R"({"LirvexDirectPushEnabled": "YES", "LirvexAgentDefaultOpenEnabled": "no"})", true, false},
        {R"({"LirvexDirectPushEnabled": false, "LirvexAgentDefaultOpenEnabled": true})", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Overwrites the suite file for each case, so no case inherits keys from the one before.
        dir_.write("lirvex/app.lirvex.Lirvex.json", c.stored);
        EXPECT_EQ(DirectPushSwitch().isEnabled(), c.push);
        EXPECT_EQ(PresentationSwitch().isEnabled(), c.presentation);
    }
}

// Both switches share a store of their own in `own.json`. Writes go there, no suite file appears,
// and fresh default switches still report their defaults.
TEST_F(DeliverySwitchesTest, AnExplicitStoreNeverTouchesTheSuite) {
    auto own = std::make_shared<UserDefaults>("own", dir_ / "own.json");
    DirectPushSwitch pushSwitch(own);
    PresentationSwitch presentationSwitch(own);
    pushSwitch.set(true);
    presentationSwitch.set(false);
    EXPECT_TRUE(pushSwitch.isEnabled());
    EXPECT_FALSE(presentationSwitch.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(suiteFile()));
    EXPECT_FALSE(DirectPushSwitch().isEnabled());
    EXPECT_TRUE(PresentationSwitch().isEnabled());
}

}  // namespace
}  // namespace lirvex
