#pragma once

// Text written for other Markdown dialects may put a pipe table directly under a block-quote line,
// where CommonMark reads the table as more of the quote. The repair inserts one empty line between
// them and changes nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::MarkdownDialectRepair {

struct QuoteAdjacentTableRepair {
    std::string text;
    // For each inserted line, in order: the 1-based line of the input text holding the header row
    // that was separated from the quote above it.
    std::vector<std::int64_t> headerLines;

    friend bool operator==(const QuoteAdjacentTableRepair&, const QuoteAdjacentTableRepair&) = default;
};

// None when no line was inserted: the caller keeps its own text.
std::optional<QuoteAdjacentTableRepair> repairQuoteAdjacentTables(std::string_view text);

}  // namespace lirvex::MarkdownDialectRepair
