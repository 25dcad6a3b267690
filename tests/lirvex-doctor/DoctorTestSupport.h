#pragma once

#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirvex::test {

// A scratch machine for `lirvex doctor`: its own home, data, configuration, collaboration and
// provider folders, the socket path, and no client of the real machine in sight.
class DoctorMachine {
public:
    DoctorMachine();

    TempDir dir;
    std::filesystem::path home;

    std::filesystem::path socket() const { return dir / "mcp.sock"; }
    std::filesystem::path shimFolder() const { return home / ".lirvex/bin"; }
    std::filesystem::path contractFile() const { return dir / "data/Lirvex/hook-contract.json"; }

    // `lirvex doctor` with these arguments; `extra` adds or replaces variables, a value of none
    // removes one.
    ProgramRun doctor(const std::vector<std::string>& arguments = {},
                      const std::map<std::string, std::optional<std::string>>& extra = {},
                      const std::optional<std::string>& firstArgument = std::nullopt) const;
    // The built program with these words.
    ProgramRun run(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::optional<std::string>>& extra = {},
                   const std::optional<std::string>& firstArgument = std::nullopt) const;

    // The shim as `lirvex install` leaves it: a link to the built program.
    void linkShim() const;
    // A client of our own making whose folder exists in the home, so it is detected: "hook-agent"
    // (MCP file, Skill, JSON hooks) or "plain-agent" (MCP file only).
    void addClient(const std::string& id) const;
    // A session registered by a client's hook at `at` (seconds since 1970).
    void registerSession(const std::string& sessionID, const std::string& provider, double at) const;
    // "<dir>/<name>/Lirvex.app" with an Info.plist of this version and build.
    std::filesystem::path writeBundle(const std::string& name, const std::string& version, const std::string& build) const;
    void writeContract(const std::filesystem::path& binary) const;

private:
    std::map<std::string, std::string> variables() const;
};

// The lines of a text, without their line feeds.
std::vector<std::string> doctorLines(const std::string& text);
// The line of the check with this title, or "" when there is none.
std::string doctorLine(const std::string& text, const std::string& title);

// What /usr/bin/python3 prints for the arguments (standard output, then standard error when it
// failed).
std::string pythonOutput(const std::vector<std::string>& arguments);

// The events of a fake reader's log, in order.
std::vector<nlohmann::json> readerEvents(const std::filesystem::path& log);

}  // namespace lirvex::test
