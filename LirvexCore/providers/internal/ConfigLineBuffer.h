#pragma once

#include "LirvexCore/providers/ConfigText.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// One line of a text: its characters without the line break, and the break that ended it ("\n",
// "\r\n", or empty for a last line that has none).
struct ConfigLine {
    std::string text;
    std::string terminator;

    friend bool operator==(const ConfigLine&, const ConfigLine&) = default;
};

// A text as lines, on which the TOML and YAML editors replace, insert and remove whole lines.
// Joining the byte-order mark (when the text had one) and every line's text and terminator gives
// back the exact text it was made from. Line indexes are zero-based; ranges are half-open and must
// lie within the buffer.
struct ConfigLineBuffer {
    std::vector<ConfigLine> lines;
    // The terminator given to lines the editor adds: "\r\n" when any line of the text ended so.
    std::string newline = "\n";
    // A UTF-8 byte-order mark that opened the text. It is no part of the first line (so the first
    // key reads as written) and goes back in front of whatever the lines become.
    bool byteOrderMark = false;

    ConfigLineBuffer() = default;
    explicit ConfigLineBuffer(std::string_view text);

    std::string text() const;

    // Inserts lines before index `at` (the line count appends); a file that ended without a line
    // break still does afterwards.
    void insertLines(const std::vector<std::string>& texts, std::size_t at);
    void removeLines(std::size_t lower, std::size_t upper);
    void replaceLines(std::size_t lower, std::size_t upper, const std::vector<std::string>& texts);

    friend bool operator==(const ConfigLineBuffer&, const ConfigLineBuffer&) = default;
};

}  // namespace lirvex
