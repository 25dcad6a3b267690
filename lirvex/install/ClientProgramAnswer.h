#pragma once

#include "lirvex/install/ProviderOverrides.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// What a client holds under one server name in one place, as far as it can be told.
struct HeldServer {
    enum class State {
        absent,   // nothing of that name
        held,     // an entry of that name: `command` and `runs` say what it runs
        unclear,  // nothing can tell: `why` says so
    };
    State state = State::unclear;
    // The command exactly, where the client keeps it apart from its arguments (a file, or a
    // program that prints it on a line of its own); none where only `runs` is known.
    std::optional<std::string> command;
    // What the entry runs as one text, "command argument…", as it is shown to a person.
    std::string runs;
    // Why nothing can tell: one clause that names the file or the program's words.
    std::string why;
    // The client's program was stopped at its time limit while it was asked: the failure text of
    // that run. It is asked nothing more in this uninstall.
    std::optional<std::string> stopped;
    // When unclear from the program's answer: the command whose answer could not be read, so that
    // the person is told to run that one ("kimi mcp list").
    std::string asked;

    static HeldServer absent() { return {State::absent, std::nullopt, {}, {}, std::nullopt, {}}; }
    static HeldServer heldRunning(const std::string& command, const std::vector<std::string>& arguments);
    // Held, known only as one text: what a program printed, or a remote server's address.
    static HeldServer shown(std::string_view runs) {
        return {State::held, std::nullopt, std::string(runs), {}, std::nullopt, {}};
    }
    static HeldServer unclear(std::string why, std::string asked = {}) {
        return {State::unclear, std::nullopt, {}, std::move(why), std::nullopt, std::move(asked)};
    }
};

// Asks a client's own program what it holds in the scope its "mcp remove" reaches (a client with
// scopes: the user's), and reads the answer in that program's own words: its subcommands (a
// program without "mcp get" is not asked it), what it prints for a name it does not hold, what its
// listing looks like. An answer that names another scope says nothing of that one. A listing is
// read whole or not at all, so what it costs stays bounded however much the program writes.
namespace ClientProgramAnswer {

// `programName` is how the program is named to a person ("kimi"), `binary` where it is.
HeldServer ask(const std::string& binary, const std::string& programName, ClientProgramWords words,
               const std::string& name, std::chrono::milliseconds timeLimit);


}  // namespace ClientProgramAnswer
}  // namespace lirvex
