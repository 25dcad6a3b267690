/*
 * Hands out a document's pending HTML blocks in order, as JSON-array batches under byte and block
 * limits. All state sits behind one mutex: the blocks, the index of the next block, the cancel
 * flag and the `prepared` lease. A batch advances the index only after its payload lease is
 * granted. The last batch or a cancel drops the blocks and the `prepared` lease.
 */
#include "LirvexCore/loading/ProgressiveRenderSession.h"

#include "LirvexCore/foundation/CancellationError.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"

namespace lirvex {

ProgressiveRenderSession::ProgressiveRenderSession(std::vector<std::string> blocks,
                                                   std::shared_ptr<DocumentPipelineResourceLease> preparedLease,
                                                   std::shared_ptr<DocumentPipelineDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)), blocks_(std::move(blocks)), preparedLease_(std::move(preparedLease)) {
    // The lease is sized by the blocks' total UTF-8 length. If it throws, the constructor never
    // counts the session as created, so the destructor's matching count does not run either.
    if (!preparedLease_) {
        std::int64_t total = 0;
        for (const auto& block : blocks_) total += static_cast<std::int64_t>(block.size());
        preparedLease_ = diagnostics_->acquire(DocumentPipelineResource::prepared, total);
    }
    diagnostics_->didCreateRenderSession();
}

// Paired with the count taken in the constructor.
ProgressiveRenderSession::~ProgressiveRenderSession() { diagnostics_->didDestroyRenderSession(); }

std::optional<ProgressiveRenderSession::Batch> ProgressiveRenderSession::nextBatch(std::int64_t maximumBytes,
                                                                                  std::int64_t maximumBlocks) {
    std::lock_guard lock(mutex_);
    // Checked before anything else, so a cancelled session throws even when no block is left.
    if (isCancelled_) throw CancellationError();
    auto count = static_cast<std::int64_t>(blocks_.size());
    // The batch is built against a local index and committed only once its payload is leased: a
    // call that fails part-way must not lose the blocks it had looked at.
    auto index = nextIndex_;
    if (index >= count) return std::nullopt;

    std::string payload = "[";
    // `total` counts every byte of the final payload, both brackets included, so it is the length
    // leased below.
    std::int64_t total = 2;  // the brackets
    std::int64_t taken = 0;
    while (index < count && taken < maximumBlocks) {
        const auto& block = blocks_[static_cast<std::size_t>(index)];
        if (!Unicode::isValidUTF8(block)) throw RenderSessionError(RenderSessionError::Kind::payloadEncodingFailed);
        auto fragment = JSONWriter::quote(block);
        auto length = static_cast<std::int64_t>(fragment.size());
        // The first block is taken even if it alone exceeds the limit. For example, with a limit
        // of 100, a total of 60 and a next fragment of 45, the check gives 60 + 1 + 45 = 106, so
        // the batch ends with one block.
        if (taken > 0 && total + 1 + length > maximumBytes) break;
        if (taken > 0) {
            payload.push_back(',');
            ++total;
        }
        payload += fragment;
        total += length;
        ++index;
        ++taken;
        if (total >= maximumBytes) break;
    }
    // Reached only when `maximumBlocks` is below 1, since the first block is always taken
    // otherwise.
    if (taken == 0) return std::nullopt;
    payload.push_back(']');

    // If this lease throws, `nextIndex_` has not moved yet, so the same blocks come back on a
    // retry.
    auto payloadLease = diagnostics_->acquire(DocumentPipelineResource::payload, total);
    nextIndex_ = index;
    Batch batch{std::move(payload), taken, total, index == count, std::move(payloadLease)};
    // With the blocks cleared and the index back at 0, later calls find no blocks and return none.
    if (batch.isLast) {
        blocks_.clear();
        preparedLease_.reset();
        nextIndex_ = 0;
    }
    return batch;
}

void ProgressiveRenderSession::cancel() {
    std::lock_guard lock(mutex_);
    isCancelled_ = true;
    // Later `nextBatch` calls throw instead of returning none; the waiting blocks' `prepared`
    // bytes are given back at once.
    blocks_.clear();
    preparedLease_.reset();
    nextIndex_ = 0;
}

}  // namespace lirvex
