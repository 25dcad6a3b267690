#include "LirvexCore/canvas/MarkdownDOMBridge.h"

#include <string>

namespace lirvex::MarkdownDOMBridge {
namespace {

CanvasBridgeValue decimal(std::uint64_t value) { return CanvasBridgeValue::string(std::to_string(value)); }
CanvasBridgeValue number(std::int64_t value) { return CanvasBridgeValue::number(static_cast<double>(value)); }

template <class T>
T required(std::optional<T> value) {
    if (!value) throw MarkdownDOMBridgeError::malformedAck();
    return std::move(*value);
}

}  // namespace

CanvasBridgeValue::Object arguments(const Command& command, std::int64_t blockCount,
                                    std::optional<std::uint64_t> paintGeneration, bool waitForPaint,
                                    std::uint64_t taskMutationLifecycleGeneration) {
    std::string phase = "complete";
    std::int64_t mounted = blockCount;
    std::int64_t total = blockCount;
    if (const auto* prefix = std::get_if<PrefixPhase>(&command.targetPhase)) {
        phase = "prefix";
        mounted = prefix->mounted;
        total = prefix->total;
    }
    return {
        {"documentID", CanvasBridgeValue::string(command.documentID)},
        {"documentLoadEpoch", decimal(command.documentLoadEpoch)},
        {"webContentEpoch", decimal(command.webContentEpoch)},
        {"targetToken", decimal(command.targetToken)},
        {"expectedBaseToken",
         command.expectedBaseToken ? decimal(*command.expectedBaseToken) : CanvasBridgeValue::string("")},
        {"commandKind", CanvasBridgeValue::string(command.commandKind)},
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

Acknowledgement decodeAck(const CanvasBridgeValue& answer) {
    const auto* members = answer.objectIfPresent();
    if (!members || members->empty()) throw MarkdownDOMBridgeError::malformedAck();
    const CanvasBridgePayload ack(*members);

    auto status = required(ack.string("status"));
    Acknowledgement decoded;
    decoded.webContentEpoch = required(ack.uint64("webContentEpoch"));
    decoded.targetToken = required(ack.uint64("targetToken"));
    decoded.batchOrdinal = required(ack.int64("batchOrdinal"));
    decoded.blockCount = required(ack.int64("blockCount"));
    decoded.applyDurationMilliseconds = required(ack.lenientDouble("applyDurationMilliseconds"));

    auto phase = required(ack.string("phase"));
    if (phase == "complete") {
        decoded.phase = CompletePhase{};
    } else if (phase == "prefix") {
        auto mounted = required(ack.int64("mounted"));
        decoded.phase = PrefixPhase{.mounted = mounted, .total = required(ack.int64("total"))};
    } else {
        throw MarkdownDOMBridgeError::malformedAck();
    }

    if (status == "accepted") {
        decoded.status = Accepted{};
    } else if (status == "baseMismatch") {
        decoded.status = BaseMismatch{};
    } else if (status == "failed") {
        decoded.status = Failed{ack.string("message").value_or(defaultFailureMessage)};
    } else {
        throw MarkdownDOMBridgeError::malformedAck();
    }
    return decoded;
}

}  // namespace lirvex::MarkdownDOMBridge
