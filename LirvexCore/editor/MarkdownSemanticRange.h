/*
 * Pairs a source span with the construct it belongs to and the role it plays in that construct.
 * Its hash is built from the raw-value text of element, role and slot rather than from their
 * positions in the enums. Equality is memberwise and the hash reads the same four fields, so equal
 * ranges hash equal.
 */
#pragma once

// A span of the Markdown source marked with the construct it belongs to, the part of that construct
// it is, and for code the token class. Positions are UTF-16 code units of the source.

#include "LirvexCore/editor/SyntaxVocabulary.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace lirvex {

enum class MarkdownSemanticElement {
    heading,
    blockQuote,
    list,
    taskList,
    emphasis,
    strong,
    strikethrough,
    highlight,
    link,
    image,
    footnote,
    codeSpan,
    codeBlock,
    table,
    syntax,
};

template <>
struct RawValueTable<MarkdownSemanticElement> {
    // Fifteen pairs, one for each case of MarkdownSemanticElement; a case added to the enum also
    // needs its pair here and this count raised.
    static constexpr std::array<std::pair<MarkdownSemanticElement, std::string_view>, 15> cases{{
        {MarkdownSemanticElement::heading, "heading"},
        {MarkdownSemanticElement::blockQuote, "blockQuote"},
        {MarkdownSemanticElement::list, "list"},
        {MarkdownSemanticElement::taskList, "taskList"},
        {MarkdownSemanticElement::emphasis, "emphasis"},
        {MarkdownSemanticElement::strong, "strong"},
        {MarkdownSemanticElement::strikethrough, "strikethrough"},
        {MarkdownSemanticElement::highlight, "highlight"},
        {MarkdownSemanticElement::link, "link"},
        {MarkdownSemanticElement::image, "image"},
        {MarkdownSemanticElement::footnote, "footnote"},
        {MarkdownSemanticElement::codeSpan, "codeSpan"},
        {MarkdownSemanticElement::codeBlock, "codeBlock"},
        {MarkdownSemanticElement::table, "table"},
        {MarkdownSemanticElement::syntax, "syntax"},
    }};
};

// The whole construct, its syntax characters, or what those characters enclose.
enum class MarkdownSemanticRole { block, marker, content };

template <>
struct RawValueTable<MarkdownSemanticRole> {
    static constexpr std::array<std::pair<MarkdownSemanticRole, std::string_view>, 3> cases{{
        {MarkdownSemanticRole::block, "block"},
        {MarkdownSemanticRole::marker, "marker"},
        {MarkdownSemanticRole::content, "content"},
    }};
};

struct MarkdownSemanticRange {
    MarkdownSemanticElement element = MarkdownSemanticElement::heading;
    MarkdownSemanticRole role = MarkdownSemanticRole::block;
    NSRange range;                    // always a positive length
    std::optional<SyntaxSlot> slot;  // only on syntax ranges

    friend bool operator==(const MarkdownSemanticRange&, const MarkdownSemanticRange&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::MarkdownSemanticRange> {
    std::size_t operator()(const lirvex::MarkdownSemanticRange& r) const {
        lirvex::ValueHasher hasher;
        // Element and role go in as raw strings, so reordering either enum leaves hashes
        // unchanged; these ASCII strings come through the hasher's NFC step as they are.
        hasher.add(std::string(lirvex::rawValue(r.element)))
            .add(std::string(lirvex::rawValue(r.role)))
            .add(r.range.location)
            .add(r.range.length);
        // A 1 before the slot's raw text, or a lone 0 when there is none, mirrors the hasher's own
        // presence flag for optionals, so ranges with and without a slot feed different sequences.
        if (r.slot) {
            hasher.add(1).add(std::string(lirvex::rawValue(*r.slot)));
        } else {
            hasher.add(0);
        }
        return hasher.value();
    }
};
