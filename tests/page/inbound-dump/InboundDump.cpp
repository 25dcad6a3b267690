// The reader's side of the reading page for its browser tests:
//
//   lirvex_page_inbound_dump parse   reads a JSON array of {"handler": name, "body": value} (what the
//                                    page posted) on standard input and prints an array with, for
//                                    each, {"channel": raw value, "payload": the message's written
//                                    form}, or null when the library drops the message
//   lirvex_page_inbound_dump calls   prints {"<case>": {"script": text} or {"body": text,
//                                    "arguments": {...}}}: the calls the library builds for the
//                                    scenario the runtime test plays on the real page

#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace {

using namespace lirvex;
namespace S = CanvasBridgeScript;
using nlohmann::json;

json argumentsJSON(const CanvasBridgeValue::Object& arguments) {
    return json::parse(*CanvasBridgeValue::object(arguments).jsonText());
}
json script(const std::string& text) { return json{{"script", text}}; }
json body(const std::string& text, const CanvasBridgeValue::Object& arguments) {
    return json{{"body", text}, {"arguments", argumentsJSON(arguments)}};
}

// The payload is the render's own text, which the test fills in.
json domCommand(const MarkdownDOMCommand& command, std::int64_t blockCount,
                std::optional<std::uint64_t> paintGeneration, bool waitForPaint) {
    const auto arguments = MarkdownDOMBridge::arguments(command, blockCount, paintGeneration, waitForPaint, 2);
    return json{{"body", S::applyDOMCommandBody()},
                {"arguments", {{"command", argumentsJSON(arguments)}, {"payload", ""}}}};
}

// The page of the scenario shows document "doc-1" (load epoch 3) in web-content epoch 1.
json calls() {
    const MarkdownDOMCommand set{
        .requestID = 1,
        .semanticIdentity = MarkdownSemanticIdentity(
            {"doc-1", 3}, MarkdownContentVersion{{1, ContentDigest("")}, std::nullopt},
            MarkdownRenderer::parserConfiguration()),
        .webContentEpoch = 1,
        .targetToken = 7,
        .expectedBaseToken = std::nullopt,
        .commandKind = MarkdownDOMCommandKind::set,
        .batchOrdinal = 0,
        .targetPhase = MarkdownDOMPresentationPhase::prefix(2, 3),
        .renderArtifact = {1}};
    MarkdownDOMCommand append = set;
    append.requestID = 2;
    append.expectedBaseToken = 7;
    append.commandKind = MarkdownDOMCommandKind::append;
    append.batchOrdinal = 1;
    append.targetPhase = MarkdownDOMPresentationPhase::complete();
    append.renderArtifact = {2};
    const CanvasBridgeVersionGate tick{.mutationToken = 1, .document = {.documentID = "doc-1", .loadEpoch = 3},
                                       .webContentEpoch = 1, .baseRenderToken = 7};
    CanvasBridgeVersionGate secondTick = tick;
    secondTick.mutationToken = 2;

    json out;
    out["set"] = domCommand(set, 2, 5, true);
    out["append"] = domCommand(append, 1, std::nullopt, false);
    out["setTheme"] = script(S::setTheme("p { color: rgb(1, 2, 3); }"));
    out["requestPaint"] = script(S::requestPaint(8));
    out["scrollToLine"] = body(S::scrollToLineBody(""), S::scrollToLineArguments(-5, 0.0));
    out["scrollToSourcePosition"] = script(S::scrollToSourcePosition(5, 2, 40, 8.0, 0));
    out["scrollToMappedPosition"] = script(*S::scrollToMappedPosition("seg", "s1", 4, 6, 3214735720u, -10.0, 0));
    out["revealHeading"] = script(S::revealHeading("Title", true));
    out["rectsForLines"] = script(S::rectsForLines(2, 2));
    out["topmostLine"] = script(S::topmostLine());
    out["visibleContext"] = script(S::visibleContext());
    out["captureVisualAnchor"] = body(S::captureVisualAnchorBody(), S::captureVisualAnchorArguments(1, 7, 6));
    out["beginNativeManualScroll"] = script(S::beginNativeManualScroll());
    out["invalidateProgrammaticScrolls"] = script(S::invalidateProgrammaticScrolls(0, 1));
    out["endNativeManualScroll"] = script(S::endNativeManualScroll());
    out["selectionReference"] = script(S::selectionReference());
    out["setAnnotationMarks"] = script(
        *S::setAnnotationMarks({{.id = "0f8fad5b-d9cb-469f-a165-70867728950e", .line = 5, .quote = "foobar"}}));
    out["clearAnnotationMarks"] = script(S::clearAnnotationMarks());
    // The first tick is confirmed, the second rolled back, a third refused.
    out["resolveTaskMutation"] = body(S::resolveTaskMutationBody(), S::resolveTaskMutationArguments(tick, "k1", 8, true, 7, false));
    out["resolveTaskMutation/rollback"] =
        body(S::resolveTaskMutationBody(), S::resolveTaskMutationArguments(secondTick, "k1", 9, false, 7, true));
    CanvasBridgeVersionGate thirdTick = tick;
    thirdTick.mutationToken = 3;
    out["rejectTaskMutation"] = body(S::rejectTaskMutationBody(), S::rejectTaskMutationArguments(thirdTick, "k1", 8, false));
    return out;
}

json parse(const std::string& input) {
    const json posts = json::parse(input, nullptr, false);
    if (!posts.is_array()) return nullptr;
    json out = json::array();
    for (const json& post : posts) {
        const auto body = CanvasBridgeValue::json(post.value("body", json()).dump());
        const auto payload = body ? CanvasBridgePayload::fromValue(*body) : std::nullopt;
        const auto message = payload ? CanvasBridgeInboundMessage::fromChannelName(post.value("handler", ""), *payload)
                                     : std::nullopt;
        if (!message) {
            out.push_back(nullptr);
            continue;
        }
        out.push_back(json{{"channel", std::string(rawValue(message->channel()))}, {"payload", message->payload().encode()}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "calls") {
        std::cout << calls().dump() << '\n';
        return 0;
    }
    if (mode == "parse") {
        const json out = parse({std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()});
        if (out.is_null()) {
            std::cerr << "inbound-dump: standard input is not a JSON array\n";
            return 2;
        }
        std::cout << out.dump() << '\n';
        return 0;
    }
    std::cerr << "usage: lirvex_page_inbound_dump parse|calls\n";
    return 2;
}
