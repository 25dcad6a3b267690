#pragma once

#include "lirvex/install/InstallReport.h"
#include "lirvex/shared/BuildStamp.h"
#include "lirvex/shared/CommandEnvironment.h"

#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::DoctorCommand {

// One link of the chain, as `lirvex doctor` reports it.
struct Check {
    enum class Status { ok, warn, fail, skip };

    std::string id;
    std::string title;
    Status status = Status::ok;
    // One line that carries the repair hint where there is one.
    std::string detail;
    // Machine-readable extras; only the SQLite check has any.
    std::map<std::string, std::string> facts;

    // "id", "title", "status", "detail", and "facts" when there are any.
    nlohmann::json jsonObject() const;

    friend bool operator==(const Check&, const Check&) = default;
};

// The arguments after "doctor" (only "--json", any number of times); 0 when nothing is broken,
// 1 when a check failed, 2 for an unknown argument.
int run(const std::vector<std::string>& arguments, CommandEnvironment& environment);

// The program against the build the hook contract names; `own` is the running program's stamp.
Check buildCheck(const std::optional<BuildStamp>& own);
// The shim agents run.
Check entryCheck(const CommandEnvironment& environment);

struct BridgeProbe {
    Check check;
    // The reader's capability table, present only when it answered.
    std::optional<nlohmann::json> capabilities;
};
// One read-only "get_capabilities" request; never launches the reader.
BridgeProbe bridgeCheck(const CommandEnvironment& environment);

// The SQLite library as the checks see it; `current()` is the one this program runs with.
struct SQLiteFacts {
    std::string version;
    std::string headerVersion;
    std::string baselineVersion;
    bool meetsBaseline = false;
    bool isBundledBuild = false;

    static SQLiteFacts current();
};
// `appVersion` is the reader's SQLite when it said. Warns at most; never fails the run.
Check sqliteCheck(const std::optional<std::string>& appVersion, const SQLiteFacts& runtime = SQLiteFacts::current());

// One check per detected client, in catalog order, or the single "clients" skip.
std::vector<Check> clientChecks(const CommandEnvironment& environment);
Check clientCheck(const ClientReport& client);

// The wake channel, probed only when the bridge answered.
Check wakeCheck(bool appReachable, const CommandEnvironment& environment);
// Subscribes on one connection and asks on others whether the subscription is armed while it
// stays open and gone once it closed. Bounded by its own limits (about 9.5 s in all).
Check probeWake(const std::string& sessionID, const std::string& socketPath, const std::string& workingDirectory);
// Whether the reader reports the session armed; none when it gave no usable answer within 3 s.
std::optional<bool> wakeStatus(const std::string& sessionID, const std::string& socketPath);

// What a new agent session is told when it starts.
Check contractCheck();
// The sessions of the last seven days (by the environment's clock) that hooks registered.
Check sessionsCheck(const CommandEnvironment& environment);

// $LIRVEX_MCP_SOCKET_PATH whenever set (even empty), else the default socket.
std::string socketPath(const CommandEnvironment& environment);

}  // namespace lirvex::DoctorCommand

namespace lirvex {

template <>
struct RawValueTable<DoctorCommand::Check::Status> {
    using Status = DoctorCommand::Check::Status;
    static constexpr std::array cases{
        std::pair{Status::ok, std::string_view("ok")},
        std::pair{Status::warn, std::string_view("warn")},
        std::pair{Status::fail, std::string_view("fail")},
        std::pair{Status::skip, std::string_view("skip")},
    };
};

}  // namespace lirvex
