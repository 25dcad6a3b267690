// Reads one file, decodes it as the reader would, indexes its lines and scans it under the
// profile named on the command line ("JSON", "XML", "YAML", …); prints the number of diagnostics.
// The whole work a process does to check a document, timed against other programs doing the same.
#include "LirvexCore/LirvexCore.h"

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
    auto loaded = lirvex::TextFileReader::read(std::filesystem::path(argv[2]));
    if (!loaded) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const std::u16string text = lirvex::Unicode::toUTF16(loaded.value().text);
    std::vector<std::int64_t> lineStarts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        if (text[i] == u'\r' || text[i] == u'\n') lineStarts.push_back(static_cast<std::int64_t>(i + 1));
    }
    try {
        const auto result = lirvex::StructuredTextScanner::scan(text, lineStarts, *profile, nullptr);
        std::printf("%zu\n", result.diagnostics.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
