/*
 * Splits the text into lines, finds each block-quote line that is directly followed by a
 * pipe-table header row and a delimiter row with the same cell count, and then rebuilds the text
 * with one empty line after each such quote line. The helpers below detect indentation, quotes and
 * fences and count cells. The scan skips anything inside a fenced code block. The rebuild copies
 * every line unchanged, and the inserted line ends in CRLF when the quote line did.
 */
#include "LirvexCore/markdown/MarkdownDialectRepair.h"

#include "LirvexCore/markdown/MarkdownTree.h"


namespace lirvex::MarkdownDialectRepair {
namespace {

// The line after at most three spaces (U+0020 only).
std::string_view afterIndent(std::string_view line) {
    std::size_t spaces = 0;
    while (spaces < 3 && spaces < line.size() && line[spaces] == ' ') ++spaces;
    return line.substr(spaces);
}

bool isQuoteLine(std::string_view line) { return afterIndent(line).starts_with('>'); }

// The fence character a line opens or closes with, or 0.
char fenceCharacter(std::string_view line) {
    const std::string_view rest = afterIndent(line);
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return 0;
    std::size_t run = 0;
    while (run < rest.size() && rest[run] == rest[0]) ++run;
    // A run of three or more opens or closes a fence, so a line starting with two backticks gives
    // 0 and is not treated as a fence.
    return run >= 3 ? rest[0] : 0;
}

// A trimmed row's cells: an escaped pipe belongs to its cell, and a leading and a trailing pipe
// create no cells.
std::vector<std::string_view> cells(std::string_view row) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (std::size_t at = 0; at < row.size(); ++at) {
        // An escaped pipe is skipped so it stays in its cell: for "| a \| b | c |" the cells are "
        // a \| b " and " c " once the empty ends are dropped.
        if (row[at] == '\\' && at + 1 < row.size() && row[at + 1] == '|') {
            ++at;
        } else if (row[at] == '|') {
            result.push_back(row.substr(start, at - start));
            start = at + 1;
        }
    }
    result.push_back(row.substr(start));
    if (!result.empty() && MarkdownTree::trimmedOfBlanks(result.front()).empty()) result.erase(result.begin());
    if (!result.empty() && MarkdownTree::trimmedOfBlanks(result.back()).empty()) result.pop_back();
    return result;
}

std::optional<std::size_t> headerCellCount(std::string_view line) {
    const std::string_view row = MarkdownTree::trimmedOfBlanks(line);
    // A header row here must start with a pipe, so a plain paragraph line under a quote is never
    // taken for one.
    if (!row.starts_with('|')) return std::nullopt;
    const auto count = cells(row).size();
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<std::size_t> delimiterCellCount(std::string_view line) {
    const std::string_view row = MarkdownTree::trimmedOfBlanks(line);
    // Each cell, once blanks are trimmed and one colon is removed from each end, must be dashes
    // only, so ":---:" counts but ":" or "-x-" does not.
    if (row.find('-') == std::string_view::npos) return std::nullopt;
    const auto found = cells(row);
    if (found.empty()) return std::nullopt;
    for (std::string_view cell : found) {
        cell = MarkdownTree::trimmedOfBlanks(cell);
        if (cell.starts_with(':')) cell.remove_prefix(1);
        if (cell.ends_with(':')) cell.remove_suffix(1);
        if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    }
    return found.size();
}

}  // namespace

std::optional<QuoteAdjacentTableRepair> repairQuoteAdjacentTables(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto withoutReturn = [](std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; };

    std::vector<std::size_t> points;
    char openFence = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view line = withoutReturn(lines[k]);
        // Only a fence of the same character closes the open one, and a fence line itself is never
        // a candidate quote line.
        if (const char fence = fenceCharacter(line)) {
            if (!openFence) {
                openFence = fence;
            } else if (fence == openFence) {
                openFence = 0;
            }
            continue;
        }
        // A candidate needs two more lines after it, and nothing inside an open fence is a table.
        if (openFence || k + 2 >= lines.size()) continue;
        const std::string_view header = withoutReturn(lines[k + 1]);
        const std::string_view delimiter = withoutReturn(lines[k + 2]);
        if (!isQuoteLine(line) || isQuoteLine(header) || isQuoteLine(delimiter)) continue;
        const auto headerCells = headerCellCount(header);
        const auto delimiterCells = delimiterCellCount(delimiter);
        // For "> note", "| a | b |" and "|---|---|" both counts are 2, so k is recorded.
        if (headerCells && delimiterCells && *headerCells == *delimiterCells) points.push_back(k);
    }
    if (points.empty()) return std::nullopt;

    QuoteAdjacentTableRepair repair;
    // Each insertion adds "\n" and at most one "\r", so two bytes per point suffices.
    repair.text.reserve(text.size() + 2 * points.size());
    std::size_t next = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) repair.text.push_back('\n');
        repair.text.append(lines[k]);
        if (next < points.size() && points[next] == k) {
            repair.text.push_back('\n');
            if (lines[k].ends_with('\r')) repair.text.push_back('\r');
            // The header row is at 0-based index k + 1 of the input, so its 1-based line is k + 2.
            repair.headerLines.push_back(static_cast<std::int64_t>(k) + 2);
            ++next;
        }
    }
    return repair;
}

}  // namespace lirvex::MarkdownDialectRepair
