#pragma once

#include "LirvexCore/collaboration/DeliveryEnvelope.h"
#include "LirvexCore/collaboration/DeliveryTiers.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/ChildProcess.h"
#include "LirvexCore/platform/LoopbackHTTP.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// Leaves the round where it is: it is recorded already, and the client's hooks pick it up as
// unread the next time they run. Handing over is therefore immediate and unconfirmed.
class HookQueueTransport final : public DeliveryTransport {
public:
    CollabDeliveryTransport kind() const override { return CollabDeliveryTransport::hookInject; }
    void deliver(const DeliveryEnvelope& envelope, const DeliveryTarget& target, Completion completion) const override;
};

// Pushes the wake payload straight into the client: by running its push command with the payload
// in a private file, or by posting it to an endpoint on this machine. The host supplies the four
// operations; every failure reaches the completion, nothing is thrown or logged.
class PushTransport final : public DeliveryTransport {
public:
    struct CommandResult {
        std::int32_t status = 0;
        std::string output;
        friend bool operator==(const CommandResult&, const CommandResult&) = default;
    };

    using Surface = std::function<std::optional<DirectPushSurface>(const std::string& provider)>;
    using VendorSessionID = std::function<std::optional<std::string>(const std::string& sessionID)>;
    using RunCommand =
        std::function<void(std::vector<std::string> arguments, std::function<void(CommandResult)> completion)>;
    using Post = std::function<void(const URL& url, std::vector<std::uint8_t> body,
                                    std::function<void(std::optional<int> status)> completion)>;

    // Characters of command output kept in a failure text.
    static constexpr std::size_t failureOutputCharacters = 200;

    PushTransport(Surface surface, VendorSessionID vendorSessionID, RunCommand runCommand, Post post);

    Surface surface;
    VendorSessionID vendorSessionID;
    RunCommand runCommand;
    Post post;
    // Where payload files go, and the time their names are made from; the system's by default.
    std::function<std::filesystem::path()> temporaryDirectory;
    std::function<double()> now;

    CollabDeliveryTransport kind() const override { return CollabDeliveryTransport::push; }
    void deliver(const DeliveryEnvelope& envelope, const DeliveryTarget& target, Completion completion) const override;

    // The payload object a push carries (keys as the wake payloads have them).
    static nlohmann::json payload(const DeliveryEnvelope& envelope);

    // Host operations on this machine: a child process with a time limit, and a loopback poster.
    // The command is found on the search path, reads empty input, and its two output streams are
    // read together, the first `outputLimit` bytes kept. One that cannot start ends with 127 and
    // says why ("<program>: <reason>").
    static RunCommand childProcessRunner(std::chrono::milliseconds timeLimit = std::chrono::seconds(30),
                                         std::size_t outputLimit = 64 * 1024);
    static Post loopbackPoster(LoopbackHTTP::Options options = {});
};

}  // namespace lirvex
