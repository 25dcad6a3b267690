#pragma once

// How a range that a projection (a table, a resource group, a diagram) occupies in the source is
// carried across one edit, or given up. Pure functions of the range and the edit.

#include "LirvexCore/editor/ContentEditEvent.h"
#include "LirvexCore/foundation/NSRange.h"

#include <cstdint>
#include <optional>

namespace lirvex {

enum class ProjectionRangeConsumer { table, resource, mermaid };

// How an edit stands to a projected range, with the range the projection would occupy after it.
struct ProjectionRangeRelation {
    enum class Case { before, atStart, inside, atEnd, after, crossing, invalid };

    Case kind = Case::invalid;
    NSRange range;  // the payload; meaningful for before, atStart, inside, atEnd and after only

    static ProjectionRangeRelation with(Case kind, NSRange range) { return {kind, range}; }
    static ProjectionRangeRelation crossing() { return {Case::crossing, {}}; }
    static ProjectionRangeRelation invalid() { return {Case::invalid, {}}; }
    std::optional<NSRange> payload() const;

    friend bool operator==(const ProjectionRangeRelation& a, const ProjectionRangeRelation& b) {
        return a.kind == b.kind && a.payload() == b.payload();
    }
};

// What becomes of a projected range.
struct ProjectionRangeDisposition {
    enum class Case {
        retain,      // the range stands unchanged
        shift,       // the projection stays valid at the moved range
        resize,      // the projection keeps its identity with the new extent
        invalidate,  // the range and what was built on it are void
        suppress,    // withdrawn for this step without voiding what was built on it
    };

    Case kind = Case::invalidate;
    NSRange range;  // for retain, shift and resize only

    static ProjectionRangeDisposition with(Case kind, NSRange range) { return {kind, range}; }
    static ProjectionRangeDisposition invalidate() { return {Case::invalidate, {}}; }
    static ProjectionRangeDisposition suppress() { return {Case::suppress, {}}; }
    std::optional<NSRange> payload() const;

    friend bool operator==(const ProjectionRangeDisposition& a, const ProjectionRangeDisposition& b) {
        return a.kind == b.kind && a.payload() == b.payload();
    }
};

// One range carried across one revision step.
struct ProjectionRangeReceipt {
    std::uint64_t fromRevision = 0;
    std::uint64_t toRevision = 0;
    NSRange previousRange;
    ProjectionRangeRelation relation;
    ProjectionRangeDisposition disposition;

    // Where the range would stand after the edit, whatever the disposition; none when the edit
    // crosses the range or the inputs are unusable.
    std::optional<NSRange> mappedRange() const { return relation.payload(); }

    friend bool operator==(const ProjectionRangeReceipt&, const ProjectionRangeReceipt&) = default;
};

namespace ProjectionRangeLedger {

ProjectionRangeRelation relation(NSRange range, const ContentEditEvent& event, std::int64_t newTextLength);

// `retainsIdentityForInternalEdit` is read for tables only: an edit strictly inside a table then
// resizes its range instead of voiding it.
ProjectionRangeDisposition disposition(const ProjectionRangeRelation& relation, ProjectionRangeConsumer consumer,
                                       bool retainsIdentityForInternalEdit);

ProjectionRangeReceipt receipt(NSRange oldRange, std::uint64_t fromRevision, const ContentEditEvent& event,
                               std::int64_t newTextLength, ProjectionRangeConsumer consumer,
                               bool retainsIdentityForInternalEdit);

}  // namespace ProjectionRangeLedger

}  // namespace lirvex
