#pragma once

// A fenced code block's info string to a Mermaid flag and to a language of the code tokenizer.

#include "LirvexCore/editor/SyntaxVocabulary.h"

#include <optional>
#include <string>
#include <string_view>

namespace lirvex::MarkdownFenceLanguage {

// "mermaid" in any ASCII case, with nothing but white space around it.
bool isMermaid(std::string_view info);
// The first word's leading run of ASCII letters, digits, "#", "+", "-" and "_", lower-cased.
std::string identifier(std::string_view info);
std::optional<SyntaxLanguage> language(std::string_view info);

}  // namespace lirvex::MarkdownFenceLanguage
