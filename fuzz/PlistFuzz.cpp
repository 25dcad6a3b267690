// Random bytes as a property list, XML or binary: the reader must never crash or read outside the
// bytes, every text it gives must be UTF-8, and what it accepts, written back as an XML property
// list, must read as the same dictionary.
// Links: lirvex_platform
#include "LirvexCore/platform/Plist.h"
#include "LirvexCore/platform/TextEncoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lirvex::Plist;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto dictionary = Plist::parseDictionary(bytes);
    if (!dictionary) return 0;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    bool hasNul = false;
    for (const auto& [key, value] : *dictionary) {
        check(lirvex::TextConversion::isWellFormedUTF8(key), "a key is not UTF-8");
        check(!value || lirvex::TextConversion::isWellFormedUTF8(*value), "a value is not UTF-8");
        // XML cannot carry NUL, which a binary string may hold.
        hasNul = hasNul || key.find('\0') != std::string::npos || (value && value->find('\0') != std::string::npos);
        xml += "<key>" + escaped(key) + "</key>" + (value ? "<string>" + escaped(*value) + "</string>\n" : "<true/>\n");
    }
    xml += "</dict>\n</plist>\n";
    if (!hasNul) check(Plist::parseDictionary(xml) == dictionary, "the dictionary written as XML reads differently");
    return 0;
}
