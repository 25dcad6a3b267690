#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Where a client's files and programs are looked for. The two variables redirect it, so that an
// installation can be tried against a scratch home without touching the real one.
struct ProviderEnvironment {
    std::string home;                     // stands for "~" in manifest paths
    std::vector<std::string> searchPath;  // folders searched, in order, for a client's program
    bool isIsolated = false;              // the home folder is redirected

    // Read anew from the process environment on every call: LIRVEX_AGENT_HOME and
    // LIRVEX_AGENT_PATH count as set even when empty, and are taken as they are.
    static ProviderEnvironment current();

    friend bool operator==(const ProviderEnvironment&, const ProviderEnvironment&) = default;
};

// How a client's own program speaks of the servers it holds, as its documentation has it: which
// subcommands it has, what it says of a name it does not hold, what its listing looks like.
enum class ClientProgramWords {
    claudeCode,  // "mcp get NAME" and "mcp list" as Claude Code has them; also the fallback
    codex,       // "mcp get NAME --json"
    kimiCLI,     // no "mcp get": "mcp list", after the line naming its file
    qwenCode,    // no "mcp get": "mcp list"
};

// What the installer knows about a client beyond its manifest.
struct ProviderOverrides {
    using VerifyEnvironment = std::function<std::map<std::string, std::string>(const std::filesystem::path& hookFile)>;

    std::vector<std::string> hookActivationSteps;
    std::optional<std::string> hookAbsenceReason;
    // Endings of older hook commands that are still ours.
    std::vector<std::string> legacyHookSuffixes;
    // Extra variables for the client's own configuration check of the hook file.
    VerifyEnvironment verifyEnvironment;
    // For a client whose program registers servers and whose manifest names no registry: the JSON
    // file in which that program keeps them, under "mcpServers" for every folder and under
    // "projects" → <workspace folder> → "mcpServers" for one folder alone.
    std::optional<std::string> workspaceRegistry;
    // For a client whose program keeps its registry in a folder that a variable of its own moves:
    // the variable, and the start of the manifest's registry path that its value stands for when
    // it is set and not empty ("KIMI_SHARE_DIR" for "~/.kimi").
    struct MovedFolder {
        std::string variable;
        std::string folder;
    };
    std::optional<MovedFolder> registryFolder;
    // For a client whose program also keeps servers for the folder it runs in (a project scope):
    // that file, relative to the folder, read in the registry's format at its key path, and the
    // words after the program that take "{name}" out of it, run in that folder.
    struct ProjectScope {
        std::string file;
        std::vector<std::string> remove;
    };
    std::optional<ProjectScope> projectScope;
    // For a client whose program registers servers: how that program answers. Most programs that
    // register servers follow Claude Code's commands, so they are read as it is where nothing
    // else is known.
    ClientProgramWords programWords = ClientProgramWords::claudeCode;

    // The row of that exact id; the empty overrides for any other.
    static ProviderOverrides lookup(std::string_view providerID);
};

}  // namespace lirvex
