/*
 * Converts rich-content render requests, and the messages that schedule or cancel them, between
 * the page's bridge payload and native values, and gives the request and its kind a keyed JSON
 * form. The payload path enforces the id prefix, the character and byte limits and the known
 * kinds, and returns absent at the first failure. The JSON path checks only JSON types and throws
 * CanvasBridgeDecodingError. Messages dispatch on "action" and reuse the request's reader and
 * field writer, so a schedule body is the request's four fields plus "action".
 */
#include "LirvexCore/canvas/CanvasRichContentMessage.h"

#include "LirvexCore/canvas/CanvasBridgeReading.h"
#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// The prefix must end on a character boundary (a combining mark right after it makes another
// character), and the whole id is counted in extended grapheme clusters.
bool acceptableID(const std::string& id) {
    constexpr auto& prefix = CanvasRichContentRequest::idPrefix;
    if (!id.starts_with(prefix)) return false;
    // The conversion is done once and reused both for the boundary test and for the character
    // count.
    const std::u16string units = Unicode::toUTF16(id);
    // prefix.size() counts UTF-8 bytes but serves as a UTF-16 index; this holds because every
    // character of the prefix is ASCII, so each byte is one UTF-16 unit.
    if (!Unicode::isGraphemeBoundary(units, prefix.size())) return false;
    // Fewer bytes than the limit means fewer characters too; only longer ids need counting.
    return id.size() <= CanvasRichContentRequest::maximumIDLength ||
           Unicode::characterCount(units) <= CanvasRichContentRequest::maximumIDLength;
}

}  // namespace

void to_json(nlohmann::json& out, CanvasRichContentKind kind) { out = std::string(rawValue(kind)); }

// A non-string value throws typeMismatch, and a string that is not one of the table's raw values
// throws dataCorrupted; the output is left untouched in both cases.
void from_json(const nlohmann::json& in, CanvasRichContentKind& kind) {
    if (!in.is_string()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch, "富内容类型应为字符串");
    }
    const auto& text = in.get_ref<const std::string&>();
    auto found = fromRawValue<CanvasRichContentKind>(text);
    if (!found) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted, "无法识别的富内容类型「" + text + "」");
    }
    kind = *found;
}

// Members are checked in the order id, kind, source, and the first failure yields absent rather
// than a throw. The kind goes through fromRawValue directly, not from_json, so an unknown kind is
// absent too. The source limit is in bytes: 1048576 bytes passes and 1048577 fails.
std::optional<CanvasRichContentRequest> CanvasRichContentRequest::fromPayload(const CanvasBridgePayload& payload) {
    auto id = payload.string("id");
    if (!id || !acceptableID(*id)) return std::nullopt;
    auto kindText = payload.string("kind");
    if (!kindText) return std::nullopt;
    auto kind = fromRawValue<CanvasRichContentKind>(*kindText);
    if (!kind) return std::nullopt;
    auto source = payload.string("source");
    if (!source || source->size() > maximumSourceBytes) return std::nullopt;
    return CanvasRichContentRequest{
        .id = std::move(*id),
        .kind = *kind,
        .source = std::move(*source),
        .displayMode = canvas_detail::flagDefaultingTrue(payload, "displayMode"),
    };
}

// "action" is not written here; the message's payload() adds it, so these fields alone are not a
// full message body.
CanvasBridgeValue::Object CanvasRichContentRequest::payloadFields() const {
    CanvasBridgeValue::Object fields;
    fields.emplace("id", CanvasBridgeValue::string(id));
    fields.emplace("kind", CanvasBridgeValue::string(std::string(rawValue(kind))));
    fields.emplace("source", CanvasBridgeValue::string(source));
    fields.emplace("displayMode", CanvasBridgeValue::boolean(displayMode));
    return fields;
}

void to_json(nlohmann::json& out, const CanvasRichContentRequest& request) {
    out = nlohmann::json{{"id", request.id}, {"kind", request.kind}, {"source", request.source},
                         {"displayMode", request.displayMode}};
}

// Decodes into a local and assigns only at the end, so a throw partway through leaves the request
// unchanged. Neither the id prefix nor the length limits are applied on this path.
void from_json(const nlohmann::json& in, CanvasRichContentRequest& request) {
    using namespace canvas_detail;
    CanvasRichContentRequest decoded;
    decoded.id = requiredString(in, "id");
    requiredMember(in, "kind").get_to(decoded.kind);
    decoded.source = requiredString(in, "source");
    const auto& displayMode = requiredMember(in, "displayMode");
    if (!displayMode.is_boolean()) {
        throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch, "成员「displayMode」应为布尔值");
    }
    decoded.displayMode = displayMode.get<bool>();
    request = std::move(decoded);
}

// For "cancel", only the id's presence as a string is checked, not its prefix or length. For
// "cancelAll", other members are ignored. Any other action, or a missing one, gives absent.
std::optional<CanvasRichContentMessage> CanvasRichContentMessage::fromPayload(const CanvasBridgePayload& payload) {
    auto action = payload.string("action");
    if (!action) return std::nullopt;
    if (*action == "schedule") {
        auto request = CanvasRichContentRequest::fromPayload(payload);
        if (!request) return std::nullopt;
        return CanvasRichContentMessage{Schedule{std::move(*request)}};
    }
    if (*action == "cancel") {
        auto id = payload.string("id");
        if (!id) return std::nullopt;
        return CanvasRichContentMessage{Cancel{std::move(*id)}};
    }
    if (*action == "cancelAll") return CanvasRichContentMessage{CancelAll{}};
    return std::nullopt;
}

CanvasBridgePayload CanvasRichContentMessage::payload() const {
    CanvasBridgePayload body;
    if (auto* schedule = std::get_if<Schedule>(&value)) {
        // The assignment replaces the whole body, so "action" must be set after it. The cancel and
        // cancelAll branches start from an empty payload.
        body = CanvasBridgePayload(schedule->request.payloadFields());
        body.set("action", CanvasBridgeValue::string("schedule"));
    } else if (auto* cancel = std::get_if<Cancel>(&value)) {
        body.set("action", CanvasBridgeValue::string("cancel"));
        body.set("id", CanvasBridgeValue::string(cancel->id));
    } else {
        body.set("action", CanvasBridgeValue::string("cancelAll"));
    }
    return body;
}

}  // namespace lirvex
