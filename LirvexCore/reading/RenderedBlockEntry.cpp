/*
 * Turns rendered block HTML into the names the page uses for it. forEachLineAttribute is the one
 * scanner for ` data-line="<digits>"`, so withoutLineAttributes (and through it signature) and
 * lineNumbers always agree on which attributes exist. entries runs signature, key and lineNumbers
 * over each block in order, counting repeats of a signature so that identical blocks still get
 * distinct keys. insertingKey writes a finished key into a block's first tag. The white-space
 * helpers decode just enough UTF-8 to recognise white space of up to three bytes before or at a
 * position.
 */
#include "LirvexCore/reading/RenderedBlockEntry.h"

#include <charconv>
#include <unordered_map>

namespace lirvex {
namespace {

constexpr std::string_view lineAttributeStart = "data-line=\"";

// The set is Unicode's White_Space property; every member fits in one to three UTF-8 bytes, which
// is why the callers never try longer sequences.
bool isWhiteSpaceCodePoint(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point whose UTF-8 sequence is `length` bytes at `at`, or none when those bytes are not
// one well-formed sequence.
std::optional<char32_t> codePointAt(std::string_view text, std::size_t at, std::size_t length) {
    // A sequence that would run past the end is not a code point, so callers probing near either
    // end get none instead of reading out of range.
    if (at + length > text.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    }
    // Only one- to three-byte forms are decoded; four-byte sequences give none, which suffices
    // because no white-space character needs four bytes.
    switch (length) {
        case 1: return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
        case 2:
            if ((byte(0) & 0xE0) != 0xC0) return std::nullopt;
            return static_cast<char32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
        case 3:
            if ((byte(0) & 0xF0) != 0xE0) return std::nullopt;
            return static_cast<char32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
        default: return std::nullopt;
    }
}

// Byte length of the white-space character that ends right before `end`; 0 when there is none.
// Every white-space character is at most three bytes long.
std::size_t whiteSpaceLengthBefore(std::string_view text, std::size_t end) {
    // Tries the shortest ending first: an ASCII byte before `end` is a whole character and decides
    // alone, while a continuation byte fails at length 1 and the lead byte is looked for one or
    // two bytes further back. The first well-formed sequence decides.
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        auto c = codePointAt(text, end - length, length);
        if (c) return isWhiteSpaceCodePoint(*c) ? length : 0;
    }
    return 0;
}

// Same probing, forward from `at`: the two bytes of U+00A0 fail as a one-byte sequence and succeed
// as a two-byte one.
bool isWhiteSpaceAt(std::string_view text, std::size_t at) {
    for (std::size_t length = 1; length <= 3; ++length) {
        if (auto c = codePointAt(text, at, length)) return isWhiteSpaceCodePoint(*c);
    }
    return false;
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One ` data-line="<digits>"`: where it starts (its white space included), where it ends, and
// its digits.
struct LineAttribute {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view digits;
};

// Every line attribute in order, none overlapping; calls `visit` for each.
template <class Visit>
void forEachLineAttribute(std::string_view html, Visit&& visit) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = html.find(lineAttributeStart, from);
        if (at == std::string_view::npos) return;
        std::size_t digitsBegin = at + lineAttributeStart.size();
        std::size_t digitsEnd = digitsBegin;
        while (digitsEnd < html.size() && isASCIIDigit(html[digitsEnd])) ++digitsEnd;
        // The attribute counts only when white space precedes its name, and the removed span
        // starts at that white space, so `<p data-line="3">x</p>` becomes `<p>x</p>`.
        std::size_t space = whiteSpaceLengthBefore(html, at);
        if (space > 0 && digitsEnd > digitsBegin && digitsEnd < html.size() && html[digitsEnd] == '"') {
            visit(LineAttribute{at - space, digitsEnd + 1, html.substr(digitsBegin, digitsEnd - digitsBegin)});
            // Resuming after the closing quote keeps matches from overlapping; a rejected
            // candidate resumes one byte past its start.
            from = digitsEnd + 1;
        } else {
            from = at + 1;
        }
    }
}

}  // namespace

namespace RenderedBlockKey {

std::string withoutLineAttributes(std::string_view html) {
    std::string result;
    result.reserve(html.size());
    std::size_t copied = 0;
    forEachLineAttribute(html, [&](const LineAttribute& attribute) {
        // Copies the text between the previous attribute's end and this one's leading white space,
        // so everything outside the attributes is kept byte for byte.
        result.append(html.substr(copied, attribute.begin - copied));
        copied = attribute.end;
    });
    result.append(html.substr(copied));
    return result;
}

std::uint64_t signature(std::string_view html) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Hashing the stripped HTML is what lets a block that only moved to other source lines keep
    // its signature and key.
    for (unsigned char byte : withoutLineAttributes(html)) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string key(std::uint64_t signature, std::int64_t occurrence) {
    char buffer[48];
    // Base-16 conversion gives lower-case digits without leading zeros; at most 16 hex digits, a
    // dash and the 20 characters of a signed 64-bit number fit in 48 bytes.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, signature, 16).ptr;
    *end++ = '-';
    end = std::to_chars(end, buffer + sizeof buffer, occurrence).ptr;
    return std::string(buffer, end);
}

std::vector<std::int64_t> lineNumbers(std::string_view html) {
    std::vector<std::int64_t> result;
    forEachLineAttribute(html, [&](const LineAttribute& attribute) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(attribute.digits.data(), attribute.digits.data() + attribute.digits.size(),
                                            value);
        // from_chars reports out-of-range for digit runs above the int64 maximum, and such a value
        // is dropped, not clamped. The digits are never empty, since the scanner requires at least
        // one.
        if (error == std::errc() && end == attribute.digits.data() + attribute.digits.size()) result.push_back(value);
    });
    return result;
}

std::optional<std::string> insertingKey(std::string_view html, std::string_view key) {
    std::size_t open = html.find('<');
    // The first "<" must open a tag whose name starts with a letter; "</p>", "<!-- -->" or text
    // with no "<" give none.
    if (open == std::string_view::npos || open + 1 >= html.size() || !isASCIILetter(html[open + 1])) {
        return std::nullopt;
    }
    std::size_t at = open + 1;
    while (at < html.size() && html[at] != '>' && !isWhiteSpaceAt(html, at)) ++at;
    // The name ends at '>' or white space; reaching the end first means the tag never closes.
    // Example: `<p class="a">` becomes `<p data-lirvex-key="k" class="a">`.
    if (at == html.size()) return std::nullopt;
    std::string result;
    result.reserve(html.size() + attributeName.size() + key.size() + 4);
    result.append(html.substr(0, at)).append(" ").append(attributeName).append("=\"").append(key).append("\"");
    result.append(html.substr(at));
    return result;
}

std::vector<RenderedBlockPlanEntry> entries(const std::vector<std::string>& blockHTML,
                                            const std::vector<MarkdownDOMBlockProjection>& projections) {
    std::vector<RenderedBlockPlanEntry> result;
    result.reserve(blockHTML.size());
    std::unordered_map<std::uint64_t, std::int64_t> occurrences;
    for (std::size_t i = 0; i < blockHTML.size(); ++i) {
        RenderedBlockPlanEntry entry;
        entry.signature = signature(blockHTML[i]);
        // The map entry reads the count of earlier blocks with this signature and then bumps it,
        // so three identical paragraphs get keys ending "-0", "-1" and "-2".
        entry.key = key(entry.signature, occurrences[entry.signature]++);
        entry.lineNumbers = lineNumbers(blockHTML[i]);
        if (i < projections.size()) {
            entry.domProjection = projections[i];
        } else {
            entry.domProjection = MarkdownDOMBlockProjection{
                .sourceRange = {}, .startLine = entry.lineNumbers.empty() ? 1 : entry.lineNumbers.front(),
                .segments = {}, .isBlockOnly = true};
        }
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace RenderedBlockKey
}  // namespace lirvex
