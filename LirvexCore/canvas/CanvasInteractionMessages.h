#pragma once

// What the reading page reports of the person's actions and its own progress: a link clicked, an
// annotation mark clicked, a paint finished, a manual scroll started or ended, a selection settled
// or cleared.

#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lirvex {

// A link whose href is neither empty nor a fragment was clicked; the page kept its own navigation.
struct CanvasLinkMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::link;

    std::string href;  // any text, the empty text included

    static std::optional<CanvasLinkMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasLinkMessage& a, const CanvasLinkMessage& b) { return detail::sameText(a.href, b.href); }
};

// A click landed inside an annotation mark that native code placed in the page.
struct CanvasAnnotationMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::annotation;

    std::string id;  // a UUID in its canonical upper-case text

    // "id" must be a hyphenated 36-character UUID (hex digits of either case); kept upper-case.
    static std::optional<CanvasAnnotationMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasAnnotationMessage& a, const CanvasAnnotationMessage& b);
};

// Two animation frames passed after native code asked for a paint report of `generation`.
struct CanvasPaintMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::paint;

    std::uint64_t generation = 0;
    bool painted = true;

    // "generation" must be a JSON number (decimal text is refused); "painted" defaults to true.
    static std::optional<CanvasPaintMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasPaintMessage&, const CanvasPaintMessage&) = default;
};

// A manual scroll gesture started (active) or ended (with the topmost block's line and top edge).
class CanvasScrollMessage {
public:
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::scroll;

    // A line below 1 is kept as no line.
    CanvasScrollMessage(std::uint64_t generation, bool isActive, std::optional<std::int64_t> line, double offset);

    std::uint64_t generation() const { return generation_; }  // the page's count of gestures
    bool isActive() const { return isActive_; }
    std::optional<std::int64_t> line() const { return line_; }  // data-line of the topmost block
    double offset() const { return offset_; }                    // its top edge, viewport coordinates

    // "manual" must read true; "generation" must be a JSON number; "active" defaults to false;
    // "line" is kept when integral and 1 or more; "offset" defaults to 0.
    static std::optional<CanvasScrollMessage> fromPayload(const CanvasBridgePayload& payload);
    // An active gesture is written without its line and offset.
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasScrollMessage&, const CanvasScrollMessage&) = default;

private:
    std::uint64_t generation_;
    bool isActive_;
    std::optional<std::int64_t> line_;
    double offset_;
};

struct CanvasSelectionSettlement {
    std::string text;                 // as sent, untrimmed
    std::optional<std::int64_t> line; // source line of the block where the selection starts
    std::optional<double> anchorX;    // where the pointer was released (or the selection's top left)
    std::optional<double> anchorY;

    friend bool operator==(const CanvasSelectionSettlement& a, const CanvasSelectionSettlement& b) {
        return detail::sameText(a.text, b.text) && a.line == b.line && a.anchorX == b.anchorX && a.anchorY == b.anchorY;
    }
};

// The settlement's own keyed form (not the page's body): "text" required, the others optional
// (missing or null is absent, and absent is left out). Decoding throws CanvasBridgeDecodingError.
void to_json(nlohmann::json& out, const CanvasSelectionSettlement& settlement);
void from_json(const nlohmann::json& in, CanvasSelectionSettlement& settlement);

// A settled selection, or none (collapsed or blank).
struct CanvasSelectionMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::selection;

    struct Cleared {
        friend bool operator==(const Cleared&, const Cleared&) = default;
    };

    std::variant<CanvasSelectionSettlement, Cleared> value;

    static CanvasSelectionMessage settled(CanvasSelectionSettlement settlement) { return {std::move(settlement)}; }
    static CanvasSelectionMessage cleared() { return {Cleared{}}; }

    const CanvasSelectionSettlement* settlement() const { return std::get_if<CanvasSelectionSettlement>(&value); }
    // (anchorX, anchorY) of a settled selection that has both.
    std::optional<std::pair<double, double>> viewportAnchor() const;

    // Never absent: anything but a complete selection reads as cleared.
    static std::optional<CanvasSelectionMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasSelectionMessage&, const CanvasSelectionMessage&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasLinkMessage> {
    std::size_t operator()(const lirvex::CanvasLinkMessage& m) const { return lirvex::ValueHasher().add(m.href).value(); }
};

template <>
struct std::hash<lirvex::CanvasAnnotationMessage> {
    std::size_t operator()(const lirvex::CanvasAnnotationMessage& m) const;
};

template <>
struct std::hash<lirvex::CanvasPaintMessage> {
    std::size_t operator()(const lirvex::CanvasPaintMessage& m) const {
        return lirvex::ValueHasher().add(m.generation).add(m.painted).value();
    }
};

template <>
struct std::hash<lirvex::CanvasScrollMessage> {
    std::size_t operator()(const lirvex::CanvasScrollMessage& m) const;
};

template <>
struct std::hash<lirvex::CanvasSelectionSettlement> {
    std::size_t operator()(const lirvex::CanvasSelectionSettlement& s) const;
};

template <>
struct std::hash<lirvex::CanvasSelectionMessage> {
    std::size_t operator()(const lirvex::CanvasSelectionMessage& m) const {
        lirvex::ValueHasher hasher;
        hasher.add(m.value.index());
        if (auto* settlement = m.settlement()) hasher.add(std::hash<lirvex::CanvasSelectionSettlement>{}(*settlement));
        return hasher.value();
    }
};
