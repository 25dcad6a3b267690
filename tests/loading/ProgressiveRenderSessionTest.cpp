// Progressive render sessions: how blocks are cut into JSON batches by bytes and count, what the
// pools hold along the way, cancellation, and that a refused or failed batch loses no block.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

// Keeps the parts of a batch that the cases spell out. drain checks encodedBytes and the lease
// itself before it copies a batch here.
struct ExpectedBatch {
    std::string payload;  // written by hand from the blocks
    std::int64_t blockCount;
    bool isLast;
};

// Calls nextBatch until it returns none. It checks that every batch's byte count equals its
// payload size and the size of its lease.
std::vector<ExpectedBatch> drain(ProgressiveRenderSession& session, std::int64_t maximumBytes,
                                 std::int64_t maximumBlocks) {
    std::vector<ExpectedBatch> batches;
    while (auto batch = session.nextBatch(maximumBytes, maximumBlocks)) {
        EXPECT_EQ(batch->encodedBytes, static_cast<std::int64_t>(batch->payload.size()));
        EXPECT_EQ(batch->payloadLease->bytes(), batch->encodedBytes);
        batches.push_back({batch->payload, batch->blockCount, batch->isLast});
        if (batches.size() > 100) break;  // a session that never ends fails below instead of hanging
    }
    return batches;
}

// EXPECT_EQ on vectors of batches needs this equality, and PrintTo makes gtest show a mismatched
// batch as its payload, count and last mark.
bool operator==(const ExpectedBatch& a, const ExpectedBatch& b) {
    return a.payload == b.payload && a.blockCount == b.blockCount && a.isLast == b.isLast;
}

void PrintTo(const ExpectedBatch& batch, std::ostream* out) {
    *out << batch.payload << " (" << batch.blockCount << (batch.isLast ? ", last)" : ")");
}

// A payload's size is "[" plus fragments joined by commas plus "]". Two 10-byte fragments make 23,
// which fits both 25 and exactly 23, and a third makes 34. A block is added only while the total
// stays within the limit, but a batch always takes at least one block. Escaped bytes count toward
// the limit.
TEST(ProgressiveRenderSessionBatches, FollowTheByteAndBlockLimits) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::int64_t maximumBytes;
        std::int64_t maximumBlocks;
        std::vector<ExpectedBatch> batches;
    };
    // "abcdefgh" is written as a 10-byte fragment: eight letters and two quotes.
    const std::vector<Case> cases = {
        {"two fragments of 10 fit 25 bytes, a third would make 34",
         {"abcdefgh", "ijklmnop", "qrstuvwx"}, 25, 10,
         {{R"(["abcdefgh","ijklmnop"])", 2, false}, {R"(["qrstuvwx"])", 1, true}}},
        {"a batch stops once it reaches the limit exactly",
         {"abcdefgh", "ijklmnop", "qrstuvwx"}, 23, 10,
         {{R"(["abcdefgh","ijklmnop"])", 2, false}, {R"(["qrstuvwx"])", 1, true}}},
        {"everything fits one batch", {"abcdefgh", "ijklmnop", "qrstuvwx"}, 1000, 10,
         {{R"(["abcdefgh","ijklmnop","qrstuvwx"])", 3, true}}},
        {"the block limit cuts before the byte limit", {"a", "b", "c"}, 1000, 2,
         {{R"(["a","b"])", 2, false}, {R"(["c"])", 1, true}}},
        {"0 bytes: one block per batch", {"a", "b"}, 0, 10, {{R"(["a"])", 1, false}, {R"(["b"])", 1, true}}},
        {"a block larger than the limit comes out alone", {"x", "a much longer block than allowed", "y"}, 8, 10,
         {{R"(["x"])", 1, false}, {R"(["a much longer block than allowed"])", 1, false}, {R"(["y"])", 1, true}}},
        {"slashes are escaped and counted", {"<p>a/b</p>", "</div>"}, 1000, 10,
         {{R"(["<p>a\/b<\/p>","<\/div>"])", 2, true}}},
        {"quotes, backslashes and control characters are escaped", {"say \"hi\"\\\n\t\x01"}, 1000, 10,
         {{R"(["say \"hi\"\\\n\t\u0001"])", 1, true}}},
        {"non-ASCII is written raw and counted in UTF-8 bytes", {"\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad"}, 10, 10,
         // "été" is a 7-byte fragment, "中" a 5-byte one: 2 + 7 = 9, + 1 + 5 = 15 > 10
         {{"[\"\xc3\xa9t\xc3\xa9\"]", 1, false}, {"[\"\xe4\xb8\xad\"]", 1, true}}},
        {"an empty block is an empty string", {"", "a"}, 1000, 10, {{R"(["","a"])", 2, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own diagnostics so that the pools start empty.
        auto diagnostics = DocumentPipelineDiagnostics::create();
        // With a null lease the session acquires its own prepared lease, sized by the blocks'
        // bytes.
        ProgressiveRenderSession session(c.blocks, nullptr, diagnostics);
        EXPECT_EQ(drain(session, c.maximumBytes, c.maximumBlocks), c.batches);
    }
}

// A block limit of 0 or below returns none and consumes nothing, so the drain afterwards still
// gets both blocks. A session with no blocks returns none at once instead of an empty last batch.
TEST(ProgressiveRenderSessionBatches, NoBlockLimitReturnsNoneAndChangesNothing) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    ProgressiveRenderSession session({"a", "b"}, nullptr, diagnostics);
    EXPECT_EQ(session.nextBatch(1000, 0), std::nullopt);
    EXPECT_EQ(session.nextBatch(1000, -1), std::nullopt);
    EXPECT_EQ(drain(session, 1000, 10), (std::vector<ExpectedBatch>{{R"(["a","b"])", 2, true}}));
    ProgressiveRenderSession empty({}, nullptr, diagnostics);
    EXPECT_EQ(empty.nextBatch(1000, 10), std::nullopt);
}

TEST(ProgressiveRenderSessionPools, HoldWaitingBlocksAndEachLiveBatch) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    {
        ProgressiveRenderSession session({"<p>one</p>", "<p>two</p>"}, nullptr, diagnostics);
        auto snapshot = diagnostics->snapshot();
        // Each of the two blocks is 10 bytes: 10 + 10.
        EXPECT_EQ(snapshot.preparedBytes, 20);  // the blocks' HTML bytes
        EXPECT_EQ(snapshot.activeRenderSessions, 1);

        // The payload is "[", a quote, 11 escaped bytes, a quote and "]", which makes 15. That
        // exceeds 10 bytes but still goes out as a lone block.
        auto first = session.nextBatch(10, 10);  // ["<p>one<\/p>"]: 15 bytes
        ASSERT_TRUE(first);
        EXPECT_EQ(first->payload, R"(["<p>one<\/p>"])");
        EXPECT_EQ(diagnostics->snapshot().payloadBytes, 15);
        auto copy = *first;
        first.reset();
        // A copied batch shares the payload lease. The bytes leave the pool only when the last
        // copy is dropped.
        EXPECT_EQ(diagnostics->snapshot().payloadBytes, 15);  // the copy holds the payload's bytes
        copy = {};
        EXPECT_EQ(diagnostics->snapshot().payloadBytes, 0);

        auto last = session.nextBatch(10, 10);
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->isLast);
        EXPECT_EQ(diagnostics->snapshot().preparedBytes, 0);  // the drained session gave its blocks back
        EXPECT_EQ(session.nextBatch(10, 10), std::nullopt);
        session.cancel();  // a drained session can still be cancelled
        // Once cancelled, even a drained session throws on the next call instead of returning
        // none.
        EXPECT_THROW(session.nextBatch(10, 10), CancellationError);
    }
    // Destroying the session leaves no active session behind.
    EXPECT_EQ(diagnostics->snapshot().activeRenderSessions, 0);

    // A lease handed in is held instead of a new one, and only until the session lets it go.
    auto lease = diagnostics->acquire(DocumentPipelineResource::prepared, 500);
    auto session = std::make_unique<ProgressiveRenderSession>(std::vector<std::string>{"a"}, lease, diagnostics);
    lease.reset();
    // The session now holds the only reference to the lease, so the 500 bytes stay counted until
    // the session is destroyed.
    EXPECT_EQ(diagnostics->snapshot().preparedBytes, 500);
    session.reset();
    EXPECT_EQ(diagnostics->snapshot().preparedBytes, 0);
}

TEST(ProgressiveRenderSessionPools, CreationWithoutRoomFailsAndLeavesNoSession) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    // Leaves exactly 5 prepared bytes free, while the two blocks need 10.
    auto held = diagnostics->acquire(DocumentPipelineResource::prepared, hardLimitBytes(DocumentPipelineResource::prepared) - 5);
    auto error = test::thrownOr<DocumentPipelineBudgetError>(
        [&] { ProgressiveRenderSession session({"12345", "67890"}, nullptr, diagnostics); },
        {DocumentPipelineResource::source, 0, 0});
    EXPECT_STREQ(error.what(), "文档资源预算不足（prepared：请求 10 字节，可用 5 字节）");
    auto snapshot = diagnostics->snapshot();
    // The failed constructor leaves no session counted and the prepared pool at its earlier level.
    EXPECT_EQ(snapshot.activeRenderSessions, 0);
    EXPECT_EQ(snapshot.preparedBytes, hardLimitBytes(DocumentPipelineResource::prepared) - 5);
}

TEST(ProgressiveRenderSessionCancel, FailsLaterBatchesAndReturnsTheBlocksBytes) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    ProgressiveRenderSession session({"a", "b", "c"}, nullptr, diagnostics);
    // A limit of 0 bytes takes one block, so two blocks are still waiting when cancel is called.
    ASSERT_TRUE(session.nextBatch(0, 10));
    session.cancel();
    // Cancelling gives the waiting blocks' prepared bytes back at once.
    EXPECT_EQ(diagnostics->snapshot().preparedBytes, 0);
    EXPECT_THROW(session.nextBatch(1000, 10), CancellationError);
    session.cancel();  // stays cancelled
    // A block limit of 0 normally returns none. Throwing here shows that cancellation is checked
    // first.
    EXPECT_THROW(session.nextBatch(1000, 0), CancellationError);
}

// A batch whose payload the pool refuses used to move the session past its blocks anyway, so the
// page silently missed them. The refused call now leaves the session as it was.
TEST(ProgressiveRenderSessionFailures, ARefusedPayloadLosesNoBlock) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    auto payloadLimit = hardLimitBytes(DocumentPipelineResource::payload);
    ProgressiveRenderSession session({"abcdefgh", "ijklmnop", "qrstuvwx"}, nullptr, diagnostics);
    // Leaves 10 payload bytes free, while the first batch at 25 bytes needs 23.
    auto inFlight = diagnostics->acquire(DocumentPipelineResource::payload, payloadLimit - 10);

    auto error = test::thrownOr<DocumentPipelineBudgetError>([&] { session.nextBatch(25, 10); },
                                                             {DocumentPipelineResource::source, 0, 0});
    EXPECT_STREQ(error.what(), "文档资源预算不足（payload：请求 23 字节，可用 10 字节）");
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, payloadLimit - 10);
    // All three 8-byte blocks are still held.
    EXPECT_EQ(diagnostics->snapshot().preparedBytes, 24);

    inFlight.reset();  // the batches in flight were applied
    // After room is made, the same call yields the same batches as the uncontended case, starting
    // from the first block.
    EXPECT_EQ(drain(session, 25, 10), (std::vector<ExpectedBatch>{{R"(["abcdefgh","ijklmnop"])", 2, false},
                                                                  {R"(["qrstuvwx"])", 1, true}}));
}

TEST(ProgressiveRenderSessionFailures, ABlockThatIsNotUTF8FailsWithoutLosingTheOthers) {
    auto diagnostics = DocumentPipelineDiagnostics::create();
    // The byte \xff is not valid UTF-8, so the second block cannot be encoded.
    ProgressiveRenderSession session({"ok", "bad \xff byte", "after"}, nullptr, diagnostics);
    auto error = test::thrownOr<ProgressiveRenderSession::RenderSessionError>(
        [&] { session.nextBatch(1000, 10); },
        ProgressiveRenderSession::RenderSessionError(ProgressiveRenderSession::RenderSessionError::Kind{-1}));
    EXPECT_EQ(error.kind(), ProgressiveRenderSession::RenderSessionError::Kind::payloadEncodingFailed);
    // The failed encoding leaves no payload bytes held.
    EXPECT_EQ(diagnostics->snapshot().payloadBytes, 0);
    auto first = session.nextBatch(1000, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"(["ok"])");
    // The bad block stays at the front instead of being skipped, so the next call fails again.
    EXPECT_THROW(session.nextBatch(1000, 1), ProgressiveRenderSession::RenderSessionError);
}

}  // namespace
}  // namespace lirvex
