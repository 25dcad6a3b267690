/*
 * Turns a reading-model DOM command into the page call's argument object, and reads the page's
 * answer back into an acknowledgement of that command. Neither direction keeps state. Decoding
 * gives a complete acknowledgement or throws BridgeError, and the helpers below encode fields and
 * check that they are present.
 */
#include "LirvexCore/canvas/MarkdownDOMBridge.h"

#include <string>
#include <utility>

namespace lirvex::MarkdownDOMBridge {
namespace {

// Identifiers, epochs and tokens go as decimal text because a bridge number holds a double, which
// is exact only up to 2^53. For example, 2^53 + 1 would arrive rounded.
CanvasBridgeValue decimal(std::uint64_t value) { return CanvasBridgeValue::string(std::to_string(value)); }
CanvasBridgeValue number(std::int64_t value) { return CanvasBridgeValue::number(static_cast<double>(value)); }

// Unwraps a field read from the answer. A field the payload reader gave no value for fails the
// whole answer instead of taking a default.
template <class T>
T required(std::optional<T> value) {
    if (!value) throw BridgeError::malformedAck();
    return std::move(*value);
}

}  // namespace

CanvasBridgeValue::Object arguments(const MarkdownDOMCommand& command, std::int64_t blockCount,
                                    std::optional<std::uint64_t> paintGeneration, bool waitForPaint,
                                    std::uint64_t taskMutationLifecycleGeneration) {
    // A complete phase sends blockCount as both counts. Only a prefix target carries its own
    // counts: a prefix of 3 of 10 sends "prefix", mounted 3 and total 10, whatever blockCount is.
    std::string phase = "complete";
    std::int64_t mounted = blockCount;
    std::int64_t total = blockCount;
    if (const auto* prefix = std::get_if<MarkdownDOMPresentationPhase::Prefix>(&command.targetPhase.value)) {
        phase = "prefix";
        mounted = prefix->mounted;
        total = prefix->total;
    }
    const auto& document = command.semanticIdentity.documentEpoch;
    // An absent expected base token goes as an empty string and an absent paint generation as
    // null, so every key is present on every call.
    return {
        {"documentID", CanvasBridgeValue::string(document.documentID)},
        {"documentLoadEpoch", decimal(document.loadEpoch)},
        {"webContentEpoch", decimal(command.webContentEpoch)},
        {"targetToken", decimal(command.targetToken)},
        {"expectedBaseToken",
         command.expectedBaseToken ? decimal(*command.expectedBaseToken) : CanvasBridgeValue::string("")},
        {"commandKind", CanvasBridgeValue::string(std::string(rawValue(command.commandKind)))},
        {"batchOrdinal", number(command.batchOrdinal)},
        {"phase", CanvasBridgeValue::string(std::move(phase))},
        {"mounted", number(mounted)},
        {"total", number(total)},
        {"blockCount", number(blockCount)},
        {"paintGeneration", paintGeneration ? decimal(*paintGeneration) : CanvasBridgeValue::null()},
        {"waitForPaint", CanvasBridgeValue::boolean(waitForPaint)},
        {"taskMutationLifecycleGeneration", decimal(taskMutationLifecycleGeneration)},
    };
}

MarkdownDOMAck decodeAck(const CanvasBridgeValue& answer, const MarkdownDOMCommand& command) {
    const auto* members = answer.objectIfPresent();
    // A non-object answer, or an empty object, is rejected before any field is read.
    if (!members || members->empty()) throw BridgeError::malformedAck();
    const CanvasBridgePayload ack(*members);

    // Every common field is required before phase or status is looked at, so a missing one throws
    // even when the status is valid.
    auto status = required(ack.string("status"));
    auto webContentEpoch = required(ack.uint64("webContentEpoch"));
    auto targetToken = required(ack.uint64("targetToken"));
    auto batchOrdinal = required(ack.int64("batchOrdinal"));
    auto blockCount = required(ack.int64("blockCount"));
    auto applyDurationMilliseconds = required(ack.lenientDouble("applyDurationMilliseconds"));

    // The phase is checked before the status, so an unknown phase fails the answer even when its
    // status is "failed". A prefix phase also needs mounted and total.
    auto phaseText = required(ack.string("phase"));
    MarkdownDOMPresentationPhase phase = MarkdownDOMPresentationPhase::complete();
    if (phaseText == "prefix") {
        auto mounted = required(ack.int64("mounted"));
        phase = MarkdownDOMPresentationPhase::prefix(mounted, required(ack.int64("total")));
    } else if (phaseText != "complete") {
        throw BridgeError::malformedAck();
    }

    MarkdownDOMAckStatus decodedStatus;
    if (status == "accepted") {
        decodedStatus = MarkdownDOMAckStatus::accepted();
    } else if (status == "baseMismatch") {
        decodedStatus = MarkdownDOMAckStatus::baseMismatch();
    } else if (status == "failed") {
        // Only a failed status reads the optional message, and it falls back to
        // defaultFailureMessage when the page sent none.
        decodedStatus = MarkdownDOMAckStatus::failed(MarkdownRenderFailure{
            MarkdownRenderFailureStage::domApply, ack.string("message").value_or(defaultFailureMessage)});
    } else {
        throw BridgeError::malformedAck();
    }
    return MarkdownDOMAck{std::move(decodedStatus), command.semanticIdentity, webContentEpoch, targetToken,
                          std::move(phase), batchOrdinal, blockCount, applyDurationMilliseconds};
}

}  // namespace lirvex::MarkdownDOMBridge
