#pragma once

// Cuts code into consecutive tokens (comments, strings, numbers, keywords, the rest plain) from one
// small rule table per language. Code over the limits, or in no known language, is one plain token,
// so colouring never costs more than a bounded scan.

#include "LirvexCore/editor/SyntaxVocabulary.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lirvex::SyntaxTokenizer {

inline constexpr std::int64_t maximumLineCount = 400;
inline constexpr std::int64_t maximumUTF16Length = 65536;

// Tokens in text order, without overlap, with positive lengths, covering every unit exactly once;
// none for the empty text.
std::vector<SyntaxToken> tokenize(std::u16string_view text, std::optional<SyntaxLanguage> language);

}  // namespace lirvex::SyntaxTokenizer
