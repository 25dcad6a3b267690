#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The commands the first argument selects, each with what it is handed. `standard()` holds the
// program's own; a caller may swap any of them.
struct CommandTable {
    using Arguments = std::vector<std::string>;
    using Run = std::function<int(const Arguments&, CommandEnvironment&)>;
    using RunNamed = std::function<int(const std::string&, const Arguments&, CommandEnvironment&)>;

    std::function<int(CommandEnvironment&)> installCommandLineTool;
    Run mcp;
    RunNamed atomic;   // "open", "review", "export" with the selector
    RunNamed install;  // "install", "uninstall", "verify" with their arguments
    std::function<int(const std::string& clientID, CommandEnvironment&)> hook;
    Run outputs;
    Run annotations;
    Run doctor;
    Run provider;
    Run wake;

    static CommandTable standard();
};

// The program's entry: one command per process, chosen by the first argument.
struct Entry {
    // The status (as the preview's) and the one line on standard error of a process the system
    // would not give the memory to start.
    static constexpr int outOfMemoryStatus = 71;
    static constexpr std::string_view outOfMemoryLine = "lirvex: 内存不足\n";

    // Readies the process, before the command its arguments choose does any work: OpenSSL starts
    // up now, while memory is free (SHA256::start), for every command but the hook, which never
    // hashes and whose start every prompt waits for. Where it cannot, the process ends here with
    // `outOfMemoryLine` and `outOfMemoryStatus`, never halfway through a command. The program calls
    // it first thing; in-process callers need not.
    static void startProcess(const CommandEnvironment& environment);

    // Runs the process arguments of the environment; the exit status.
    static int main(CommandEnvironment& environment, const CommandTable& commands = CommandTable::standard());

    static std::string versionLine();
    // The usage, its final newline included.
    static std::string usageText();
    static void printUsage(const CommandEnvironment& environment);

    // A URL to open for one argument, or nothing after reporting why not.
    static std::optional<std::string> resolveOpenTarget(const std::string& argument,
                                                        const CommandEnvironment& environment);
    // 0 when the reader took the URLs, else 1 after reporting.
    static int openInReader(const std::vector<std::string>& urls, const CommandEnvironment& environment);
    // Any other first argument: every argument is a file or an http(s) address to open.
    static int openTargets(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
};

}  // namespace lirvex
