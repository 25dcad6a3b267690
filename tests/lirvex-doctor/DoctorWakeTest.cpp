// The wake probe against the fake reader: what it asks on which connection, and when it closes them.

#include "lirvex/entry/DoctorCommand.h"

#include "tests/lirvex-doctor/DoctorTestSupport.h"
#include "tests/lirvex-support/BridgeTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using WakeCheck = DoctorCommand::Check;
using WakeStatusValue = DoctorCommand::Check::Status;
using nlohmann::json;

// This session id appears in the healthy detail text and in the params of every request the reader
// records.
const std::string probeSession = "doctor-4242";

// Gives {"result": {"armed": armed}}, the shape the probe reads the armed state from.
json armedReply(bool armed) { return {{"result", {{"armed", armed}}}}; }

// One expected outcome of the probe for one way the reader answers wake.status.
struct WakeCase {
    std::string name;
    json statusReplies;
    WakeStatusValue status;
    std::string detail;
    // How many wake.status requests the probe should send. It is 1 when the first answer already
    // fails, and 2 when the probe asks again after dropping the subscription.
    std::size_t statusQueries;
};

TEST(DoctorWakeProbeTest, ArmedWhileSubscribedAndForgottenAfterTheDrop) {
    // The healthy reader reports armed while subscribed and not armed after the drop, which gives
    // ok. An error, or a non-boolean armed, counts as no answer. A second reply that is still
    // armed, or that has no result, counts as a subscription that was not cleared.
    const std::vector<WakeCase> cases{
        {"healthy reader", json::array({armedReply(true), armedReply(false)}), WakeStatusValue::ok,
         "订阅可建、断连即清（会话 doctor-4242）", 2},
        {"refuses the status query", {{"error", "未知会话"}}, WakeStatusValue::fail, "wake.status 无应答", 1},
        {"answers without armed", {{"result", {{"armed", "yes"}}}}, WakeStatusValue::fail, "wake.status 无应答", 1},
        {"not armed after subscribing", armedReply(false), WakeStatusValue::fail, "订阅发出后 wake.status 仍报未 arm", 1},
        {"keeps the subscription after the drop", armedReply(true), WakeStatusValue::fail,
         "断开后订阅未被清理，载荷可能投给陌生进程（#520）", 2},
        {"no answer once the subscription dropped", json::array({armedReply(true), {{"never", true}}}),
         WakeStatusValue::fail, "断开后订阅未被清理，载荷可能投给陌生进程（#520）", 2},
    };
    for (const auto& c : cases) {
        TempDir folder;
        // wake.subscribe is never answered, so the probe must go on to its status query without
        // waiting for a reply to the subscription.
        ReaderProcess reader(folder.path(), {{"wake.subscribe", {{"never", true}}}, {"wake.status", c.statusReplies}});
        ASSERT_TRUE(reader.ready()) << c.name;
        auto check = DoctorCommand::probeWake(probeSession, reader.socketPath().string(), "/work/project");
        // The last field stays empty for every case here.
        EXPECT_EQ(check, (WakeCheck{"wake", "唤醒通道", c.status, c.detail, {}})) << c.name;

        auto requests = reader.requests();
        // One subscribe request, then the expected number of status queries.
        ASSERT_EQ(requests.size(), 1 + c.statusQueries) << c.name;
        EXPECT_EQ(requests[0], (json{{"id", 1},
                                     {"method", "wake.subscribe"},
                                     {"params", {{"session_id", probeSession}, {"provider", "doctor"}, {"cwd", "/work/project"}}}}))
            << c.name;
        // Every status request carries id 2, including the second one, which goes out on a
        // connection of its own, as the next test shows.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i], (json{{"id", 2}, {"method", "wake.status"}, {"params", {{"session_id", probeSession}}}}))
                << c.name;
        }
    }
}

// This test takes its order of events from the reader's log rather than from the probe's result.
TEST(DoctorWakeProbeTest, SubscriptionStaysOpenForTheFirstQueryAndEveryConnectionCloses) {
    TempDir folder;
    ReaderProcess reader(folder.path(), {{"wake.subscribe", {{"never", true}}},
                                         {"wake.status", json::array({armedReply(true), armedReply(false)})}});
    ASSERT_TRUE(reader.ready());
    ASSERT_EQ(DoctorCommand::probeWake(probeSession, reader.socketPath().string(), "/").status, WakeStatusValue::ok);

    // The reader logs a connection's end when it notices it; wait until all three did.
    auto log = folder / "reader-log.jsonl";
    auto disconnects = [&] {
        std::size_t count = 0;
        // The log holds both "line" and "disconnect" events, and only disconnects are counted
        // here.
        for (const auto& event : readerEvents(log)) count += event["event"] == "disconnect";
        return count;
    };
    // Three connections are expected: the subscription and the two status queries. The log is
    // printed if they never all end.
    ASSERT_TRUE(eventually([&] { return disconnects() == 3; })) << TempDir::read(log);

    // Per connection: the position of its request line and of its end in the log.
    std::map<int, std::pair<std::size_t, std::size_t>> positions;
    // Connections in the order their request lines were logged: subscription first, then the two
    // queries.
    std::vector<int> order;
    auto events = readerEvents(log);
    for (std::size_t i = 0; i < events.size(); ++i) {
        int connection = events[i]["connection"];
        // Each connection logs one request line, so `first` is that line's position and `second`
        // is the position of its end.
        if (events[i]["event"] == "line") {
            positions[connection].first = i;
            order.push_back(connection);
        } else {
            positions[connection].second = i;
        }
    }
    ASSERT_EQ(order.size(), 3u) << TempDir::read(log);
    auto subscription = positions[order[0]], firstStatus = positions[order[1]], secondStatus = positions[order[2]];
    // The first query was read while the subscription connection was still open.
    EXPECT_LT(firstStatus.first, subscription.second) << "the subscription was closed before it was asked about";
    EXPECT_LT(firstStatus.second, secondStatus.first) << "the status queries overlapped";
    // The second query is meant to find the subscription already gone, so it must come after that
    // connection ended.
    EXPECT_LT(subscription.second, secondStatus.first) << "the second query came before the subscription closed";
}

// Neither method is ever answered, so the probe must end on its own time limit and report the same
// failure as a refused query.
TEST(DoctorWakeProbeTest, EndsWithinItsOwnLimitsWhenTheReaderNeverAnswers) {
    TempDir folder;
    ReaderProcess reader(folder.path(), {{"wake.subscribe", {{"never", true}}}, {"wake.status", {{"never", true}}}});
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(DoctorCommand::probeWake(probeSession, reader.socketPath().string(), "/"),
              (WakeCheck{"wake", "唤醒通道", WakeStatusValue::fail, "wake.status 无应答", {}}));
}

TEST(DoctorWakeProbeTest, NoSubscriptionWithoutAReader) {
    TempDir folder;
    // Nothing listens at this path, so connecting fails with ENOENT and the detail carries the
    // system's text for it.
    auto check = DoctorCommand::probeWake(probeSession, (folder / "mcp.sock").string(), "/");
    EXPECT_EQ(check.status, WakeStatusValue::fail);
    EXPECT_EQ(check.detail, "订阅发不出去：" + std::string(std::strerror(ENOENT)));

    // Without a reachable bridge nothing is opened at all.
    ReaderProcess reader(folder.path(), {{"wake.status", armedReply(true)}});
    ASSERT_TRUE(reader.ready());
    CommandHarness harness;
    // The socket path points at this reader, so any connection wakeCheck opened would show up in
    // its log.
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", reader.socketPath().string());
    EXPECT_EQ(DoctorCommand::wakeCheck(false, harness.environment({"doctor"})),
              (WakeCheck{"wake", "唤醒通道", WakeStatusValue::skip, "Lirvex 未运行，无从订阅", {}}));
    // An absent or empty log reads as no events, which means no connection was ever opened.
    EXPECT_TRUE(readerEvents(folder / "reader-log.jsonl").empty());
}

}  // namespace
}  // namespace lirvex::test
