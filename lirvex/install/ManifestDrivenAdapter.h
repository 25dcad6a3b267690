#pragma once

#include "lirvex/install/AgentHookStore.h"
#include "lirvex/install/ClientCommandRunner.h"
#include "lirvex/install/ClientProgramAnswer.h"
#include "lirvex/install/ProviderPlan.h"

#include "LirvexCore/providers/MCPRegistrationStore.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Installs, checks and removes the program's integration in any agent client from nothing but the
// client's manifest, its overrides and the environment it is looked for in. A value: copies are
// independent, and nothing is cached between calls, so every operation sees the files as they
// are now.
class ManifestDrivenAdapter final : public ProviderAdapter {
public:
    static constexpr std::string_view serverName = "lirvex";
    static constexpr int hookTimeoutSeconds = 5;

    ManifestDrivenAdapter(AgentProviderManifest manifest, ProviderOverrides overrides, ProviderEnvironment environment)
        : manifest_(std::move(manifest)), overrides_(std::move(overrides)), environment_(std::move(environment)) {}

    const AgentProviderManifest& manifest() const override { return manifest_; }
    const ProviderOverrides& overrides() const override { return overrides_; }
    const ProviderEnvironment& environment() const override { return environment_; }

    // The client's program: the candidates first, then the search path.
    std::optional<std::string> locateBinary() const;
    Detection detect() const override;

    std::optional<std::filesystem::path> skillFileURL() const;
    // The entry in the configuration file the client reads its servers from; none when the
    // client registers servers through its own program.
    std::optional<MCPRegistrationStore> registrationStore(const StableEntryPath& entry) const;
    // Where a client that registers through its own program keeps the result.
    std::optional<MCPRegistrationStore> registryStore(const StableEntryPath& entry) const;
    std::unique_ptr<AgentHookStore> hookStore(const StableEntryPath& entry) const;

    // The "mcp --provider <id>" arguments and the whole vector with the entry in front.
    std::vector<std::string> serverArguments() const;
    std::vector<std::string> serverCommandVector(const StableEntryPath& entry) const;

    // Never throw: every failure is a blocked step.
    ProviderPlan::Step planMCP(const StableEntryPath& entry) const;
    ProviderPlan::Step planSkill() const;
    ProviderPlan::Step planHook(const StableEntryPath& entry) const;
    ProviderPlan plan(const StableEntryPath& entry) const override;

    // Every step is carried out, also after another one failed.
    Report apply(const std::vector<ProviderPlan::Step>& steps, const StableEntryPath& entry) const override;
    void applyMCP(const ProviderPlan::Change& change, const StableEntryPath& entry, Report& report) const;
    void applySkill(const ProviderPlan::Change& change, Report& report) const;
    void applyHook(const ProviderPlan::Change& change, const StableEntryPath& entry, Report& report) const;

    // Reads only.
    ProviderVerification verify(const StableEntryPath& entry) const override;
    // Told a line before a step that takes long starts, so that a person sees what goes on.
    using Progress = std::function<void(const std::string& line)>;
    // MCP, hook, Skill, each tried whatever became of the others, with one error line for each
    // that failed. For a client whose program registers servers, what the scope its "mcp remove"
    // reaches holds under "lirvex" is read first, where the client keeps it (its files, else its
    // program in its own words): only an entry that runs our entry (OurEntry::runs) is taken out;
    // any other stays, with a note naming what it runs; one that nothing can tell is a failure
    // that names the client's own command to check and to remove it. A client that keeps a
    // workspace registry also has its program take "lirvex" out of the local scope of every
    // folder whose entry of that name is ours, run in that folder; a folder that is gone is a
    // failure that says how to take the entry out by hand, and a registry that cannot be read is a
    // failure that says why. Once the client's program has been stopped at its time limit it is
    // not started again in this uninstall: one failure names every folder whose entry is left. A
    // failed "mcp remove" is a failure only while the client still holds our entry. Only a client
    // left with nothing of ours is forgotten by the record of clients an install started; the
    // temporaries killed writes left beside its files go in any case.
    Report uninstall(const StableEntryPath& entry, const Progress& progress) const;
    Report uninstall(const StableEntryPath& entry) const override { return uninstall(entry, {}); }

    // How long the client's program may run each time before it is stopped: the runner's own
    // limit, which only a test shortens.
    void setClientTimeLimit(std::chrono::milliseconds limit) { clientTimeLimit_ = limit; }

    // What the scope that the client's "mcp remove" reaches holds under "lirvex": the manifest's
    // registry, or the top of the workspace registry (the user scope); where that file is missing
    // or cannot be read, the client's program `binary` as its own words have it.
    HeldServer userScopeServer(const std::string& binary, const StableEntryPath& entry) const;

    // Whether the client may still run the program, read as the client reads its files.
    struct EntryUse {
        bool used = false;
        // When not used: a file of the client that could not be read or understood, so that it
        // cannot be told whether it still names the program.
        std::optional<std::filesystem::path> unreadable;
        // That file is valid but nests deeper than the installer reads: nothing in it is wrong.
        bool nestedTooDeep = false;
    };
    // Used when an install started the client's program and no uninstall has cleaned it since, or
    // the client holds our skill file, our hooks, an MCP entry in its configuration file, or a
    // registry entry that runs `entry` or the shim (whether the shim is there or not).
    EntryUse entryUse(const StableEntryPath& entry) const;
    bool referencesEntry(const StableEntryPath& entry) const override;

    // Removes the temporary files that killed writes of the installer left beside the client's
    // files (its configuration, hook and skill files), except those a live writer holds.
    void removeStaleTemporaries(const StableEntryPath& entry) const;

    // The client's own check of a hook file it was just given; none when it passed, cannot run,
    // or the client has none.
    std::optional<std::string> runVerifyCommand(const std::filesystem::path& configURL) const;

private:
    std::string expanded(std::string_view manifestPath) const;
    bool passesIdentity(const std::string& path) const;
    std::optional<MCPRegistrationStore> storeAt(const ConfigLocation& location, const StableEntryPath& entry) const;
    bool isCurrentRegistration(const MCPRegistrationStore::Probe& probe, const StableEntryPath& entry) const;
    // Whether what the client holds runs our entry; where only what the program printed is known,
    // "command arguments…" in one text, whether it begins with a command that does.
    static bool runsOurs(const HeldServer& server, const StableEntryPath& entry);
    // The entry in the manifest's registry; a JSON registry is read however large it is.
    struct RegistryProbe {
        MCPRegistrationStore::Probe probe = MCPRegistrationStore::Probe::Unknown{};
        bool fileMissing = false;
        bool nestedTooDeep = false;
        // Why the file could not be read: one clause naming it.
        std::optional<std::string> unreadable = std::nullopt;
        // The file reads, and its entry of that name runs no command (a remote server, say): the
        // person's, never ours. What it names, its address where it has one.
        std::optional<std::string> foreign = std::nullopt;
    };
    RegistryProbe probeRegistry(const MCPRegistrationStore& registry) const;
    // What the client's files say of the user scope; unclear, saying why, where the file is
    // missing or cannot be read.
    HeldServer userScopeInFiles(const StableEntryPath& entry) const;
    // The MCP part of uninstall for a client that registers through its program `binary`.
    void uninstallRegistration(const std::string& binary, const StableEntryPath& entry, const Progress& progress,
                               Report& report) const;
    // A server named "lirvex" in the workspace registry: its command ("" for one without) and
    // arguments, and the folder whose local scope holds it (none for the top one, the user scope).
    struct WorkspaceServer {
        std::optional<std::string> folder;
        std::string command;
        std::vector<std::string> arguments;
    };
    struct WorkspaceRegistry {
        bool missing = false;
        // Why it could not be read: one clause naming the file.
        std::optional<std::string> unreadable;
        bool nestedTooDeep = false;
        // Every one, the top one first.
        std::vector<WorkspaceServer> servers;
    };
    WorkspaceRegistry workspaceRegistry() const;
    // What taking our "lirvex" out of every local scope of the workspace registry came to.
    struct LocalRemoval {
        bool removedAny = false;
        // The error lines: the first folder whose removal failed, the folders left once the
        // program was stopped, the folders that are gone, a registry that cannot be read.
        std::vector<std::string> failures;
        // One line for each entry of that name that is the person's own.
        std::vector<std::string> notes;
        // The failures name the run that was stopped before any folder was run.
        bool namedStop = false;
    };
    // Up to this many folders are taken out without a line saying how many first.
    static constexpr std::size_t quietFolderCount = 5;
    // `stopped`, when the program was stopped at its time limit already: the words of that run,
    // and no folder is run.
    LocalRemoval removeFromLocalScopes(const std::string& binary, const StableEntryPath& entry,
                                       const std::optional<std::string>& stopped, const Progress& progress) const;

    AgentProviderManifest manifest_;
    ProviderOverrides overrides_;
    ProviderEnvironment environment_;
    std::chrono::milliseconds clientTimeLimit_ = ClientCommandRunner::defaultTimeLimit;
};

// The client of that id (or alias) among those installable in the region the program serves.
std::optional<ManifestDrivenAdapter> adapterFor(std::string_view clientID);
std::vector<std::string> installableClientIDs();
std::vector<ManifestDrivenAdapter> installableAdapters();
// Listed clients the installer has nothing to put in place for, the generic fallback aside.
std::vector<AgentProviderManifest> catalogOnlyManifests();

// "{name}" elements become the name, "{command}" elements the whole command; only whole
// elements are placeholders.
std::vector<std::string> expandCommandTemplate(const std::vector<std::string>& templateArguments, const std::string& name,
                                               const std::vector<std::string>& command);
// "+A −R 行": lines of `after` not matched by a line of `before`, and the reverse.
std::string lineDiffSummary(std::string_view before, std::string_view after);
// Pieces when split on "\n", so a final newline counts one more.
std::size_t lineCount(std::string_view text);

}  // namespace lirvex
