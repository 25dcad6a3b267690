#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex::AtomicCLICommand {

// A local validation failure; exit code 2.
class ArgumentError : public std::runtime_error {
public:
    explicit ArgumentError(const std::string& message) : std::runtime_error(message) {}
    std::string userMessage() const { return what(); }
};

struct ParsedArguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// `lirvex open|review|export …`: asks the running reader for one action; the exit code
// (0 success, 1 action failed, 2 argument error, 3 reader unavailable, 4 timeout, 5 unsupported).
int run(const std::string& command, const std::vector<std::string>& arguments, CommandEnvironment& environment);

ParsedArguments parseArguments(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions);
// Absolute and standardized; "~" is the home folder; nothing on disk is looked at.
std::string normalizedPath(const std::string& path, const CommandEnvironment& environment);
// The reader's result as one line for a person.
std::string summary(const nlohmann::json& result);
nlohmann::json failurePayload(const std::string& code, const std::string& message);

}  // namespace lirvex::AtomicCLICommand
