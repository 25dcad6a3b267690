#pragma once

// The parser's source positions (1-based lines, 1-based byte columns) as UTF-16 ranges of the
// Markdown text, with the repairs the parser's positions need: tabs, inline nodes on continuation
// lines inside containers, and a pipe table written directly under paragraph text. A position that
// cannot be verified against the text gives no range. Results are memoised per node; copies share
// one memo, so a value and its copies stay on one thread and never outlive the parse tree they
// are used with (node addresses are the memo's keys).

#include "LirvexCore/foundation/NSRange.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct cmark_node;

namespace lirvex {

class MarkdownSourceCoordinates {
public:
    struct Line {
        std::int64_t byteStart = 0;
        std::int64_t byteContentEnd = 0;  // the line break's offset, or the end of the text
        std::int64_t utf16Start = 0;
        std::int64_t utf16ContentEnd = 0;

        friend bool operator==(const Line&, const Line&) = default;
    };

    // The corrected geometry of a table that interrupts a paragraph.
    struct TableInterruptionRepair {
        std::int64_t headerLine = 0;
        std::int64_t paragraphStartLine = 0;  // the table's reported start line
        std::int64_t paragraphEndLine = 0;    // headerLine - 1
        NSRange tableRange;
        NSRange headerRange;
        std::vector<NSRange> cellRanges;  // one per header cell; an empty cell has length 0
        NSRange paragraphRange;
        std::int64_t claimedColumnToByteBias = 0;  // reported header-row column + bias = byte offset

        friend bool operator==(const TableInterruptionRepair&, const TableInterruptionRepair&) = default;
    };

    explicit MarkdownSourceCoordinates(std::string_view markdown);

    std::optional<NSRange> range(cmark_node* node) const;
    std::optional<NSRange> range(std::int64_t startLine, std::int64_t startColumn, std::int64_t endLine,
                                 std::int64_t endColumn, bool inlineNode) const;
    std::optional<NSRange> containerAdjustedRange(cmark_node* node) const;
    std::optional<NSRange> tableRange(cmark_node* node) const;
    std::optional<std::pair<std::int64_t, std::int64_t>> repairedLines(cmark_node* node) const;
    bool isInTableInterruptedParagraph(cmark_node* node) const;
    std::optional<NSRange> lineRange(std::int64_t line) const;
    std::optional<std::int64_t> line(std::int64_t containingUTF16Offset) const;
    std::vector<NSRange> lineRanges(NSRange intersecting) const;
    std::vector<NSRange> childRanges(cmark_node* node) const;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // The UTF-16 offset of every byte offset 0…n, -1 inside a character; made on request.
    std::vector<std::int64_t> byteToUTF16() const;
    const std::vector<Line>& lines() const { return lines_; }
    // The bytes this value and its copies hold, the memo of ranges included (its entries estimated
    // as the standard library lays them out).
    std::size_t heldBytes() const;

private:
    struct RangeCache;

    // Byte offsets in words of 64: a bit for each offset where a character ends, a bit where that
    // character takes two UTF-16 units, and the UTF-16 offset before the word's first offset. A
    // few bits per byte instead of a full offset per byte: the map of a large text would otherwise
    // be eight times its size.
    struct OffsetWord {
        std::int64_t base = 0;
        std::uint64_t ends = 0;
        std::uint64_t pairs = 0;
    };

    // A tab and the column it advances its line to. A column is found from the line's tabs
    // instead of by counting from the line's start: a node on a long line, each of thousands of
    // nested quotes on one line for instance, would otherwise cost the line's length.
    struct TabStop {
        std::int64_t byte = 0;
        std::int64_t columnAfter = 0;
    };
    // A line that begins with spaces or tabs: its start and its first other byte (its content end
    // when it has none), so that no lookup walks the indentation again.
    struct Indentation {
        std::int64_t byteStart = 0;
        std::int64_t firstOther = 0;
    };

    std::int64_t lineCount() const { return static_cast<std::int64_t>(lines_.size()); }
    bool isBoundary(std::int64_t byte) const;
    // The UTF-16 offset of a byte offset 0…n, or -1 inside a character.
    std::int64_t u(std::int64_t byte) const;
    std::optional<std::int64_t> walk(const Line& line, std::int64_t column) const;
    // The line's first byte that is no space or tab, or its content end.
    std::int64_t firstNonBlank(const Line& line) const;
    std::optional<std::int64_t> plain(const Line& line, std::int64_t column) const;
    std::optional<std::int64_t> indentedStart(const Line& line, std::int64_t column) const;
    std::optional<std::int64_t> byteOffset(std::int64_t column, std::int64_t line) const;
    std::optional<std::int64_t> endByteOffset(std::int64_t column, std::int64_t line) const;
    std::optional<NSRange> byteRange(std::int64_t start, std::int64_t end) const;
    const std::optional<TableInterruptionRepair>& repair(cmark_node* table) const;
    std::optional<TableInterruptionRepair> computeRepair(cmark_node* table) const;
    std::optional<NSRange> headerCellRange(cmark_node* node) const;
    std::optional<NSRange> emptyCellRange(cmark_node* cell, NSRange range) const;
    bool isBlank(std::int64_t start, std::int64_t end) const;
    std::optional<std::int64_t> byteOfUTF16(std::int64_t offset) const;

    std::vector<std::uint8_t> bytes_;
    std::vector<OffsetWord> offsets_;
    std::vector<Line> lines_;
    std::vector<TabStop> tabs_;             // in text order
    std::vector<Indentation> indentations_;  // in text order
    std::shared_ptr<RangeCache> rangeCache_;
};

}  // namespace lirvex
