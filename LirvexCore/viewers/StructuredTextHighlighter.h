#pragma once

// Colours the visible part of a structured text with a light lexer per profile. The lexers only
// classify (keys, strings, numbers, keywords, comments, punctuation, tags, attributes); whether
// the text is valid is the scan's business.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/viewers/ReadOnlyTextDecoration.h"
#include "LirvexCore/viewers/StructuredTextScanFrame.h"

#include <string_view>
#include <vector>

namespace lirvex {

struct StructuredTextHighlightResult {
    NSRange range;
    std::vector<ReadOnlyTextDecoration> decorations;
    bool wasTruncated = false;

    friend bool operator==(const StructuredTextHighlightResult&, const StructuredTextHighlightResult&) = default;
};

namespace StructuredTextHighlighter {
// Lexes `range` (intersected with the text) with the lexer of `profile`; a range longer than the
// highlight budget is returned untouched and flagged. Throws `CancellationError` when asked to.
StructuredTextHighlightResult highlight(std::u16string_view text, StructuredTextProfile profile, NSRange range,
                                        const StructuredTextCancellation& isCancelled);
}  // namespace StructuredTextHighlighter

}  // namespace lirvex
