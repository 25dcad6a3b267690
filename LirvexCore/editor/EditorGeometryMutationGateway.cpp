/*
 * Stamps each layout commit with the bound document and the generations. Only commits that change
 * geometry advance anything: the three layout kinds bump the layout generation and the viewport
 * kind bumps the projection generation, each also raising its own counter. Every commit, changed
 * or not, becomes the last commit. Generations survive `configure` and `resetForDocument`, so they
 * only grow across documents, wrapping only on unsigned overflow.
 */
#include "LirvexCore/editor/EditorGeometryMutationGateway.h"

#include <utility>

namespace lirvex {

EditorLayoutCommit EditorGeometryMutationGateway::commit(EditorLayoutCommitKind kind, std::uint64_t revision,
                                                         std::vector<NSRange> affectedRanges,
                                                         std::optional<NSRange> characterEditedRange,
                                                         bool geometryChanged) {
    // Taken before any increment, so an unchanged or viewport commit records
    // previousLayoutGeneration equal to layoutGeneration; only contentEdit, semanticReconcile and
    // carrierMetrics make them differ by one.
    const std::uint64_t previous = layoutGeneration_;
    if (!geometryChanged) {
        ++diagnostics_.unchangedCommits;
    } else {
        ++diagnostics_.commits;
        // Generations wrap around (unsigned arithmetic) instead of overflowing.
        switch (kind) {
            case EditorLayoutCommitKind::contentEdit:
                ++layoutGeneration_;
                ++diagnostics_.contentCommits;
                break;
            case EditorLayoutCommitKind::semanticReconcile:
                ++layoutGeneration_;
                ++diagnostics_.semanticCommits;
                break;
            case EditorLayoutCommitKind::carrierMetrics:
                ++layoutGeneration_;
                ++diagnostics_.carrierMetricCommits;
                break;
            case EditorLayoutCommitKind::viewportProjection:
                ++projectionGeneration_;
                ++diagnostics_.viewportCommits;
                break;
        }
    }
    // The record carries the layout generation only; a viewport commit's new projection generation
    // is read through projectionGeneration().
    EditorLayoutCommit record{kind,
                              documentID_,
                              documentGeneration_,
                              revision,
                              previous,
                              layoutGeneration_,
                              std::move(affectedRanges),
                              characterEditedRange,
                              geometryChanged};
    // An unchanged commit also replaces the stored last commit.
    lastCommit_ = record;
    return record;
}

void EditorGeometryMutationGateway::configure(std::string documentID, std::uint64_t documentGeneration) {
    documentID_ = std::move(documentID);
    documentGeneration_ = documentGeneration;
}

void EditorGeometryMutationGateway::resetForDocument() {
    diagnostics_ = Diagnostics{};
    lastCommit_.reset();
}

}  // namespace lirvex
