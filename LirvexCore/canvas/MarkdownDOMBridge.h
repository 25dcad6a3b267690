#pragma once

// The wire form of the page's one content-changing call. A DOM command of the reading model becomes
// the argument object of the page call, and the page's answer becomes the reading model's
// acknowledgement of that command. The reading model sits in the layer below the bridge, so both
// operations take and give its records directly; the acknowledgement's semantic identity is the
// command's own, never a value the page sent back.

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace lirvex::MarkdownDOMBridge {

class BridgeError : public std::runtime_error {
public:
    enum class Kind {
        rejected,      // the page refused the command; for callers reporting a refusal
        malformedAck,  // the page's answer is unreadable
    };

    static constexpr const char* rejectedDefaultMessage = "WebContent 拒绝了 DOM 命令";
    static constexpr const char* malformedAckMessage = "WebContent 返回了无效的 DOM 回执";

    // The page's message, or the default text when it gave none.
    static BridgeError rejected(const std::string& message) {
        return BridgeError(Kind::rejected, message.empty() ? rejectedDefaultMessage : message, message);
    }
    static BridgeError malformedAck() { return BridgeError(Kind::malformedAck, malformedAckMessage, {}); }

    Kind kind() const { return kind_; }
    // The message a rejection carries, as given (possibly empty).
    const std::string& rejectionMessage() const { return carried_; }
    std::string userMessage() const { return what(); }

private:
    BridgeError(Kind kind, const std::string& description, std::string carried)
        : std::runtime_error(description), kind_(kind), carried_(std::move(carried)) {}

    Kind kind_;
    std::string carried_;
};

// Message of a failure the page reported without a text of its own.
inline constexpr const char* defaultFailureMessage = "DOM mutation 失败";

// The 14 members of the page call's "command" argument: identifiers, epochs, tokens and
// generations as decimal text, counts and the batch ordinal as numbers. A complete target phase
// sends `blockCount` as both its mounted and total counts.
CanvasBridgeValue::Object arguments(const MarkdownDOMCommand& command, std::int64_t blockCount,
                                    std::optional<std::uint64_t> paintGeneration, bool waitForPaint,
                                    std::uint64_t taskMutationLifecycleGeneration);

// Reads the page's answer to `command`. A failure the page reports becomes a render failure of the
// DOM-apply stage with the page's message. Throws BridgeError (malformedAck) for anything
// unreadable and never gives a partial acknowledgement. Whether the answer belongs to the command
// in flight is for the commit coordinator or the sequencer to decide.
MarkdownDOMAck decodeAck(const CanvasBridgeValue& answer, const MarkdownDOMCommand& command);

}  // namespace lirvex::MarkdownDOMBridge
