/*
 * Reads a fenced code block's info string as UTF-8 scalars. trimmed drops white space at both
 * ends, firstWord cuts at the first inner blank, and identifier keeps a lower-cased ASCII run from
 * that word. language looks that run up in a table of SyntaxLanguage raw names plus aliases, built
 * once on first use; isMermaid checks the trimmed text alone.
 */
#include "LirvexCore/editor/MarkdownFenceLanguage.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>
#include <unordered_map>
#include <vector>

namespace lirvex::MarkdownFenceLanguage {
namespace {

// One scalar of `text` at byte `at`: its value (U+FFFD for an ill-formed sequence) and the byte
// after it.
std::pair<UChar32, std::size_t> scalarAt(std::string_view text, std::size_t at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t offset = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), c);
    // U8_NEXT yields a negative value for an ill-formed sequence and still advances past it, so
    // every loop over scalars makes progress.
    return {c < 0 ? 0xFFFD : c, static_cast<std::size_t>(offset)};
}

bool isBlank(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// Drops white space and line breaks from both ends.
std::string_view trimmed(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, next] = scalarAt(text, start);
        if (!isBlank(c)) break;
        start = next;
    }
    // end moves just past each non-blank scalar, so trailing blanks fall outside; an empty or
    // all-blank text gives an empty view. Example: "  py x \n" gives "py x".
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto [c, next] = scalarAt(text, at);
        if (!isBlank(c)) end = next;
        at = next;
    }
    return text.substr(start, end - start);
}

// The first piece of a trimmed text split at white space.
std::string_view firstWord(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto [c, next] = scalarAt(text, at);
        // Example: "py x" gives "py"; a text with no blank is returned whole.
        if (isBlank(c)) return text.substr(0, at);
        at = next;
    }
    return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const std::unordered_map<std::string_view, SyntaxLanguage>& aliasTable() {
    // Built once, on first use; function-local statics are initialised exactly once under
    // concurrent first use.
    static const std::unordered_map<std::string_view, SyntaxLanguage> table = [] {
        std::unordered_map<std::string_view, SyntaxLanguage> t;
        // Raw names go in first and emplace never overwrites, so a raw name wins over an alias of
        // the same spelling, and a repeated alias keeps its first listing.
        for (const auto& [language, raw] : RawValueTable<SyntaxLanguage>::cases) t.emplace(raw, language);
        const std::vector<std::pair<SyntaxLanguage, std::vector<std::string_view>>> aliases = {
            {SyntaxLanguage::python, {"py", "python3"}},
            {SyntaxLanguage::javascript, {"js", "jsx", "mjs", "cjs", "node"}},
            {SyntaxLanguage::typescript, {"ts", "tsx", "mts", "cts"}},
            {SyntaxLanguage::shell, {"sh", "bash", "zsh", "console", "shell-session", "shellscript"}},
            {SyntaxLanguage::json, {"jsonc", "json5"}},
            {SyntaxLanguage::yaml, {"yml"}},
            {SyntaxLanguage::toml, {"ini"}},
            {SyntaxLanguage::sql, {"postgresql", "psql", "mysql", "sqlite"}},
            {SyntaxLanguage::go, {"golang"}},
            {SyntaxLanguage::rust, {"rs"}},
            {SyntaxLanguage::c, {"h"}},
            {SyntaxLanguage::cpp, {"c++", "cc", "cxx", "hpp", "hxx"}},
            {SyntaxLanguage::objectiveC, {"objc", "objectivec", "obj-c", "m", "mm"}},
            {SyntaxLanguage::kotlin, {"kt", "kts"}},
            {SyntaxLanguage::ruby, {"rb"}},
            {SyntaxLanguage::css, {"scss", "less"}},
            {SyntaxLanguage::html, {"xml", "svg", "htm"}},
        };
        for (const auto& [language, names] : aliases) {
            for (auto name : names) t.emplace(name, language);
        }
        return t;
    }();
    return table;
}

}  // namespace

bool isMermaid(std::string_view info) {
    const std::string_view word = trimmed(info);
    // The 7-byte length check rejects anything longer, so "mermaid x" or "mermaid-js" fails while
    // " Mermaid\n" passes.
    if (word.size() != 7) return false;
    for (std::size_t i = 0; i < 7; ++i) {
        if (asciiLower(word[i]) != "mermaid"[i]) return false;
    }
    return true;
}

std::string identifier(std::string_view info) {
    std::string token;
    // Works byte by byte: any non-ASCII byte or other punctuation ends the token. Example:
    // "C++{.numberLines}" gives "c++", and "{python}" gives an empty text.
    for (char byte : firstWord(trimmed(info))) {
        const char c = asciiLower(byte);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '+' || c == '-' ||
                          c == '_';
        if (!kept) break;
        token.push_back(c);
    }
    return token;
}

std::optional<SyntaxLanguage> language(std::string_view info) {
    const std::string token = identifier(info);
    // An empty token is never looked up, so an info string such as "" or "{.py}" has no language.
    if (token.empty()) return std::nullopt;
    const auto& table = aliasTable();
    const auto found = table.find(token);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace lirvex::MarkdownFenceLanguage
