#pragma once

// Finds a query in a text while ignoring case (and, when asked, diacritics), the way the viewers'
// searches compare: both sides are folded code point by code point (full case folding, canonical
// decomposition, and without nonspacing marks when diacritics are ignored), and a match is
// reported as the UTF-16 range of the original text it covers. A match never starts or ends
// inside the folded form of one code point, and when diacritics count it never stops short of
// the combining marks that belong to its last character.

#include "LirvexCore/foundation/NSRange.h"

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

class FoldedTextMatcher {
public:
    FoldedTextMatcher(std::u16string_view query, bool ignoreDiacritics);

    // True when the query folds to nothing (empty, or only marks that are ignored): it finds nothing.
    bool isEmpty() const { return folded_.empty(); }
    // The first match that starts at or after `from`.
    std::optional<NSRange> find(std::u16string_view text, std::int64_t from) const;
    bool occursIn(std::u16string_view text) const { return find(text, 0).has_value(); }

private:
    std::u16string folded_;
    bool ignoreDiacritics_;
};

}  // namespace lirvex
