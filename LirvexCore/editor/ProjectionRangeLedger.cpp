/*
 * Classifies where one edit falls against a projected source range and computes the range the
 * projection would cover afterwards. It then turns that relation into a disposition for the
 * consumer that owns the range. relation validates the inputs and checks the computed range
 * against the new text length. disposition reads only the relation, and receipt runs the two in
 * that order and records both revisions.
 */
#include "LirvexCore/editor/ProjectionRangeLedger.h"

namespace lirvex {

// Crossing and invalid carry no range, so comparing through payload ignores whatever sits in range
// for them.
std::optional<NSRange> ProjectionRangeRelation::payload() const {
    if (kind == Case::crossing || kind == Case::invalid) return std::nullopt;
    return range;
}

std::optional<NSRange> ProjectionRangeDisposition::payload() const {
    if (kind == Case::invalidate || kind == Case::suppress) return std::nullopt;
    return range;
}

namespace ProjectionRangeLedger {

namespace {

using Relation = ProjectionRangeRelation;

// True when a + b fits in 64 bits; every end and every moved or resized value goes through it, and
// an overflow makes the result invalid.
bool add(std::int64_t a, std::int64_t b, std::int64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// The relation with its payload computed, or invalid when a sum overflows.
Relation classify(std::int64_t a, std::int64_t b, std::int64_t h, std::int64_t f, std::int64_t g, std::int64_t l,
                  std::int64_t d) {
    // a, b are the range's location and length and h its end; f, g are the replaced range's
    // location and length and l its end; d is the change in length. Both shifted values are
    // computed up front, and only a branch that uses one checks its flag.
    std::int64_t moved = 0;
    std::int64_t resized = 0;
    const bool canMove = add(a, d, moved);
    const bool canResize = add(b, d, resized);
    auto movedRange = [&](Relation::Case kind) {
        return canMove ? Relation::with(kind, NSRange{moved, b}) : Relation::invalid();
    };
    auto resizedRange = [&](Relation::Case kind) {
        return canResize ? Relation::with(kind, NSRange{a, resized}) : Relation::invalid();
    };
    if (g == 0) {  // a pure insertion: text typed at either end of the range joins it
        if (f < a) return movedRange(Relation::Case::before);
        // For range {10, 5}, inserting 2 characters at 10 or at 15 gives {10, 7}; at 3 it gives
        // before {12, 5}; at 16 it gives after {10, 5}.
        if (f == a) return resizedRange(Relation::Case::atStart);
        if (f < h) return resizedRange(Relation::Case::inside);
        if (f == h) return resizedRange(Relation::Case::atEnd);
        return Relation::with(Relation::Case::after, NSRange{a, b});
    }
    // Replacing {4, 6} with 2 characters (d = -4) ends at the start of {10, 5}, so it gives
    // atStart {6, 5}.
    if (l < a) return movedRange(Relation::Case::before);
    if (l == a) return movedRange(Relation::Case::atStart);  // the replaced text ended where the range starts
    if (h < f) return Relation::with(Relation::Case::after, NSRange{a, b});
    // A replacement starting exactly at the range's end leaves the range as it stands but is
    // reported as atEnd, not after.
    if (h == f) return Relation::with(Relation::Case::atEnd, NSRange{a, b});
    // Inside needs the replacement to start past the range's start and end before its end. Any
    // other overlap is crossing, such as {8, 4} against {10, 5}, or a replacement starting at the
    // range's own start.
    if (a < f && l < h) return resizedRange(Relation::Case::inside);
    return Relation::crossing();
}

}  // namespace

ProjectionRangeRelation relation(NSRange range, const ContentEditEvent& event, std::int64_t newTextLength) {
    const std::int64_t a = range.location;
    const std::int64_t b = range.length;
    const std::int64_t f = event.replacedRange.location;
    const std::int64_t g = event.replacedRange.length;
    const std::int64_t d = event.changeInLength;
    const std::int64_t n = newTextLength;
    std::int64_t h = 0;
    std::int64_t l = 0;
    if (a < 0 || b <= 0 || f < 0 || g < 0 || n < 0 || !add(a, b, h) || !add(f, g, l)) return Relation::invalid();

    Relation result = classify(a, b, h, f, g, l, d);
    if (auto payload = result.payload()) {
        std::int64_t end = 0;
        // With range {10, 5}, a 2-character insertion before it and n = 16, the moved range {12,
        // 5} ends at 17 and the relation becomes invalid.
        if (payload->location < 0 || payload->length < 1 || !add(payload->location, payload->length, end) || end > n) {
            return Relation::invalid();
        }
    }
    return result;
}

ProjectionRangeDisposition disposition(const ProjectionRangeRelation& relation, ProjectionRangeConsumer consumer,
                                       bool retainsIdentityForInternalEdit) {
    using Disposition = ProjectionRangeDisposition;
    // Only the with cases below use it, and they are reached only for kinds that carry a range.
    const NSRange payload = relation.range;
    switch (relation.kind) {
        case Relation::Case::before: return Disposition::with(Disposition::Case::shift, payload);
        case Relation::Case::after: return Disposition::with(Disposition::Case::retain, payload);
        case Relation::Case::invalid: return Disposition::invalidate();
        // Only a table whose caller keeps identity across internal edits survives an inside edit;
        // every other consumer falls through like a border edit.
        case Relation::Case::inside:
            if (consumer == ProjectionRangeConsumer::table && retainsIdentityForInternalEdit) {
                return Disposition::with(Disposition::Case::resize, payload);
            }
            break;
        case Relation::Case::atStart:
        // Border edits are never retained, even atEnd with its unchanged payload; invalid
        // relations above always invalidate, whatever the consumer.
        case Relation::Case::atEnd:
        case Relation::Case::crossing: break;
    }
    // A diagram survives an edit at or across its border: it is only withdrawn until it is drawn again.
    return consumer == ProjectionRangeConsumer::mermaid ? Disposition::suppress() : Disposition::invalidate();
}

// The relation is kept beside the disposition, so mappedRange still reports where the range would
// stand when it is voided or suppressed.
ProjectionRangeReceipt receipt(NSRange oldRange, std::uint64_t fromRevision, const ContentEditEvent& event,
                               std::int64_t newTextLength, ProjectionRangeConsumer consumer,
                               bool retainsIdentityForInternalEdit) {
    ProjectionRangeReceipt result;
    result.fromRevision = fromRevision;
    result.toRevision = event.revision;
    result.previousRange = oldRange;
    result.relation = relation(oldRange, event, newTextLength);
    result.disposition = disposition(result.relation, consumer, retainsIdentityForInternalEdit);
    return result;
}

}  // namespace ProjectionRangeLedger

}  // namespace lirvex
