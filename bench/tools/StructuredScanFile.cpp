// Reads one file, decodes it from UTF-8 into UTF-16, indexes its lines and scans it under the
// profile named on the command line ("JSON", "XML", "YAML", …); prints the number of diagnostics.
// The whole work a process does to check a document, timed against other programs doing the same.
#include "LirvexCore/LirvexCore.h"
#include "bench/tools/MappedUTF16File.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PROFILE FILE\n", argv[0]);
        return 2;
    }
    const auto profile = lirvex::fromRawValue<lirvex::StructuredTextProfile>(argv[1]);
    if (!profile) {
        std::fprintf(stderr, "unknown profile %s\n", argv[1]);
        return 2;
    }
    const std::optional<std::u16string_view> mapped = lirvex::bench::mappedUTF16File(argv[2]);
    if (!mapped) return 1;
    const std::u16string_view text = *mapped;
    const auto lineStarts = lirvex::StructuredTextLocation::lineStarts(text);
    try {
        const auto result = lirvex::StructuredTextScanner::scan(text, lineStarts, *profile, nullptr);
        std::printf("%zu\n", result.diagnostics.size());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
