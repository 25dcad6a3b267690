// Random texts through the JSON and JSON Lines scans and the JSON lexer: the shared invariants,
// at most one diagnostic per document, and the same verdict on validity as nlohmann-json wherever
// it can judge the same bytes: valid UTF-8 without a BOM; no NUL, which it takes for the end of
// the text; no \u escapes, whose surrogates it checks and the scan does not; nesting within 256;
// numbers within a double's range.
//
// Input: bytes 0 and 1 choose the highlighted range; the rest is the text.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto text = Unicode::toUTF16(bytes);
    const auto document = fuzz::scanAndCheck(text, StructuredTextProfile::json);
    fuzz::require(document.diagnostics.size() <= 1, "a JSON document has at most one diagnostic");
    const auto lines = fuzz::scanAndCheck(text, StructuredTextProfile::jsonLines);
    fuzz::require(lines.diagnostics.size() <= lines.outline.size(), "at most one diagnostic per record");
    fuzz::highlightAndCheck(text, StructuredTextProfile::json, data[0], data[1]);

    const auto brackets = std::count_if(bytes.begin(), bytes.end(), [](char c) { return c == '[' || c == '{'; });
    if (Unicode::isValidUTF8(bytes) && !bytes.starts_with("\xEF\xBB\xBF") && bytes.find("\\u") == std::string::npos &&
        bytes.find('\0') == std::string::npos &&
        brackets <= 256) {
        // nlohmann-json also refuses numbers out of a double's range, which JSON allows.
        bool accepted = false;
        bool judged = true;
        try {
            const auto parsed = nlohmann::json::parse(bytes);
            accepted = !parsed.is_discarded();
        } catch (const nlohmann::json::out_of_range&) {
            judged = false;
        } catch (const nlohmann::json::exception&) {
        }
        if (judged && accepted != document.diagnostics.empty()) {
            std::fprintf(stderr, "text: %s\n", bytes.c_str());
            fuzz::require(accepted == document.diagnostics.empty(), "the scan and nlohmann-json agree on validity");
        }
    }
    return 0;
}
