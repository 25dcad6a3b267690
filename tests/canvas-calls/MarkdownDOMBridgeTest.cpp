/*
 * Tests the bridge that turns a Markdown DOM command into the argument object for the page and
 * reads the page's acknowledgement back. arguments combines the command with a block count, an
 * optional paint generation, a wait flag and a task mutation generation into fourteen members,
 * with 64-bit values written as decimal text. decodeAck reads status, web content epoch, target
 * token, phase, batch ordinal, block count and apply duration from the answer, but takes the
 * semantic identity from the command it is given. A failed status becomes a DOM-apply render
 * failure, and any unreadable answer throws a BridgeError of kind malformedAck.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace lirvex {
namespace {

namespace B = MarkdownDOMBridge;
using Phase = MarkdownDOMPresentationPhase;

// A fixture that is not JSON records a test failure and becomes null, so the test goes on and
// fails at the comparison instead of aborting.
CanvasBridgeValue ackValue(const std::string& json) {
    auto value = CanvasBridgeValue::json(json);
    if (!value) ADD_FAILURE() << "fixture is not JSON: " << json;
    return value.value_or(CanvasBridgeValue::null());
}

// Builds an identity from document, load epoch and revision; the content digest and parser
// configuration are fixed, so two identities differ only in these three.
MarkdownSemanticIdentity identity(std::string documentID, std::uint64_t loadEpoch, std::uint64_t revision) {
    return MarkdownSemanticIdentity({std::move(documentID), loadEpoch},
                                    MarkdownContentVersion{{revision, ContentDigest("# Title\n")}, std::nullopt},
                                    MarkdownParserConfiguration{1, "0.29.0.gfm.13", {"table", "tasklist"}});
}

// A first command of a revision: the first 40 of 300 blocks, nothing known to be shown.
const MarkdownDOMCommand prefixCommand{
    .requestID = 12,
    .semanticIdentity = identity("doc/\"1\"", 18446744073709551615u, 4),
    .webContentEpoch = 2,
    .targetToken = 9007199254740993u,
    .expectedBaseToken = std::nullopt,
    .commandKind = MarkdownDOMCommandKind::set,
    .batchOrdinal = 0,
    .targetPhase = Phase::prefix(40, 300),
    .renderArtifact = {77},
};

// Copies prefixCommand and applies one edit, so each row states only what differs from it.
MarkdownDOMCommand changed(std::function<void(MarkdownDOMCommand&)> change) {
    auto command = prefixCommand;
    change(command);
    return command;
}

TEST(MarkdownDOMBridgeTest, ArgumentObjectOfEachCommandKind) {
    struct Row {
        const char* name;
        MarkdownDOMCommand command;
        std::int64_t blockCount;
        std::optional<std::uint64_t> paintGeneration;
        bool waitForPaint;
        std::uint64_t taskMutationLifecycleGeneration;
        const char* expected;
    };
    // expectedBaseToken is written as empty text when absent but as "0" for zero, and
    // paintGeneration is null or decimal text. A complete phase writes the block count as both
    // mounted and total (12 and 12), while a prefix phase takes them from the phase, as the patch
    // row's 160 and 161 beside block count 2 show.
    const Row rows[] = {
        {"set of a prefix, no base, no paint generation", prefixCommand, 40, std::nullopt, false, 0,
         R"({"documentID":"doc/\"1\"","documentLoadEpoch":"18446744073709551615","webContentEpoch":"2",)"
         R"("targetToken":"9007199254740993","expectedBaseToken":"","commandKind":"set","batchOrdinal":0,)"
         R"("phase":"prefix","mounted":40,"total":300,"blockCount":40,"paintGeneration":null,)"
         R"("waitForPaint":false,"taskMutationLifecycleGeneration":"0"})"},
        {"append completing the revision",
         changed([](auto& c) {
             // A base token of zero must stay distinct on the wire from having no base token.
             c.expectedBaseToken = 0;
             c.commandKind = MarkdownDOMCommandKind::append;
             c.batchOrdinal = 7;
             c.targetPhase = Phase::complete();
         }),
         12, 18446744073709551615u, true, 5,
         R"({"documentID":"doc/\"1\"","documentLoadEpoch":"18446744073709551615","webContentEpoch":"2",)"
         R"("targetToken":"9007199254740993","expectedBaseToken":"0","commandKind":"append","batchOrdinal":7,)"
         R"("phase":"complete","mounted":12,"total":12,"blockCount":12,"paintGeneration":"18446744073709551615",)"
         R"("waitForPaint":true,"taskMutationLifecycleGeneration":"5"})"},
        {"update of an empty document",
         changed([](auto& c) {
             // With a complete phase and a block count of 0, mounted and total both come out as 0.
             c.semanticIdentity = identity("文档", 0, 1);
             c.webContentEpoch = 0;
             c.targetToken = 1;
             c.expectedBaseToken = 41;
             c.commandKind = MarkdownDOMCommandKind::update;
             c.targetPhase = Phase::complete();
         }),
         0, 3, false, 18446744073709551615u,
         R"({"documentID":"文档","documentLoadEpoch":"0","webContentEpoch":"0","targetToken":"1",)"
         R"("expectedBaseToken":"41","commandKind":"update","batchOrdinal":0,"phase":"complete","mounted":0,)"
         R"("total":0,"blockCount":0,"paintGeneration":"3","waitForPaint":false,)"
         R"("taskMutationLifecycleGeneration":"18446744073709551615"})"},
        {"patch, the phase's counts apart from the payload's",
         changed([](auto& c) {
             c.targetToken = 6;
             c.expectedBaseToken = 5;
             c.commandKind = MarkdownDOMCommandKind::patch;
             c.targetPhase = Phase::prefix(160, 161);
         }),
         2, std::nullopt, true, 9,
         R"({"documentID":"doc/\"1\"","documentLoadEpoch":"18446744073709551615","webContentEpoch":"2",)"
         R"("targetToken":"6","expectedBaseToken":"5","commandKind":"patch","batchOrdinal":0,)"
         R"("phase":"prefix","mounted":160,"total":161,"blockCount":2,"paintGeneration":null,)"
         R"("waitForPaint":true,"taskMutationLifecycleGeneration":"9"})"},
    };
    for (const auto& row : rows) {
        auto arguments = B::arguments(row.command, row.blockCount, row.paintGeneration, row.waitForPaint,
                                      row.taskMutationLifecycleGeneration);
        // Every row has fourteen members, so absent values are still written, as null or as empty
        // text.
        EXPECT_EQ(arguments.size(), 14u) << row.name;
        EXPECT_EQ(CanvasBridgeValue::object(arguments), ackValue(row.expected)) << row.name;
    }
}

// The answer mixes text and numbers for the 64-bit fields (webContentEpoch "3", targetToken 9),
// and renderToken and message are not among the members set in the expected ack below.
const std::string acceptedAnswer =
    R"({"status":"accepted","webContentEpoch":"3","targetToken":9,"batchOrdinal":0,"blockCount":5,)"
    R"("applyDurationMilliseconds":1.5,"phase":"complete","renderToken":"9","message":""})";

// The accepted answer with one member replaced (or removed when `member` is null).
CanvasBridgeValue answerWith(const std::string& key, const char* member) {
    // Decodes a fresh copy on each call, so an edit never leaks into the next row.
    auto payload = *CanvasBridgePayload::fromValue(ackValue(acceptedAnswer));
    if (member) {
        payload.set(key, ackValue(member));
    } else {
        payload.fields.erase(key);
    }
    return payload.value();
}

TEST(MarkdownDOMBridgeTest, DecodesReadableAnswers) {
    const MarkdownDOMAck accepted{.status = MarkdownDOMAckStatus::accepted(),
                                  .semanticIdentity = prefixCommand.semanticIdentity,
                                  .webContentEpoch = 3,
                                  .targetToken = 9,
                                  .phase = Phase::complete(),
                                  .batchOrdinal = 0,
                                  .blockCount = 5,
                                  .applyDurationMilliseconds = 1.5};
    // The identity comes from prefixCommand, while epoch 3 and target token 9 come from the
    // answer.
    EXPECT_EQ(B::decodeAck(ackValue(acceptedAnswer), prefixCommand), accepted);

    struct Row {
        const char* key;
        const char* member;
        MarkdownDOMAck expected;
    };
    auto with = [&](auto change) {
        auto ack = accepted;
        change(ack);
        return ack;
    };
    // Numbers are accepted as text ("2.25", "-2", 2^64−1) and true reads as 1. batchOrdinal is
    // signed, so -2 is kept, and a missing message does not matter for an accepted status.
    const Row rows[] = {
        {"status", R"("baseMismatch")", with([](auto& a) { a.status = MarkdownDOMAckStatus::baseMismatch(); })},
        {"applyDurationMilliseconds", R"("2.25")", with([](auto& a) { a.applyDurationMilliseconds = 2.25; })},
        {"applyDurationMilliseconds", "true", with([](auto& a) { a.applyDurationMilliseconds = 1; })},
        {"targetToken", R"("18446744073709551615")", with([](auto& a) { a.targetToken = 18446744073709551615u; })},
        {"batchOrdinal", R"("-2")", with([](auto& a) { a.batchOrdinal = -2; })},
        {"message", nullptr, accepted},
        // What the page says of the document is not read: the identity is the command's.
        {"documentID", R"("another")", accepted},
        {"documentLoadEpoch", R"("99")", accepted},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(B::decodeAck(answerWith(row.key, row.member), prefixCommand), row.expected)
            << row.key << " = " << (row.member ? row.member : "removed");
    }

    // A prefix phase needs mounted and total beside it; either may be text or a number, as "40"
    // and 300 show.
    auto prefix = *CanvasBridgePayload::fromValue(ackValue(acceptedAnswer));
    prefix.set("phase", CanvasBridgeValue::string("prefix"));
    prefix.set("mounted", CanvasBridgeValue::string("40"));
    prefix.set("total", CanvasBridgeValue::number(300));
    EXPECT_EQ(B::decodeAck(prefix.value(), prefixCommand).phase, Phase::prefix(40, 300));

    // The same answer for another command carries that command's identity, and nothing else of it.
    const auto other = changed([](auto& c) {
        c.semanticIdentity = identity("doc-2", 1, 7);
        c.targetToken = 1;
        c.batchOrdinal = 3;
    });
    // The answer's target token 9 and batch ordinal 0 are kept, not the command's 1 and 3.
    EXPECT_EQ(B::decodeAck(ackValue(acceptedAnswer), other),
              with([&](auto& a) { a.semanticIdentity = identity("doc-2", 1, 7); }));
}

TEST(MarkdownDOMBridgeTest, FailedStatusIsAFailureOfTheDOMApplyStage) {
    struct Row {
        const char* message;  // null: no member
        const char* expected;
    };
    // A missing or non-string message (5, null) falls back to the generic failure text, while an
    // empty string is kept as given.
    const Row rows[] = {
        {nullptr, "DOM mutation 失败"},
        {R"("")", ""},
        {"5", "DOM mutation 失败"},
        {"null", "DOM mutation 失败"},
        {R"("正文 mutation 拒绝命令")", "正文 mutation 拒绝命令"},
    };
    for (const auto& row : rows) {
        // Starts from the accepted answer, so every other member is readable and only the status
        // and message vary.
        auto payload = *CanvasBridgePayload::fromValue(answerWith("status", R"("failed")"));
        if (row.message) {
            payload.set("message", ackValue(row.message));
        } else {
            payload.fields.erase("message");
        }
        const auto ack = B::decodeAck(payload.value(), prefixCommand);
        EXPECT_EQ(ack.status, MarkdownDOMAckStatus::failed(
                                  MarkdownRenderFailure{MarkdownRenderFailureStage::domApply, row.expected}))
            << (row.message ? row.message : "no message");
        // Even a failed ack carries the command's identity.
        EXPECT_EQ(ack.semanticIdentity, prefixCommand.semanticIdentity);
    }
}

TEST(MarkdownDOMBridgeTest, UnreadableAnswersAreMalformed) {
    struct Row {
        const char* key;
        const char* member;  // null: removed
    };
    // Status and phase names are matched exactly, so "Accepted" and "Complete" fail, and a
    // negative web content epoch is unreadable.
    const Row rows[] = {
        {"status", nullptr}, {"status", "1"}, {"status", R"("rejected")"}, {"status", R"("Accepted")"},
        {"webContentEpoch", nullptr}, {"webContentEpoch", R"("-3")"}, {"targetToken", "null"},
        {"batchOrdinal", R"("x")"}, {"blockCount", nullptr}, {"applyDurationMilliseconds", R"("fast")"},
        {"applyDurationMilliseconds", nullptr}, {"phase", nullptr}, {"phase", R"("Complete")"},
        {"phase", R"("prefix")"},  // without "mounted" and "total"
    };
    // Passes only if decodeAck throws a BridgeError of kind malformedAck whose what() and
    // userMessage() both give the fixed description. Returning normally is recorded as a failure,
    // and any other exception type escapes the catch and fails the test.
    auto expectMalformed = [](const CanvasBridgeValue& answer, const std::string& what) {
        try {
            B::decodeAck(answer, prefixCommand);
            ADD_FAILURE() << what << " decoded";
        } catch (const B::BridgeError& error) {
            EXPECT_EQ(error.kind(), B::BridgeError::Kind::malformedAck) << what;
            EXPECT_STREQ(error.what(), "WebContent 返回了无效的 DOM 回执") << what;
            EXPECT_EQ(error.userMessage(), "WebContent 返回了无效的 DOM 回执") << what;
        }
    };
    for (const auto& row : rows) {
        expectMalformed(answerWith(row.key, row.member), std::string(row.key) + " = " + (row.member ? row.member : "removed"));
    }
    // The answer must be an object with every member: a bare status string, an array, null, a
    // number and an empty object are all malformed.
    for (const char* answer : {R"("accepted")", "[]", "null", "{}", "3"}) expectMalformed(ackValue(answer), answer);

    // A prefix phase with only one of its counts.
    auto prefix = *CanvasBridgePayload::fromValue(answerWith("phase", R"("prefix")"));
    // Only mounted is set, so total is missing.
    prefix.set("mounted", CanvasBridgeValue::number(4));
    expectMalformed(prefix.value(), "prefix without total");
    // A failed answer is read whole before its status counts.
    auto failed = *CanvasBridgePayload::fromValue(answerWith("status", R"("failed")"));
    failed.fields.erase("blockCount");
    expectMalformed(failed.value(), "failed without blockCount");
}

TEST(MarkdownDOMBridgeTest, RejectionDescriptions) {
    // what() is the fixed rejection description whatever the page said, while userMessage returns
    // the page's message and rejectionMessage gives it back unchanged, which is empty here.
    EXPECT_STREQ(B::BridgeError::rejected("").what(), "WebContent 拒绝了 DOM 命令");
    EXPECT_EQ(B::BridgeError::rejected("").kind(), B::BridgeError::Kind::rejected);
    EXPECT_EQ(B::BridgeError::rejected("页面已切换").userMessage(), "页面已切换");
    EXPECT_EQ(B::BridgeError::rejected("").rejectionMessage(), "");
}

}  // namespace
}  // namespace lirvex
