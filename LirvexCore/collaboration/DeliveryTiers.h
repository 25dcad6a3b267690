#pragma once

// How, and how soon, an agent client will see what the person sends: the client's delivery tier,
// its direct-push surface, and the presence shown for a document. Pure functions over values.
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

// Ordered from not connected to real time; `<` compares the raw values.
enum class DeliveryTier : int {
    notConnected = 0,  // no agent client is connected
    pullOnly = 1,      // the agent sees annotations only when it fetches them
    nextPrompt = 2,    // they reach it with the person's next prompt
    turnEnd = 3,       // they reach it before the current turn ends
    nearRealtime = 4,  // it is woken by polling
    realtime = 5,      // it is woken at once
};

inline constexpr std::array<DeliveryTier, 6> allDeliveryTiers{
    DeliveryTier::notConnected, DeliveryTier::pullOnly,     DeliveryTier::nextPrompt,
    DeliveryTier::turnEnd,      DeliveryTier::nearRealtime, DeliveryTier::realtime,
};

// None outside 0–5.
std::optional<DeliveryTier> deliveryTier(int rawValue);

namespace DeliveryTierDerivation {
// The tier a client reaches with what the store has observed of it; `armedNow` says a session of
// the client is armed right now. Never `notConnected`.
DeliveryTier tier(const AgentProviderManifest& manifest, const DeliveryTierEvidence& evidence, bool armedNow);
// The tier of one form woken through the primitive, when the form offers it.
DeliveryTier tier(const AgentProviderManifest& manifest, ProviderForm form,
                  const std::optional<WakePrimitive>& armedPrimitive);
}  // namespace DeliveryTierDerivation

namespace DeliveryTierPresentation {
std::string_view symbol(DeliveryTier tier);
std::string_view label(DeliveryTier tier);
std::string_view submitFeedback(DeliveryTier tier);
// Asks the person to run the command in the AI terminal they use.
std::string summonText(std::string_view command);
std::string_view messageStatusLabel(bool acknowledged, bool claimed);
}  // namespace DeliveryTierPresentation

// Where the system can wake a client directly. Cases in order: command, loopbackHTTP.
struct DirectPushSurface {
    // The program first, then its arguments; the push transport fills in the placeholders.
    struct Command {
        std::vector<std::string> argv;
        friend bool operator==(const Command&, const Command&) = default;
    };
    // An http or https URL the push transport posts the payload to.
    struct LoopbackHTTP {
        std::string url;
        friend bool operator==(const LoopbackHTTP&, const LoopbackHTTP&) = default;
    };

    static constexpr std::string_view sessionPlaceholder = "{session}";
    static constexpr std::string_view vendorSessionPlaceholder = "{vendor_session}";
    static constexpr std::string_view payloadFilePlaceholder = "{payload_file}";

    std::variant<Command, LoopbackHTTP> value;

    static DirectPushSurface command(std::vector<std::string> argv) { return {Command{std::move(argv)}}; }
    static DirectPushSurface loopbackHTTP(std::string url) { return {LoopbackHTTP{std::move(url)}}; }

    // The surface built in for a provider (exact identifier); none for the others.
    static std::optional<DirectPushSurface> builtin(std::string_view provider);
    // An http or https URL whose host is this machine's loopback interface: localhost, ::1 or a
    // canonical dotted 127.x.y.z.
    static bool isLoopback(const URL& url);

    friend bool operator==(const DirectPushSurface&, const DirectPushSurface&) = default;
};

namespace Presence {

enum class State { notConnected, connectedAway, connectedPresent, workingOnDocument };

struct Session {
    std::string id;
    std::string provider;
    std::string cwd;
    std::optional<std::string> lifecycle;  // as the collaboration store records it
    bool alive = false;
    bool armed = false;
    bool armedForDocument = false;
    bool boundToDocument = false;
    double lastSeenAt = 0;

    // An ended session never counts, whatever its process says.
    bool isPresent() const;

    friend bool operator==(const Session&, const Session&) = default;
};

State derive(bool ready, const std::vector<Session>& sessions);

}  // namespace Presence

template <>
struct RawValueTable<Presence::State> {
    using S = Presence::State;
    static constexpr std::array cases{
        std::pair{S::notConnected, std::string_view("not_connected")},
        std::pair{S::connectedAway, std::string_view("connected_away")},
        std::pair{S::connectedPresent, std::string_view("connected_present")},
        std::pair{S::workingOnDocument, std::string_view("working_on_document")},
    };
};

}  // namespace lirvex
