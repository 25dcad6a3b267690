#pragma once

// The code tokenizer's vocabulary, shared by the renderer, the editor's semantic values and the
// theme: the languages it knows, the classes a token can have and the token itself.

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lirvex {

enum class SyntaxLanguage {
    swift,
    python,
    javascript,
    typescript,
    shell,
    json,
    yaml,
    toml,
    sql,
    go,
    rust,
    c,
    cpp,
    objectiveC,
    java,
    kotlin,
    ruby,
    php,
    css,
    html,
};

template <>
struct RawValueTable<SyntaxLanguage> {
    static constexpr std::array<std::pair<SyntaxLanguage, std::string_view>, 20> cases{{
        {SyntaxLanguage::swift, "swift"},
        {SyntaxLanguage::python, "python"},
        {SyntaxLanguage::javascript, "javascript"},
        {SyntaxLanguage::typescript, "typescript"},
        {SyntaxLanguage::shell, "shell"},
        {SyntaxLanguage::json, "json"},
        {SyntaxLanguage::yaml, "yaml"},
        {SyntaxLanguage::toml, "toml"},
        {SyntaxLanguage::sql, "sql"},
        {SyntaxLanguage::go, "go"},
        {SyntaxLanguage::rust, "rust"},
        {SyntaxLanguage::c, "c"},
        {SyntaxLanguage::cpp, "cpp"},
        {SyntaxLanguage::objectiveC, "objective-c"},
        {SyntaxLanguage::java, "java"},
        {SyntaxLanguage::kotlin, "kotlin"},
        {SyntaxLanguage::ruby, "ruby"},
        {SyntaxLanguage::php, "php"},
        {SyntaxLanguage::css, "css"},
        {SyntaxLanguage::html, "html"},
    }};
};

// The class of a token; the tokenizer never gives `identifier`, which is there for other users.
enum class SyntaxSlot { plain, comment, string, number, keyword, identifier };

template <>
struct RawValueTable<SyntaxSlot> {
    static constexpr std::array<std::pair<SyntaxSlot, std::string_view>, 6> cases{{
        {SyntaxSlot::plain, "plain"},
        {SyntaxSlot::comment, "comment"},
        {SyntaxSlot::string, "string"},
        {SyntaxSlot::number, "number"},
        {SyntaxSlot::keyword, "keyword"},
        {SyntaxSlot::identifier, "identifier"},
    }};
};

// The page's class for a slot: "tok-" and the slot's raw value.
inline std::string cssClass(SyntaxSlot slot) { return "tok-" + std::string(rawValue(slot)); }

// A run of the tokenized text, in UTF-16 code units of that text.
struct SyntaxToken {
    NSRange range;
    SyntaxSlot slot = SyntaxSlot::plain;

    friend bool operator==(const SyntaxToken&, const SyntaxToken&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::SyntaxToken> {
    std::size_t operator()(const lirvex::SyntaxToken& token) const noexcept {
        return lirvex::ValueHasher().add(token.range).add(token.slot).value();
    }
};
