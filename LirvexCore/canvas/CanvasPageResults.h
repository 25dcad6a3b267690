#pragma once

// The page's answers to native calls, decoded into typed records. An unreadable answer gives
// nothing (or, for a scroll landing and the visible context, the record with false or absent
// fields); optional members degrade to absent instead of failing the whole answer.

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Answer of the two scroll-to-position calls.
struct CanvasScrollLanding {
    bool landed = false;
    bool exact = false;  // the exact mapped position rather than a fallback

    // Each flag is true only for the boolean true or the number 1; anything else (an answer that
    // is not an object included) reads as false.
    static CanvasScrollLanding fromValue(const CanvasBridgeValue& value);

    friend bool operator==(const CanvasScrollLanding&, const CanvasScrollLanding&) = default;
};

// What sits at the top of the viewport, as the page observed it for one observation request.
struct CanvasAnchorObservationPayload {
    std::uint64_t webContentEpoch = 0;  // echoed from the request
    std::uint64_t renderToken = 0;
    std::uint64_t observationRequestID = 0;
    std::int64_t blockLine = 1;         // source line of the topmost visible block, at least 1
    std::int64_t domUTF16Offset = 0;    // within the mapped segment, at least 0
    std::optional<std::string> anchorKey;
    std::optional<std::string> segmentID;
    std::optional<std::int64_t> segmentUTF16Length;
    std::optional<std::uint32_t> segmentDigest;
    double viewportBaseline = 0;        // CSS pixels from the viewport top, finite

    // Only a "status" of "observed" with every required member readable and in range.
    static std::optional<CanvasAnchorObservationPayload> fromValue(const CanvasBridgeValue& value);
    CanvasBridgeValue value() const;

    friend bool operator==(const CanvasAnchorObservationPayload& a, const CanvasAnchorObservationPayload& b) {
        return a.webContentEpoch == b.webContentEpoch && a.renderToken == b.renderToken &&
               a.observationRequestID == b.observationRequestID && a.blockLine == b.blockLine &&
               a.domUTF16Offset == b.domUTF16Offset && detail::sameText(a.anchorKey, b.anchorKey) &&
               detail::sameText(a.segmentID, b.segmentID) && a.segmentUTF16Length == b.segmentUTF16Length &&
               a.segmentDigest == b.segmentDigest && a.viewportBaseline == b.viewportBaseline;
    }
};

// The page's current text selection.
struct CanvasSelectionReference {
    std::string text;
    std::optional<std::int64_t> start;  // source line of the block where the selection starts
    std::optional<std::int64_t> end;

    static std::optional<CanvasSelectionReference> fromJSON(std::string_view json);
    // {"text", "start", "end"}, absent lines as null; absent when the text is not UTF-8.
    std::optional<std::string> jsonText() const;

    friend bool operator==(const CanvasSelectionReference& a, const CanvasSelectionReference& b) {
        return a.start == b.start && a.end == b.end && detail::sameText(a.text, b.text);
    }
};

// Where the reader is.
struct CanvasVisibleContext {
    std::optional<std::int64_t> line;       // source line at the top of the viewport
    std::optional<std::string> heading;     // heading of the section the viewport is in

    // Never fails: an absent or unreadable answer gives both fields absent.
    static CanvasVisibleContext fromJSON(const std::optional<std::string>& json);
    // {"line", "heading"}, absent fields as null.
    std::optional<std::string> jsonText() const;

    friend bool operator==(const CanvasVisibleContext& a, const CanvasVisibleContext& b) {
        return a.line == b.line && detail::sameText(a.heading, b.heading);
    }
};

// One rectangle in viewport CSS pixels.
struct CanvasViewportRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // A non-empty JSON array of [x, y, width, height] arrays of numbers (booleans as 1 and 0).
    // Elements with another member count are skipped; any other element spoils the whole answer.
    static std::optional<std::vector<CanvasViewportRect>> list(std::string_view json);

    friend bool operator==(const CanvasViewportRect&, const CanvasViewportRect&) = default;
};

struct CanvasRichViewBox {
    double minX = 0;
    double minY = 0;
    double width = 0;
    double height = 0;

    // An object whose four members are numbers or booleans; no range or finiteness check.
    static std::optional<CanvasRichViewBox> fromValue(const CanvasBridgeValue& value);
    CanvasBridgeValue value() const;

    friend bool operator==(const CanvasRichViewBox&, const CanvasRichViewBox&) = default;
};

// What the page rendered for a diagram or formula request.
struct CanvasRichRenderResult {
    std::string html;
    std::optional<CanvasRichViewBox> viewBox;
    std::optional<std::string> background;  // as the page reports it

    // Requires a string "html"; an unreadable view box or background is left out.
    static std::optional<CanvasRichRenderResult> fromValue(const CanvasBridgeValue& value);
    CanvasBridgeValue value() const;

    friend bool operator==(const CanvasRichRenderResult& a, const CanvasRichRenderResult& b) {
        return a.viewBox == b.viewBox && detail::sameText(a.html, b.html) && detail::sameText(a.background, b.background);
    }
};

// Keyed forms with the field names as keys; absent optionals are left out. Decoding throws
// CanvasBridgeDecodingError.
void to_json(nlohmann::json& out, const CanvasScrollLanding& landing);
void from_json(const nlohmann::json& in, CanvasScrollLanding& landing);
void to_json(nlohmann::json& out, const CanvasAnchorObservationPayload& payload);
void from_json(const nlohmann::json& in, CanvasAnchorObservationPayload& payload);
void to_json(nlohmann::json& out, const CanvasSelectionReference& reference);
void from_json(const nlohmann::json& in, CanvasSelectionReference& reference);
void to_json(nlohmann::json& out, const CanvasVisibleContext& context);
void from_json(const nlohmann::json& in, CanvasVisibleContext& context);
void to_json(nlohmann::json& out, const CanvasViewportRect& rect);
void from_json(const nlohmann::json& in, CanvasViewportRect& rect);
void to_json(nlohmann::json& out, const CanvasRichViewBox& box);
void from_json(const nlohmann::json& in, CanvasRichViewBox& box);
void to_json(nlohmann::json& out, const CanvasRichRenderResult& result);
void from_json(const nlohmann::json& in, CanvasRichRenderResult& result);

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasScrollLanding> {
    std::size_t operator()(const lirvex::CanvasScrollLanding& l) const {
        return lirvex::ValueHasher().add(l.landed).add(l.exact).value();
    }
};

template <>
struct std::hash<lirvex::CanvasAnchorObservationPayload> {
    std::size_t operator()(const lirvex::CanvasAnchorObservationPayload& p) const {
        return lirvex::ValueHasher()
            .add(p.webContentEpoch)
            .add(p.renderToken)
            .add(p.observationRequestID)
            .add(p.blockLine)
            .add(p.domUTF16Offset)
            .add(p.anchorKey)
            .add(p.segmentID)
            .add(p.segmentUTF16Length)
            .add(p.segmentDigest)
            .add(p.viewportBaseline == 0 ? 0.0 : p.viewportBaseline)
            .value();
    }
};

template <>
struct std::hash<lirvex::CanvasSelectionReference> {
    std::size_t operator()(const lirvex::CanvasSelectionReference& r) const {
        return lirvex::ValueHasher().add(r.text).add(r.start).add(r.end).value();
    }
};

template <>
struct std::hash<lirvex::CanvasVisibleContext> {
    std::size_t operator()(const lirvex::CanvasVisibleContext& c) const {
        return lirvex::ValueHasher().add(c.line).add(c.heading).value();
    }
};

template <>
struct std::hash<lirvex::CanvasViewportRect> {
    std::size_t operator()(const lirvex::CanvasViewportRect& r) const {
        auto z = [](double v) { return v == 0 ? 0.0 : v; };
        return lirvex::ValueHasher().add(z(r.x)).add(z(r.y)).add(z(r.width)).add(z(r.height)).value();
    }
};

template <>
struct std::hash<lirvex::CanvasRichViewBox> {
    std::size_t operator()(const lirvex::CanvasRichViewBox& b) const {
        auto z = [](double v) { return v == 0 ? 0.0 : v; };
        return lirvex::ValueHasher().add(z(b.minX)).add(z(b.minY)).add(z(b.width)).add(z(b.height)).value();
    }
};

template <>
struct std::hash<lirvex::CanvasRichRenderResult> {
    std::size_t operator()(const lirvex::CanvasRichRenderResult& r) const {
        lirvex::ValueHasher hasher;
        hasher.add(r.html).add(r.viewBox.has_value());
        if (r.viewBox) hasher.add(std::hash<lirvex::CanvasRichViewBox>{}(*r.viewBox));
        return hasher.add(r.background).value();
    }
};
