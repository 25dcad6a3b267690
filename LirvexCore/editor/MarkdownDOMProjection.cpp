/*
 * Supplies a projection mapping's boundary list and the FNV-1a digest of displayed text.
 */
#include "LirvexCore/editor/MarkdownDOMProjection.h"

#include "LirvexCore/foundation/Unicode.h"

namespace lirvex {

const std::vector<MarkdownDOMProjectionBoundary>& MarkdownDOMProjectionMapping::boundaries() const {
    static const std::vector<MarkdownDOMProjectionBoundary> none;
    const auto* verified = std::get_if<VerifiedBoundaries>(&value);
    // The identity mapping returns a shared empty static, so the returned reference stays valid.
    return verified ? verified->boundaries : none;
}

namespace MarkdownDOMProjectionDigest {

std::uint32_t text(std::u16string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : text) {
        hash ^= static_cast<std::uint32_t>(unit);
        // Unsigned arithmetic wraps modulo 2^32, giving the 32-bit result.
        hash *= 16777619u;
    }
    return hash;
}

// The converted UTF-16 temporary lives until this call returns, so the view stays valid.
std::uint32_t text(std::string_view utf8) { return text(std::u16string_view(Unicode::toUTF16(utf8))); }

}  // namespace MarkdownDOMProjectionDigest
}  // namespace lirvex
