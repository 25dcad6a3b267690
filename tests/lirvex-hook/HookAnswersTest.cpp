/*
 * Tests how HookAnswer builds a hook's reply from the facts of one event, and how it rewrites that
 * reply for each client dialect. `build` takes the facts and a fence and returns the reply text,
 * the ids it lists, and whether an external-change notice was included. Every case uses
 * knownFence, so the fenced text is the same on every run and can be compared whole. The helpers
 * make facts for session S1 of claude-code and unread lists with predictable ids. `adapt` is
 * tested apart, on raw text, for each dialect and event.
 */
#include "lirvex/commands/HookAnswers.h"

#include "tests/lirvex-hook/HookFixtures.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::fenced;
using test::knownFence;
using test::literal;
using test::makeAnnotation;

// The reminder that follows an answer when the reader says the session is not armed; S1 and
// claude-code come from facts().
const std::string claudeReminder =
    "Lirvex：本会话未 arm 实时档。后台运行 `lirvex wake wait --session S1 --provider claude-code` 保持实时；"
    "退出码 4 表示到期，重跑即可。";

// Ids end in the index padded to twelve digits, so 10 and 11 end "000000000010" and
// "000000000011". All entries share one document, scope and instruction.
std::vector<Annotation> unreadList(int count) {
    std::vector<Annotation> list;
    for (int i = 1; i <= count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "AAAAAAAA-0000-0000-0000-%012d", i);
        list.push_back(makeAnnotation(id, "/w/a.md", AnnotationScope::document(), "看看"));
    }
    return list;
}

// With the fixed fence the fenced parts of the text are known in advance.
HookAnswer::Built fencedBuild(const HookAnswer::Facts& facts) {
    return HookAnswer::build(facts, knownFence);
}

// `armed` is left at its default here, which, like an unknown state, gives no reminder (see
// ArmedOrUnknownGivesNoReminder).
HookAnswer::Facts facts(HookEvent event) {
    HookAnswer::Facts facts;
    facts.event = event;
    facts.clientSessionID = "S1";
    facts.providerID = "claude-code";
    return facts;
}

// SessionStart states only how many are unread here (2) and elsewhere (3): it lists no ids and
// marks none delivered.
TEST(HookAnswerTest, SessionStartCarriesTheContractWithTheCountsOnly) {
    auto start = facts(HookEvent::sessionStart);
    start.unread = unreadList(2);
    start.otherCount = 3;
    auto built = fencedBuild(start);
    std::string contract =
        "Lirvex 已接入。产物默认在 Lirvex 打开：生成或更新文档后调 open_document，无 MCP 用 `lirvex open <路径>`。"
        "保持实时：后台运行 `lirvex wake wait --session S1 --provider claude-code`，批注送达即唤醒，处理完重跑。"
        "本目录未读批注 2 条，别处 3 条：`lirvex annotations list --unread` 查看，`lirvex annotations get <id>` "
        "读全文。";
    EXPECT_EQ(built, (HookAnswer::Built{"{\"additionalContext\":" + literal(contract) + "}", {}, false}));

    // With both of these off, SessionStart says nothing even though annotations are unread;
    // SessionEnd never answers.
    start.defaultOpen = false;
    start.reviewEnabled = false;
    EXPECT_EQ(fencedBuild(start), HookAnswer::Built{});
    EXPECT_EQ(fencedBuild(facts(HookEvent::sessionEnd)), HookAnswer::Built{});
}

// Eleven unread: the header counts 11 but lists the first 10, and only those 10 count as
// delivered.
TEST(HookAnswerTest, ElevenUnreadListTenAndSayEleven) {
    auto prompt = facts(HookEvent::userPromptSubmit);
    prompt.unread = unreadList(11);
    auto built = fencedBuild(prompt);
    ASSERT_TRUE(built.text);
    EXPECT_NE(built.text->find("Lirvex 批注（未读 11 条，先列 10 条）："), std::string::npos);
    EXPECT_NE(built.text->find("AAAAAAAA-0000-0000-0000-000000000010"), std::string::npos);
    EXPECT_EQ(built.text->find("AAAAAAAA-0000-0000-0000-000000000011"), std::string::npos);
    std::vector<std::string> expectedIDs;
    for (const auto& annotation : unreadList(10)) expectedIDs.push_back(annotation.id);
    EXPECT_EQ(built.deliveredIDs, expectedIDs);
    EXPECT_FALSE(built.externalNoticeShown);
}

TEST(HookAnswerTest, PromptAnswerPartsInOrder) {
    auto fence = knownFence();
    auto prompt = facts(HookEvent::userPromptSubmit);
    prompt.unread = unreadList(1);
    prompt.externalChanges = {{"/w/x.md", 2}};
    prompt.armed = false;
    prompt.preface = "前言";
    // The second argument is the total unread count that the header states.
    auto body = HookContext::unreadAnnotations(prompt.unread, 1, fence);
    auto external = HookContext::externalChangeNotice(prompt.externalChanges, fence);
    auto built = fencedBuild(prompt);
    // The parts are joined by line feeds in a fixed order: preface, annotations, external-change
    // notice, reminder.
    EXPECT_EQ(built.text,
              "{\"additionalContext\":" + literal("前言\n" + body + "\n" + external + "\n" + claudeReminder) + "}");
    EXPECT_EQ(built.deliveredIDs, std::vector<std::string>{"AAAAAAAA-0000-0000-0000-000000000001"});
    // The notice was part of the text, so it is reported as shown.
    EXPECT_TRUE(built.externalNoticeShown);
}

// Each case sets only some facts, to show which single part is said when annotations are not
// unread here.
TEST(HookAnswerTest, PromptWithoutUnreadSaysOnlyWhatThereIs) {
    auto fence = knownFence();
    auto onlyExternal = facts(HookEvent::userPromptSubmit);
    onlyExternal.externalChanges = {{"/w/x.md", 2}};
    onlyExternal.otherCount = 4;
    // External changes alone give only the notice; the 4 annotations elsewhere are not mentioned
    // because something else was said.
    EXPECT_EQ(
        fencedBuild(onlyExternal),
        (HookAnswer::Built{"{\"additionalContext\":" +
                               literal(HookContext::externalChangeNotice(onlyExternal.externalChanges, fence)) + "}",
                           {},
                           true}));

    auto elsewhere = facts(HookEvent::userPromptSubmit);
    elsewhere.otherCount = 3;
    EXPECT_EQ(fencedBuild(elsewhere),
              (HookAnswer::Built{"{\"additionalContext\":\"Lirvex：别处还有 3 条批注没处理（不在本目录，也没指定给本"
                                 "客户端）。需要的话跑 `lirvex annotations list --unread` 查看。\"}",
                                 {},
                                 false}));

    auto reminded = facts(HookEvent::userPromptSubmit);
    reminded.otherCount = 3;
    reminded.armed = false;
    EXPECT_EQ(fencedBuild(reminded).text, "{\"additionalContext\":" + literal(claudeReminder) + "}")
        << "the elsewhere notice is given only when nothing else is said";

    // Facts with nothing to tell produce an empty answer.
    EXPECT_EQ(fencedBuild(facts(HookEvent::userPromptSubmit)), HookAnswer::Built{});
}

// Stop blocks only for unread annotations here. Unread elsewhere, external changes and an unarmed
// session, alone or together, give nothing.
TEST(HookAnswerTest, StopHoldsTheTurnOnlyForUnreadAnnotations) {
    auto fence = knownFence();
    auto stop = facts(HookEvent::stop);
    stop.armed = false;
    stop.otherCount = 5;
    stop.externalChanges = {{"/w/x.md", 1}};
    EXPECT_EQ(fencedBuild(stop), HookAnswer::Built{}) << "never blocks without unread annotations";

    stop.unread = unreadList(2);
    stop.preface = "前言";
    auto body = HookContext::unreadAnnotations(stop.unread, 2, fence);
    auto built = fencedBuild(stop);
    // The block's reason starts with its own prefix, then the listing and the reminder. The
    // external change is left out of a stop answer.
    EXPECT_EQ(built.text,
              "{\"decision\":\"block\",\"reason\":" + literal("收工前先看一下：" + body + "\n" + claudeReminder) + "}");
    EXPECT_EQ(built.deliveredIDs.size(), 2u);
    EXPECT_FALSE(built.externalNoticeShown);

    // A stop that is already being held by a hook gets no answer, even with unread annotations.
    stop.stopHookActive = true;
    EXPECT_EQ(fencedBuild(stop), HookAnswer::Built{});
}

TEST(HookAnswerTest, ArmedOrUnknownGivesNoReminder) {
    // Both true and unknown leave the reminder out; only false adds it.
    for (std::optional<bool> armed : {std::optional<bool>(true), std::optional<bool>()}) {
        auto prompt = facts(HookEvent::userPromptSubmit);
        prompt.unread = unreadList(1);
        prompt.armed = armed;
        EXPECT_EQ(fencedBuild(prompt).text->find("未 arm"), std::string::npos);
    }
}

// Claude and generic pass text through unchanged. Codex wraps context in hookSpecificOutput and
// names the event, but leaves a block as it is. Kimi-code turns context into message and a block
// into a deny, with an empty reason when none is given. An allow, an empty object, non-JSON text
// and an array all pass through untouched. The \/ escape appears unchanged in every output, so a
// rewrite must keep string values as written.
TEST(HookAnswerTest, AdaptRewritesForEachDialect) {
    const std::string context = "{\"additionalContext\":\"a\\/b 说\"}";
    const std::string gate = "{\"decision\":\"block\",\"reason\":\"r\\/1\"}";
    const struct {
        HookDialect dialect;
        std::string text;
        HookEvent event;
        std::string expected;
    } cases[] = {
        {HookDialect::claude, context, HookEvent::userPromptSubmit, context},
        {HookDialect::generic, gate, HookEvent::stop, gate},
        {HookDialect::codex, context, HookEvent::userPromptSubmit,
         "{\"hookSpecificOutput\":{\"additionalContext\":\"a\\/b 说\",\"hookEventName\":\"UserPromptSubmit\"}}"},
        {HookDialect::codex, context, HookEvent::sessionStart,
         "{\"hookSpecificOutput\":{\"additionalContext\":\"a\\/b 说\",\"hookEventName\":\"SessionStart\"}}"},
        {HookDialect::codex, gate, HookEvent::stop, gate},
        {HookDialect::kimiCode, context, HookEvent::userPromptSubmit, "{\"message\":\"a\\/b 说\"}"},
        {HookDialect::kimiCode, gate, HookEvent::stop,
         "{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"r\\/1\"}}"},
        {HookDialect::kimiCode, "{\"decision\":\"block\"}", HookEvent::stop,
         "{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"\"}}"},
        {HookDialect::kimiCode, "{\"decision\":\"allow\"}", HookEvent::stop, "{\"decision\":\"allow\"}"},
        {HookDialect::codex, "{}", HookEvent::stop, "{}"},
        {HookDialect::codex, "not json", HookEvent::stop, "not json"},
        {HookDialect::kimiCode, "[1]", HookEvent::stop, "[1]"},
    };
    for (const auto& entry : cases) {
        // The input text names the failing case, since several cases share a dialect and event.
        EXPECT_EQ(HookAnswer::adapt(entry.text, entry.dialect, entry.event), entry.expected) << entry.text;
    }
}

}  // namespace
}  // namespace lirvex
