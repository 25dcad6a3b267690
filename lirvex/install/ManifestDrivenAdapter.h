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
    // Where a client that registers through its own program keeps the result, where the program's
    // own variable may have moved it.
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
    // reaches holds under "lirvex" is read first, where the client keeps it: its file decides
    // where it can be read; where it is missing, the client's program is asked in its own words,
    // and an answer that cannot be read leaves the missing file to decide (nothing there), with a
    // line naming the command to check and the one to remove; where the file cannot be read and
    // the answer cannot either, a failure names the file and why, for the person to mend or
    // delete. Only an entry that runs our entry (OurEntry::runs) is taken out; any other stays,
    // with a note naming what it runs. A client whose program is gone has ours taken out of its
    // registry file by its editor; a workspace registry, which lirvex does not edit, is named in a
    // failure instead. A client that keeps a workspace registry also has its program take
    // "lirvex" out of the local scope of every folder whose entry of that name is ours, run in that
    // folder; a folder that is gone is a failure that says how to take the entry out by hand, and a
    // registry that cannot be read is a failure that says why. A client with a project scope has
    // ours taken out of the folder uninstall runs in, and what that folder's file holds afterwards
    // decides. Once the client's program has been stopped at its time limit it is not started
    // again in this uninstall: one failure names every folder whose entry is left. A failed "mcp
    // remove" is a failure only while the client still holds our entry. A client whose MCP file
    // lirvex edits itself has only its "lirvex" that runs our entry taken out. Only a client left
    // with nothing of ours is forgotten by the record of clients an install started; the
    // temporaries killed writes left beside its files go in any case.
    Report uninstall(const StableEntryPath& entry, const Progress& progress) const;
    Report uninstall(const StableEntryPath& entry) const override { return uninstall(entry, {}); }

    // How long the client's program may run each time before it is stopped: the runner's own
    // limit, which only a test shortens.
    void setClientTimeLimit(std::chrono::milliseconds limit) { clientTimeLimit_ = limit; }

    // From now on this adapter and its copies read the client's workspace registry once, and take
    // out of what they read what their own removals took out of the file: one uninstall of every
    // client reads a large registry once, from the first look to the last.
    void rememberReadings() { remembered_ = std::make_shared<std::optional<WorkspaceRegistry>>(); }

    // A server in one of the client's MCP files: its name, its command (none for a remote one,
    // its address in `url` where it has one) and arguments.
    struct ServerEntry {
        std::string name;
        std::optional<std::string> command;
        std::vector<std::string> arguments;
        std::optional<std::string> url;
        // What it runs as a person is shown it: "command argument…", else the address, else
        // "（没有命令）".
        std::string runs() const;
    };
    // An entry of any name, left in one of the client's MCP files, that still runs our entry.
    struct EntryLeft {
        std::filesystem::path file;
        ServerEntry server;
    };
    // Every server in the client's MCP files (its configuration file, the registry its program
    // keeps, every scope of its workspace registry, the project scope of this folder) that runs
    // `entry` or the shim, whatever its name.
    std::vector<EntryLeft> entriesRunning(const StableEntryPath& entry) const;

    // Whether the client may still run the program, read as the client reads its files.
    struct EntryUse {
        bool used = false;
        // When not used: a file of the client that could not be read or understood, so that it
        // cannot be told whether it still names the program.
        std::optional<std::filesystem::path> unreadable;
        // Why, where it is known: one clause naming the file and the reason.
        std::optional<std::string> why = std::nullopt;
        // That file is valid but nests deeper than the installer reads: nothing in it is wrong.
        bool nestedTooDeep = false;
    };
    // Used when an install started the client's program and no uninstall has cleaned it since, or
    // the client holds our skill file, our hooks, or a "lirvex" in any of its MCP files that runs
    // `entry` or the shim (whether the shim is there or not).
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
    static bool runsOurs(const ServerEntry& server, const StableEntryPath& entry);
    // The project scope's file in the folder this process runs in; none for a client without one,
    // or where that file is the registry itself (uninstall run from the home folder).
    std::optional<MCPRegistrationStore> projectStore(const StableEntryPath& entry) const;
    // Every server in one MCP file, in the file's order; a JSON file is read however large it is.
    struct ServersReading {
        bool missing = false;
        // Why the file could not be read: one clause naming it.
        std::optional<std::string> unreadable = std::nullopt;
        bool nestedTooDeep = false;
        std::vector<ServerEntry> servers = {};
        // The last server of that name, as the clients read a name given twice.
        const ServerEntry* find(std::string_view name) const;
    };
    static ServersReading readServers(const MCPRegistrationStore& store);
    // What the registry holds under "lirvex", as the planning and checking steps need it: a file
    // that cannot be read, or an entry without a command, is Unknown.
    static MCPRegistrationStore::Probe probeRegistry(const MCPRegistrationStore& registry);
    // What the client's files say of the user scope: held or absent when the file reads.
    struct FileScope {
        HeldServer held;
        enum class Source { read, missing, unreadable } source = Source::read;
        std::filesystem::path file;
        // For an unreadable file: one clause naming it and why.
        std::string why;
    };
    FileScope userScopeInFiles(const StableEntryPath& entry) const;
    // The MCP part of uninstall for a client that registers through its program `binary` (none
    // when the program is gone).
    void uninstallRegistration(const std::optional<std::string>& binary, const StableEntryPath& entry,
                               const Progress& progress, Report& report) const;
    // The MCP part of uninstall for a client whose configuration file lirvex edits itself.
    void uninstallFromFile(const MCPRegistrationStore& store, const StableEntryPath& entry, Report& report) const;
    // A server named "lirvex" in the workspace registry: its command ("" for one without) and
    // arguments, and the folder whose local scope holds it (none for the top one, the user scope).
    struct WorkspaceServer {
        std::optional<std::string> folder;
        std::string command;
        std::vector<std::string> arguments;
        std::string name = "lirvex";
    };
    struct WorkspaceRegistry {
        bool missing = false;
        // Why it could not be read: one clause naming the file.
        std::optional<std::string> unreadable;
        bool nestedTooDeep = false;
        // Every server of every scope, the top ones first.
        std::vector<WorkspaceServer> servers;
    };
    WorkspaceRegistry workspaceRegistry() const;
    // What a removal that went through took out of the remembered reading: "lirvex" of the user
    // scope (no folder) or of that folder's local scope.
    void forgetWorkspaceServer(const std::optional<std::string>& folder) const;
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
        // Without the client's program: the folders whose entry of ours is left.
        std::vector<std::string> left;
    };
    // Up to this many folders are taken out without a line saying how many first.
    static constexpr std::size_t quietFolderCount = 5;
    // `stopped`, when the program was stopped at its time limit already: the words of that run,
    // and no folder is run. Without `binary`, nothing is run: the folders of ours are told.
    LocalRemoval removeFromLocalScopes(const std::optional<std::string>& binary, const StableEntryPath& entry,
                                       const std::optional<std::string>& stopped, const Progress& progress) const;
    // Takes our "lirvex" out of the project scope of the folder this process runs in: through the
    // program, else (the program gone) through the file's editor; what the file holds afterwards
    // decides.
    LocalRemoval removeFromProjectScope(const std::optional<std::string>& binary, const StableEntryPath& entry,
                                        bool stopped) const;

    AgentProviderManifest manifest_;
    ProviderOverrides overrides_;
    ProviderEnvironment environment_;
    std::chrono::milliseconds clientTimeLimit_ = ClientCommandRunner::defaultTimeLimit;
    std::shared_ptr<std::optional<WorkspaceRegistry>> remembered_;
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
