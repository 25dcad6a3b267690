/*
 * Validates and outlines a structured text: it rejects a text over the size budget, builds a scan
 * context over the text, its line-start index and the cancellation callback, hands it to the scan
 * for the profile, and returns what `context.result()` gathers from it.
 */
#include "LirvexCore/viewers/StructuredTextScanner.h"

#include "LirvexCore/viewers/StructuredScanContext.h"

namespace lirvex {

StructuredTextScanResult StructuredTextScanner::scan(std::u16string_view text,
                                                     const std::vector<std::int64_t>& lineStarts,
                                                     StructuredTextProfile profile,
                                                     const StructuredTextCancellation& isCancelled) {
    // The budget is compared with the count of UTF-16 units, not with bytes.
    if (static_cast<std::int64_t>(text.size()) > StructuredTextBudget::maximumFileBytes) {
        throw StructuredTextLoadingError::scanBudgetExceeded();
    }
    structured_scan::Context context{text, lineStarts, isCancelled, {}, {}};
    switch (profile) {
        case StructuredTextProfile::json: structured_scan::scanJSON(context); break;
        case StructuredTextProfile::jsonLines: structured_scan::scanJSONLines(context); break;
        case StructuredTextProfile::yaml: structured_scan::scanYAML(context); break;
        case StructuredTextProfile::toml: structured_scan::scanTOML(context); break;
        case StructuredTextProfile::xml: structured_scan::scanXML(context); break;
    }
    return context.result();
}

}  // namespace lirvex
