// Reads one file and does what the viewer does with it: "csv" indexes its UTF-8 bytes in place with
// the grid's limits and decodes every cell of every record into one reused values buffer, as a
// reader going through a table row by row would; "diff" decodes it into UTF-16 and scans it for its
// outline and hunks. Prints a count, so that a whole process can be timed against
// another program reading the same file.
#include "LirvexCore/LirvexCore.h"
#include "bench/tools/MappedFile.h"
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
    try {
        // One question for the whole run, as a reader holds one, rather than one made per call.
        const lirvex::DelimitedTextCancellation never = [] { return false; };
        if (mode == "csv") {
            const std::optional<std::string_view> mapped = lirvex::bench::mappedFile(argv[2]);
            if (!mapped) return 1;
            const auto outcome = lirvex::DelimitedTextParser::parse(*mapped, lirvex::DelimitedTextDelimiter::comma,
                                                                    lirvex::DelimitedTableBudget::parserLimits, never);
            const lirvex::DelimitedTextIndex* index = outcome.index();
            if (index == nullptr) return 1;
            std::size_t cells = 0;
            lirvex::DelimitedTextValues values;
            lirvex::DelimitedUTF8Records records(*mapped, lirvex::DelimitedTextDelimiter::comma);
            for (const auto& row : index->rows) {
                records.decodeRecord(row, never, values);
                cells += values.size();
            }
            std::printf("%zu rows, %zu cells\n", index->rows.size(), cells);
        } else {
            const std::optional<std::u16string_view> mapped = lirvex::bench::mappedUTF16File(argv[2]);
            if (!mapped) return 1;
            const auto scan = lirvex::UnifiedDiffScanner::scan(*mapped, never);
            if (!(scan.recognition == lirvex::UnifiedDiffRecognition::recognized())) return 1;
            std::printf("%zu files, %zu hunks\n", scan.outline.size(), scan.hunks.size());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
