#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lirvex::BridgeClient {

// A failure the client detected or decided itself.
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string& message) : std::runtime_error(message) {}
    std::string userMessage() const { return what(); }
};

// The reader answered and refused the request.
class SemanticError : public std::runtime_error {
public:
    explicit SemanticError(const std::string& message) : std::runtime_error(message) {}
    std::string userMessage() const { return what(); }
};

struct Configuration {
    std::string socketPath;
    std::int64_t retryAttempts = 20;
    double connectTimeout = 10;
    double responseTimeout = 20;
    bool launchesApp = true;

    // Times that are not a finite positive number fall back to the defaults and more than an
    // hour is held at an hour, so every wait has a sensible bound; a negative attempt count
    // means no attempt.
    static Configuration fromEnvironment(const CommandEnvironment& environment);
};

// A reply nested deeper than the JSON reader's bound: no reader sends one, and walking it would
// cost the stack of whatever handles it.
inline constexpr std::string_view tooDeepReplyMessage = "响应 JSON 嵌套超过 512 层";

// A decimal integer with an optional sign and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// One call to the reader: the reply's "result" object (with "warnings" added when the reader sent
// some). Throws SemanticError, BridgeError or BridgeConnection::TimeoutError. `environment` is
// where the reader is looked for when it has to be started.
nlohmann::json send(const std::string& method, const nlohmann::json& params, const Configuration& configuration,
                    const CommandEnvironment& environment);

// The reply line of `method` turned into its result, or the error it stands for.
nlohmann::json decodeResponse(std::string_view line, std::string_view method);

// Starts the reader in the background unless it runs; false only when no reader can be found.
bool launchApp(const CommandEnvironment& environment);

}  // namespace lirvex::BridgeClient
