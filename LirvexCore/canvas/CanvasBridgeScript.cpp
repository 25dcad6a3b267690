/*
 * Builds the script text that native code runs in the reading page. Every call targets a page
 * global named "window." plus an entry's raw value. Scripts without arguments are built once into
 * function-local statics and returned by reference. Scripts with arguments are composed from
 * decimal integers, JSON string literals and `doubleText` numbers. The "…Body" scripts refer to
 * parameter names such as `request` or `resolution`, and the matching "…Arguments" functions
 * supply values under exactly those names. Invalid UTF-8 or unsafe identifiers give absent or an
 * empty literal instead of reaching the page.
 */
#include "LirvexCore/canvas/CanvasBridgeScript.h"

#include "LirvexCore/canvas/CanvasBridgeReading.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lirvex {
namespace {

using E = CanvasBridgeEntry;

// JSON text spliced into a script. The JSON writer already escapes quotation marks, backslashes,
// control characters and "/" (so "</script>" cannot appear); the two line separators are legal
// in JSON strings but end a line in older script engines, so they are escaped too.
std::string scriptSafe(std::string json) {
    static constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";
    // Both separators begin with this byte pair, so text without it is returned unchanged without
    // copying.
    if (json.find("\xE2\x80") == std::string::npos) return json;
    std::string out;
    out.reserve(json.size() + 8);
    for (std::size_t i = 0; i < json.size();) {
        std::string_view rest(json.data() + i, json.size() - i);
        if (rest.starts_with(lineSeparator)) {
            out += "\\u2028";
            // Each separator is three bytes long, and the loop skips past all of them at once.
            i += 3;
        } else if (rest.starts_with(paragraphSeparator)) {
            out += "\\u2029";
            i += 3;
        } else {
            // All other bytes, including other multi-byte sequences, are copied one at a time.
            out.push_back(json[i++]);
        }
    }
    return out;
}

// Only non-empty ASCII letters, digits, '-' and '_' pass, which lets such text sit inside single
// quotes without escaping.
bool isPlainIdentifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    });
}

// G + "(" + arguments + ");"
std::string call(E entry, std::string_view arguments) {
    std::string out = globalName(entry);
    out += '(';
    out += arguments;
    out += ");";
    return out;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }
std::string decimal(std::int64_t value) { return std::to_string(value); }

CanvasBridgeValue number(std::int64_t value) { return CanvasBridgeValue::number(static_cast<double>(value)); }
CanvasBridgeValue text(std::string_view value) { return CanvasBridgeValue::string(std::string(value)); }

CanvasBridgeValue::Object taskAnswerFields(const CanvasBridgeVersionGate& gate, std::string_view anchorKey,
                                           std::int64_t line, bool checked) {
    // The gate's fields come first, and insert_or_assign makes the three task fields win over any
    // same-named gate field.
    auto fields = gate.payloadFields();
    fields.insert_or_assign("anchorKey", text(anchorKey));
    fields.insert_or_assign("line", number(line));
    fields.insert_or_assign("checked", CanvasBridgeValue::boolean(checked));
    return fields;
}

}  // namespace

std::string globalName(CanvasBridgeEntry entry) { return "window." + std::string(rawValue(entry)); }

void to_json(nlohmann::json& out, CanvasBridgeEntry entry) { out = std::string(rawValue(entry)); }

void from_json(const nlohmann::json& in, CanvasBridgeEntry& entry) {
    // A non-string is a typeMismatch, and an unknown name is dataCorrupted.
    entry = canvas_detail::rawValueFromJSON<CanvasBridgeEntry>(in, "页面入口");
}

CanvasBridgeValue CanvasAnnotationMark::value() const {
    return CanvasBridgeValue::object({{"id", text(id)}, {"line", number(line)}, {"quote", text(quote)}});
}

void to_json(nlohmann::json& out, const CanvasAnnotationMark& mark) {
    out = nlohmann::json{{"id", mark.id}, {"line", mark.line}, {"quote", mark.quote}};
}

// Decoding into a local leaves `mark` unchanged when a required member is missing or mistyped.
void from_json(const nlohmann::json& in, CanvasAnnotationMark& mark) {
    using namespace canvas_detail;
    CanvasAnnotationMark decoded;
    decoded.id = requiredString(in, "id");
    decoded.line = requiredInteger<std::int64_t>(in, "line");
    decoded.quote = requiredString(in, "quote");
    mark = std::move(decoded);
}

namespace CanvasBridgeScript {

const std::string& beginNativeManualScroll() {
    static const std::string script = [] {
        auto g = globalName(E::beginNativeManualScroll);
        // The call runs only when the global exists; the expression's value is otherwise its falsy
        // value.
        return g + " && " + g + "();";
    }();
    return script;
}

const std::string& endNativeManualScroll() {
    static const std::string script = [] {
        auto g = globalName(E::endNativeManualScroll);
        // Evaluates to true when the entry existed and was called, and false when it is missing.
        return g + " ? (" + g + "(), true) : false;";
    }();
    return script;
}

const std::string& clearAnnotationMarks() {
    static const std::string script = call(E::clearAnnotationMarks, "");
    return script;
}

const std::string& selectionReference() {
    static const std::string script = call(E::selectionReference, "");
    return script;
}

const std::string& visibleContext() {
    static const std::string script = call(E::visibleContext, "");
    return script;
}

const std::string& topmostLine() {
    static const std::string script = call(E::topmostLine, "");
    return script;
}

const std::string& captureVisualAnchorBody() {
    // `request` is the parameter that captureVisualAnchorArguments supplies under the same name.
    static const std::string body = "return " + call(E::captureVisualAnchor, "request");
    return body;
}

const std::string& resolveTaskMutationBody() {
    static const std::string body = "return " + call(E::resolveTaskMutation, "resolution");
    return body;
}

const std::string& rejectTaskMutationBody() {
    static const std::string body = "return " + call(E::rejectTaskMutation, "rejection");
    return body;
}

const std::string& renderRichBody() {
    // The page's result is awaited, so the body's value is the settled render result.
    static const std::string body = "return await " + call(E::renderRich, "request");
    return body;
}

const std::string& applyRichResultBody() {
    static const std::string body = "return " + call(E::applyRichResult, "id, html");
    return body;
}

const std::string& failRichResultBody() {
    static const std::string body = "return " + call(E::failRichResult, "id, message");
    return body;
}

const std::string& applyDOMCommandBody() {
    static const std::string body = "return " + call(E::applyDOMCommand, "command, payload");
    return body;
}

std::string stringLiteral(std::string_view value) {
    // Invalid UTF-8 becomes an empty string literal instead of failing the script.
    if (!Unicode::isValidUTF8(value)) return "\"\"";
    return scriptSafe(JSONWriter::quote(value));
}

std::string setTheme(std::string_view css) {
    auto g = globalName(E::setTheme);
    // The typeof check makes the call a no-op while the page has not defined the entry.
    return "if (typeof " + g + " === 'function') { " + g + "(" + stringLiteral(css) + "); }";
}

std::string requestPaint(std::uint64_t generation) { return call(E::requestPaint, decimal(generation)); }

std::string invalidateProgrammaticScrolls(std::uint64_t floor, std::uint64_t generation) {
    return call(E::invalidateProgrammaticScrolls, decimal(floor) + ", " + decimal(generation));
}

std::optional<std::string> setAnnotationMarks(const std::vector<CanvasAnnotationMark>& marks) {
    auto list = nlohmann::json::array();
    for (const auto& mark : marks) {
        // One mark with invalid UTF-8 rejects the whole list, so no partial set of marks is sent.
        if (!Unicode::isValidUTF8(mark.id) || !Unicode::isValidUTF8(mark.quote)) return std::nullopt;
        list.push_back(mark.value().encode());
    }
    return call(E::setAnnotationMarks, scriptSafe(JSONWriter::write(list)));
}

std::optional<std::string> scrollToMappedPosition(std::string_view blockKey, std::string_view segmentID,
                                                  std::int64_t domUTF16Offset, std::int64_t domUTF16Length,
                                                  std::uint32_t domDigest, double baseline, std::uint64_t request) {
    // Both identifiers are spliced inside single quotes, so anything beyond plain characters gives
    // absent.
    if (!isPlainIdentifier(blockKey) || !isPlainIdentifier(segmentID)) return std::nullopt;
    std::string arguments = "'";
    arguments += blockKey;
    arguments += "', '";
    arguments += segmentID;
    arguments += "', " + decimal(domUTF16Offset) + ", " + decimal(domUTF16Length) + ", " +
                 decimal(static_cast<std::uint64_t>(domDigest)) + ", " + doubleText(baseline) + ", " + decimal(request);
    return call(E::scrollToMappedPosition, arguments);
}

std::string scrollToSourcePosition(std::int64_t blockLine, std::int64_t utf16Offset, std::int64_t utf16Length,
                                   double baseline, std::uint64_t request) {
    return call(E::scrollToSourcePosition, decimal(blockLine) + ", " + decimal(utf16Offset) + ", " +
                                               decimal(utf16Length) + ", " + doubleText(baseline) + ", " +
                                               decimal(request));
}

std::string revealHeading(std::string_view heading, bool exactOnly) {
    // `exactOnly` becomes a literal true or false argument.
    return call(E::revealHeading, stringLiteral(heading) + (exactOnly ? ", true" : ", false"));
}

std::string rectsForLines(std::int64_t start, std::int64_t end) {
    return call(E::rectsForLines, decimal(start) + ", " + decimal(end));
}

std::string scrollToLineBody(std::string_view paintBarrier) {
    // The page-supplied barrier runs after the scroll and before the landing result is returned.
    std::string body = "const landed = " + call(E::scrollToLine, "line, verticalOffset");
    body += '\n';
    body += paintBarrier;
    body += "\nreturn landed;";
    return body;
}

Arguments scrollToLineArguments(std::int64_t line, double verticalOffset) {
    // Lines below 1 are sent as 1, e.g. 0 or -5 become 1.
    return {{"line", number(std::max<std::int64_t>(line, 1))}, {"verticalOffset", CanvasBridgeValue::number(verticalOffset)}};
}

Arguments captureVisualAnchorArguments(std::uint64_t webContentEpoch, std::uint64_t renderToken,
                                       std::uint64_t observationRequestID) {
    // The three counters travel as decimal strings, so values too large for a script number arrive
    // unchanged.
    return {{"request", CanvasBridgeValue::object({
                            {"webContentEpoch", text(decimal(webContentEpoch))},
                            {"renderToken", text(decimal(renderToken))},
                            {"observationRequestID", text(decimal(observationRequestID))},
                        })}};
}

Arguments resolveTaskMutationArguments(const CanvasBridgeVersionGate& versionGate, std::string_view anchorKey,
                                       std::int64_t line, bool checked, std::uint64_t renderToken, bool rollback) {
    // A rollback sends the opposite of `checked`, e.g. checked true with rollback sends false.
    auto fields = taskAnswerFields(versionGate, anchorKey, line, rollback ? !checked : checked);
    fields.insert_or_assign("renderToken", text(decimal(renderToken)));
    fields.insert_or_assign("rollback", CanvasBridgeValue::boolean(rollback));
    return {{"resolution", CanvasBridgeValue::object(std::move(fields))}};
}

Arguments rejectTaskMutationArguments(const CanvasBridgeVersionGate& versionGate, std::string_view anchorKey,
                                      std::int64_t line, bool checked) {
    // A rejection always reports the state opposite to the requested `checked`.
    return {{"rejection", CanvasBridgeValue::object(taskAnswerFields(versionGate, anchorKey, line, !checked))}};
}

Arguments renderRichArguments(const CanvasRichContentRequest& request) {
    return {{"request", CanvasBridgeValue::object(request.payloadFields())}};
}

Arguments applyRichResultArguments(std::string_view id, std::string_view html) {
    return {{"id", text(id)}, {"html", text(html)}};
}

Arguments failRichResultArguments(std::string_view id, std::string_view message) {
    return {{"id", text(id)}, {"message", text(message)}};
}

std::string doubleText(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Nonzero magnitudes below 1e-4 or above 2^54 use scientific form; everything else is fixed.
    const bool exponential = magnitude != 0 && (magnitude < 1e-4 || magnitude > 0x1.0p54);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                exponential ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    // Fixed output without a point gets ".0", e.g. 12 gives "12.0" and 0 gives "0.0", while 0.5
    // stays "0.5".
    if (!exponential && out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace CanvasBridgeScript
}  // namespace lirvex
