#pragma once

// The one entry by which a structured-text document is validated and outlined: the size budget,
// then the scan of the document's profile.

#include "LirvexCore/viewers/StructuredTextScanFrame.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace lirvex {

namespace StructuredTextScanner {
// Malformed text never fails: it yields diagnostics. Throws `StructuredTextLoadingError`
// (scanBudgetExceeded) for a text over `maximumFileBytes` UTF-16 units and `CancellationError`
// when `isCancelled` answers true.
StructuredTextScanResult scan(std::u16string_view text, const std::vector<std::int64_t>& lineStarts,
                              StructuredTextProfile profile, const StructuredTextCancellation& isCancelled);
}  // namespace StructuredTextScanner

}  // namespace lirvex
