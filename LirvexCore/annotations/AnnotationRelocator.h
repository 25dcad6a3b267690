#pragma once

#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/annotations/MarkdownChangeScript.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

struct Annotation;

// The verdict for one text anchor after its document changed.
struct ReanchorOutcome {
    struct Relocated {
        AnnotationAnchor anchor;
        friend bool operator==(const Relocated&, const Relocated&) = default;
    };
    struct Unchanged {
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Stale {
        friend bool operator==(const Stale&, const Stale&) = default;
    };

    std::variant<Relocated, Unchanged, Stale> value;

    static ReanchorOutcome relocated(AnnotationAnchor anchor) { return {Relocated{std::move(anchor)}}; }
    static ReanchorOutcome unchanged() { return {Unchanged{}}; }
    static ReanchorOutcome stale() { return {Stale{}}; }
    const AnnotationAnchor* relocatedAnchor() const {
        const auto* relocated = std::get_if<Relocated>(&value);
        return relocated ? &relocated->anchor : nullptr;
    }

    friend bool operator==(const ReanchorOutcome&, const ReanchorOutcome&) = default;
};

// The verdicts for the annotations of one document, keyed by annotation identifier, applied by
// the annotation store in one transaction. Unchanged annotations appear nowhere.
struct ReanchorPlan {
    std::map<std::string, AnnotationAnchor> relocated;
    std::vector<std::string> stale;  // in the order they were judged
    std::map<std::string, AnnotationElementAnchor> relocatedElements;

    bool isEmpty() const { return relocated.empty() && stale.empty() && relocatedElements.empty(); }

    friend bool operator==(const ReanchorPlan&, const ReanchorPlan&) = default;
};

// Finds text-quote anchors again in a changed text: confirmed in place, moved to where the quote
// or its surviving context now stands, or stale. Pure functions over the values given.
namespace AnnotationRelocator {

ReanchorOutcome relocate(const AnnotationAnchor& anchor, std::u16string_view text);

// Judges every annotation that is not stale and points at a text selection.
ReanchorPlan plan(const std::vector<Annotation>& annotations, std::u16string_view text);
// The same, led by the change script from the text the anchors were made on to this one.
ReanchorPlan plan(const std::vector<Annotation>& annotations, std::u16string_view text,
                  const std::optional<MarkdownChangeScript>& script);

}  // namespace AnnotationRelocator

}  // namespace lirvex
