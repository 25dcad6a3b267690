#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/foundation/CollabDataFence.h"

#include <string>
#include <vector>

namespace lirvex::test {

// A fence whose marker is known, so expected texts can be written out.
inline CollabDataFence knownFence() {
    auto number = [] { return std::uint64_t{0xabc}; };
    return CollabDataFence(number);
}
inline const std::string knownMarker = "LIRVEX-DATA-0000000000000abc";
inline std::string fenced(const std::string& value) {
    return "<" + knownMarker + ">" + value + "</" + knownMarker + ">";
}

inline Annotation makeAnnotation(const std::string& id, const std::string& path, AnnotationScope scope,
                                 const std::string& instruction, std::optional<AnnotationAction> action = std::nullopt,
                                 std::vector<std::string> attachments = {}) {
    return Annotation(id, DocumentIdentity{path, std::nullopt}, std::move(scope), instruction, action, std::nullopt,
                      std::move(attachments), 1000, std::nullopt, AnnotationState::delivered);
}

inline AnnotationScope quoteOnLine(const std::string& quote, std::int64_t line) {
    AnnotationAnchor anchor;
    anchor.quote = quote;
    anchor.line = line;
    anchor.length = 1;
    return AnnotationScope::selection(anchor);
}

// The JSON string literal of a text the way the answers are written: "/" as "\/", line feeds as
// "\n", everything else outside ASCII raw.
inline std::string literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '/') {
            out += "\\/";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace lirvex::test
