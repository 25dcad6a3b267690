/*
 * Client side of the bridge: each request opens its own Unix-socket connection to the app, writes
 * one JSON line and reads one reply line. Configuration::fromEnvironment reads the socket path,
 * the retry count, both timeouts and whether the app may be launched. send repeats exchange,
 * launching the app after the first failed attempt and pausing between attempts. decodeResponse
 * turns the reply into a result object or throws. Semantic errors and timeouts end send at once,
 * without another attempt.
 */
#include "lirvex/shared/BridgeClient.h"

#include "LirvexCore/collaboration/MCPProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/UnixSocket.h"
#include "LirvexCore/platform/Workspace.h"
#include "lirvex/shared/AppLauncher.h"
#include "lirvex/shared/BridgeConnection.h"
#include "lirvex/shared/BuildStamp.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace lirvex::BridgeClient {
namespace {

using json = nlohmann::json;

// This is an upper bound on any configured wait: one hour.
constexpr double longestWaitSeconds = 3600;
constexpr auto pauseBetweenAttempts = std::chrono::milliseconds(500);

// The whole value read as a C-locale floating-point number, as strtod reads it.
std::optional<double> parseSeconds(const std::optional<std::string>& value) {
    // Leading whitespace is refused because strtod would skip it silently; this way only the value
    // exactly as written is accepted.
    if (!value || value->empty() || std::string_view(" \t\n\v\f\r").find(value->front()) != std::string_view::npos) {
        return std::nullopt;
    }
    // strtod_l with the C locale, so a comma-decimal locale never changes the reading.
    static locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    char* end = nullptr;
    double seconds = ::strtod_l(value->c_str(), &end, cLocale);
    // Trailing characters refuse the value: "10s" gives nothing, while "1e1" gives 10.
    if (end != value->c_str() + value->size()) return std::nullopt;
    return seconds;
}

double waitLimit(const std::optional<std::string>& value, double fallback) {
    auto seconds = parseSeconds(value);
    // "0", "-5", "nan", "inf" and unparsable text all give the fallback; "7200" is capped to 3600,
    // and "2.5" stays 2.5.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return fallback;
    return std::min(*seconds, longestWaitSeconds);
}

json exchange(const std::string& method, const json& params, const Configuration& configuration) {
    // The id is fixed at 1 because each connection carries one request; params that are not an
    // object are sent as {}.
    json request = {{"id", 1}, {"method", method}, {"params", params.is_object() ? params : json::object()}};
    // The build stamp is added only when this build has one.
    if (const auto& stamp = BuildStamp::current()) request["cli_build"] = stamp->jsonObject();
    // The request is one newline-terminated line, with slashes left unescaped and keys kept in
    // insertion order.
    std::string bytes = JSONWriter::write(request, {.escapeSlashes = false, .sortKeys = false}) + "\n";

    UnixSocket connection;
    BridgeConnection::connectAndSend(connection, configuration.socketPath, bytes, configuration.connectTimeout);
    std::string pending;
    // Only the first reply line is read, and the connection is closed before it is decoded.
    std::string line = BridgeConnection::receiveLine(connection, pending, configuration.responseTimeout);
    connection.close();
    return decodeResponse(line, method);
}

std::string recoveryText() {
    return "Lirvex 与 lirvex mcp 不是同一份构建：重启 agent 会话让客户端重新拉起 "
           "lirvex mcp，或重跑 `lirvex install <client>`。";
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    std::string number;
    // from_chars rejects a leading '+', so a plus sign is dropped and a minus sign is kept: "+12"
    // gives 12, while "+", "" and " 1" give nothing.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') number = "-";
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    number += text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // An out-of-range value is refused: "9223372036854775808" gives nothing.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

Configuration Configuration::fromEnvironment(const CommandEnvironment& environment) {
    Configuration configuration;
    if (auto path = environment.variable("LIRVEX_MCP_SOCKET_PATH")) {
        configuration.socketPath = *path;
    } else {
        configuration.socketPath = defaultSocketURL().string();
    }
    if (auto attempts = environment.variable("LIRVEX_MCP_RETRY_ATTEMPTS")) {
        // A negative count becomes 0, and then send makes no attempt at all; unparsable text keeps
        // the default.
        if (auto count = parseDecimalInteger(*attempts)) configuration.retryAttempts = std::max<std::int64_t>(*count, 0);
    }
    // When the variables are absent or unusable, the defaults are 10 seconds to connect and 20
    // seconds to reply.
    configuration.connectTimeout = waitLimit(environment.variable("LIRVEX_MCP_CONNECT_TIMEOUT_SECONDS"), 10);
    configuration.responseTimeout = waitLimit(environment.variable("LIRVEX_MCP_RESPONSE_TIMEOUT_SECONDS"), 20);
    // Setting the variable to any value, even an empty one, turns launching off.
    configuration.launchesApp = !environment.variable("LIRVEX_MCP_NO_LAUNCH").has_value();
    return configuration;
}

json decodeResponse(std::string_view line, std::string_view method) {
    JSONReader::Refusal refusal = JSONReader::Refusal::notJSON;
    auto parsed = JSONReader::parse(line, &refusal);
    // Too-deep JSON gets its own message; every other parse failure shares the generic one.
    if (!parsed && refusal == JSONReader::Refusal::tooDeep) throw BridgeError(std::string(tooDeepReplyMessage));
    if (!parsed || !parsed->is_object()) throw BridgeError("响应不是合法 JSON");
    const json& reply = *parsed;
    auto ok = reply.find("ok");
    // A missing, non-boolean or false "ok" becomes a SemanticError, carrying "error" when that is
    // a string.
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
        auto error = reply.find("error");
        throw SemanticError(error != reply.end() && error->is_string() ? error->get<std::string>() : "未知错误");
    }
    auto found = reply.find("result");
    // A missing or non-object "result" becomes {}.
    json result = found != reply.end() && found->is_object() ? *found : json::object();
    auto warnings = reply.find("warnings");
    // Warnings are copied only as a non-empty array of strings; for example ["a", 1] is dropped
    // whole.
    bool warningsAreTexts = warnings != reply.end() && warnings->is_array() && !warnings->empty();
    if (warningsAreTexts) {
        for (const auto& warning : *warnings) warningsAreTexts = warningsAreTexts && warning.is_string();
    }
    if (warningsAreTexts) {
        result["warnings"] = *warnings;
        bool mismatch = false;
        for (const auto& warning : *warnings) mismatch = mismatch || warning == MCPProtocol::versionMismatchWarning;
        // Only get_capabilities is marked degraded and given the recovery text when the
        // version-mismatch warning is among the warnings.
        if (method == "get_capabilities" && mismatch) {
            result["status"] = "degraded";
            result["recovery"] = recoveryText();
        }
    }
    return result;
}

bool launchApp(const CommandEnvironment& environment) {
    auto bundle = AppLauncher::locateApp(environment);
    if (!bundle) return false;
    // A bundle that is already running counts as launched, and it is not opened again.
    if (Workspace::isRunning(*bundle)) return true;
    // The reader's own start-up is not awaited: the following attempts find its socket.
    Workspace::open({}, *bundle, {.activates = false, .arguments = {"--lirvex-background-service"}});
    return true;
}

json send(const std::string& method, const json& params, const Configuration& configuration,
          const CommandEnvironment& environment) {
    std::string lastError = "未尝试";
    // With a retry count of 0 the loop never runs, and the final error carries the initial
    // placeholder text.
    for (std::int64_t attempt = 0; attempt < configuration.retryAttempts; ++attempt) {
        try {
            return exchange(method, params, configuration);
        } catch (const SemanticError&) {
            throw;
        } catch (const BridgeConnection::TimeoutError&) {
            throw;
        } catch (const BridgeConnection::UntrustedSocketError& error) {
            throw BridgeError(error.what());
        } catch (const std::exception& error) {
            // A denied permission or an overlong path (104 bytes or more) turns any other failure
            // into a final error rather than another attempt.
            if (BridgeConnection::isPermissionDenied(error)) {
                throw BridgeError("桥 socket 拒绝连接：mcp.sock 仅允许启动 Lirvex 的同一用户访问");
            }
            const auto& path = configuration.socketPath;
            if (path.size() >= 104) {
                throw BridgeError("桥 socket 路径过长（" + std::to_string(path.size()) + " 字节 ≥ 104）：" + path);
            }
            lastError = error.what();
            // The app is launched only after the first failure and only when launching is allowed;
            // a bundle that cannot be found ends send immediately.
            if (attempt == 0 && configuration.launchesApp && !launchApp(environment)) {
                throw BridgeError("找不到可启动的 Lirvex.app");
            }
        }
        // Attempts are 500 ms apart with no pause after the last one, so 3 attempts give two
        // pauses.
        if (attempt + 1 < configuration.retryAttempts) std::this_thread::sleep_for(pauseBetweenAttempts);
    }
    // Once every attempt has failed, the message carries the last connection error.
    throw BridgeError("连不上 Lirvex.app（" + lastError + "）");
}

}  // namespace lirvex::BridgeClient
