/*
 * Implements `lirvex wake wait`: it parses options, then blocks on the Lirvex bridge socket until
 * the app delivers a payload, which it prints as one JSON line before exiting. `waitForDelivery`
 * sends a `wake.subscribe` request and waits for the reply within a deadline on the steady clock.
 * It retries while the socket file is missing, cannot be connected or is closed by the app, and
 * returns one of the exit codes `delivered`, `expired`, `refused`, `permissionDenied` or `failed`.
 * After printing, `acknowledge` sends `wake.delivered` on a fresh connection and ignores how that
 * goes. `SignalEnding` lasts the whole wait.
 */
#include "lirvex/commands/WakeCommand.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/DocumentIdentity.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/shared/BridgeClient.h"
#include "lirvex/shared/BridgeConnection.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/CommandSupport.h"
#include "lirvex/shared/ProcessLiveness.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

namespace lirvex::WakeCommand {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view wakePrefix = "lirvex wake: ";
// Time allowed to connect and send the subscribe request.
constexpr double subscribeSeconds = 10;
// A floor for receive timeouts: when the deadline has just passed after a connect, the receive
// still gets 1 ms instead of zero or a negative wait.
constexpr double shortestAnswerWait = 0.001;
constexpr auto retryPause = std::chrono::seconds(1);
// Total budget for the acknowledgement, connect, send and reply together.
constexpr double acknowledgeSeconds = 5;
// One receive on the socket waits at most a day; longer waits are taken in such slices.
constexpr double longestReceiveSlice = 86400;

constexpr std::string_view usageText =
    "用法：lirvex wake wait [--doc <绝对路径或网址>] [--session <id>] [--provider <name>] [--max-seconds N]\n"
    "挂起等待 Lirvex 送达批注；载荷打到 stdout 后退出（进程退出即唤醒）。\n"
    "Lirvex 未运行时等待其上线（不唤起）；到期无载荷退出码 4，重新运行即重新 arm。\n";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Points on the steady clock as seconds: a wait of centuries added to one does not overflow, as it
// would in the clock's own nanosecond count.
double steadySeconds(Clock::time_point point) { return std::chrono::duration<double>(point.time_since_epoch()).count(); }

// Negative once the deadline has passed; callers treat ≤ 0 as expired.
double secondsUntil(double deadline) { return deadline - steadySeconds(Clock::now()); }

// An interrupt or terminate ends the wait at once even when the agent client started this
// process with those signals ignored (as background jobs of a shell are): the process dies of
// the signal and the kernel closes the subscription, so the reader never delivers into a wait
// nobody reads.
void endBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Installs `endBySignal` for SIGINT and SIGTERM with an empty mask and no flags, saving the
// previous dispositions and restoring them on destruction; copying is deleted so the restore
// happens once.
class SignalEnding {
public:
    SignalEnding() {
        struct sigaction action {};
        action.sa_handler = endBySignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &savedInterrupt_);
        ::sigaction(SIGTERM, &action, &savedTerminate_);
    }
    ~SignalEnding() {
        ::sigaction(SIGINT, &savedInterrupt_, nullptr);
        ::sigaction(SIGTERM, &savedTerminate_, nullptr);
    }
    SignalEnding(const SignalEnding&) = delete;
    SignalEnding& operator=(const SignalEnding&) = delete;

private:
    struct sigaction savedInterrupt_ {};
    struct sigaction savedTerminate_ {};
};

// Any `stat` failure counts as absent, not only a missing file; `stat` follows links.
bool fileExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// An absolute path is accepted without checking that it exists; anything else must parse as a URL
// that yields a remote document identifier.
bool isAcceptedDoc(const std::string& value) {
    if (value.starts_with("/")) return true;
    auto url = URL::parse(value);
    return url && DocumentIdentity::remoteIdentifier(*url).has_value();
}

// Invalid UTF-8 sequences become U+FFFD, so a garbled refusal is still quoted as text.
std::string repairedUTF8(std::string_view bytes) {
    // Valid input is returned unchanged; only invalid bytes take the UTF-16 round trip.
    return Unicode::isValidUTF8(bytes) ? std::string(bytes) : Unicode::toUTF8(Unicode::toUTF16(bytes));
}

// Called only on expiry and only with a session: it records in the collab store, opened in append
// role, how long this wait ran for that session.
void recordArmMaximum(const std::optional<std::string>& session, Clock::time_point start,
                      const CommandEnvironment& environment) {
    if (!session) return;
    try {
        CollabStore store(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend, sessionIsAlive);
        store.recordObservedArmMax(*session, secondsSince(start));
    } catch (...) {
        // The record only informs the doctor; the wait's outcome stands without it.
    }
}

// The process name to look for is the catalog manifest's binary name, else the provider string
// itself, else empty without a provider; the search starts at this process's parent.
std::optional<ProcessLiveness::Info> clientProcess(const std::optional<std::string>& provider) {
    std::string name;
    if (provider) {
        auto manifest = ProviderCatalog::manifest(*provider);
        name = manifest && manifest->binaryName ? *manifest->binaryName : *provider;
    }
    return ProcessLiveness::clientAncestor(static_cast<std::int32_t>(::getppid()), name, ProcessLiveness::callerDepth);
}

// The reply line's "result" when the reader accepted the subscription and the result is a JSON
// object or array (what can be printed as one line of JSON text); nothing otherwise.
std::optional<json> acceptedResult(const std::string& reply) {
    auto parsed = JSONReader::parse(reply);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& answer = *parsed;
    auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    auto result = answer.find("result");
    if (result == answer.end() || !(result->is_object() || result->is_array())) return std::nullopt;
    return *result;
}

}  // namespace

// `LIRVEX_MCP_SOCKET_PATH` overrides the default socket location.
std::string socketPath(const CommandEnvironment& environment) {
    if (auto path = environment.variable("LIRVEX_MCP_SOCKET_PATH")) return *path;
    return defaultSocketURL().string();
}

// Examples: "+30" gives 30 and "1e3" gives 1000. "0", "-5", "inf" and "0x10" are refused, "1e999"
// fails `from_chars` as out of range, and a huge finite value is clamped to
// `longestRequestedWait`.
std::optional<double> parseMaxSeconds(const std::string& value) {
    std::string_view text = value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // from_chars would also take "inf", "nan" and hexadecimal digits; a decimal number is only
    // digits, a point and an exponent.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
    return std::min(number, longestRequestedWait);
}

// Only an id found in the catalog with `armMaxSeconds` changes the default, clamped like
// `--max-seconds`; no provider, an unknown one or one without that field gives
// `defaultWaitSeconds`.
double defaultMaxSeconds(const std::optional<std::string>& provider) {
    if (!provider) return defaultWaitSeconds;
    for (const auto& manifest : ProviderCatalog::all()) {
        if (manifest.id != *provider) continue;
        if (!manifest.armMaxSeconds) return defaultWaitSeconds;
        return std::min(static_cast<double>(*manifest.armMaxSeconds), longestRequestedWait);
    }
    return defaultWaitSeconds;
}

int run(const std::vector<std::string>& arguments, CommandEnvironment& environment) {
    // `wait` is the only subcommand; anything else prints usage and is refused.
    if (arguments.empty() || arguments.front() != "wait") {
        environment.error->write(usageText);
        return refused;
    }
    std::optional<std::string> doc, session, provider;
    std::optional<double> maxSeconds;
    // Options are read in pairs and a later occurrence overrides an earlier one; unlike `provider
    // add`, an unknown option is refused.
    for (std::size_t index = 1; index < arguments.size(); index += 2) {
        const std::string& option = arguments[index];
        if (index + 1 >= arguments.size()) {
            environment.report(wakePrefix, option + " 缺参数");
            return refused;
        }
        const std::string& value = arguments[index + 1];
        if (option == "--doc") {
            if (!isAcceptedDoc(value)) {
                environment.report(wakePrefix, "--doc 必须是绝对路径或 HTTP/HTTPS 地址");
                return refused;
            }
            doc = value;
        } else if (option == "--session") {
            session = value;
        } else if (option == "--provider") {
            provider = value;
        } else if (option == "--max-seconds") {
            maxSeconds = parseMaxSeconds(value);
            if (!maxSeconds) {
                environment.report(wakePrefix, "--max-seconds 必须是正数");
                return refused;
            }
        } else {
            environment.report(wakePrefix, "未知参数 " + option);
            return refused;
        }
    }
    // Signals are taken over only after parsing succeeded and stay taken until the wait returns.
    SignalEnding signals;
    return waitForDelivery(doc, session, provider, maxSeconds.value_or(defaultMaxSeconds(provider)), environment);
}

int waitForDelivery(const std::optional<std::string>& doc, const std::optional<std::string>& session,
                    const std::optional<std::string>& provider, double maxSeconds, CommandEnvironment& environment) {
    const std::string path = socketPath(environment);
    // `cwd` is always sent; the other fields only when known, the client's pid and start time only
    // when an ancestor process was found.
    json params = {{"cwd", environment.workingDirectory.string()}};
    if (doc) params["doc_path"] = *doc;
    if (session) params["session_id"] = *session;
    if (provider) params["provider"] = *provider;
    if (auto client = clientProcess(provider)) {
        params["client_pid"] = client->pid;
        params["client_pid_started_at"] = client->startedAt;
    }
    std::string line;
    try {
        // If the request cannot be serialized, nothing is sent and the wait is refused.
        line = JSONWriter::write(json{{"id", 1}, {"method", "wake.subscribe"}, {"params", params}}) + "\n";
    } catch (const std::exception&) {
        return refused;
    }

    const auto start = Clock::now();
    const double deadline = steadySeconds(start) + maxSeconds;
    bool announcedWaiting = false;
    // Every expiry path records the arm maximum before returning `expired`.
    auto expire = [&] {
        recordArmMaximum(session, start, environment);
        return expired;
    };
    for (;;) {
        // While the socket file is missing, the "not running" notice is printed once and the file
        // is checked again each second. The deadline is checked before the pause, so expiry can
        // come up to one pause late.
        if (!fileExists(path)) {
            if (secondsUntil(deadline) <= 0) return expire();
            if (!announcedWaiting) environment.report(wakePrefix, "Lirvex 未运行，等待其上线（不唤起 app）");
            std::this_thread::sleep_for(retryPause);
            announcedWaiting = true;
            continue;
        }

        // A fresh connection is made on each attempt; every exit path below closes it.
        UnixSocket connection;
        try {
            BridgeConnection::connectAndSend(connection, path, line, subscribeSeconds);
        } catch (const BridgeConnection::UntrustedSocketError& error) {
            connection.close();
            environment.report(wakePrefix, error.what());
            return permissionDenied;
        } catch (const std::exception& error) {
            connection.close();
            if (BridgeConnection::isPermissionDenied(error)) {
                environment.report(wakePrefix, "桥 socket 拒绝连接：mcp.sock 仅允许启动 Lirvex 的同一用户访问");
                return permissionDenied;
            }
            if (secondsUntil(deadline) <= 0) return expire();
            std::this_thread::sleep_for(retryPause);
            continue;
        }

        std::string reply;
        std::string pending;
        try {
            for (;;) {
                // Waits for the remaining time, at least 1 ms, in slices of at most a day, keeping
                // partial input in `pending`. A timed-out slice shorter than the remaining wait
                // starts the next slice; a timeout when a day or less remained is rethrown as
                // expiry. Example: with 200000 s left, the first slice times out after 86400 s and
                // the loop continues with about 113600 s.
                double wait = std::max(secondsUntil(deadline), shortestAnswerWait);
                try {
                    reply = BridgeConnection::receiveLine(connection, pending, std::min(wait, longestReceiveSlice));
                    break;
                } catch (const BridgeConnection::TimeoutError&) {
                    if (wait <= longestReceiveSlice) throw;
                }
            }
        } catch (const BridgeConnection::ConnectionClosedError&) {
            // When the app quits, the wait resubscribes after a pause without checking the
            // deadline here; setting `announcedWaiting` keeps the "not running" notice from
            // repeating.
            connection.close();
            environment.report(wakePrefix, "Lirvex 已退出，订阅失效；等待其重新上线后重新订阅");
            std::this_thread::sleep_for(retryPause);
            announcedWaiting = true;
            continue;
        } catch (const BridgeConnection::TimeoutError&) {
            connection.close();
            return expire();
        } catch (const std::exception& error) {
            connection.close();
            environment.report(wakePrefix, error.what());
            return failed;
        }
        // The connection is closed before the reply is judged, so nothing below holds the socket.
        connection.close();

        auto result = acceptedResult(reply);
        // A reply that is not ok, or whose result is not an object or array, is refused. The reply
        // is parsed again with a refusal slot only to learn whether it failed for depth.
        if (!result) {
            JSONReader::Refusal refusal = JSONReader::Refusal::notJSON;
            // Quoting such a reply would only fill the agent's screen with brackets.
            bool tooDeep = !JSONReader::parse(reply, &refusal) && refusal == JSONReader::Refusal::tooDeep;
            environment.report(wakePrefix, "订阅被拒——" + (tooDeep ? std::string(BridgeClient::tooDeepReplyMessage)
                                                                     : repairedUTF8(reply)));
            return refused;
        }
        // The payload is printed before acknowledging, so a failed acknowledgement never holds it
        // back.
        environment.output->write(JSONWriter::write(*result));
        environment.output->write("\n");
        acknowledge(*result, provider, path);
        return delivered;
    }
}

// Collects the string `annotation_id` of each item, skipping items without one; if any item is not
// an object, nothing is acknowledged. It sends the full list plus the first id as `annotation_id`,
// and adds the receipt token and client when present.
void acknowledge(const json& payload, const std::optional<std::string>& client, const std::string& socketPath) {
    if (!payload.is_object()) return;
    auto items = payload.find("items");
    if (items == payload.end() || !items->is_array()) return;
    json ids = json::array();
    for (const auto& item : *items) {
        if (!item.is_object()) return;
        auto id = item.find("annotation_id");
        if (id != item.end() && id->is_string()) ids.push_back(*id);
    }
    if (ids.empty()) return;
    json params = {{"annotation_ids", ids}, {"annotation_id", ids.front()}};
    auto receipt = payload.find("receipt");
    if (receipt != payload.end() && receipt->is_object()) {
        auto token = receipt->find("token");
        if (token != receipt->end() && token->is_string()) params["receipt_token"] = *token;
    }
    if (client) params["client"] = *client;
    try {
        std::string line = JSONWriter::write(json{{"id", 2}, {"method", "wake.delivered"}, {"params", params}}) + "\n";
        // The reply wait gets whatever remains of the 5-second budget after the connect, at least
        // 1 ms; the reply's content is not read.
        const auto start = Clock::now();
        UnixSocket connection;
        BridgeConnection::connectAndSend(connection, socketPath, line, acknowledgeSeconds);
        std::string pending;
        BridgeConnection::receiveLine(connection, pending,
                                      std::max(acknowledgeSeconds - secondsSince(start), shortestAnswerWait));
    } catch (...) {
        // The payload is already printed: the reader's bookkeeping cannot undo the wake.
    }
}

}  // namespace lirvex::WakeCommand
