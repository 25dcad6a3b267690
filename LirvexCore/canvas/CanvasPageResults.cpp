/*
 * Decodes the page's answers to native calls from CanvasBridgeValue into typed records and writes
 * each record back, either as a bridge value or JSON text through value() and jsonText(), or as a
 * keyed nlohmann form through to_json and from_json. The bridge readers report failure with an
 * empty optional, or with a default record for the scroll landing and the visible context, and
 * they turn unreadable optional members into absent. The keyed readers are stricter and throw
 * CanvasBridgeDecodingError through the helpers in the anonymous namespace. The two forms differ:
 * value() writes absent optionals as null while to_json leaves them out, and the anchor
 * observation's identifiers are text in one form and integers in the other.
 */
#include "LirvexCore/canvas/CanvasPageResults.h"

#include "LirvexCore/canvas/CanvasBridgeReading.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace lirvex {
namespace {

using canvas_detail::requiredInteger;
using canvas_detail::requiredMember;
using canvas_detail::requiredString;
using Kind = CanvasBridgeValue::Kind;

// An object answer with at least one member; the page never answers with an empty one.
std::optional<CanvasBridgePayload> nonEmptyObject(const CanvasBridgeValue& value) {
    // A non-object answer, for which objectIfPresent yields null, fails here just as an empty
    // object does.
    const auto* members = value.objectIfPresent();
    if (!members || members->empty()) return std::nullopt;
    return CanvasBridgePayload(*members);
}

// Only equality with 1 counts: 1 and 1.0 give true, 2 or 0.5 give false, and a string is neither
// kind, so it gives false.
bool isTrueOrOne(const CanvasBridgeValue& value) {
    if (value.kind() == Kind::boolean) return *value.boolValue();
    if (value.kind() == Kind::number) return *value.numberValue() == 1;
    return false;
}

std::optional<std::string> stringMember(const CanvasBridgePayload& payload, std::string_view key) {
    return payload.string(key);
}

CanvasBridgeValue optionalText(const std::optional<std::string>& text) {
    return text ? CanvasBridgeValue::string(*text) : CanvasBridgeValue::null();
}

template <class T>
CanvasBridgeValue optionalNumber(const std::optional<T>& number) {
    return number ? CanvasBridgeValue::number(static_cast<double>(*number)) : CanvasBridgeValue::null();
}

// The four numbers of a rectangle or view box: numbers or booleans only.
std::optional<std::array<double, 4>> fourNumbers(const CanvasBridgePayload& payload, const std::array<const char*, 4>& keys) {
    // Reads the keys in order and stops at the first missing or non-numeric one, so one bad member
    // spoils all four instead of leaving a zero.
    std::array<double, 4> numbers{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto number = payload.number(keys[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    return numbers;
}

// Keyed forms.

[[noreturn]] void typeMismatch(const char* key, const char* expected) {
    // Marked noreturn so callers can go straight on to get<> after the type check; the message
    // names the key and the expected type.
    throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch,
                                    std::string("成员「") + key + "」应为" + expected);
}

bool requiredBool(const nlohmann::json& in, const char* key) {
    // Only the type is checked here, so the number 1 is refused where a boolean is required,
    // unlike isTrueOrOne.
    const auto& member = requiredMember(in, key);
    if (!member.is_boolean()) typeMismatch(key, "布尔值");
    return member.get<bool>();
}

double requiredDouble(const nlohmann::json& in, const char* key) {
    const auto& member = requiredMember(in, key);
    if (!member.is_number()) typeMismatch(key, "数值");
    return member.get<double>();
}

// Absent and null both read as no value.
template <class Integer>
std::optional<Integer> optionalInteger(const nlohmann::json& in, const char* key) {
    auto found = in.find(key);
    if (found == in.end() || found->is_null()) return std::nullopt;
    // The type and range check for Integer is left to integerMember.
    return canvas_detail::integerMember<Integer>(*found, key);
}

std::optional<std::string> optionalString(const nlohmann::json& in, const char* key) {
    auto found = in.find(key);
    if (found == in.end() || found->is_null()) return std::nullopt;
    // Unlike the bridge reader, a present member that is not a string throws instead of reading as
    // absent.
    if (!found->is_string()) typeMismatch(key, "字符串");
    return found->get<std::string>();
}

template <class T>
void putOptional(nlohmann::json& out, const char* key, const std::optional<T>& value) {
    // An absent value adds no key at all; a present one goes through its own to_json, which for a
    // view box means the keyed form below.
    if (value) out[key] = *value;
}

}  // namespace

CanvasScrollLanding CanvasScrollLanding::fromValue(const CanvasBridgeValue& value) {
    // An answer that is not an object gives the default record with both flags false.
    auto payload = CanvasBridgePayload::fromValue(value);
    if (!payload) return {};
    return {.landed = isTrueOrOne((*payload)["landed"]), .exact = isTrueOrOne((*payload)["exact"])};
}

std::optional<CanvasAnchorObservationPayload> CanvasAnchorObservationPayload::fromValue(const CanvasBridgeValue& value) {
    auto payload = nonEmptyObject(value);
    // The status check comes first, so any other status, or none, gives nothing before the numbers
    // are looked at.
    if (!payload || payload->string("status") != "observed") return std::nullopt;
    auto webContentEpoch = payload->uint64("webContentEpoch");
    auto renderToken = payload->uint64("renderToken");
    auto observationRequestID = payload->uint64("observationRequestID");
    if (!webContentEpoch || !renderToken || !observationRequestID) return std::nullopt;
    auto blockLine = payload->int64("blockLine");
    auto domUTF16Offset = payload->int64("domUTF16Offset");
    if (!blockLine || !domUTF16Offset) return std::nullopt;
    auto viewportBaseline = payload->lenientDouble("viewportBaseline");
    if (!viewportBaseline) return std::nullopt;
    // blockLine 0, domUTF16Offset -1, or a NaN or infinite baseline each reject the whole
    // observation.
    if (*blockLine <= 0 || *domUTF16Offset < 0 || !std::isfinite(*viewportBaseline)) return std::nullopt;

    // anchorKey, segmentID and segmentUTF16Length are optional and never fail the observation;
    // segmentUTF16Length has no range check.
    CanvasAnchorObservationPayload observation{
        .webContentEpoch = *webContentEpoch,
        .renderToken = *renderToken,
        .observationRequestID = *observationRequestID,
        .blockLine = *blockLine,
        .domUTF16Offset = *domUTF16Offset,
        .anchorKey = stringMember(*payload, "anchorKey"),
        .segmentID = stringMember(*payload, "segmentID"),
        .segmentUTF16Length = payload->int64("segmentUTF16Length"),
        .segmentDigest = std::nullopt,
        .viewportBaseline = *viewportBaseline,
    };
    // A digest that does not fit in 32 bits becomes absent instead of wrapping: 4294967296 gives
    // no digest, while 4294967295 is kept.
    if (auto digest = payload->uint64("segmentDigest"); digest && *digest <= std::numeric_limits<std::uint32_t>::max()) {
        observation.segmentDigest = static_cast<std::uint32_t>(*digest);
    }
    return observation;
}

CanvasBridgeValue CanvasAnchorObservationPayload::value() const {
    // The three identifiers are written as decimal text, which keeps every 64-bit value exact
    // where a double would round above 2^53.
    return CanvasBridgeValue::object({
        {"status", CanvasBridgeValue::string("observed")},
        {"webContentEpoch", CanvasBridgeValue::string(std::to_string(webContentEpoch))},
        {"renderToken", CanvasBridgeValue::string(std::to_string(renderToken))},
        {"observationRequestID", CanvasBridgeValue::string(std::to_string(observationRequestID))},
        {"blockLine", CanvasBridgeValue::number(static_cast<double>(blockLine))},
        {"domUTF16Offset", CanvasBridgeValue::number(static_cast<double>(domUTF16Offset))},
        {"viewportBaseline", CanvasBridgeValue::number(viewportBaseline)},
        {"anchorKey", optionalText(anchorKey)},
        {"segmentID", optionalText(segmentID)},
        {"segmentUTF16Length", optionalNumber(segmentUTF16Length)},
        {"segmentDigest", optionalNumber(segmentDigest)},
    });
}

std::optional<CanvasSelectionReference> CanvasSelectionReference::fromJSON(std::string_view json) {
    auto parsed = CanvasBridgeValue::json(json);
    // Unparsable JSON, a non-object, an empty object, or a missing or non-string text each give
    // nothing; start and end read as absent unless they are exact integers.
    if (!parsed) return std::nullopt;
    auto payload = nonEmptyObject(*parsed);
    if (!payload) return std::nullopt;
    auto text = payload->string("text");
    if (!text) return std::nullopt;
    return CanvasSelectionReference{.text = std::move(*text), .start = payload->exactInt("start"), .end = payload->exactInt("end")};
}

std::optional<std::string> CanvasSelectionReference::jsonText() const {
    return CanvasBridgeValue::object({
                                         {"text", CanvasBridgeValue::string(text)},
                                         {"start", optionalNumber(start)},
                                         {"end", optionalNumber(end)},
                                     })
        .jsonText();
}

CanvasVisibleContext CanvasVisibleContext::fromJSON(const std::optional<std::string>& json) {
    if (!json) return {};
    auto parsed = CanvasBridgeValue::json(*json);
    if (!parsed) return {};
    // Uses fromValue rather than nonEmptyObject, so an empty object is accepted and gives both
    // fields absent, the same result as an unreadable answer.
    auto payload = CanvasBridgePayload::fromValue(*parsed);
    if (!payload) return {};
    return {.line = payload->exactInt("line"), .heading = payload->string("heading")};
}

std::optional<std::string> CanvasVisibleContext::jsonText() const {
    return CanvasBridgeValue::object({{"line", optionalNumber(line)}, {"heading", optionalText(heading)}}).jsonText();
}

std::optional<std::vector<CanvasViewportRect>> CanvasViewportRect::list(std::string_view json) {
    auto parsed = CanvasBridgeValue::json(json);
    if (!parsed) return std::nullopt;
    // The outer value must be a non-empty array; an empty array gives nothing rather than an empty
    // list.
    const auto* elements = parsed->arrayIfPresent();
    if (!elements || elements->empty()) return std::nullopt;
    std::vector<CanvasViewportRect> rects;
    for (const auto& element : *elements) {
        const auto* members = element.arrayIfPresent();
        // An element that is not an array, or that holds any non-number, spoils the whole answer.
        if (!members) return std::nullopt;
        std::vector<double> numbers;
        for (const auto& member : *members) {
            auto number = member.numberValue();
            if (!number) return std::nullopt;
            numbers.push_back(*number);
        }
        // An element of the wrong length is skipped: [[1,2,3,4],[5,6]] gives one rect, and [[5,6]]
        // gives an empty list rather than nothing.
        if (numbers.size() == 4) rects.push_back({numbers[0], numbers[1], numbers[2], numbers[3]});
    }
    return rects;
}

std::optional<CanvasRichViewBox> CanvasRichViewBox::fromValue(const CanvasBridgeValue& value) {
    auto payload = nonEmptyObject(value);
    if (!payload) return std::nullopt;
    // The keys are read in field order, so numbers[0] to numbers[3] line up with minX, minY, width
    // and height.
    auto numbers = fourNumbers(*payload, {"minX", "minY", "width", "height"});
    if (!numbers) return std::nullopt;
    return CanvasRichViewBox{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
}

CanvasBridgeValue CanvasRichViewBox::value() const {
    return CanvasBridgeValue::object({
        {"minX", CanvasBridgeValue::number(minX)},
        {"minY", CanvasBridgeValue::number(minY)},
        {"width", CanvasBridgeValue::number(width)},
        {"height", CanvasBridgeValue::number(height)},
    });
}

std::optional<CanvasRichRenderResult> CanvasRichRenderResult::fromValue(const CanvasBridgeValue& value) {
    auto payload = nonEmptyObject(value);
    if (!payload) return std::nullopt;
    auto html = payload->string("html");
    // html is the only required member; an empty string still counts.
    if (!html) return std::nullopt;
    return CanvasRichRenderResult{
        .html = std::move(*html),
        .viewBox = CanvasRichViewBox::fromValue((*payload)["viewBox"]),
        .background = payload->string("background"),
    };
}

CanvasBridgeValue CanvasRichRenderResult::value() const {
    return CanvasBridgeValue::object({
        {"html", CanvasBridgeValue::string(html)},
        {"viewBox", viewBox ? viewBox->value() : CanvasBridgeValue::null()},
        {"background", optionalText(background)},
    });
}

void to_json(nlohmann::json& out, const CanvasScrollLanding& landing) {
    out = nlohmann::json{{"landed", landing.landed}, {"exact", landing.exact}};
}

void from_json(const nlohmann::json& in, CanvasScrollLanding& landing) {
    // Both flags are required and must be JSON booleans, unlike fromValue, which also takes 1 and
    // reads anything else as false.
    landing = {.landed = requiredBool(in, "landed"), .exact = requiredBool(in, "exact")};
}

void to_json(nlohmann::json& out, const CanvasAnchorObservationPayload& p) {
    // The identifiers are written as JSON integers here, not as the decimal text that value()
    // uses.
    out = nlohmann::json{{"webContentEpoch", p.webContentEpoch}, {"renderToken", p.renderToken},
                         {"observationRequestID", p.observationRequestID}, {"blockLine", p.blockLine},
                         {"domUTF16Offset", p.domUTF16Offset}, {"viewportBaseline", p.viewportBaseline}};
    putOptional(out, "anchorKey", p.anchorKey);
    putOptional(out, "segmentID", p.segmentID);
    putOptional(out, "segmentUTF16Length", p.segmentUTF16Length);
    putOptional(out, "segmentDigest", p.segmentDigest);
}

void from_json(const nlohmann::json& in, CanvasAnchorObservationPayload& p) {
    // Members are decoded in initializer order, so the first missing or mistyped one throws, and p
    // is assigned only after all of them succeed.
    CanvasAnchorObservationPayload decoded{
        .webContentEpoch = requiredInteger<std::uint64_t>(in, "webContentEpoch"),
        .renderToken = requiredInteger<std::uint64_t>(in, "renderToken"),
        .observationRequestID = requiredInteger<std::uint64_t>(in, "observationRequestID"),
        .blockLine = requiredInteger<std::int64_t>(in, "blockLine"),
        .domUTF16Offset = requiredInteger<std::int64_t>(in, "domUTF16Offset"),
        .anchorKey = optionalString(in, "anchorKey"),
        .segmentID = optionalString(in, "segmentID"),
        .segmentUTF16Length = optionalInteger<std::int64_t>(in, "segmentUTF16Length"),
        .segmentDigest = optionalInteger<std::uint32_t>(in, "segmentDigest"),
        .viewportBaseline = requiredDouble(in, "viewportBaseline"),
    };
    p = std::move(decoded);
}

void to_json(nlohmann::json& out, const CanvasSelectionReference& r) {
    out = nlohmann::json{{"text", r.text}};
    putOptional(out, "start", r.start);
    putOptional(out, "end", r.end);
}

void from_json(const nlohmann::json& in, CanvasSelectionReference& r) {
    // text is required; start and end may be missing or null.
    r = {.text = requiredString(in, "text"), .start = optionalInteger<std::int64_t>(in, "start"),
         .end = optionalInteger<std::int64_t>(in, "end")};
}

void to_json(nlohmann::json& out, const CanvasVisibleContext& c) {
    // Starts from an empty object, so a context with neither field still writes an empty object
    // and not null.
    out = nlohmann::json::object();
    putOptional(out, "line", c.line);
    putOptional(out, "heading", c.heading);
}

void from_json(const nlohmann::json& in, CanvasVisibleContext& c) {
    // The object check matters because every key is optional: find on a non-object returns end, so
    // without it a number or an array would decode as an empty context.
    if (!in.is_object()) throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch, "应为对象");
    c = {.line = optionalInteger<std::int64_t>(in, "line"), .heading = optionalString(in, "heading")};
}

void to_json(nlohmann::json& out, const CanvasViewportRect& r) {
    out = nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

void from_json(const nlohmann::json& in, CanvasViewportRect& r) {
    // All four members are required JSON numbers, while list() reads the page's positional arrays
    // and also takes booleans.
    r = {requiredDouble(in, "x"), requiredDouble(in, "y"), requiredDouble(in, "width"), requiredDouble(in, "height")};
}

void to_json(nlohmann::json& out, const CanvasRichViewBox& b) {
    out = nlohmann::json{{"minX", b.minX}, {"minY", b.minY}, {"width", b.width}, {"height", b.height}};
}

void from_json(const nlohmann::json& in, CanvasRichViewBox& b) {
    b = {requiredDouble(in, "minX"), requiredDouble(in, "minY"), requiredDouble(in, "width"), requiredDouble(in, "height")};
}

void to_json(nlohmann::json& out, const CanvasRichRenderResult& r) {
    out = nlohmann::json{{"html", r.html}};
    putOptional(out, "viewBox", r.viewBox);
    putOptional(out, "background", r.background);
}

void from_json(const nlohmann::json& in, CanvasRichRenderResult& r) {
    CanvasRichRenderResult decoded{.html = requiredString(in, "html"), .viewBox = std::nullopt,
                                   .background = optionalString(in, "background")};
    // A present, non-null viewBox is decoded with CanvasRichViewBox's from_json, so a partial box
    // throws rather than becoming absent as it does in fromValue.
    if (auto found = in.find("viewBox"); found != in.end() && !found->is_null()) decoded.viewBox = found->get<CanvasRichViewBox>();
    // Assigned last so that a throw leaves r unchanged.
    r = std::move(decoded);
}

}  // namespace lirvex
