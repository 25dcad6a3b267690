#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lirvex {

// The line breaks of a text (LF, lone CR, CR LF as one break of two units), mapping UTF-16
// offsets to 1-based line numbers and back, and following edits without the text itself.
struct SourceLineIndex {
    struct LineBreak {
        std::ptrdiff_t location = 0;
        std::ptrdiff_t length = 1;
        std::uint16_t firstUnit = 10;

        std::ptrdiff_t end() const { return location + length; }
        friend bool operator==(const LineBreak&, const LineBreak&) = default;
    };

    std::vector<LineBreak> lineBreaks;
    std::ptrdiff_t utf16Length = 0;

    SourceLineIndex() = default;
    explicit SourceLineIndex(std::u16string_view text);

    std::ptrdiff_t lineCount() const { return static_cast<std::ptrdiff_t>(lineBreaks.size()) + 1; }
    std::ptrdiff_t lineNumber(std::ptrdiff_t atCharacterIndex) const;
    std::ptrdiff_t characterIndex(std::ptrdiff_t ofLine) const;

    // Follows an edit that replaced [location, location + length) by `replacement`. The range must
    // lie inside the text; one outside is a programming error.
    void replaceCharacters(std::ptrdiff_t location, std::ptrdiff_t length, std::u16string_view replacement);

    static std::vector<LineBreak> scanLineBreaks(std::u16string_view units, std::ptrdiff_t startingAt);

    friend bool operator==(const SourceLineIndex&, const SourceLineIndex&) = default;
};

}  // namespace lirvex
