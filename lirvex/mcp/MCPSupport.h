#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The collaboration-store session this MCP server registered at start, with its provider.
struct RegisteredSession {
    std::string sessionID;
    std::string provider;

    friend bool operator==(const RegisteredSession&, const RegisteredSession&) = default;
};

// Set once before the server reads its first message and only read afterwards, so tool calls on
// any thread see it without a lock.
const std::optional<RegisteredSession>& registeredSession();
void setRegisteredSession(std::optional<RegisteredSession> session);

// "claude-code": whom a call acts for when no session was registered.
const std::string& defaultActingProvider();
// The registered session's provider, else `defaultActingProvider`.
std::string actingProvider();
// A given id (the agent's own, mapped through the collaboration store, or the store's own, passed
// through); without one, the registered session's id.
std::optional<std::string> resolveActingSession(const std::optional<std::string>& sessionID,
                                                const CommandEnvironment& environment);

// The value of `key` in a call's arguments; nothing when they are absent, not an object, or lack it.
const nlohmann::json* argumentValue(std::string_view key, const nlohmann::json* arguments);
// The value of `key` when it is a JSON string (the empty one included); any other kind counts as
// absent.
std::optional<std::string> stringArgument(std::string_view key, const nlohmann::json* arguments);
// The value of `key` when it is a non-empty JSON string.
std::optional<std::string> nonEmptyStringArgument(std::string_view key, const nlohmann::json* arguments);
// True only for a JSON `true`.
bool booleanArgument(std::string_view key, const nlohmann::json* arguments);
// The string items of a JSON array, in order; anything else is skipped.
std::vector<std::string> stringItems(const nlohmann::json& items);

// 64 lower-case hexadecimal digits.
std::string hexDigest(const std::array<std::uint8_t, 32>& digest);

}  // namespace lirvex
