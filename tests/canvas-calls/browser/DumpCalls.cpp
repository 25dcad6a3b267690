// The calls the library builds for the Chromium harness (canvas-calls-test.mjs), and the decoding
// of what the page answered.
//
//   lirvex_canvas_calls_dump calls     prints {"<case>": {"script": text} or {"body": text,
//                                      "arguments": {...}} or {"global": name} or {"refused": true}}
//   lirvex_canvas_calls_dump decode    reads {"<case>": {"decoder": name, "answer": value}} on
//                                      standard input and prints {"<case>": decoded} (null when
//                                      the decoder gives nothing, {"error": text} when it raises)
#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace {

using namespace lirvex;
namespace S = CanvasBridgeScript;
using nlohmann::json;

// Every text a page function receives carries the pieces that could end a string literal, a
// script element or a line in older engines.
const std::string hostile = "\"); alert(1); (\"</script><script>alert(2)</script>\u2028\u2029'\\";

// Converts a bridge value to nlohmann JSON by printing it as JSON text and parsing that, so the
// harness sees the values as the library writes them.
json valueJSON(const CanvasBridgeValue& value) { return json::parse(*value.jsonText()); }
// Argument maps are printed as one JSON object.
json argumentsJSON(const S::Arguments& arguments) { return valueJSON(CanvasBridgeValue::object(arguments)); }

json script(const std::string& text) { return json{{"script", text}}; }
// An absent script means the library refused to build the call, and the harness gets {"refused":
// true} in its place.
json script(const std::optional<std::string>& text) { return text ? script(*text) : json{{"refused", true}}; }
// Body-style calls print the body text and its argument object side by side.
json body(const std::string& text, const S::Arguments& arguments) {
    return json{{"body", text}, {"arguments", argumentsJSON(arguments)}};
}

// The DOM command the page is asked to apply, which its answers are decoded for.
MarkdownDOMCommand domCommand() {
    // Target token 2^64−1 and a prefix phase of 40 of 300 give the decoded answers large and
    // partial values to check against. The parser configuration is the renderer's own.
    return MarkdownDOMCommand{
        .requestID = 4,
        .semanticIdentity = MarkdownSemanticIdentity(
            {"doc-1", 3}, MarkdownContentVersion{{1, ContentDigest("")}, std::nullopt},
            MarkdownRenderer::parserConfiguration()),
        .webContentEpoch = 2,
        .targetToken = 18446744073709551615u,
        .expectedBaseToken = 17,
        .commandKind = MarkdownDOMCommandKind::append,
        .batchOrdinal = 4,
        .targetPhase = MarkdownDOMPresentationPhase::prefix(40, 300),
        .renderArtifact = {4}};
}

json calls() {
    // The gate puts hostile text in the document identifier and values above 2^53 in the tokens,
    // so the harness can check escaping and exact 64-bit transfer.
    const CanvasBridgeVersionGate gate{.mutationToken = 18446744073709551615u,
                                       .document = {.documentID = hostile, .loadEpoch = 3},
                                       .webContentEpoch = 9007199254740993u,
                                       .baseRenderToken = 41};
    // Block count 12, no paint generation, waiting for paint, and task mutation generation 6.
    json domArguments = argumentsJSON(MarkdownDOMBridge::arguments(domCommand(), 12, std::nullopt, true, 6));
    // The payload is a JSON array of HTML fragments, passed as one string beside the command.
    const std::string payload = JSONWriter::write(json::array({"<p>" + hostile + "</p>", "<p>2</p>"}));

    json out;
    out["setTheme"] = script(S::setTheme(hostile));
    out["revealHeading"] = script(S::revealHeading(hostile, true));
    out["setAnnotationMarks"] = script(S::setAnnotationMarks({{.id = hostile, .line = 3, .quote = hostile},
                                                              {.id = "n2", .line = -1, .quote = "引用"}}));
    // 4294967295 is 2^32−1, the largest 32-bit unsigned value.
    out["scrollToMappedPosition"] = script(S::scrollToMappedPosition("9f3a-0", "s_2", 5, 9, 4294967295u, 0.5, 2));
    // Hostile text goes in the key and in the segment, each in its own case, so the handling of
    // each is seen apart from the other.
    out["scrollToMappedPosition/hostileKey"] = script(S::scrollToMappedPosition("'); alert(1); ('", "s0", 0, 1, 2, 0.0, 1));
    out["scrollToMappedPosition/hostileSegment"] = script(S::scrollToMappedPosition("k0", "s0</script>", 0, 1, 2, 0.0, 1));
    out["scrollToSourcePosition"] = script(S::scrollToSourcePosition(12, 0, 40, 8.0, 3));
    // 2^53−1 is the largest integer a double holds exactly.
    out["requestPaint"] = script(S::requestPaint(9007199254740991u));
    out["invalidateProgrammaticScrolls"] = script(S::invalidateProgrammaticScrolls(0, 7));
    // A negative start line.
    out["rectsForLines"] = script(S::rectsForLines(-1, 3));
    out["selectionReference"] = script(S::selectionReference());
    out["visibleContext"] = script(S::visibleContext());
    out["topmostLine"] = script(S::topmostLine());
    out["clearAnnotationMarks"] = script(S::clearAnnotationMarks());
    out["beginNativeManualScroll"] = script(S::beginNativeManualScroll());
    out["endNativeManualScroll"] = script(S::endNativeManualScroll());
    // 2^64−1 is passed as the second argument.
    out["captureVisualAnchor"] = body(S::captureVisualAnchorBody(), S::captureVisualAnchorArguments(1, 18446744073709551615u, 4));
    out["resolveTaskMutation"] = body(S::resolveTaskMutationBody(), S::resolveTaskMutationArguments(gate, hostile, 12, true, 44, true));
    out["rejectTaskMutation"] = body(S::rejectTaskMutationBody(), S::rejectTaskMutationArguments(gate, hostile, 12, false));
    out["renderRich"] = body(S::renderRichBody(), S::renderRichArguments({.id = "lirvex-rich-1",
                                                                         .kind = CanvasRichContentKind::mermaid,
                                                                         .source = hostile,
                                                                         .displayMode = true}));
    out["applyRichResult"] = body(S::applyRichResultBody(), S::applyRichResultArguments("lirvex-rich-1", hostile));
    out["failRichResult"] = body(S::failRichResultBody(), S::failRichResultArguments("lirvex-rich-1", hostile));
    out["applyDOMCommand"] = json{{"body", S::applyDOMCommandBody()},
                                  {"arguments", {{"command", domArguments}, {"payload", payload}}}};
    // The body is built around the given await statement, and the line passed is negative.
    out["scrollToLine"] = body(S::scrollToLineBody("await window.stubBarrier();"), S::scrollToLineArguments(-5, 24.0));
    // These entries are reached by global name with no generated script, so only the name is
    // printed, keyed by the entry's raw value.
    for (auto entry : {CanvasBridgeEntry::discardDeferredTail, CanvasBridgeEntry::discoverRichContent,
                       CanvasBridgeEntry::flushContent, CanvasBridgeEntry::resetRichContent}) {
        out[std::string(rawValue(entry))] = json{{"global", globalName(entry)}};
    }
    return out;
}

// Absent values become JSON null, matching the decode mode's null when nothing is decoded.
template <class T>
json optionalJSON(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// A prefix phase prints its two counts under "prefix", and any other phase prints "complete".
json phaseJSON(const MarkdownDOMPresentationPhase& phase) {
    if (const auto* prefix = std::get_if<MarkdownDOMPresentationPhase::Prefix>(&phase.value)) {
        return json{{"prefix", {{"mounted", prefix->mounted}, {"total", prefix->total}}}};
    }
    return "complete";
}

// Dispatches on the decoder name the harness sent; an unknown name gives an error object rather
// than throwing.
json decode(const std::string& decoder, const CanvasBridgeValue& answer) {
    if (decoder == "landing") return CanvasScrollLanding::fromValue(answer);
    if (decoder == "observation") {
        // The 64-bit identifiers as decimal text, so the harness compares them exactly.
        auto observation = CanvasAnchorObservationPayload::fromValue(answer);
        // Null when the answer is not an observation.
        if (!observation) return nullptr;
        json out = *observation;
        out["webContentEpoch"] = std::to_string(observation->webContentEpoch);
        out["renderToken"] = std::to_string(observation->renderToken);
        out["observationRequestID"] = std::to_string(observation->observationRequestID);
        return out;
    }
    if (decoder == "renderResult") return optionalJSON(CanvasRichRenderResult::fromValue(answer));
    // The JSON-text answers arrive as the page's string.
    const std::string text = answer.stringValue().value_or("");
    // A non-string answer reaches this decoder, and the rects decoder, as empty text.
    if (decoder == "selection") return optionalJSON(CanvasSelectionReference::fromJSON(text));
    // This decoder takes the optional string itself, so a non-string answer reaches it as absent
    // rather than as empty text.
    if (decoder == "visibleContext") return CanvasVisibleContext::fromJSON(answer.stringValue());
    if (decoder == "rects") return optionalJSON(CanvasViewportRect::list(text));
    if (decoder == "domAck") {
        try {
            // The same command the calls mode sends, so the answer is judged against it.
            const auto command = domCommand();
            auto ack = MarkdownDOMBridge::decodeAck(answer, command);
            // decodeAck must return the command's identity, and anything else is reported as an
            // error.
            if (!(ack.semanticIdentity == command.semanticIdentity)) return json{{"error", "not the command's identity"}};
            // Each status maps to one JSON form: "accepted", "baseMismatch" or {"failed":
            // message}. A failure at any stage other than DOM apply is reported as an error.
            json status = std::visit(
                [](const auto& s) -> json {
                    using T = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<T, MarkdownDOMAckStatus::Failed>) {
                        if (s.failure.stage != MarkdownRenderFailureStage::domApply) return json{{"error", "not domApply"}};
                        return json{{"failed", s.failure.message}};
                    } else if constexpr (std::is_same_v<T, MarkdownDOMAckStatus::Accepted>) {
                        return "accepted";
                    } else {
                        return "baseMismatch";
                    }
                },
                ack.status.value);
            // The 64-bit epoch and token are printed as decimal text so the harness can compare
            // them exactly.
            return json{{"status", status},
                        {"webContentEpoch", std::to_string(ack.webContentEpoch)},
                        {"targetToken", std::to_string(ack.targetToken)},
                        {"phase", phaseJSON(ack.phase)},
                        {"batchOrdinal", ack.batchOrdinal},
                        {"blockCount", ack.blockCount},
                        {"applyDurationMilliseconds", ack.applyDurationMilliseconds}};
        } catch (const MarkdownDOMBridge::BridgeError& error) {
            // A malformed or rejected answer is reported by its user message.
            return json{{"error", error.userMessage()}};
        }
    }
    return json{{"error", "unknown decoder " + decoder}};
}

}  // namespace

int main(int argc, char** argv) {
    // No argument gives an empty mode, which falls through to the usage message.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "calls") {
        std::cout << calls().dump() << '\n';
        return 0;
    }
    if (mode == "decode") {
        // Reads all of standard input as one JSON object keyed by case name.
        const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        json out = json::object();
        const json requests = json::parse(input);
        for (const auto& [name, item] : requests.items()) {
            // A missing answer member becomes JSON null. The answer is serialized again and parsed
            // into a bridge value, and a value that fails to parse is reported as unreadable
            // instead of being decoded.
            auto answer = CanvasBridgeValue::json(item.value("answer", json()).dump());
            out[name] = answer ? decode(item.at("decoder").get<std::string>(), *answer) : json{{"error", "unreadable answer"}};
        }
        std::cout << out.dump() << '\n';
        return 0;
    }
    // Exit status 2 marks a usage error, apart from the 0 that both modes return.
    std::cerr << "usage: lirvex_canvas_calls_dump calls|decode\n";
    return 2;
}
