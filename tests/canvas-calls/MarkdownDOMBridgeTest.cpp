#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lirvex {
namespace {

namespace B = MarkdownDOMBridge;

CanvasBridgeValue ackValue(const std::string& json) {
    auto value = CanvasBridgeValue::json(json);
    if (!value) ADD_FAILURE() << "fixture is not JSON: " << json;
    return value.value_or(CanvasBridgeValue::null());
}

const B::Command prefixCommand{
    .documentID = "doc/\"1\"",
    .documentLoadEpoch = 18446744073709551615u,
    .webContentEpoch = 2,
    .targetToken = 9007199254740993u,
    .expectedBaseToken = std::nullopt,
    .commandKind = "set",
    .batchOrdinal = 0,
    .targetPhase = B::PrefixPhase{.mounted = 40, .total = 300},
};

TEST(MarkdownDOMBridgeTest, ArgumentObjectHasTheFourteenMembers) {
    auto prefix = B::arguments(prefixCommand, 40, std::nullopt, false, 0);
    EXPECT_EQ(prefix.size(), 14u);
    EXPECT_EQ(CanvasBridgeValue::object(prefix),
              ackValue(R"({"documentID":"doc/\"1\"","documentLoadEpoch":"18446744073709551615","webContentEpoch":"2",)"
                       R"("targetToken":"9007199254740993","expectedBaseToken":"","commandKind":"set","batchOrdinal":0,)"
                       R"("phase":"prefix","mounted":40,"total":300,"blockCount":40,"paintGeneration":null,)"
                       R"("waitForPaint":false,"taskMutationLifecycleGeneration":"0"})"));

    B::Command complete = prefixCommand;
    complete.expectedBaseToken = 0;
    complete.commandKind = "append";
    complete.batchOrdinal = 7;
    complete.targetPhase = B::CompletePhase{};
    EXPECT_EQ(CanvasBridgeValue::object(B::arguments(complete, 12, 18446744073709551615u, true, 5)),
              ackValue(R"({"documentID":"doc/\"1\"","documentLoadEpoch":"18446744073709551615","webContentEpoch":"2",)"
                       R"("targetToken":"9007199254740993","expectedBaseToken":"0","commandKind":"append","batchOrdinal":7,)"
                       R"("phase":"complete","mounted":12,"total":12,"blockCount":12,"paintGeneration":"18446744073709551615",)"
                       R"("waitForPaint":true,"taskMutationLifecycleGeneration":"5"})"));
}

const std::string acceptedAnswer =
    R"({"status":"accepted","webContentEpoch":"3","targetToken":9,"batchOrdinal":0,"blockCount":5,)"
    R"("applyDurationMilliseconds":1.5,"phase":"complete","renderToken":"9","message":""})";

// The accepted answer with one member replaced (or removed when `member` is null).
CanvasBridgeValue answerWith(const std::string& key, const char* member) {
    auto payload = *CanvasBridgePayload::fromValue(ackValue(acceptedAnswer));
    if (member) {
        payload.set(key, ackValue(member));
    } else {
        payload.fields.erase(key);
    }
    return payload.value();
}

TEST(MarkdownDOMBridgeTest, DecodesReadableAnswers) {
    const B::Acknowledgement accepted{.status = B::Accepted{}, .webContentEpoch = 3, .targetToken = 9,
                                      .phase = B::CompletePhase{}, .batchOrdinal = 0, .blockCount = 5,
                                      .applyDurationMilliseconds = 1.5};
    EXPECT_EQ(B::decodeAck(ackValue(acceptedAnswer)), accepted);

    struct Row {
        const char* key;
        const char* member;
        B::Acknowledgement expected;
    };
    auto with = [&](auto change) {
        auto ack = accepted;
        change(ack);
        return ack;
    };
    const Row rows[] = {
        {"status", R"("baseMismatch")", with([](auto& a) { a.status = B::BaseMismatch{}; })},
        {"applyDurationMilliseconds", R"("2.25")", with([](auto& a) { a.applyDurationMilliseconds = 2.25; })},
        {"applyDurationMilliseconds", "true", with([](auto& a) { a.applyDurationMilliseconds = 1; })},
        {"targetToken", R"("18446744073709551615")", with([](auto& a) { a.targetToken = 18446744073709551615u; })},
        {"batchOrdinal", R"("-2")", with([](auto& a) { a.batchOrdinal = -2; })},
        {"message", nullptr, accepted},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(B::decodeAck(answerWith(row.key, row.member)), row.expected) << row.key << " = " << (row.member ? row.member : "removed");
    }

    auto prefix = *CanvasBridgePayload::fromValue(ackValue(acceptedAnswer));
    prefix.set("phase", CanvasBridgeValue::string("prefix"));
    prefix.set("mounted", CanvasBridgeValue::string("40"));
    prefix.set("total", CanvasBridgeValue::number(300));
    EXPECT_EQ(B::decodeAck(prefix.value()).phase, (B::Phase{B::PrefixPhase{.mounted = 40, .total = 300}}));
}

TEST(MarkdownDOMBridgeTest, FailedStatusCarriesThePageMessageOrTheDefault) {
    struct Row {
        const char* message;  // null: no member
        const char* expected;
    };
    const Row rows[] = {
        {nullptr, "DOM mutation 失败"},
        {R"("")", ""},
        {"5", "DOM mutation 失败"},
        {"null", "DOM mutation 失败"},
        {R"("base token 不匹配")", "base token 不匹配"},
    };
    for (const auto& row : rows) {
        auto payload = *CanvasBridgePayload::fromValue(answerWith("status", R"("failed")"));
        if (row.message) {
            payload.set("message", ackValue(row.message));
        } else {
            payload.fields.erase("message");
        }
        EXPECT_EQ(B::decodeAck(payload.value()).status, (B::Status{B::Failed{row.expected}}))
            << (row.message ? row.message : "no message");
    }
}

TEST(MarkdownDOMBridgeTest, UnreadableAnswersAreMalformed) {
    struct Row {
        const char* key;
        const char* member;  // null: removed
    };
    const Row rows[] = {
        {"status", nullptr}, {"status", "1"}, {"status", R"("rejected")"}, {"status", R"("Accepted")"},
        {"webContentEpoch", nullptr}, {"webContentEpoch", R"("-3")"}, {"targetToken", "null"},
        {"batchOrdinal", R"("x")"}, {"blockCount", nullptr}, {"applyDurationMilliseconds", R"("fast")"},
        {"applyDurationMilliseconds", nullptr}, {"phase", nullptr}, {"phase", R"("Complete")"},
        {"phase", R"("prefix")"},  // without "mounted" and "total"
    };
    auto expectMalformed = [](const CanvasBridgeValue& answer, const std::string& what) {
        try {
            B::decodeAck(answer);
            ADD_FAILURE() << what << " decoded";
        } catch (const MarkdownDOMBridgeError& error) {
            EXPECT_EQ(error.kind(), MarkdownDOMBridgeError::Kind::malformedAck) << what;
            EXPECT_STREQ(error.what(), "WebContent 返回了无效的 DOM 回执") << what;
            EXPECT_EQ(error.userMessage(), "WebContent 返回了无效的 DOM 回执") << what;
        }
    };
    for (const auto& row : rows) {
        expectMalformed(answerWith(row.key, row.member), std::string(row.key) + " = " + (row.member ? row.member : "removed"));
    }
    for (const char* answer : {R"("accepted")", "[]", "null", "{}", "3"}) expectMalformed(ackValue(answer), answer);

    // A prefix phase with only one of its counts.
    auto prefix = *CanvasBridgePayload::fromValue(answerWith("phase", R"("prefix")"));
    prefix.set("mounted", CanvasBridgeValue::number(4));
    expectMalformed(prefix.value(), "prefix without total");
}

TEST(MarkdownDOMBridgeTest, RejectionDescriptions) {
    EXPECT_STREQ(MarkdownDOMBridgeError::rejected("").what(), "WebContent 拒绝了 DOM 命令");
    EXPECT_EQ(MarkdownDOMBridgeError::rejected("").kind(), MarkdownDOMBridgeError::Kind::rejected);
    EXPECT_EQ(MarkdownDOMBridgeError::rejected("页面已切换").userMessage(), "页面已切换");
    EXPECT_EQ(MarkdownDOMBridgeError::rejected("").rejectionMessage(), "");
}

}  // namespace
}  // namespace lirvex
