/*
 * Helpers shared by the subcommands: reading option values and positional arguments from the
 * argument list, splitting and joining text, finding the collaboration store folder, and deciding
 * whether a recorded session still runs. Any argument that starts with "--" counts as an option,
 * and an option's value is the argument right after it unless that one is also an option.
 */
#include "lirvex/shared/CommandOptions.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/RoutingContext.h"
#include "lirvex/shared/ProcessLiveness.h"

#include <algorithm>
#include <cmath>

namespace lirvex {
namespace {

bool isOption(const std::string& argument) { return argument.starts_with("--"); }

}  // namespace

// Example: {"--name", "--x", "--name", "v"} gives nothing, because only the first "--name" is
// looked at.
std::optional<std::string> optionValue(std::string_view name, const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        if (i + 1 >= arguments.size() || isOption(arguments[i + 1])) return std::nullopt;
        return arguments[i + 1];
    }
    return std::nullopt;
}

std::vector<std::string> optionValues(std::string_view name, const std::vector<std::string>& arguments) {
    std::vector<std::string> values;
    // The loop stops one short of the end, so i + 1 is always in range. Example: {"--tag", "a",
    // "--tag", "--tag", "b"} gives {"a", "b"}.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == name && !isOption(arguments[i + 1])) values.push_back(arguments[i + 1]);
    }
    return values;
}

bool hasFlag(std::string_view flag, const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

// Example: "a,,b," split on ',' gives {"a", "b"}; empty text gives no pieces.
std::vector<std::string> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (true) {
        auto end = text.find(separator);
        if (auto piece = text.substr(0, end); !piece.empty()) pieces.emplace_back(piece);
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}

std::string joinedLines(const std::vector<std::string>& lines) { return joined(lines, "\n"); }

// Stepping by two assumes every option takes a value: {"--to", "x", "msg"} gives "msg", but
// {"--flag", "msg"} gives nothing because "msg" is in position 1.
std::optional<std::string> firstPositional(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (!isOption(arguments[i])) return arguments[i];
    }
    return std::nullopt;
}

std::filesystem::path collabStoreDirectoryURL(const CommandEnvironment& environment) {
    if (auto folder = environment.nonEmptyVariable("LIRVEX_COLLAB_STORE_DIR")) {
        return environment.absolute(environment.expandingTilde(*folder));
    }
    return CollabStore::defaultDirectoryURL();
}

bool sessionIsAlive(const CollabSessionRow& row) {
    if (row.pid && row.pidStartedAt) {
        auto process = ProcessLiveness::info(*row.pid);
        if (!process) return false;
        // A pid reused by a later process fails this test because its start time differs by a
        // second or more.
        return std::fabs(*row.pidStartedAt - process->startedAt) < 1.0;
    }
    return RoutingContext::aliveByLedger(row);
}

}  // namespace lirvex
