#pragma once

// The page's requests to render a Mermaid diagram or a KaTeX formula for one of its blocks, or to
// stop such renders.

#include "LirvexCore/canvas/CanvasBridgeChannel.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lirvex {

enum class CanvasRichContentKind { mermaid, katex };

template <>
struct RawValueTable<CanvasRichContentKind> {
    static constexpr std::array<std::pair<CanvasRichContentKind, std::string_view>, 2> cases{{
        {CanvasRichContentKind::mermaid, "mermaid"},
        {CanvasRichContentKind::katex, "katex"},
    }};
};

// JSON form: the raw value; any other text throws CanvasBridgeDecodingError (dataCorrupted).
void to_json(nlohmann::json& out, CanvasRichContentKind kind);
void from_json(const nlohmann::json& in, CanvasRichContentKind& kind);

struct CanvasRichContentRequest {
    static constexpr std::string_view idPrefix = "lirvex-rich-";
    static constexpr std::size_t maximumIDLength = 80;           // characters, the prefix included
    static constexpr std::size_t maximumSourceBytes = 1048576;   // UTF-8 bytes

    std::string id;  // the page's identifier of the rich block
    CanvasRichContentKind kind = CanvasRichContentKind::mermaid;
    std::string source;
    bool displayMode = true;  // display (block) mode for a formula

    // The page's body: "id" with the prefix and at most `maximumIDLength` characters, "kind" exactly
    // a raw value, "source" within `maximumSourceBytes`, "displayMode" defaulting to true. The limits
    // are checked on arrival only; a request built memberwise may break them.
    static std::optional<CanvasRichContentRequest> fromPayload(const CanvasBridgePayload& payload);
    // "id", "kind", "source" and "displayMode".
    CanvasBridgeValue::Object payloadFields() const;

    friend bool operator==(const CanvasRichContentRequest& a, const CanvasRichContentRequest& b) {
        return a.kind == b.kind && a.displayMode == b.displayMode && detail::sameText(a.id, b.id) &&
               detail::sameText(a.source, b.source);
    }
};

// The request's own keyed form (not the page's body): the four members, all required, checked for
// their JSON kinds only. Decoding throws CanvasBridgeDecodingError.
void to_json(nlohmann::json& out, const CanvasRichContentRequest& request);
void from_json(const nlohmann::json& in, CanvasRichContentRequest& request);

struct CanvasRichContentMessage {
    static constexpr CanvasBridgeChannel channel = CanvasBridgeChannel::richContent;

    struct Schedule {
        CanvasRichContentRequest request;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };
    struct Cancel {
        std::string id;  // not held against the prefix or the length limit
        friend bool operator==(const Cancel& a, const Cancel& b) { return detail::sameText(a.id, b.id); }
    };
    struct CancelAll {
        friend bool operator==(const CancelAll&, const CancelAll&) = default;
    };

    std::variant<Schedule, Cancel, CancelAll> value;

    // "action" is "schedule" (the body is then read as a request), "cancel" (with a string "id") or
    // "cancelAll"; anything else is absent.
    static std::optional<CanvasRichContentMessage> fromPayload(const CanvasBridgePayload& payload);
    CanvasBridgePayload payload() const;

    friend bool operator==(const CanvasRichContentMessage&, const CanvasRichContentMessage&) = default;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasRichContentRequest> {
    std::size_t operator()(const lirvex::CanvasRichContentRequest& r) const {
        return lirvex::ValueHasher().add(r.id).add(r.kind).add(r.source).add(r.displayMode).value();
    }
};

template <>
struct std::hash<lirvex::CanvasRichContentMessage> {
    std::size_t operator()(const lirvex::CanvasRichContentMessage& m) const {
        lirvex::ValueHasher hasher;
        hasher.add(m.value.index());
        if (auto* schedule = std::get_if<lirvex::CanvasRichContentMessage::Schedule>(&m.value)) {
            hasher.add(std::hash<lirvex::CanvasRichContentRequest>{}(schedule->request));
        } else if (auto* cancel = std::get_if<lirvex::CanvasRichContentMessage::Cancel>(&m.value)) {
            hasher.add(cancel->id);
        }
        return hasher.value();
    }
};
