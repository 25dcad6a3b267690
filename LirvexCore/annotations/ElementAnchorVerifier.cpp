/*
 * Decides whether element anchors still hold, records the verdicts in a reanchor plan, and
 * fingerprints element text. judge first trusts a matching fingerprint at the anchor's path and
 * otherwise asks the caller's relocate callback. merge looks each element-anchored annotation's
 * outcome up by path and adds it to the plan. normalize collapses white space so that make can
 * hash the text with FNV-1a.
 */
#include "LirvexCore/annotations/ElementAnchorVerifier.h"

#include "LirvexCore/annotations/Annotation.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace lirvex {

namespace ElementAnchorVerifier {

ElementAnchorOutcome judge(const AnnotationElementAnchor& anchor, bool present,
                           const std::optional<std::string>& currentFingerprint, const Relocate& relocate) {
    // Without a stored fingerprint, presence at the path alone decides and relocate is never
    // called.
    if (!anchor.fingerprint) return present ? ElementAnchorOutcome::unchanged() : ElementAnchorOutcome::stale();
    if (present && currentFingerprint && *currentFingerprint == *anchor.fingerprint) {
        return ElementAnchorOutcome::unchanged();
    }
    // An empty relocate callback counts as not found, so the anchor turns stale.
    std::optional<AnnotationElementAnchor> found = relocate ? relocate(*anchor.fingerprint) : std::nullopt;
    if (found) return ElementAnchorOutcome::relocated(std::move(*found));
    return ElementAnchorOutcome::stale();
}

void merge(const std::map<std::string, ElementAnchorOutcome>& outcomes, const std::vector<Annotation>& annotations,
           ReanchorPlan& plan) {
    if (outcomes.empty()) return;
    for (const Annotation& annotation : annotations) {
        const AnnotationElementAnchor* anchor = annotation.scope.elementAnchor();
        // Annotations already stale are left alone; Unchanged and Unknown outcomes add nothing to
        // the plan.
        if (!anchor || annotation.state == AnnotationState::stale) continue;
        auto found = outcomes.find(anchor->path);
        if (found == outcomes.end()) continue;
        const auto& outcome = found->second.value;
        if (std::holds_alternative<ElementAnchorOutcome::Stale>(outcome)) {
            plan.stale.push_back(annotation.id);
        } else if (const auto* relocated = std::get_if<ElementAnchorOutcome::Relocated>(&outcome)) {
            plan.relocatedElements.insert_or_assign(annotation.id, relocated->anchor);
        }
    }
}

}  // namespace ElementAnchorVerifier

namespace ElementFingerprint {
namespace {

bool isSeparator(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    bool pendingSpace = false;
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative code point for ill-formed bytes, so those bytes are never
        // treated as separators.
        if (c >= 0 && isSeparator(c)) {
            // The space is set only after some output and is written only before the next kept
            // character, so leading and trailing runs vanish: "  a \n b " gives "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        // Bytes that do not decode pass through as they are.
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string make(std::string_view text) {
    // FNV-1a: xor each byte into the hash, then multiply by the 32-bit prime.
    std::uint32_t hash = 2166136261u;
    for (char byte : normalize(text)) {
        hash ^= static_cast<std::uint8_t>(byte);
        hash *= 16777619u;
    }
    // Eight hex digits plus the terminating NUL that snprintf writes.
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", hash);
    return buffer;
}

}  // namespace ElementFingerprint

}  // namespace lirvex
