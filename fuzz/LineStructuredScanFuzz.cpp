// Random texts through the YAML and TOML line scans and their lexers: the shared invariants, and
// findings only of the kinds the line scans raise.
//
// Input: bytes 0 and 1 choose the highlighted range; the rest is the text.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"

#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto text = Unicode::toUTF16(bytes);
    static const std::set<std::string> yamlFindings = {
        "YAML 缩进包含 Tab；仅显示原文，不尝试修复", "YAML tag 仅作文本显示，未解析或实例化对象",
        "YAML 层级超过 256 层安全上限，后续层级不再展开"};
    for (const auto& d : fuzz::scanAndCheck(text, StructuredTextProfile::yaml).diagnostics) {
        fuzz::require(yamlFindings.contains(d.message), "a YAML finding is one of the three");
    }
    for (const auto& d : fuzz::scanAndCheck(text, StructuredTextProfile::toml).diagnostics) {
        fuzz::require(d.message == "TOML 表头缺少闭合方括号；仅显示原文", "the TOML finding is the header one");
    }
    fuzz::highlightAndCheck(text, StructuredTextProfile::yaml, data[0], data[1]);
    fuzz::highlightAndCheck(text, StructuredTextProfile::toml, data[1], data[0]);
    return 0;
}
