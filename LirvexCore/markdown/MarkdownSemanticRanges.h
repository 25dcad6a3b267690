#pragma once

// Every semantic range of one parsed document, read from the source around the parser's positions:
// a construct whose characters are not where its syntax puts them gets fewer ranges or none,
// never a guessed one.

#include "LirvexCore/editor/MarkdownSemanticRange.h"

#include <optional>
#include <string_view>
#include <vector>

struct cmark_node;

namespace lirvex {

namespace MarkdownTree {
class Allowance;
}

class MarkdownSourceCoordinates;

namespace MarkdownSemanticRanges {

// Without duplicates, ordered by location, longer first, then role and element by raw value.
// `root` must have been parsed from `source` with source positions; fills the coordinates' cache.
// What the ranges hold is taken from `allowance` (a document's passes, MarkdownTree.h) range by
// range, before each goes into the list: none as soon as the next one would pass what is left, or
// when memory runs out, so that a text whose ranges do not fit never has them made.
std::optional<std::vector<MarkdownSemanticRange>> collect(cmark_node* root, std::u16string_view source,
                                                          const MarkdownSourceCoordinates& coordinates,
                                                          MarkdownTree::Allowance allowance);

// The order above, as a strict weak ordering (slots are not compared).
bool precedes(const MarkdownSemanticRange& a, const MarkdownSemanticRange& b);

}  // namespace MarkdownSemanticRanges
}  // namespace lirvex
