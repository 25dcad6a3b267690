/*
 * Converts each reading-page interaction message between its bridge payload and a typed record:
 * fromPayload rejects a message whose required member is bad, and payload() writes the body back.
 * Annotation ids go through UUID::canonical when read, when written, and in equality and hashing,
 * so every spelling that canonicalizes to the same text compares and hashes alike. Selection
 * decoding sends collapsed or blank text to the cleared case. The settlement also has a keyed JSON
 * form that throws CanvasBridgeDecodingError. The std::hash specializations at the end must stay
 * in step with each type's operator== so that equal messages hash equally.
 */
#include "LirvexCore/canvas/CanvasInteractionMessages.h"

#include "LirvexCore/canvas/CanvasBridgeReading.h"
#include "LirvexCore/foundation/JSONNumbers.h"
#include "LirvexCore/foundation/UUID.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// Falls back to the text as given when it does not canonicalize, so an id that is not a UUID is
// still written, compared and hashed, only unchanged.
std::string canonicalUUID(const std::string& id) { return UUID::canonical(id).value_or(id); }

// Length in bytes of the white-space or line-break character at the start of `text` (Unicode
// separators, the ASCII controls tab to carriage return, and NEL); 0 for any other character.
std::size_t whiteSpaceLength(std::string_view text) {
    // Callers must pass non-empty text, because byte(0) is read with no size check; reading as
    // unsigned char keeps bytes 0x80 and above from comparing as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return 1;
    // Two-byte forms are tested only when two bytes remain, and the three-byte forms below only
    // when three remain, so a sequence cut off at the end gives 0.
    if (text.size() >= 2 && first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (text.size() < 3) return 0;
    const unsigned char second = byte(1), third = byte(2);
    if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;                    // U+1680
    if (first == 0xE2 && second == 0x80 && (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF)) {
        return 3;                                                                        // U+2000–200A, 2028, 2029, 202F
    }
    if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;                    // U+205F
    if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;                    // U+3000
    return 0;
}

// Consumes one white-space character at a time and stops at the first other character. Empty text
// is blank: an empty string and a tab followed by a space both give true, while a space followed
// by a letter stops at the letter and gives false.
bool isBlank(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = whiteSpaceLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

// An absent line is written as an explicit null rather than left out, so the key is present in
// every body that uses this.
CanvasBridgeValue optionalLine(const std::optional<std::int64_t>& line) {
    return line ? CanvasBridgeValue::number(static_cast<double>(*line)) : CanvasBridgeValue::null();
}

}  // namespace

// Link

std::optional<CanvasLinkMessage> CanvasLinkMessage::fromPayload(const CanvasBridgePayload& payload) {
    // Any string passes, the empty one included; only a missing or non-string href fails.
    auto href = payload.string("href");
    if (!href) return std::nullopt;
    return CanvasLinkMessage{std::move(*href)};
}

CanvasBridgePayload CanvasLinkMessage::payload() const {
    CanvasBridgePayload body;
    body.set("href", CanvasBridgeValue::string(href));
    return body;
}

// Annotation

std::optional<CanvasAnnotationMessage> CanvasAnnotationMessage::fromPayload(const CanvasBridgePayload& payload) {
    auto text = payload.string("id");
    if (!text) return std::nullopt;
    // A string that is not a UUID fails the whole message rather than being kept as written.
    auto id = UUID::canonical(*text);
    if (!id) return std::nullopt;
    return CanvasAnnotationMessage{std::move(*id)};
}

CanvasBridgePayload CanvasAnnotationMessage::payload() const {
    CanvasBridgePayload body;
    // Canonicalized again on writing because id is a public field and may hold any spelling.
    body.set("id", CanvasBridgeValue::string(canonicalUUID(id)));
    return body;
}

bool operator==(const CanvasAnnotationMessage& a, const CanvasAnnotationMessage& b) {
    return canonicalUUID(a.id) == canonicalUUID(b.id);
}

// Paint

std::optional<CanvasPaintMessage> CanvasPaintMessage::fromPayload(const CanvasBridgePayload& payload) {
    auto generation = payload.numericUInt64("generation");
    if (!generation) return std::nullopt;
    return CanvasPaintMessage{.generation = *generation, .painted = canvas_detail::flagDefaultingTrue(payload, "painted")};
}

CanvasBridgePayload CanvasPaintMessage::payload() const {
    CanvasBridgePayload body;
    body.set("generation", CanvasBridgeValue::number(static_cast<double>(generation)));
    body.set("painted", CanvasBridgeValue::boolean(painted));
    return body;
}

// Scroll

CanvasScrollMessage::CanvasScrollMessage(std::uint64_t generation, bool isActive, std::optional<std::int64_t> line,
                                         double offset)
    : generation_(generation), isActive_(isActive), line_(line && *line >= 1 ? line : std::nullopt), offset_(offset) {}

std::optional<CanvasScrollMessage> CanvasScrollMessage::fromPayload(const CanvasBridgePayload& payload) {
    // Anything but the boolean true, including a missing member or false, rejects the message
    // before generation is read.
    if (payload.boolean("manual") != true) return std::nullopt;
    auto generation = payload.numericUInt64("generation");
    if (!generation) return std::nullopt;
    // The constructor turns a line below 1 into no line, so a page line of 0 or -3 arrives as
    // absent.
    return CanvasScrollMessage(*generation, payload.boolean("active").value_or(false), payload.exactInt("line"),
                               payload.number("offset").value_or(0));
}

CanvasBridgePayload CanvasScrollMessage::payload() const {
    CanvasBridgePayload body;
    body.set("manual", CanvasBridgeValue::boolean(true));
    body.set("active", CanvasBridgeValue::boolean(isActive_));
    body.set("generation", CanvasBridgeValue::number(static_cast<double>(generation_)));
    // Only an ended gesture carries its position, so decoding an active body gives no line and
    // offset 0, whatever the record held.
    if (!isActive_) {
        body.set("line", optionalLine(line_));
        body.set("offset", CanvasBridgeValue::number(offset_));
    }
    return body;
}

// Selection

void to_json(nlohmann::json& out, const CanvasSelectionSettlement& settlement) {
    out = nlohmann::json{{"text", settlement.text}};
    if (settlement.line) out["line"] = *settlement.line;
    if (settlement.anchorX) out["anchorX"] = *settlement.anchorX;
    if (settlement.anchorY) out["anchorY"] = *settlement.anchorY;
}

void from_json(const nlohmann::json& in, CanvasSelectionSettlement& settlement) {
    using Kind = CanvasBridgeDecodingError::Kind;
    CanvasSelectionSettlement decoded;
    decoded.text = canvas_detail::requiredString(in, "text");
    // Missing and null are treated alike, so a line member set to null decodes the same as no line
    // key.
    auto optionalMember = [&](const char* key) -> const nlohmann::json* {
        auto found = in.find(key);
        return found == in.end() || found->is_null() ? nullptr : &*found;
    };
    if (auto* line = optionalMember("line")) {
        if (!line->is_number()) throw CanvasBridgeDecodingError(Kind::typeMismatch, "成员「line」应为整数");
        // is_number admits fractions, so exactInt64 decides integrality and range; an empty result
        // is reported as dataCorrupted, kept apart from the typeMismatch above.
        decoded.line = exactInt64(*line);
        if (!decoded.line) throw CanvasBridgeDecodingError(Kind::dataCorrupted, "成员「line」不是范围内的整数");
    }
    // Each anchor is checked on its own, so a settlement may carry anchorX without anchorY.
    for (auto [key, target] : {std::pair{"anchorX", &decoded.anchorX}, std::pair{"anchorY", &decoded.anchorY}}) {
        if (auto* member = optionalMember(key)) {
            if (!member->is_number()) {
                throw CanvasBridgeDecodingError(Kind::typeMismatch, std::string("成员「") + key + "」应为数字");
            }
            *target = member->get<double>();
        }
    }
    // The output is assigned only after every member has decoded, so a throw leaves settlement
    // unchanged.
    settlement = std::move(decoded);
}

std::optional<std::pair<double, double>> CanvasSelectionMessage::viewportAnchor() const {
    auto* settled = settlement();
    // One anchor alone gives nothing; both must be present.
    if (!settled || !settled->anchorX || !settled->anchorY) return std::nullopt;
    return std::pair{*settled->anchorX, *settled->anchorY};
}

std::optional<CanvasSelectionMessage> CanvasSelectionMessage::fromPayload(const CanvasBridgePayload& payload) {
    // A collapsed selection is cleared even when it also carries text.
    if (payload.boolean("collapsed") == true) return cleared();
    auto text = payload.string("text");
    // isBlank treats the empty string as blank, so empty text clears as well.
    if (!text || isBlank(*text)) return cleared();
    // line, anchorX and anchorY each read as absent when unreadable, and none of them can fail the
    // settlement.
    return settled(CanvasSelectionSettlement{
        .text = std::move(*text),
        .line = payload.exactInt("line"),
        .anchorX = payload.number("anchorX"),
        .anchorY = payload.number("anchorY"),
    });
}

CanvasBridgePayload CanvasSelectionMessage::payload() const {
    CanvasBridgePayload body;
    auto* settled = settlement();
    // collapsed is written in both cases, so a cleared message is a body holding collapsed true
    // and nothing else.
    body.set("collapsed", CanvasBridgeValue::boolean(settled == nullptr));
    if (!settled) return body;
    body.set("text", CanvasBridgeValue::string(settled->text));
    // Unlike the anchors, which are left out when absent, line is always written, as null when
    // absent.
    body.set("line", optionalLine(settled->line));
    if (settled->anchorX) body.set("anchorX", CanvasBridgeValue::number(*settled->anchorX));
    if (settled->anchorY) body.set("anchorY", CanvasBridgeValue::number(*settled->anchorY));
    return body;
}

}  // namespace lirvex

std::size_t std::hash<lirvex::CanvasAnnotationMessage>::operator()(const lirvex::CanvasAnnotationMessage& m) const {
    // Hashes the canonical form so the hash agrees with operator==, which also compares canonical
    // ids.
    return lirvex::ValueHasher().add(lirvex::canonicalUUID(m.id)).value();
}

std::size_t std::hash<lirvex::CanvasScrollMessage>::operator()(const lirvex::CanvasScrollMessage& m) const {
    // Hashes the same four values that the defaulted operator== compares.
    return lirvex::ValueHasher()
        .add(m.generation())
        .add(m.isActive())
        .add(m.line())
        .add(lirvex::canvas_detail::hashableDouble(m.offset()))
        .value();
}

std::size_t std::hash<lirvex::CanvasSelectionSettlement>::operator()(const lirvex::CanvasSelectionSettlement& s) const {
    using lirvex::canvas_detail::hashableDouble;
    lirvex::ValueHasher hasher;
    // A presence flag goes in before each anchor, so anchorX absent with anchorY 5 hashes
    // differently from anchorX 5 with anchorY absent.
    hasher.add(s.text).add(s.line).add(s.anchorX.has_value());
    if (s.anchorX) hasher.add(hashableDouble(*s.anchorX));
    hasher.add(s.anchorY.has_value());
    if (s.anchorY) hasher.add(hashableDouble(*s.anchorY));
    return hasher.value();
}
