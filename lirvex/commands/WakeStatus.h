#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace lirvex::WakeStatusQuery {

// The whole exchange with the reader (connect, send, receive) gets this many seconds.
inline constexpr double exchangeSeconds = 0.15;

// Whether the reader holds an armed wake for the session of the provider: nothing when that is
// unknown (no reader, no answer in time, an answer of another form). Blocks for at most the
// exchange limit; never reports anything.
std::optional<bool> isArmed(const std::optional<std::string>& sessionID, const std::string& provider,
                            const CommandEnvironment& environment);

// The same query with the whole exchange limited to `seconds` instead.
std::optional<bool> isArmedWithin(const std::optional<std::string>& sessionID, const std::string& provider,
                                  const CommandEnvironment& environment, double seconds);

// The boolean "armed" of the answer's "result" object; none for an answer of any other form.
std::optional<bool> armedInAnswer(const nlohmann::json& answer);

}  // namespace lirvex::WakeStatusQuery
