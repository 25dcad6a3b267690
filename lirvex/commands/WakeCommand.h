#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace lirvex::WakeCommand {

// Exit codes of `lirvex wake`.
inline constexpr int delivered = 0;
inline constexpr int refused = 1;
inline constexpr int permissionDenied = 2;
inline constexpr int failed = 3;
inline constexpr int expired = 4;

// The wait when neither the option nor the provider's manifest gives one: a week.
inline constexpr double defaultWaitSeconds = 604800;
// The longest wait that can be asked for: as many seconds as an unsigned 64-bit count of
// nanoseconds holds (about 585 years). Anything longer is held here; everything shorter is waited
// for in full.
inline constexpr double longestRequestedWait = 18446744073.709551615;

// The arguments after "wake"; blocks until the wait ends and returns the exit code.
int run(const std::vector<std::string>& arguments, CommandEnvironment& environment);

// The wait used when `--max-seconds` is absent: the provider's armMaxSeconds (held at
// `longestRequestedWait`), else a week.
double defaultMaxSeconds(const std::optional<std::string>& provider);

// The whole `--max-seconds` value as a finite decimal number above 0 (held at
// `longestRequestedWait`); nothing for anything else.
std::optional<double> parseMaxSeconds(const std::string& value);

// Subscribes, waits for the reader's delivery, prints it and acknowledges it.
int waitForDelivery(const std::optional<std::string>& doc, const std::optional<std::string>& session,
                    const std::optional<std::string>& provider, double maxSeconds, CommandEnvironment& environment);

// Tells the reader which annotations of `payload` were handed over. Never fails.
void acknowledge(const nlohmann::json& payload, const std::optional<std::string>& client,
                 const std::string& socketPath);

// The bridge socket: $LIRVEX_MCP_SOCKET_PATH when set (even empty), else the default place.
std::string socketPath(const CommandEnvironment& environment);

}  // namespace lirvex::WakeCommand
