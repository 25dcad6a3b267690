// Random texts through the unified-diff scanner: a recognized scan keeps its outline and regions
// within the text and its budgets, colours whole lines in order within the request, and the
// highlighter reports the same ranges; any other answer keeps nothing but the length.
//
// Input: bytes 0 and 1 choose the coloured range; the rest is the text.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    using fuzz::require;
    if (size < 2) return 0;
    const std::u16string text = Unicode::toUTF16(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
    const auto length = static_cast<std::int64_t>(text.size());
    const auto never = [] { return false; };
    const UnifiedDiffScanResult scan = UnifiedDiffScanner::scan(text, never);
    require(scan == UnifiedDiffScanner::scan(text, never), "the same text scans the same");
    require(scan.utf16Length == length, "the scan knows the text's length");
    if (!(scan.recognition == UnifiedDiffRecognition::recognized())) {
        require(scan.outline.empty() && scan.hunks.empty() && !scan.outlineWasTruncated, "a fallback keeps nothing");
        require(UnifiedDiffScanner::styledRanges({0, length}, text, scan, never).empty(), "a fallback colours nothing");
        return 0;
    }
    std::int64_t items = 0;
    for (const auto& file : scan.outline) {
        require(file.utf16Location >= 0 && file.utf16Location <= length && file.line >= 1, "files lie in the text");
        items += 1 + static_cast<std::int64_t>(file.children.size());
    }
    require(items <= UnifiedDiffScanner::maximumOutlineItems, "the outline is within its budget");
    std::int64_t after = 0;
    for (const auto& hunk : scan.hunks) {
        require(hunk.headerRange.location >= after && hunk.bodyRange.location == hunk.headerRange.upperBound() &&
                    hunk.bodyRange.upperBound() <= length,
                "hunk regions lie in the text, in order");
        after = hunk.bodyRange.upperBound();
    }
    const NSRange request{data[0] % (length + 1), data[1]};
    const auto styled = UnifiedDiffScanner::styledRanges(request, text, scan, never);
    std::int64_t previous = request.location;
    for (const auto& range : styled) {
        require(range.range.location >= previous && range.range.length > 0 && range.range.upperBound() <= request.upperBound() &&
                    range.range.upperBound() <= length,
                "styled ranges lie in the request, in order, apart");
        previous = range.range.upperBound();
    }
    const StructuredTextHighlightResult highlighted = DiffHighlighter::highlight(text, scan, request, never);
    require(highlighted.range == request && highlighted.decorations.size() == styled.size(), "the highlighter reports every range");
    return 0;
}
