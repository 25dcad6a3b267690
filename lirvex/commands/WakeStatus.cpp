/*
 * Asks the running reader over its bridge socket whether a wake subscription is armed for a
 * provider's session, and turns every failure into an empty answer. isArmed only fixes the time
 * limit. isArmedWithin checks that the socket exists, sends one "wake.status" line with request id
 * 3, and requires "ok" to be true. Only then does armedInAnswer read "armed" from the "result"
 * object.
 */
#include "lirvex/commands/WakeStatus.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/JSONReader.h"
#include "lirvex/commands/WakeCommand.h"
#include "lirvex/shared/BridgeConnection.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>


namespace lirvex::WakeStatusQuery {

std::optional<bool> isArmed(const std::optional<std::string>& sessionID, const std::string& provider,
                            const CommandEnvironment& environment) {
    return isArmedWithin(sessionID, provider, environment, exchangeSeconds);
}

std::optional<bool> isArmedWithin(const std::optional<std::string>& sessionID, const std::string& provider,
                                  const CommandEnvironment& environment, double seconds) {
    using json = nlohmann::json;
    const std::string path = WakeCommand::socketPath(environment);
    struct stat status {};
    // A missing socket file means no reader is listening, so no connection is tried and the answer
    // is unknown rather than false.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;

    json params = {{"provider", provider}};
    // Without a session ID only the provider is sent, and the reader decides which session that
    // means.
    if (sessionID) params["session_id"] = *sessionID;
    try {
        std::string line = JSONWriter::write(json{{"id", 3}, {"method", "wake.status"}, {"params", params}}) + "\n";
        auto parsed = JSONReader::parse(BridgeConnection::exchangeLine(path, line, seconds));
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const json& answer = *parsed;
        auto ok = answer.find("ok");
        // A missing, non-boolean or false "ok" makes the answer unknown, even when a "result"
        // object is present.
        if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
        return armedInAnswer(answer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> armedInAnswer(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return std::nullopt;
    auto armed = result->find("armed");
    if (armed == result->end() || !armed->is_boolean()) return std::nullopt;
    return armed->get<bool>();
}

}  // namespace lirvex::WakeStatusQuery
