#pragma once

// Holds the rendered HTML blocks of a document that the reading page has not received yet and
// hands them out in batches, each a compact JSON array of the blocks' HTML strings. The waiting
// blocks' bytes stay leased from the `prepared` pool until the last batch or a cancel; each batch
// leases its payload from the `payload` pool for as long as the batch value lives.

#include "LirvexCore/loading/DocumentPipelineDiagnostics.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex {

class ProgressiveRenderSession {
public:
    struct Batch {
        std::string payload;             // "[" + one JSON string per block, comma-separated + "]"
        std::int64_t blockCount = 0;
        std::int64_t encodedBytes = 0;   // UTF-8 length of `payload`
        bool isLast = false;             // no block remains after this batch
        std::shared_ptr<DocumentPipelineResourceLease> payloadLease;  // `encodedBytes` of the payload pool

        friend bool operator==(const Batch&, const Batch&) = default;
    };

    // A block could not be written as JSON text (its bytes are not UTF-8).
    class RenderSessionError : public std::runtime_error {
    public:
        enum class Kind { payloadEncodingFailed };

        explicit RenderSessionError(Kind kind) : std::runtime_error("payloadEncodingFailed"), kind_(kind) {}
        Kind kind() const { return kind_; }
        friend bool operator==(const RenderSessionError& a, const RenderSessionError& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    // Takes the blocks (UTF-8 HTML, in document order). Without a lease it leases the blocks'
    // total UTF-8 length from the `prepared` pool, throwing DocumentPipelineBudgetError when the
    // pool has no room (no session exists then).
    explicit ProgressiveRenderSession(
        std::vector<std::string> blocks, std::shared_ptr<DocumentPipelineResourceLease> preparedLease = nullptr,
        std::shared_ptr<DocumentPipelineDiagnostics> diagnostics = DocumentPipelineDiagnostics::shared());
    ~ProgressiveRenderSession();
    ProgressiveRenderSession(const ProgressiveRenderSession&) = delete;
    ProgressiveRenderSession& operator=(const ProgressiveRenderSession&) = delete;

    // The next batch, or none when no block is left (or `maximumBlocks` < 1). A batch stops before
    // a block that would take it past `maximumBytes`, except that its first block always goes in,
    // and stops once it reaches `maximumBytes` or `maximumBlocks`. The last batch empties the
    // session and gives back its `prepared` bytes.
    //
    // Throws CancellationError after cancel(); DocumentPipelineBudgetError when the payload pool has
    // no room; RenderSessionError when a block is not UTF-8. A call that throws leaves the session
    // as it was, so a retry (say after batches in flight freed their payload) gets the same blocks.
    std::optional<Batch> nextBatch(std::int64_t maximumBytes, std::int64_t maximumBlocks);

    // Stops the session for good and gives its bytes back.
    void cancel();

private:
    std::shared_ptr<DocumentPipelineDiagnostics> diagnostics_;
    std::mutex mutex_;
    std::vector<std::string> blocks_;
    std::int64_t nextIndex_ = 0;
    bool isCancelled_ = false;
    std::shared_ptr<DocumentPipelineResourceLease> preparedLease_;
};

}  // namespace lirvex
