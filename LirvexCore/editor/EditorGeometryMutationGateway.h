#pragma once

// The one place through which the editor commits every geometry-changing mutation. Each commit
// that changes geometry advances the layout generation (the projection generation for viewport
// changes); geometry stamped with an older generation is stale. Used on the editor's
// user-interface thread; no locks.

#include "LirvexCore/foundation/NSRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

enum class EditorLayoutCommitKind { contentEdit, semanticReconcile, carrierMetrics, viewportProjection };

struct EditorLayoutCommit {
    EditorLayoutCommitKind kind = EditorLayoutCommitKind::contentEdit;
    std::string documentID;
    std::uint64_t documentGeneration = 0;
    std::uint64_t revision = 0;
    std::uint64_t previousLayoutGeneration = 0;
    std::uint64_t layoutGeneration = 0;
    std::vector<NSRange> geometryAffectedRanges;
    std::optional<NSRange> characterEditedRange;
    bool geometryChanged = false;

    friend bool operator==(const EditorLayoutCommit&, const EditorLayoutCommit&) = default;
};

class EditorGeometryMutationGateway {
public:
    struct Diagnostics {
        std::int64_t commits = 0;           // commits that changed geometry
        std::int64_t unchangedCommits = 0;  // commits that did not
        std::int64_t contentCommits = 0;
        std::int64_t semanticCommits = 0;
        std::int64_t carrierMetricCommits = 0;
        std::int64_t viewportCommits = 0;

        friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
    };

    static constexpr const char* unboundDocumentID = "unbound";

    std::uint64_t layoutGeneration() const { return layoutGeneration_; }
    std::uint64_t projectionGeneration() const { return projectionGeneration_; }
    const std::string& documentID() const { return documentID_; }
    std::uint64_t documentGeneration() const { return documentGeneration_; }
    const Diagnostics& diagnostics() const { return diagnostics_; }
    const std::optional<EditorLayoutCommit>& lastCommit() const { return lastCommit_; }

    EditorLayoutCommit commit(EditorLayoutCommitKind kind, std::uint64_t revision, std::vector<NSRange> affectedRanges,
                              std::optional<NSRange> characterEditedRange, bool geometryChanged);
    // Binds the gateway to a document; generations, counters and the last commit stay.
    void configure(std::string documentID, std::uint64_t documentGeneration);
    // Clears the counters and the last commit. The generations keep counting, so geometry stamped
    // for an earlier document can never pass as current.
    void resetForDocument();

private:
    std::uint64_t layoutGeneration_ = 0;
    std::uint64_t projectionGeneration_ = 0;
    std::string documentID_ = unboundDocumentID;
    std::uint64_t documentGeneration_ = 0;
    Diagnostics diagnostics_;
    std::optional<EditorLayoutCommit> lastCommit_;
};

}  // namespace lirvex
