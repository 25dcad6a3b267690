#pragma once

// The versions a page mutation (a task checkbox toggle) carries, so that native code can refuse a
// toggle made against a document, page or rendering that is no longer shown, and the page can
// match the answer to the one click that caused it.

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lirvex {

struct CanvasBridgeDocumentEpoch {
    std::string documentID;      // as the reading pipeline names the document
    std::uint64_t loadEpoch = 0;

    friend bool operator==(const CanvasBridgeDocumentEpoch& a, const CanvasBridgeDocumentEpoch& b) {
        return a.loadEpoch == b.loadEpoch && detail::sameText(a.documentID, b.documentID);
    }
};

struct CanvasBridgeVersionGate {
    // The members under which a gate travels, flat inside the enclosing message or argument object.
    struct Key {
        static constexpr std::string_view mutationToken = "mutationToken";
        static constexpr std::string_view documentID = "documentID";
        static constexpr std::string_view documentLoadEpoch = "documentLoadEpoch";
        static constexpr std::string_view webContentEpoch = "webContentEpoch";
        static constexpr std::string_view baseRenderToken = "baseRenderToken";
    };

    std::uint64_t mutationToken = 0;  // the page's count of its task clicks
    CanvasBridgeDocumentEpoch document;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t baseRenderToken = 0;  // target token of the last DOM command the page accepted

    // The five members read from a page body (64-bit values as decimal text or numbers,
    // "documentID" as a string); absent when any is missing or malformed. Other members are ignored.
    static std::optional<CanvasBridgeVersionGate> fromPayload(const CanvasBridgePayload& payload);
    // Exactly the five wire members, the 64-bit values as decimal text.
    CanvasBridgeValue::Object payloadFields() const;

    friend bool operator==(const CanvasBridgeVersionGate&, const CanvasBridgeVersionGate&) = default;
};

// Why a gate is stale, in the order the checks run.
enum class CanvasBridgeStaleReason { documentEpoch, webContentEpoch, liveWebContentEpoch, baseRenderToken };

template <>
struct RawValueTable<CanvasBridgeStaleReason> {
    using R = CanvasBridgeStaleReason;
    static constexpr std::array<std::pair<R, std::string_view>, 4> cases{{
        {R::documentEpoch, "documentEpoch"},
        {R::webContentEpoch, "webContentEpoch"},
        {R::liveWebContentEpoch, "liveWebContentEpoch"},
        {R::baseRenderToken, "baseRenderToken"},
    }};
};

// What native code holds when it decides on a page mutation: the current document, the published
// page content and the page that is live now (which may be newer than the published one).
struct CanvasBridgeVersionExpectation {
    CanvasBridgeDocumentEpoch document;
    std::uint64_t webContentEpoch = 0;      // of the published receipt
    std::uint64_t liveWebContentEpoch = 0;
    std::uint64_t baseRenderToken = 0;      // of the published receipt

    // The first check the gate fails, or nothing when it is current. The mutation token is not
    // checked: it only pairs the page's click with the answer.
    std::optional<CanvasBridgeStaleReason> staleReason(const CanvasBridgeVersionGate& gate) const;
    bool accepts(const CanvasBridgeVersionGate& gate) const { return !staleReason(gate).has_value(); }

    friend bool operator==(const CanvasBridgeVersionExpectation&, const CanvasBridgeVersionExpectation&) = default;
};

// Keyed forms, not the page's wire form: {"documentID", "loadEpoch"} and {"mutationToken",
// "document", "webContentEpoch", "baseRenderToken"}, numbers as numbers; a stale reason as its raw
// value. Decoding throws CanvasBridgeDecodingError.
void to_json(nlohmann::json& out, const CanvasBridgeDocumentEpoch& epoch);
void from_json(const nlohmann::json& in, CanvasBridgeDocumentEpoch& epoch);
void to_json(nlohmann::json& out, const CanvasBridgeVersionGate& gate);
void from_json(const nlohmann::json& in, CanvasBridgeVersionGate& gate);
void to_json(nlohmann::json& out, CanvasBridgeStaleReason reason);
void from_json(const nlohmann::json& in, CanvasBridgeStaleReason& reason);

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasBridgeDocumentEpoch> {
    std::size_t operator()(const lirvex::CanvasBridgeDocumentEpoch& e) const {
        return lirvex::ValueHasher().add(e.documentID).add(e.loadEpoch).value();
    }
};

template <>
struct std::hash<lirvex::CanvasBridgeVersionExpectation> {
    std::size_t operator()(const lirvex::CanvasBridgeVersionExpectation& e) const {
        return lirvex::ValueHasher()
            .add(e.document.documentID)
            .add(e.document.loadEpoch)
            .add(e.webContentEpoch)
            .add(e.liveWebContentEpoch)
            .add(e.baseRenderToken)
            .value();
    }
};

template <>
struct std::hash<lirvex::CanvasBridgeVersionGate> {
    std::size_t operator()(const lirvex::CanvasBridgeVersionGate& g) const {
        return lirvex::ValueHasher()
            .add(g.mutationToken)
            .add(g.document.documentID)
            .add(g.document.loadEpoch)
            .add(g.webContentEpoch)
            .add(g.baseRenderToken)
            .value();
    }
};
