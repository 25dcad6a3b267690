// Reads one file, decodes it from UTF-8 into UTF-16 and does what the viewer does with it:
// "csv" indexes it with the grid's limits and decodes every cell of every record into one reused
// list of strings, as a reader going through a table row by row would; "diff" scans
// it for its outline and hunks. Prints a count, so that a whole process can be timed against
// another program reading the same file.
#include "LirvexCore/LirvexCore.h"
#include "bench/tools/MappedUTF16File.h"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s csv|diff FILE\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::optional<std::u16string_view> mapped = lirvex::bench::mappedUTF16File(argv[2]);
    if (!mapped) return 1;
    const std::u16string_view text = *mapped;
    try {
        const auto never = [] { return false; };
        if (mode == "csv") {
            const auto outcome = lirvex::DelimitedTextParser::parse(text, lirvex::DelimitedTextDelimiter::comma,
                                                                    lirvex::DelimitedTableBudget::parserLimits, never);
            const lirvex::DelimitedTextIndex* index = outcome.index();
            if (index == nullptr) return 1;
            std::size_t cells = 0;
            std::vector<std::string> values;
            for (const auto& row : index->rows) {
                lirvex::DelimitedTextParser::decodeRecord(
                    text.substr(static_cast<std::size_t>(row.utf16Location), static_cast<std::size_t>(row.utf16Length)),
                    lirvex::DelimitedTextDelimiter::comma, never, values);
                cells += values.size();
            }
            std::printf("%zu rows, %zu cells\n", index->rows.size(), cells);
        } else {
            const auto scan = lirvex::UnifiedDiffScanner::scan(text, never);
            if (!(scan.recognition == lirvex::UnifiedDiffRecognition::recognized())) return 1;
            std::printf("%zu files, %zu hunks\n", scan.outline.size(), scan.hunks.size());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
