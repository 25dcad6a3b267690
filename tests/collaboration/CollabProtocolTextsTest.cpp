/*
 * Checks the fixed texts the protocol gives agents: server instructions, intent templates, the
 * session contract, the wake command and reminder, handover prefaces and delivery problem notices.
 * Most are compared with goldens, one text per line where a file lists several, and prefaces have
 * their fence marker swapped for the placeholder first. The session contract cases trace how its
 * two switches and two unread counts pick its sentences.
 */
#include "tests/collaboration/CollabTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using namespace CollabProtocol;

TEST(ServerInstructions, GoldenForBothSwitchValues) {
    EXPECT_EQ(renderServerInstructions(true), fixture("server-instructions-default-open.txt"));
    EXPECT_EQ(renderServerInstructions(false), fixture("server-instructions-default-closed.txt"));
}

TEST(IntentTemplates, GoldenPerAction) {
    auto lines = fixtureLines("intent-templates.txt");
    // Exactly one line per action, in the order delete, refine, explain.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(intentTemplate(AnnotationAction::delete_), lines[0]);
    EXPECT_EQ(intentTemplate(AnnotationAction::refine), lines[1]);
    EXPECT_EQ(intentTemplate(AnnotationAction::explain), lines[2]);
}

// One contract input with its expected text; none means no contract is produced at all.
struct ContractCase {
    const char* name;
    bool defaultOpen;
    bool reviewEnabled;
    std::int64_t here;
    std::int64_t elsewhere;
    std::optional<std::string> session;
    std::optional<std::string> expected;
};

constexpr const char* joined = "Lirvex 已接入。";
constexpr const char* openLine = "产物默认在 Lirvex 打开：生成或更新文档后调 open_document，无 MCP 用 `lirvex open <路径>`。";
constexpr const char* wakeLine =
    "保持实时：后台运行 `lirvex wake wait --session sess-01 --provider codex`，批注送达即唤醒，处理完重跑。";

TEST(SessionContract, SwitchesAndCounts) {
    // Each expected text is the joined sentence followed directly by the others, with no
    // separator.
    const std::string h = joined;
    // With both switches off no text results, counts or not. With review off only the open line
    // follows, whatever the counts. Without a session the wake command loses its session option.
    // Negative counts act as zero, and each positive count adds its own sentence.
    const ContractCase cases[] = {
        {"both switches off", false, false, 5, 5, "sess-01", std::nullopt},
        {"review off ignores counts", true, false, 2, 3, "sess-01", h + openLine},
        {"no session option without a session", false, true, 0, 0, std::nullopt,
         h + "保持实时：后台运行 `lirvex wake wait --provider codex`，批注送达即唤醒，处理完重跑。"},
        {"negative counts are none", false, true, -1, -2, "sess-01", h + wakeLine},
        {"only elsewhere", false, true, 0, 4, "sess-01",
         h + wakeLine + "别处有 4 条未读批注（不在本目录，也没指定给本客户端）。"},
        {"only here", false, true, 1, 0, "sess-01",
         h + wakeLine +
             "本目录未读批注 1 条：`lirvex annotations list --unread` 查看，`lirvex annotations get <id>` 读全文。"},
        {"everything", true, true, 2, 3, "sess-01", fixture("session-contract-full.txt")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderSessionContract(c.defaultOpen, c.reviewEnabled, c.here, c.elsewhere, c.session, "codex"),
                  c.expected)
            << c.name;
    }
}

TEST(WakeTexts, CommandAndArmReminder) {
    // This wake command uses the full path of the binary, unlike the commands quoted in the
    // contract and the reminder.
    EXPECT_EQ(wakeCommand("codex"), "~/.lirvex/bin/lirvex wake wait --provider codex");
    EXPECT_EQ(armReminder("sess-01", "codex"),
              "Lirvex：本会话未 arm 实时档。后台运行 `lirvex wake wait --session sess-01 --provider codex` "
              "保持实时；退出码 4 表示到期，重跑即可。");
    EXPECT_EQ(armReminder(std::nullopt, "codex"),
              "Lirvex：本会话未 arm 实时档。后台运行 `lirvex wake wait --provider codex` 保持实时；退出码 4 "
              "表示到期，重跑即可。");
}

TEST(HandoverPreface, GoldenPerHolderAndActivity) {
    const auto fence = fixedFence();
    const Handover cases[] = {
        {"sess-01", "codex", 1741064767, 3, 2, 1},
        {std::nullopt, "codex", std::nullopt, 0, 0, 0},
        {std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
        {std::nullopt, std::nullopt, std::nullopt, 0, 2, 0},
    };
    // One preface per line, in the order of the cases above.
    auto lines = fixtureLines("handover-prefaces.txt");
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(withPlaceholder(renderHandoverPreface(cases[i], fence), fence.marker()), lines[i]) << "case " << i;
    }
}

TEST(DeliveryProblems, GoldenNotices) {
    auto lines = fixtureLines("delivery-problems.txt");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::notConnected, std::nullopt), lines[0]);
    // The not-connected notice ignores the client name: it is the same text with or without one.
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::notConnected, "Codex"), lines[0]);
    // Each of the other two problems has one text naming the client and another without it.
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::noTarget, "Codex"), lines[1]);
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::noTarget, std::nullopt), lines[2]);
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::allFailed, "Codex"), lines[3]);
    EXPECT_EQ(renderDeliveryProblem(DeliveryProblem::allFailed, std::nullopt), lines[4]);
}

TEST(DeliveryProblems, RawValuesExactly) {
    EXPECT_EQ(rawValue(DeliveryProblem::notConnected), "not_connected");
    EXPECT_EQ(fromRawValue<DeliveryProblem>("no_target"), DeliveryProblem::noTarget);
    EXPECT_EQ(fromRawValue<DeliveryProblem>("all_failed"), DeliveryProblem::allFailed);
    // Parsing needs the exact raw value: the camel-case spelling and a trailing space are both
    // rejected.
    EXPECT_EQ(fromRawValue<DeliveryProblem>("allFailed"), std::nullopt);
    EXPECT_EQ(fromRawValue<DeliveryProblem>("no_target "), std::nullopt);
}

}  // namespace
}  // namespace lirvex::test
