#pragma once

#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/annotations/AnnotationRelocator.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// The verdict for one element anchor; `unknown` is never given by judge and is ignored by merge.
struct ElementAnchorOutcome {
    struct Relocated {
        AnnotationElementAnchor anchor;
        friend bool operator==(const Relocated&, const Relocated&) = default;
    };
    struct Unchanged {
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Stale {
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Relocated, Unchanged, Stale, Unknown> value;

    static ElementAnchorOutcome relocated(AnnotationElementAnchor anchor) { return {Relocated{std::move(anchor)}}; }
    static ElementAnchorOutcome unchanged() { return {Unchanged{}}; }
    static ElementAnchorOutcome stale() { return {Stale{}}; }
    static ElementAnchorOutcome unknown() { return {Unknown{}}; }

    friend bool operator==(const ElementAnchorOutcome&, const ElementAnchorOutcome&) = default;
};

// Judges element anchors from what the view that shows the document observed, and enters the
// verdicts into the same plan as the text anchors.
namespace ElementAnchorVerifier {

// Finds an element of the current view by its fingerprint.
using Relocate = std::function<std::optional<AnnotationElementAnchor>(const std::string& fingerprint)>;

// `present`: an element stands at the anchor's path; `currentFingerprint`: that element's
// fingerprint. `relocate` is called at most once, synchronously.
ElementAnchorOutcome judge(const AnnotationElementAnchor& anchor, bool present,
                           const std::optional<std::string>& currentFingerprint, const Relocate& relocate);

// Outcomes keyed by anchor path, for the given annotations; entries already in the plan stay.
void merge(const std::map<std::string, ElementAnchorOutcome>& outcomes, const std::vector<Annotation>& annotations,
           ReanchorPlan& plan);

}  // namespace ElementAnchorVerifier

// A hash of an element's text with its white space normalised, so that reflowing or re-indenting
// the element keeps it: FNV-1a 32 of the UTF-8 bytes, as eight lower-case hex digits.
namespace ElementFingerprint {

// White-space runs (Unicode space separators, line and paragraph separators, U+0009…U+000D and
// U+0085) become one space; leading and trailing ones go.
std::string normalize(std::string_view text);
std::string make(std::string_view text);

}  // namespace ElementFingerprint

}  // namespace lirvex
