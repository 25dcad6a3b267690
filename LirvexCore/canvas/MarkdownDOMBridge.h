#pragma once

// The wire form of the page's one content-changing call: the argument object of a DOM command and
// the page's acknowledgement, read and written here as plain values. The reading model's command
// and acknowledgement records sit in a layer above the bridge; it hands over the fields of its
// command and builds its acknowledgement (with the command's own semantic identity) from the
// decoded one.

#include "LirvexCore/canvas/CanvasBridgeValue.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace lirvex {

class MarkdownDOMBridgeError : public std::runtime_error {
public:
    enum class Kind {
        rejected,      // the page refused the command; for callers reporting a refusal
        malformedAck,  // the page's answer is unreadable
    };

    static constexpr const char* rejectedDefaultMessage = "WebContent 拒绝了 DOM 命令";
    static constexpr const char* malformedAckMessage = "WebContent 返回了无效的 DOM 回执";

    // The page's message, or the default text when it gave none.
    static MarkdownDOMBridgeError rejected(const std::string& message) {
        return MarkdownDOMBridgeError(Kind::rejected, message.empty() ? rejectedDefaultMessage : message, message);
    }
    static MarkdownDOMBridgeError malformedAck() { return MarkdownDOMBridgeError(Kind::malformedAck, malformedAckMessage, {}); }

    Kind kind() const { return kind_; }
    // The message a rejection carries, as given (possibly empty).
    const std::string& rejectionMessage() const { return carried_; }
    std::string userMessage() const { return what(); }

private:
    MarkdownDOMBridgeError(Kind kind, const std::string& description, std::string carried)
        : std::runtime_error(description), kind_(kind), carried_(std::move(carried)) {}

    Kind kind_;
    std::string carried_;
};

namespace MarkdownDOMBridge {

// How much of a revision the page has mounted.
struct PrefixPhase {
    std::int64_t mounted = 0;
    std::int64_t total = 0;
    friend bool operator==(const PrefixPhase&, const PrefixPhase&) = default;
};
struct CompletePhase {
    friend bool operator==(const CompletePhase&, const CompletePhase&) = default;
};
using Phase = std::variant<PrefixPhase, CompletePhase>;

// What the argument object needs of one DOM command.
struct Command {
    std::string documentID;  // of the command's semantic identity
    std::uint64_t documentLoadEpoch = 0;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t targetToken = 0;
    std::optional<std::uint64_t> expectedBaseToken;
    std::string commandKind;  // raw value: "set", "append", "update" or "patch"
    std::int64_t batchOrdinal = 0;
    Phase targetPhase = CompletePhase{};

    friend bool operator==(const Command&, const Command&) = default;
};

struct Accepted {
    friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct BaseMismatch {
    friend bool operator==(const BaseMismatch&, const BaseMismatch&) = default;
};
struct Failed {
    std::string message;  // for a failure of the DOM-apply stage
    friend bool operator==(const Failed&, const Failed&) = default;
};
using Status = std::variant<Failed, Accepted, BaseMismatch>;

// The members of the page's acknowledgement that native code reads.
struct Acknowledgement {
    Status status = Accepted{};
    std::uint64_t webContentEpoch = 0;
    std::uint64_t targetToken = 0;
    Phase phase = CompletePhase{};
    std::int64_t batchOrdinal = 0;
    std::int64_t blockCount = 0;
    double applyDurationMilliseconds = 0;

    friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

// Message of a failure the page reported without a text of its own.
inline constexpr const char* defaultFailureMessage = "DOM mutation 失败";

// The 14 members of the page call's "command" argument: identifiers, epochs and tokens as decimal
// text, counts and the batch ordinal as numbers. A complete phase sends `blockCount` as both its
// mounted and total counts.
CanvasBridgeValue::Object arguments(const Command& command, std::int64_t blockCount,
                                    std::optional<std::uint64_t> paintGeneration, bool waitForPaint,
                                    std::uint64_t taskMutationLifecycleGeneration);

// Reads the page's answer; throws MarkdownDOMBridgeError (malformedAck) for anything unreadable and
// never gives a partial acknowledgement. Whether it answers the command in flight is for the
// caller to decide.
Acknowledgement decodeAck(const CanvasBridgeValue& answer);

}  // namespace MarkdownDOMBridge
}  // namespace lirvex
