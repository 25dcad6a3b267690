// Random texts through the XML scan and the XML lexer: the shared invariants, and a balanced
// document of the scan's own making (the input's element names, nested as the input's bytes say)
// raises no error and outlines every element.
//
// Input: bytes 0 and 1 choose the highlighted range; the rest is the text.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"

#include <string>
#include <vector>

namespace {

std::size_t countItems(const std::vector<lirvex::StructuredTextOutlineItem>& items) {
    std::size_t count = items.size();
    for (const auto& item : items) count += countItems(item.children);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto text = Unicode::toUTF16(bytes);
    fuzz::scanAndCheck(text, StructuredTextProfile::xml);
    fuzz::highlightAndCheck(text, StructuredTextProfile::xml, data[0], data[1]);

    // Each byte opens an element (even) or closes the innermost one (odd), ASCII names from it.
    std::string built;
    std::vector<std::string> open;
    std::size_t elements = 0;
    for (std::size_t i = 2; i < size && elements < 200; ++i) {
        if (data[i] % 2 == 0 && open.size() < 100) {
            std::string name = "e" + std::to_string(data[i] % 7);
            built += data[i] % 4 == 0 ? "<" + name + " a='<x>'>" : "<" + name + ">text &amp; ";
            open.push_back(name);
            ++elements;
        } else if (!open.empty()) {
            built += "</" + open.back() + ">";
            open.pop_back();
        }
    }
    while (!open.empty()) {
        built += "</" + open.back() + "\t>";
        open.pop_back();
    }
    const auto balanced = fuzz::scanAndCheck(Unicode::toUTF16(built), StructuredTextProfile::xml);
    fuzz::require(balanced.diagnostics.empty(), "a balanced document raises nothing");
    fuzz::require(countItems(balanced.outline) == elements, "every element is outlined");
    return 0;
}
