/*
 * Builds text anchors from a UTF-16 document and a range, gives copies with one field changed,
 * checks region rectangles and codes the three anchor kinds to and from JSON. make checks the
 * range against the line index's length and against the text itself, requires every cut point to
 * lie on a grapheme boundary, then slices quote, prefix and suffix into UTF-8 and records the
 * line. Decoding goes through the annotation_coding readers, which throw AnnotationDecodingError
 * for a missing or mistyped required key and treat a missing or null optional key as absent.
 * Equality compares texts by canonical equivalence and numbers exactly.
 */
#include "LirvexCore/annotations/AnnotationAnchor.h"

#include "LirvexCore/annotations/internal/AnnotationCoding.h"
#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex {

using namespace annotation_coding;

// Returns a modified copy and leaves the receiver unchanged.
AnnotationAnchor AnnotationAnchor::onPage(std::optional<std::int64_t> newPage) const {
    AnnotationAnchor copy = *this;
    copy.page = newPage;
    return copy;
}

AnnotationAnchor AnnotationAnchor::inContainer(std::optional<std::string> newContainer) const {
    AnnotationAnchor copy = *this;
    copy.container = std::move(newContainer);
    return copy;
}

// Builds a fresh SourceLineIndex for the text on every call; the other overload lets a caller
// reuse one index for many anchors on the same text.
std::optional<AnnotationAnchor> AnnotationAnchor::make(std::u16string_view text, std::int64_t location,
                                                       std::int64_t length) {
    return make(text, location, length, SourceLineIndex(text));
}

std::optional<AnnotationAnchor> AnnotationAnchor::make(std::u16string_view text, std::int64_t location,
                                                       std::int64_t length, const SourceLineIndex& lineIndex) {
    // A zero or negative length is refused, so an anchor never quotes an empty range.
    if (location < 0 || length <= 0) return std::nullopt;
    // The bounds come from the index's length, not from text.size(); the check after this one
    // guards against an index built for a different text.
    const std::int64_t textLength = lineIndex.utf16Length;
    // Written so that a huge length cannot overflow the sum.
    if (location > textLength || length > textLength - location) return std::nullopt;
    const std::int64_t end = location + length;
    // A second check against the view itself, so that an index claiming a longer text cannot make
    // substr below read past the end.
    if (end > static_cast<std::int64_t>(text.size())) return std::nullopt;

    // The context windows are clipped at the text's edges: a quote at location 10 gets a 10-unit
    // prefix starting at 0, one at 100 gets a 32-unit prefix from 68; an end of 90 in a 100-unit
    // text gives a 10-unit suffix.
    const std::int64_t prefixStart = std::max<std::int64_t>(location - contextLength, 0);
    const std::int64_t suffixEnd = end + std::min(contextLength, textLength - end);
    // A window end that would split a grapheme makes the whole anchor fail rather than shrinking
    // the window, so a selection that is itself whole can still be refused when a combined
    // character sits exactly 32 units away.
    for (std::int64_t position : {location, end, prefixStart, suffixEnd}) {
        if (!Unicode::isGraphemeBoundary(text, static_cast<std::size_t>(position))) return std::nullopt;
    }

    // from and to are unit offsets already shown to be boundaries, so the UTF-8 conversion never
    // receives half a surrogate pair.
    auto slice = [&](std::int64_t from, std::int64_t to) {
        return Unicode::toUTF8(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    };
    AnnotationAnchor anchor;
    anchor.quote = slice(location, end);
    anchor.location = location;
    anchor.length = length;
    anchor.prefix = slice(prefixStart, location);
    anchor.suffix = slice(end, suffixEnd);
    anchor.line = lineIndex.lineNumber(location);
    return anchor;
}

// location, length, line and page compare exactly; quote, prefix, suffix and container compare by
// canonical equivalence.
bool operator==(const AnnotationAnchor& a, const AnnotationAnchor& b) {
    return sameText(a.quote, b.quote) && a.location == b.location && a.length == b.length &&
           sameText(a.prefix, b.prefix) && sameText(a.suffix, b.suffix) && a.line == b.line && a.page == b.page &&
           sameOptionalText(a.container, b.container);
}

AnnotationElementAnchor AnnotationElementAnchor::relocated(std::string newPath, std::string newLabel) const {
    AnnotationElementAnchor copy = *this;
    copy.path = std::move(newPath);
    copy.label = std::move(newLabel);
    return copy;
}

bool operator==(const AnnotationElementAnchor& a, const AnnotationElementAnchor& b) {
    return a.host == b.host && sameText(a.path, b.path) && sameText(a.label, b.label) && a.width == b.width &&
           a.height == b.height && sameOptionalText(a.thumbnailRelativePath, b.thumbnailRelativePath) &&
           sameOptionalText(a.fingerprint, b.fingerprint);
}

// The origin must lie inside the unit square and the size must be positive; scrollRatio, when
// present, must lie in 0…1, and page, when present, must be 1 or more.
bool AnnotationRegionAnchor::isWellFormed() const {
    // Written so that a NaN fails every comparison it takes part in.
    constexpr double tolerance = 1.0001;
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return false;
    // The far edge may pass 1 by at most 0.0001 to absorb rounding: x 0.5 with width 0.50005 ends
    // at 1.00005 and passes, while width 0.5002 ends at 1.0002 and fails.
    if (!(width > 0 && x + width <= tolerance)) return false;
    if (!(height > 0 && y + height <= tolerance)) return false;
    if (scrollRatio && !(*scrollRatio >= 0 && *scrollRatio <= 1)) return false;
    if (page && !(*page > 0)) return false;
    return true;
}

bool operator==(const AnnotationRegionAnchor& a, const AnnotationRegionAnchor& b) {
    return sameText(a.screenshotRelativePath, b.screenshotRelativePath) && a.x == b.x && a.y == b.y &&
           a.width == b.width && a.height == b.height && a.scrollRatio == b.scrollRatio && a.page == b.page;
}

void to_json(nlohmann::json& json, const AnnotationAnchor& anchor) {
    json = {{"quote", anchor.quote},   {"location", anchor.location}, {"length", anchor.length},
            {"prefix", anchor.prefix}, {"suffix", anchor.suffix},     {"line", anchor.line}};
    putOptional(json, "page", anchor.page);
    putOptional(json, "container", anchor.container);
}

// location, length and line must be exact 64-bit integers; the decoded values are not checked
// against any text, so an anchor read here need not meet make's rules.
void from_json(const nlohmann::json& json, AnnotationAnchor& anchor) {
    const auto& o = object(json, "文本锚点");
    anchor.quote = requiredString(o, "quote");
    anchor.location = requiredInteger(o, "location");
    anchor.length = requiredInteger(o, "length");
    anchor.prefix = requiredString(o, "prefix");
    anchor.suffix = requiredString(o, "suffix");
    anchor.line = requiredInteger(o, "line");
    anchor.page = optionalInteger(o, "page");
    anchor.container = optionalString(o, "container");
}

void to_json(nlohmann::json& json, const AnnotationElementAnchor& anchor) {
    json = {{"host", rawValue(anchor.host)}, {"path", anchor.path}, {"label", anchor.label}};
    putOptional(json, "width", anchor.width);
    putOptional(json, "height", anchor.height);
    putOptional(json, "thumbnailRelativePath", anchor.thumbnailRelativePath);
    putOptional(json, "fingerprint", anchor.fingerprint);
}

void from_json(const nlohmann::json& json, AnnotationElementAnchor& anchor) {
    const auto& o = object(json, "元素锚点");
    // The host word must match one of the RawValueTable texts exactly; any other string throws
    // rather than falling back to html.
    auto host = fromRawValue<AnnotationElementAnchor::Host>(requiredString(o, "host"));
    if (!host) throw AnnotationDecodingError("“host”不是 html、delimitedTable 或 notebook");
    anchor.host = *host;
    anchor.path = requiredString(o, "path");
    anchor.label = requiredString(o, "label");
    anchor.width = optionalDouble(o, "width");
    anchor.height = optionalDouble(o, "height");
    anchor.thumbnailRelativePath = optionalString(o, "thumbnailRelativePath");
    anchor.fingerprint = optionalString(o, "fingerprint");
}

void to_json(nlohmann::json& json, const AnnotationRegionAnchor& anchor) {
    json = {{"screenshotRelativePath", anchor.screenshotRelativePath},
            {"x", anchor.x},
            {"y", anchor.y},
            {"width", anchor.width},
            {"height", anchor.height}};
    putOptional(json, "scrollRatio", anchor.scrollRatio);
    putOptional(json, "page", anchor.page);
}

// Coordinates are taken as given; isWellFormed is not called here, so a decoded region may lie
// outside the unit square.
void from_json(const nlohmann::json& json, AnnotationRegionAnchor& anchor) {
    const auto& o = object(json, "区域锚点");
    anchor.screenshotRelativePath = requiredString(o, "screenshotRelativePath");
    anchor.x = requiredDouble(o, "x");
    anchor.y = requiredDouble(o, "y");
    anchor.width = requiredDouble(o, "width");
    anchor.height = requiredDouble(o, "height");
    anchor.scrollRatio = optionalDouble(o, "scrollRatio");
    anchor.page = optionalInteger(o, "page");
}

}  // namespace lirvex
