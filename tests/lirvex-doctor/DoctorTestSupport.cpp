/*
 * Sets up a scratch machine for the doctor and hook tests and runs the built program inside it.
 * The constructor creates the home and providers folders under one temporary folder. The setup
 * helpers then write provider manifests, sessions, app bundles and the hook contract into that
 * same folder. A test calls these before `run` or `doctor`, which start the program with the
 * isolated variables plus any per-call changes. The free functions split the program's text output
 * into lines, pick out one check's line, run python3, and read a reader's JSON-lines log.
 */
#include "tests/lirvex-doctor/DoctorTestSupport.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/ChildProcess.h"
#include "tests/lirvex-support/BackgroundProgram.h"

#include <chrono>

#include <fstream>
#include <sstream>

namespace lirvex::test {

// `home` is initialised from `dir`, which works because `dir` is declared before `home` in the
// class; the providers folder is created here so a manifest can be written into it without
// creating it first.
DoctorMachine::DoctorMachine() : home(dir / "home") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir / "providers");
}

std::map<std::string, std::string> DoctorMachine::variables() const {
    // The isolated set comes first, so the two client variables below replace whatever it holds
    // for them.
    auto all = isolatedVariables(dir.path());
    // Clients are looked for in the scratch home only, never on the machine's search path.
    all["LIRVEX_AGENT_HOME"] = home.string();
    all["LIRVEX_AGENT_PATH"] = "";
    return all;
}

ProgramRun DoctorMachine::run(const std::vector<std::string>& arguments,
                              const std::map<std::string, std::optional<std::string>>& extra,
                              const std::optional<std::string>& firstArgument) const {
    // Each call starts again from the base set, so changes made by `extra` never carry over to the
    // next run.
    auto all = variables();
    for (const auto& [name, value] : extra) {
        if (value) {
            all[name] = *value;
        } else {
            // A value of none erases the name, so the program sees the variable as unset rather
            // than empty.
            all.erase(name);
        }
    }
    return runProgram(LIRVEX_PROGRAM, arguments, all, dir.path(), firstArgument);
}

ProgramRun DoctorMachine::doctor(const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::optional<std::string>>& extra,
                                 const std::optional<std::string>& firstArgument) const {
    std::vector<std::string> words{"doctor"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // For example, doctor({"--json"}) runs the program with the words "doctor --json".
    return run(words, extra, firstArgument);
}

void DoctorMachine::linkShim() const {
    std::filesystem::create_directories(shimFolder());
    // create_symlink throws if the link already exists, so this can be called only once per
    // machine.
    std::filesystem::create_symlink(LIRVEX_PROGRAM, shimFolder() / "lirvex");
}

void DoctorMachine::addClient(const std::string& id) const {
    // Only "hook-agent" gets skill roots, a JSON hooks file and hook events; every other id gets
    // the MCP-only manifest.
    if (id == "hook-agent") {
        dir.write("providers/hook-agent.json",
                  R"({"id": "hook-agent", "displayName": "Hook Agent", "configDirectories": [".hook-agent"],
                      "skillRoots": ["~/.hook-agent/skills"],
                      "mcpRegistration": {"jsonFile": {"path": "~/.hook-agent/mcp.json", "keyPath": ["mcpServers"]}},
                      "hookSurface": {"jsonHooksFile": {"path": "~/.hook-agent/hooks.json"}},
                      "hookEvents": ["SessionStart", "Stop"]})");
    } else {
        // The id is spliced into the JSON text unescaped, so it must contain no quote or
        // backslash; the display name is "Plain Agent" whatever the id.
        dir.write("providers/" + id + ".json",
                  R"({"id": ")" + id + R"(", "displayName": "Plain Agent", "configDirectories": [".)" + id + R"("],
                      "mcpRegistration": {"jsonFile": {"path": "~/.)" + id + R"(/mcp.json", "keyPath": ["mcpServers"]}}})");
    }
    // The folder name "." + id is the manifest's configDirectories entry, so the client counts as
    // present in the scratch home.
    std::filesystem::create_directories(home / ("." + id));
}

void DoctorMachine::registerSession(const std::string& sessionID, const std::string& provider, double at) const {
    // The liveness callback returns true for every row, so no registered session is treated as
    // dead.
    CollabStore store(dir / "collab", CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
    // Every session gets the same working folder, whatever the provider.
    store.registerSession({.sessionID = sessionID, .provider = provider, .cwd = "/work/project", .at = at});
}

std::filesystem::path DoctorMachine::writeBundle(const std::string& name, const std::string& version,
                                                 const std::string& build) const {
    auto bundle = dir / name / "Lirvex.app";
    writePlist(bundle / "Contents/Info.plist",
               {{"CFBundleIdentifier", "app.lirvex.Lirvex"}, {"CFBundleExecutable", "Lirvex"},
                {"CFBundleShortVersionString", version}, {"CFBundleVersion", build}},
               PlistFormat::xml);
    return bundle;
}

void DoctorMachine::writeContract(const std::filesystem::path& binary) const {
    // This writes the same file that contractFile() names.
    dir.write("data/Lirvex/hook-contract.json", nlohmann::json{{"binary", binary.string()}, {"version", "0.1.4"}}.dump());
}

std::vector<std::string> doctorLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline strips each '\n' and adds no empty entry after a final line feed; for example,
    // "a\nb\n" gives {"a", "b"}. A '\r' would stay in its line.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string doctorLine(const std::string& text, const std::string& title) {
    for (const auto& line : doctorLines(text)) {
        // The title is looked for just after the first space, so anything before that space is
        // ignored.
        auto space = line.find(' ');
        // The full-width colon is three bytes in UTF-8, which is where the +3 comes from. For
        // example, the title "唤醒通道" is 12 bytes, so 15 bytes after the space are compared.
        if (space != std::string::npos && line.compare(space + 1, title.size() + 3, title + "：") == 0) return line;
    }
    return "";
}

std::string pythonOutput(const std::vector<std::string>& arguments) {
    std::vector<std::string> vector{"/usr/bin/python3"};
    vector.insert(vector.end(), arguments.begin(), arguments.end());
    auto outcome = ChildProcess::run({.arguments = vector, .environmentOverrides = {},
                                      .output = ChildProcess::Output::capture, .timeLimit = std::chrono::seconds(60)});
    // A process that never started yields this fixed text instead of output, so a test that
    // compares the result sees the reason.
    if (!outcome.started()) return "python3 did not start";
    // On a nonzero status the error text follows the output, so a failing script shows its
    // traceback in the test's message.
    return outcome.status == 0 ? outcome.output : outcome.output + outcome.error;
}

std::vector<nlohmann::json> readerEvents(const std::filesystem::path& log) {
    std::vector<nlohmann::json> events;
    // If the log does not exist the stream fails, the loop runs no times and the result is empty.
    // Each existing line must be JSON, because parse throws on anything else.
    std::ifstream stream(log);
    for (std::string line; std::getline(stream, line);) events.push_back(nlohmann::json::parse(line));
    return events;
}

}  // namespace lirvex::test
