#pragma once

#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/foundation/DocumentIdentity.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

enum class AnnotationState {
    draft,      // written, not yet submitted; never served to agents
    delivered,  // submitted for agents to pick up
    stale,      // the annotated passage was lost in a change of the document
};

template <>
struct RawValueTable<AnnotationState> {
    static constexpr std::array cases{
        std::pair{AnnotationState::draft, std::string_view("draft")},
        std::pair{AnnotationState::delivered, std::string_view("delivered")},
        std::pair{AnnotationState::stale, std::string_view("stale")},
    };
};

// One of the fixed actions a person may ask for. (`delete_` because `delete` is a C++ keyword;
// its text is "delete".)
enum class AnnotationAction { delete_, refine, explain };

template <>
struct RawValueTable<AnnotationAction> {
    static constexpr std::array cases{
        std::pair{AnnotationAction::delete_, std::string_view("delete")},
        std::pair{AnnotationAction::refine, std::string_view("refine")},
        std::pair{AnnotationAction::explain, std::string_view("explain")},
    };
};

// The short name shown to people and agents.
std::string_view label(AnnotationAction action);
// The standing meaning of the action, handed to agents.
std::string_view convention(AnnotationAction action);
// Whether carrying the action out changes the document file.
bool editsDocument(AnnotationAction action);

// What part of the document an annotation means.
struct AnnotationScope {
    struct Document {
        friend bool operator==(const Document&, const Document&) = default;
    };

    // Cases in order: selection, element, region, document.
    std::variant<AnnotationAnchor, AnnotationElementAnchor, AnnotationRegionAnchor, Document> value;

    static AnnotationScope selection(AnnotationAnchor anchor) { return {std::move(anchor)}; }
    static AnnotationScope element(AnnotationElementAnchor anchor) { return {std::move(anchor)}; }
    static AnnotationScope region(AnnotationRegionAnchor anchor) { return {std::move(anchor)}; }
    static AnnotationScope document() { return {Document{}}; }

    // The anchor of the matching case; null for the others.
    const AnnotationAnchor* anchor() const { return std::get_if<AnnotationAnchor>(&value); }
    const AnnotationElementAnchor* elementAnchor() const { return std::get_if<AnnotationElementAnchor>(&value); }
    const AnnotationRegionAnchor* regionAnchor() const { return std::get_if<AnnotationRegionAnchor>(&value); }

    // "selection", "element", "region" or "document".
    std::string_view kind() const;
    bool participatesInReanchoring() const { return anchor() || elementAnchor(); }

    friend bool operator==(const AnnotationScope&, const AnnotationScope&) = default;
};

// What a person wrote on a document for an agent. Identifiers are UUID texts kept in their
// canonical upper-case form; times are seconds since 1970 with their fraction.
struct Annotation {
    std::string id;
    DocumentIdentity document;
    AnnotationScope scope;
    std::string instruction;
    std::optional<AnnotationAction> action;
    std::optional<std::string> agent;
    std::vector<std::string> attachments;  // paths relative to the document inbox, in order
    double createdAt = 0;
    double updatedAt = 0;
    AnnotationState state = AnnotationState::draft;

    // Without `updatedAt` the annotation was last changed when it was made.
    Annotation(std::string id, DocumentIdentity document, AnnotationScope scope, std::string instruction,
               std::optional<AnnotationAction> action, std::optional<std::string> agent,
               std::vector<std::string> attachments, double createdAt, std::optional<double> updatedAt,
               AnnotationState state);

    // The one-line form: the instruction, led by the action's label and "：" when there is one.
    std::string displayText() const;

    // Texts compare by canonical equivalence; times exactly.
    friend bool operator==(const Annotation& a, const Annotation& b);
};

// An annotation before it is submitted: no identity, dates or state yet.
struct AnnotationDraft {
    DocumentIdentity document;
    AnnotationScope scope;
    std::string instruction;
    std::optional<AnnotationAction> action;
    std::optional<std::string> agent;
    std::vector<std::string> attachments;

    friend bool operator==(const AnnotationDraft& a, const AnnotationDraft& b);
};

// Canonical equivalence of the path, exact file identifier; shared by the values that carry a
// document.
bool sameDocument(const DocumentIdentity& a, const DocumentIdentity& b);

}  // namespace lirvex
