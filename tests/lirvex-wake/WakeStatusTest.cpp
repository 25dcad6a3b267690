#include "lirvex/commands/WakeStatus.h"

#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

using json = nlohmann::json;
using test::ReaderProcess;
using test::TempDir;

struct StatusCase {
    const char* name;
    json reply;
    std::optional<bool> expected;
    // Only a reader that does not answer in time meets the query's own limit; one that answers is
    // given far longer than a loaded machine can delay it.
    bool answersInTime = true;
};

constexpr double answerLimitSeconds = 120;

CommandEnvironment environmentFor(const std::filesystem::path& socket) {
    CommandEnvironment environment;
    environment.variables["LIRVEX_MCP_SOCKET_PATH"] = socket.string();
    return environment;
}

TEST(WakeStatusTest, OnlyAWellFormedAnswerInTimeGivesTrueOrFalse) {
    const StatusCase cases[] = {
        {"armed", {{"result", {{"armed", true}}}}, true},
        {"not armed", {{"result", {{"armed", false}, {"since", 3}}}}, false},
        {"refused", {{"error", "armed"}}, std::nullopt},
        {"armed as text", {{"result", {{"armed", "true"}}}}, std::nullopt},
        {"armed missing", {{"result", {{"state", true}}}}, std::nullopt},
        {"ok as text", {{"raw", "{\"ok\":\"true\",\"result\":{\"armed\":true}}\n"}}, std::nullopt},
        {"result not an object", {{"raw", "{\"ok\":true,\"result\":[true]}\n"}}, std::nullopt},
        {"not json", {{"raw", "armed\n"}}, std::nullopt},
        {"closed", {{"close", true}}, std::nullopt},
        // Answers later than the exchange limit would still say true: the budget holds.
        {"late", {{"result", {{"armed", true}}}, {"delay_ms", 1500}}, std::nullopt, false},
        {"never", {{"never", true}}, std::nullopt, false},
    };
    for (const auto& entry : cases) {
        TempDir dir;
        ReaderProcess reader(dir.path(), {{"wake.status", entry.reply}});
        ASSERT_TRUE(reader.ready());
        auto environment = environmentFor(reader.socketPath());
        auto armed = entry.answersInTime
                         ? WakeStatusQuery::isArmedWithin(std::string("S-1"), "codex", environment, answerLimitSeconds)
                         : WakeStatusQuery::isArmed(std::string("S-1"), "codex", environment);
        EXPECT_EQ(armed, entry.expected) << entry.name;
    }
}

TEST(WakeStatusTest, SendsTheProviderAndTheSessionOnlyWhenGiven) {
    TempDir dir;
    ReaderProcess reader(dir.path(), {{"wake.status", {{"result", {{"armed", true}}}}}});
    ASSERT_TRUE(reader.ready());
    auto environment = environmentFor(reader.socketPath());
    // Answered queries: the reader has logged each request before it answers.
    EXPECT_EQ(WakeStatusQuery::isArmedWithin(std::nullopt, "claude-code", environment, answerLimitSeconds), true);
    EXPECT_EQ(WakeStatusQuery::isArmedWithin(std::string(), "codex", environment, answerLimitSeconds), true);
    auto requests = reader.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], json::parse(R"({"id":3,"method":"wake.status","params":{"provider":"claude-code"}})"));
    EXPECT_EQ(requests[1],
              json::parse(R"({"id":3,"method":"wake.status","params":{"provider":"codex","session_id":""}})"));
}

TEST(WakeStatusTest, WithoutAListeningReaderTheAnswerIsUnknown) {
    TempDir dir;
    EXPECT_EQ(WakeStatusQuery::isArmed(std::string("S"), "codex", environmentFor(dir / "absent.sock")), std::nullopt);
    auto stale = dir.write("stale.sock", "");
    EXPECT_EQ(WakeStatusQuery::isArmed(std::string("S"), "codex", environmentFor(stale)), std::nullopt);
    // An empty variable names no file rather than falling back to the default place.
    EXPECT_EQ(WakeStatusQuery::isArmed(std::string("S"), "codex", environmentFor("")), std::nullopt);
}

}  // namespace
}  // namespace lirvex
