/*
 * Turns a client's provider manifest, together with its overrides and the current environment,
 * into three installer items: an MCP registration, the Lirvex skill file and the hook entries.
 * plan() reads where each item lives and marks it create, update, unchanged, command, blocked or
 * unsupported. apply() acts on those changes, records each path before writing it, and puts notes
 * and errors into a Report. verify() reports each item's status. uninstall() removes the
 * registration from user, local and project scopes, through the client's program or its files,
 * then removes hooks and skill. entryUse and entriesRunning search the same files for anything
 * still running the entry.
 */
#include "lirvex/install/ManifestDrivenAdapter.h"

#include "lirvex/install/ClientCommandRunner.h"
#include "lirvex/install/ClientRegistryFile.h"
#include "lirvex/install/CreatedFiles.h"
#include "lirvex/install/JSONSettingsHookStore.h"
#include "lirvex/install/OurEntry.h"
#include "lirvex/install/TOMLHooksStore.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ManagedSkillFile.h"
#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/providers/JSONConfigEditor.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/ProviderPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace lirvex {
namespace {

using Change = ProviderPlan::Change;
using Step = ProviderPlan::Step;
using Kind = ProviderPlan::Kind;

// stat follows links, so a link to an executable regular file passes. A directory with its x bit
// set is refused.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every newline starts a new line, so "a\nb" gives {"a","b"}, "a\n" gives {"a",""}, and empty text
// gives one empty line. lineDiffSummary and lineCount count lines this way.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        auto newline = text.find('\n');
        lines.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// The skill file's text when it exists and is UTF-8; none otherwise (missing and unreadable alike).
std::optional<std::string> readSkillText(const std::filesystem::path& file) {
    // Any exception from the read counts as no file, the same as a missing one, so verify reports
    // such a skill as missing.
    try {
        auto text = FileIO::readIfPresent(file, {.budget = FileIO::configurationFileBudget});
        if (text && Unicode::isValidUTF8(*text)) return text;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string description(const std::exception& error) { return error.what(); }

// Lets the short id "kimi" stand for the id that ProviderCatalog::kimiCLI() carries when
// adapterFor resolves a client. Any other id is looked up as given.
const std::map<std::string, std::string, std::less<>>& aliases() {
    static const std::map<std::string, std::string, std::less<>> table{{"kimi", ProviderCatalog::kimiCLI().id}};
    return table;
}

// Pairs the manifest with the overrides registered under its id and with the provider environment
// as it is when the adapter is made.
ManifestDrivenAdapter makeAdapter(const AgentProviderManifest& manifest) {
    return ManifestDrivenAdapter(manifest, ProviderOverrides::lookup(manifest.id), ProviderEnvironment::current());
}

}  // namespace

// Manifest paths expand against environment_.home, not against the process's own view of home.
std::string ManifestDrivenAdapter::expanded(std::string_view manifestPath) const {
    return ProviderPath::expand(manifestPath, environment_.home);
}

// A manifest without a binary identity accepts any executable it finds. With one, the check is
// made on resolvedPath(path), not on the path as found.
bool ManifestDrivenAdapter::passesIdentity(const std::string& path) const {
    if (!manifest_.binaryIdentity) return true;
    return manifest_.binaryIdentity->accepts(resolvedPath(path).string());
}

// Candidates are tried first, in manifest order, then binaryName in each search-path folder, in
// order; the first executable that passes identity wins. In an isolated environment, candidates
// that are not home-relative are skipped, but the search path is still tried.
std::optional<std::string> ManifestDrivenAdapter::locateBinary() const {
    for (const auto& candidate : manifest_.binaryCandidates) {
        if (environment_.isIsolated && !ProviderPath::isHomeRelative(candidate)) continue;
        auto path = expanded(candidate);
        if (isExecutableFile(path) && passesIdentity(path)) return path;
    }
    // Without a binaryName, only the manifest's candidates can find the program.
    if (!manifest_.binaryName) return std::nullopt;
    for (const auto& folder : environment_.searchPath) {
        auto path = folder + "/" + *manifest_.binaryName;
        if (isExecutableFile(path) && passesIdentity(path)) return path;
    }
    return std::nullopt;
}

// The binary is checked first, then any config directory under home, then any app bundle. Only the
// binary case gives a path for the report; the other two detect the client with no binary.
ProviderAdapter::Detection ManifestDrivenAdapter::detect() const {
    if (auto binary = locateBinary()) return {true, std::move(binary)};
    // Config directories are joined to home as written, not expanded, so isolation needs no check
    // here.
    for (const auto& folder : manifest_.configDirectories) {
        if (isDirectory((std::filesystem::path(environment_.home) / folder).string())) return {true, std::nullopt};
    }
    for (const auto& bundle : manifest_.appBundles) {
        if (environment_.isIsolated && !ProviderPath::isHomeRelative(bundle)) continue;
        if (exists(expanded(bundle))) return {true, std::nullopt};
    }
    return {false, std::nullopt};
}

// Only the first skill root counts, and the file sits at
// <root>/<skillDirectoryName>/<skillFileName>. A manifest with no skill root has no skill item,
// and every skill step then reports unsupported.
std::optional<std::filesystem::path> ManifestDrivenAdapter::skillFileURL() const {
    if (manifest_.skillRoots.empty()) return std::nullopt;
    return std::filesystem::path(expanded(manifest_.skillRoots.front())) / CollabProtocol::skillDirectoryName /
           CollabProtocol::skillFileName;
}

// isCurrentRegistration compares against these arguments, so changing them turns every existing
// registration stale.
std::vector<std::string> ManifestDrivenAdapter::serverArguments() const { return {"mcp", "--provider", manifest_.id}; }

// The entry path followed by serverArguments, for example {entry, "mcp", "--provider", id}. It
// fills {command} in command templates and appears in the person's notes.
std::vector<std::string> ManifestDrivenAdapter::serverCommandVector(const StableEntryPath& entry) const {
    std::vector<std::string> vector{entry.path};
    auto arguments = serverArguments();
    vector.insert(vector.end(), arguments.begin(), arguments.end());
    return vector;
}

// Each file store registers serverName, running entry.path with serverArguments. The location's
// path is expanded here, so callers pass it as the manifest wrote it.
std::optional<MCPRegistrationStore> ManifestDrivenAdapter::storeAt(const ConfigLocation& location,
                                                                   const StableEntryPath& entry) const {
    return MCPRegistrationStore(location, expanded(location.path),
                                {std::string(serverName), entry.path, serverArguments()});
}

// None when the manifest has no registration, or when its registration names no file location.
std::optional<MCPRegistrationStore> ManifestDrivenAdapter::registrationStore(const StableEntryPath& entry) const {
    if (!manifest_.mcpRegistration) return std::nullopt;
    auto location = manifest_.mcpRegistration->location();
    if (!location) return std::nullopt;
    return storeAt(*location, entry);
}

// This file is read to learn what the client holds when registration goes through its program.
// uninstallRegistration also edits it directly when the program cannot be found.
std::optional<MCPRegistrationStore> ManifestDrivenAdapter::registryStore(const StableEntryPath& entry) const {
    if (!manifest_.mcpRegistry) return std::nullopt;
    auto location = *manifest_.mcpRegistry;
    // The path is rewritten only when it lies under the override's folder and the variable is set.
    // For example, with folder "~/.x" and the variable set to "/data", "~/.x/servers.json" becomes
    // "/data/servers.json".
    if (const auto& moved = overrides_.registryFolder; moved && location.path.starts_with(moved->folder + "/")) {
        // The program reads its variable as it finds it, so an empty one moves nothing.
        const char* folder = std::getenv(moved->variable.c_str());
        if (folder != nullptr && *folder != '\0') location.path = folder + location.path.substr(moved->folder.size());
    }
    return storeAt(location, entry);
}

// The project file lies at projectScope->file in the current folder and keeps the registry's
// format and key path. It is none when the current folder cannot be read.
std::optional<MCPRegistrationStore> ManifestDrivenAdapter::projectStore(const StableEntryPath& entry) const {
    if (!overrides_.projectScope || !manifest_.mcpRegistry) return std::nullopt;
    std::error_code error;
    const auto folder = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    auto location = *manifest_.mcpRegistry;
    location.path = (folder / overrides_.projectScope->file).string();
    // Run from the home folder, the project's file is the user's, which the registry answers for.
    const auto registry = registryStore(entry);
    // Both paths go through weakly_canonical, so a relative or linked spelling of the same file
    // still matches and the registry alone answers for it.
    if (registry && std::filesystem::weakly_canonical(registry->fileURL(), error) ==
                        std::filesystem::weakly_canonical(location.path, error)) {
        return std::nullopt;
    }
    return storeAt(location, entry);
}

// Any hook surface other than tomlBlock is handled as a JSON settings file. The TOML store gets a
// validator only when the manifest names a verify command. The lambda captures a copy of this
// adapter, so the validator does not depend on this object staying alive.
std::unique_ptr<AgentHookStore> ManifestDrivenAdapter::hookStore(const StableEntryPath& entry) const {
    if (!manifest_.hookSurface) return nullptr;
    std::filesystem::path file = expanded(manifest_.hookSurface->path);
    auto command = hookCommand(entry.path, manifest_.id);
    auto suffixes = ownedHookSuffixes(manifest_.id, overrides_.legacyHookSuffixes);
    if (manifest_.hookSurface->kind != HookSurface::Kind::tomlBlock) {
        return std::make_unique<JSONSettingsHookStore>(file, manifest_.hookEvents, command, hookTimeoutSeconds, suffixes);
    }
    TOMLHooksStore::Validator validator;
    if (manifest_.verifyCommand) {
        validator = [self = *this](const std::filesystem::path& configURL) { return self.runVerifyCommand(configURL); };
    }
    return std::make_unique<TOMLHooksStore>(file, manifest_.hookEvents, command, hookTimeoutSeconds, suffixes,
                                            std::move(validator));
}

// With no verify command, or no binary to run, this returns none without running anything.
// Otherwise the client's program runs with the manifest's verify arguments, plus whatever
// environment the overrides build for configURL, within clientTimeLimit_.
std::optional<std::string> ManifestDrivenAdapter::runVerifyCommand(const std::filesystem::path& configURL) const {
    if (!manifest_.verifyCommand) return std::nullopt;
    auto binary = locateBinary();
    if (!binary) return std::nullopt;
    ClientCommandRunner::VerifyRun run{
        .executable = *binary,
        .arguments = *manifest_.verifyCommand,
        .commandName = manifest_.binaryName.value_or(manifest_.id),
        .environment = overrides_.verifyEnvironment ? overrides_.verifyEnvironment(configURL)
                                                    : std::map<std::string, std::string>{},
    };
    return ClientCommandRunner::runVerifyCommand(run, clientTimeLimit_);
}

// Only a held server can be ours. A split command is judged by its command alone. A printed line
// is tried at each prefix ending before a space, then whole, so a path with spaces still matches:
// for "/a b/lirvex mcp", "/a" is tried, then "/a b/lirvex".
bool ManifestDrivenAdapter::runsOurs(const HeldServer& server, const StableEntryPath& entry) {
    if (server.state != HeldServer::State::held) return false;
    if (server.command) return OurEntry::runs(*server.command, entry);
    // Printed as one text, the command ends at one of its spaces, or with the text.
    for (std::size_t end = server.runs.find(' '); end != std::string::npos; end = server.runs.find(' ', end + 1)) {
        if (OurEntry::runs(std::string_view(server.runs).substr(0, end), entry)) return true;
    }
    return OurEntry::runs(server.runs, entry);
}

// A server given only by a url never counts as running the entry.
bool ManifestDrivenAdapter::runsOurs(const ServerEntry& server, const StableEntryPath& entry) {
    return server.command && OurEntry::runs(*server.command, entry);
}

// The text shown to the person: the command and its arguments joined by spaces, else the url, else
// a placeholder.
std::string ManifestDrivenAdapter::ServerEntry::runs() const {
    if (!command) return url.value_or("（没有命令）");
    std::vector<std::string> words{*command};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return joined(words, " ");
}

// The search runs from the back, so when a name appears more than once, the last one read answers.
const ManifestDrivenAdapter::ServerEntry* ManifestDrivenAdapter::ServersReading::find(std::string_view name) const {
    for (auto server = servers.rbegin(); server != servers.rend(); ++server) {
        if (server->name == name) return &*server;
    }
    return nullptr;
}

namespace {

// A value that is not an object gives a server with no command, and arguments that are not strings
// are dropped. "httpUrl" is read after "url", so it wins when both are present.
ManifestDrivenAdapter::ServerEntry serverFromJSON(std::string name, const nlohmann::json& value) {
    ManifestDrivenAdapter::ServerEntry server{std::move(name), std::nullopt, {}, std::nullopt};
    if (!value.is_object()) return server;
    if (const auto command = value.find("command"); command != value.end() && command->is_string()) {
        server.command = command->get<std::string>();
    }
    if (const auto args = value.find("args"); args != value.end() && args->is_array()) {
        for (const auto& argument : *args) {
            if (argument.is_string()) server.arguments.push_back(argument.get<std::string>());
        }
    }
    for (const char* key : {"url", "httpUrl"}) {
        if (const auto url = value.find(key); url != value.end() && url->is_string()) server.url = url->get<std::string>();
    }
    return server;
}

// The same reading for the editor's ConfigValue: each key is used only when present with the
// expected type, and httpUrl again overrides url.
ManifestDrivenAdapter::ServerEntry serverFromConfig(std::string name, const ConfigValue& value) {
    ManifestDrivenAdapter::ServerEntry server{std::move(name), std::nullopt, {}, std::nullopt};
    if (const auto* command = value["command"]) server.command = command->stringValue();
    if (const auto* args = value["args"]; args && args->arrayValue()) {
        for (const auto& argument : *args->arrayValue()) {
            if (auto text = argument.stringValue()) server.arguments.push_back(std::move(*text));
        }
    }
    for (const char* key : {"url", "httpUrl"}) {
        if (const auto* url = value[key]; url && url->stringValue()) server.url = url->stringValue();
    }
    return server;
}

}  // namespace

// JSON files go through ClientRegistryFile, which refuses files it will not read and gives the
// reason, marking too-deep nesting apart. Other formats go through the store's editor. A file
// counts as missing only when exists() itself did not fail; an error leaves missing false, and the
// read decides.
ManifestDrivenAdapter::ServersReading ManifestDrivenAdapter::readServers(const MCPRegistrationStore& store) {
    ServersReading reading;
    const auto& file = store.fileURL();
    if (store.location().format != ConfigLocation::Format::json) {
        std::error_code error;
        reading.missing = !std::filesystem::exists(file, error) && !error;
        if (reading.missing) return reading;
        std::optional<ConfigValue> servers;
        try {
            servers = store.servers();
        } catch (const std::exception&) {
            // An editor may not show a container it only knows by its members (TOML's
            // [mcp_servers.NAME] without [mcp_servers]): then "lirvex" alone is read.
            try {
                if (auto server = store.server(std::string(serverName))) {
                    reading.servers.push_back(serverFromConfig(std::string(serverName), *server));
                }
            } catch (const std::exception& refusal) {
                reading.unreadable = store.unreadableReason().value_or("读不了 " + file.string() + "：" + description(refusal));
            }
            return reading;
        }
        // No container at the key path means no servers, and the reading is then neither missing
        // nor unreadable.
        if (!servers) return reading;
        const auto* members = servers->members();
        if (members == nullptr) {
            reading.unreadable = "读不懂 " + file.string() + "：" + joined(store.location().keyPath, ".") + " 不是对象";
            return reading;
        }
        for (const auto& member : *members) reading.servers.push_back(serverFromConfig(member.key, member.value));
        return reading;
    }
    const auto read = ClientRegistryFile::read(file, {store.location().keyPath});
    reading.missing = read.missing;
    if (read.refusal) {
        reading.unreadable = ClientRegistryFile::refusalText(file, *read.refusal);
        reading.nestedTooDeep = read.refusal->kind == ClientRegistryFile::Refusal::Kind::tooDeep;
        return reading;
    }
    // When the key path was kept more than once, the last kept value is used.
    if (read.kept.empty()) return reading;
    const auto& servers = read.kept.back().value;
    if (!servers.is_object()) {
        reading.unreadable = "读不懂 " + file.string() + "：" + joined(store.location().keyPath, ".") + " 不是对象";
        return reading;
    }
    for (const auto& [name, value] : servers.items()) reading.servers.push_back(serverFromJSON(name, value));
    return reading;
}

// An unreadable file, or a server with no command (url only), gives Unknown, so verify calls it
// neither missing nor stale. Only a command gives Registered.
MCPRegistrationStore::Probe ManifestDrivenAdapter::probeRegistry(const MCPRegistrationStore& registry) {
    using Probe = MCPRegistrationStore::Probe;
    const auto reading = readServers(registry);
    if (reading.unreadable) return Probe::Unknown{};
    const auto* server = reading.find(serverName);
    if (server == nullptr) return Probe::Missing{};
    if (!server->command) return Probe::Unknown{};
    return Probe::Registered{*server->command, server->arguments};
}

// Current only when the command reaches the entry's place as OurEntry::samePlace judges it, and
// the arguments equal serverArguments exactly. Missing and Unknown probes are never current.
bool ManifestDrivenAdapter::isCurrentRegistration(const MCPRegistrationStore::Probe& probe,
                                                  const StableEntryPath& entry) const {
    auto* registered = std::get_if<MCPRegistrationStore::Probe::Registered>(&probe.value);
    return registered && OurEntry::samePlace(registered->command, entry.path) && registered->args == serverArguments();
}

// --- Planning

ProviderPlan::Step ManifestDrivenAdapter::planMCP(const StableEntryPath& entry) const {
    // A CLI-command client is planned as program runs. It is blocked without the program,
    // unchanged when the registry already holds a current registration, and otherwise planned as a
    // remove run followed by an add run. A file client previews the store's edit instead.
    if (!manifest_.mcpRegistration) return {Kind::mcp, "", Change::Unsupported{}};
    if (auto* command = std::get_if<MCPRegistration::CLICommand>(&manifest_.mcpRegistration->value)) {
        auto binary = locateBinary();
        if (!binary) {
            const auto& name = manifest_.displayName;
            return {Kind::mcp, manifest_.binaryName.value_or(manifest_.id),
                    Change::Blocked{"找不到 " + name + " 的可执行文件，MCP 注册跳过。装好 " + name + " 后重跑本命令。"}};
        }
        // With no registry store, or an unreadable one, the probe is not current, so the commands
        // are always planned.
        if (auto registry = registryStore(entry); registry && isCurrentRegistration(probeRegistry(*registry), entry)) {
            return {Kind::mcp, *binary, Change::Unchanged{}};
        }
        auto server = serverCommandVector(entry);
        // Both vectors start with the binary found, followed by the manifest's remove and add
        // templates filled with serverName and the server command.
        std::vector<std::string> remove{*binary};
        for (auto& word : expandCommandTemplate(command->remove, std::string(serverName), server)) remove.push_back(word);
        std::vector<std::string> add{*binary};
        for (auto& word : expandCommandTemplate(command->add, std::string(serverName), server)) add.push_back(word);
        return {Kind::mcp, *binary, Change::Command{{std::move(remove), std::move(add)}}};
    }
    auto store = registrationStore(entry);
    if (!store) return {Kind::mcp, "", Change::Unsupported{}};
    Step step{Kind::mcp, store->fileURL().string(), Change::Unchanged{}};
    try {
        auto preview = store->preview();
        if (!preview.changed()) return step;
        auto keys = store->location().keyPath;
        keys.emplace_back(serverName);
        // The text names the key path and the server with a line count. For example, keyPath
        // {"mcpServers"} with three lines added gives "mcpServers.<serverName>（+3 −0 行）".
        auto text = joined(keys, ".") + "（" + lineDiffSummary(preview.before, preview.after) + "）";
        if (store->isInstalled()) {
            step.change = Change::Update{std::move(text)};
        } else {
            step.change = Change::Create{std::move(text)};
        }
    } catch (const std::exception& error) {
        step.change = Change::Blocked{"MCP 登记失败：" + description(error)};
    }
    return step;
}

// An absent file plans a create. A file that is not UTF-8, or holds text not managed by Lirvex,
// blocks the step so it is never overwritten. A managed file that differs beyond its edge newlines
// plans an update; otherwise the step is unchanged.
ProviderPlan::Step ManifestDrivenAdapter::planSkill() const {
    auto file = skillFileURL();
    if (!file) return {Kind::skill, "", Change::Unsupported{}};
    Step step{Kind::skill, file->string(), Change::Unchanged{}};
    auto content = CollabProtocol::renderSkill(manifest_).content;
    std::optional<std::string> text;
    try {
        text = FileIO::readIfPresent(*file, {.budget = FileIO::configurationFileBudget});
        if (text && !Unicode::isValidUTF8(*text)) {
            step.change = Change::Blocked{"Skill 安装失败：" + file->string() + " 不是 UTF-8 文本"};
            return step;
        }
    } catch (const std::exception& error) {
        step.change = Change::Blocked{"Skill 安装失败：" + description(error)};
        return step;
    }
    if (!text) {
        step.change = Change::Create{"新建 SKILL.md（" + std::to_string(lineCount(content)) + " 行）"};
    } else if (!ManagedSkillFile::isManagedSkillText(*text)) {
        step.change = Change::Blocked{"Skill 安装失败：" + file->string() + " 已有非 Lirvex 内容，拒绝覆盖或删除"};
    } else if (!ManagedSkillFile::sameTextIgnoringEdgeNewlines(*text, manifest_)) {
        step.change = Change::Update{"升级旧版（" + lineDiffSummary(*text, content) + "）"};
    }
    return step;
}

// Stale plans an update and absent plans a create. A store that throws, such as on a settings file
// it refuses to rewrite, blocks the hook step only. An unsupported hook carries the override's
// reason, which applyHook prints as a warning.
ProviderPlan::Step ManifestDrivenAdapter::planHook(const StableEntryPath& entry) const {
    auto store = hookStore(entry);
    if (!store) return {Kind::hook, "", Change::Unsupported{overrides_.hookAbsenceReason}};
    Step step{Kind::hook, store->location(), Change::Unchanged{}};
    auto events = joined(manifest_.hookEvents, " / ");
    try {
        switch (store->status()) {
        case MCPRegistrationStore::Status::upToDate: break;
        case MCPRegistrationStore::Status::stale: step.change = Change::Update{events + "：换成当前命令"}; break;
        case MCPRegistrationStore::Status::absent:
            step.change = Change::Create{events + "（" + std::to_string(manifest_.hookEvents.size()) + " 条）"};
            break;
        }
    } catch (const std::exception& error) {
        step.change = Change::Blocked{"hook 安装失败：" + description(error)};
    }
    return step;
}

// Steps always come in the order mcp, skill, hook, and apply runs them in the order given.
ProviderPlan ManifestDrivenAdapter::plan(const StableEntryPath& entry) const {
    return {manifest_.id, entry, {planMCP(entry), planSkill(), planHook(entry)}};
}

// --- Applying

namespace {

// A step with nothing to write still marks made what a killed install left pending on its path.
void finishRecord(const std::filesystem::path& file, ProviderAdapter::Report& report,
                  CreatedFiles::Recording recording = CreatedFiles::Recording::fileAndFolders) {
    // A failure to complete the record counts as an error of the item. It does not stop the step.
    if (auto failure = CreatedFiles::afterWriting(CreatedFiles::beforeWriting(file, recording), false)) {
        report.errors.push_back(*failure);
    }
}

}  // namespace

// Each step is dispatched by its kind. A failure goes into report.errors and does not stop the
// steps after it.
ProviderAdapter::Report ManifestDrivenAdapter::apply(const std::vector<ProviderPlan::Step>& steps,
                                                     const StableEntryPath& entry) const {
    Report report;
    for (const auto& step : steps) {
        switch (step.kind) {
        case Kind::mcp: applyMCP(step.change, entry, report); break;
        case Kind::skill: applySkill(step.change, report); break;
        case Kind::hook: applyHook(step.change, entry, report); break;
        }
    }
    return report;
}

// The command line in the notes is built from the entry, so it shows what the client will run,
// whichever branch is taken.
void ManifestDrivenAdapter::applyMCP(const ProviderPlan::Change& change, const StableEntryPath& entry,
                                     Report& report) const {
    auto commandLine = joined(serverCommandVector(entry), " ");
    static constexpr std::string_view alreadyThere = "✓ MCP 登记已就位，跳过";
    if (std::holds_alternative<Change::Create>(change.value) || std::holds_alternative<Change::Update>(change.value)) {
        auto store = registrationStore(entry);
        if (!store) return;
        // The path is recorded before upsert, and afterWriting learns whether the file changed.
        // After a throw, changed stays false, but the record is still closed.
        auto pending = CreatedFiles::beforeWriting(store->fileURL());
        bool changed = false;
        try {
            changed = store->upsert();
            if (changed) {
                report.notes.push_back("✓ MCP 已登记：" + store->fileURL().string() + " → " + commandLine);
            } else {
                report.notes.emplace_back(alreadyThere);
            }
        } catch (const std::exception& error) {
            report.errors.push_back("MCP 登记失败：" + description(error));
        }
        if (auto failure = CreatedFiles::afterWriting(pending, changed)) report.errors.push_back(*failure);
    } else if (auto* command = std::get_if<Change::Command>(&change.value)) {
        // Named before its program runs: a program that registers and then sees the install killed
        // has left its entry in files of the client's own, and uninstall must still come by.
        if (auto failure = CreatedFiles::recordClientStarted(manifest_.id)) report.errors.push_back(*failure);
        ClientCommandRunner::MessageRun run;
        run.status = 0;
        // Each vector runs in turn, and only the last run's status decides. So a failed remove
        // followed by a successful add is a success, as when nothing was registered before. With
        // no vectors, the preset status 0 stands.
        for (const auto& vector : command->vectors) {
            run = vector.empty() ? ClientCommandRunner::MessageRun{}
                                 : ClientCommandRunner::runClientCommandForMessage(vector, clientTimeLimit_);
        }
        if (run.status == 0) {
            report.notes.push_back("✓ MCP 已注册：" + manifest_.displayName + " → " + commandLine +
                                   "。请先调用 get_capabilities，再按返回的 MCP v2 动作执行；v1 工具仍保留兼容。");
        } else {
            report.errors.push_back(manifest_.id + " mcp add 失败（" + ClientCommandRunner::endingText(run) + "）");
        }
    } else if (auto* blocked = std::get_if<Change::Blocked>(&change.value)) {
        report.errors.push_back(blocked->message);
    } else if (std::holds_alternative<Change::Unchanged>(change.value)) {
        // Unchanged still closes the record for the registration file, when the client has one,
        // before noting that nothing was written.
        if (auto store = registrationStore(entry)) finishRecord(store->fileURL(), report);
        report.notes.emplace_back(alreadyThere);
    }
}

// The note depends on whether writeManagedSkill wrote anything. afterWriting is always told false,
// because only the folders are recorded.
void ManifestDrivenAdapter::applySkill(const ProviderPlan::Change& change, Report& report) const {
    static constexpr std::string_view alreadyThere = "✓ Lirvex Skill 已存在，跳过";
    if (std::holds_alternative<Change::Create>(change.value) || std::holds_alternative<Change::Update>(change.value)) {
        auto file = skillFileURL();
        if (!file) return;
        // Only the folders are recorded: the skill file is removed by its own rule, as ours.
        auto pending = CreatedFiles::beforeWriting(*file, CreatedFiles::Recording::foldersOnly);
        try {
            if (ManagedSkillFile::writeManagedSkill(CollabProtocol::renderSkill(manifest_).content, *file)) {
                report.notes.emplace_back("✓ Lirvex Skill 已安装（收件箱交付与 MCP 授权规则）");
            } else {
                report.notes.emplace_back(alreadyThere);
            }
        } catch (const std::exception& error) {
            report.errors.push_back("Skill 安装失败：" + description(error));
        }
        if (auto failure = CreatedFiles::afterWriting(pending, false)) report.errors.push_back(*failure);
    } else if (auto* blocked = std::get_if<Change::Blocked>(&change.value)) {
        report.errors.push_back(blocked->message);
    } else if (std::holds_alternative<Change::Unchanged>(change.value)) {
        if (auto file = skillFileURL()) finishRecord(*file, report, CreatedFiles::Recording::foldersOnly);
        report.notes.emplace_back(alreadyThere);
    }
}

// A Command change never reaches hooks, and blocked or unsupported changes return without touching
// the file. On a throw, the record is closed as unchanged before returning. After either success
// note, the override's activation steps follow, numbered from 1; with none, the note says the
// settings reload without a restart.
void ManifestDrivenAdapter::applyHook(const ProviderPlan::Change& change, const StableEntryPath& entry,
                                      Report& report) const {
    if (std::holds_alternative<Change::Command>(change.value)) return;
    if (auto* blocked = std::get_if<Change::Blocked>(&change.value)) {
        report.errors.push_back(blocked->message);
        return;
    }
    if (auto* unsupported = std::get_if<Change::Unsupported>(&change.value)) {
        if (unsupported->reason) report.notes.push_back("⚠ " + *unsupported->reason);
        return;
    }
    auto store = hookStore(entry);
    if (!store) return;
    bool changed = false;
    if (std::holds_alternative<Change::Unchanged>(change.value)) {
        finishRecord(store->location(), report);
    } else {
        auto pending = CreatedFiles::beforeWriting(store->location());
        try {
            changed = store->install();
        } catch (const std::exception& error) {
            report.errors.push_back("hook 安装失败：" + description(error));
            if (auto failure = CreatedFiles::afterWriting(pending, false)) report.errors.push_back(*failure);
            return;
        }
        if (auto failure = CreatedFiles::afterWriting(pending, changed)) report.errors.push_back(*failure);
    }
    if (changed) {
        report.notes.push_back("✓ 批注 hook 已安装（" + joined(manifest_.hookEvents, " / ") + "）");
    } else {
        report.notes.emplace_back("✓ 批注 hook 已就位，跳过");
    }
    if (overrides_.hookActivationSteps.empty()) {
        report.notes.push_back("  设置文件热加载，无需重启 " + manifest_.displayName + " 会话。");
        return;
    }
    report.notes.emplace_back("  还差以下步骤才生效：");
    for (std::size_t i = 0; i < overrides_.hookActivationSteps.size(); ++i) {
        report.notes.push_back("  " + std::to_string(i + 1) + ". " + overrides_.hookActivationSteps[i]);
    }
}

// --- Checking and removing

ProviderVerification ManifestDrivenAdapter::verify(const StableEntryPath& entry) const {
    ProviderVerification result;
    if (!manifest_.mcpRegistration) {
        result.mcp = ProviderItemStatus::unsupported;
    } else {
        auto store = registrationStore(entry);
        // `registry` is true when the registration has no file store and the registry file is used
        // instead. That file is probed by reading its servers, not through the store's own probe.
        const bool registry = !store;
        if (!store) store = registryStore(entry);
        if (!store) {
            result.mcp = ProviderItemStatus::unknown;
        } else {
            auto probe = registry ? probeRegistry(*store) : store->probe();
            if (std::holds_alternative<MCPRegistrationStore::Probe::Missing>(probe.value)) {
                result.mcp = ProviderItemStatus::missing;
            } else if (std::holds_alternative<MCPRegistrationStore::Probe::Unknown>(probe.value)) {
                result.mcp = ProviderItemStatus::unknown;
            } else {
                result.mcp = isCurrentRegistration(probe, entry) ? ProviderItemStatus::ok : ProviderItemStatus::stale;
            }
        }
    }

    // A file that is missing, unreadable or not UTF-8 counts as missing. Text equal to the
    // rendered skill is ok even when not marked managed. Otherwise a managed file is outdated and
    // any other file is a conflict. skillPresent follows the managed mark alone.
    if (auto file = skillFileURL(); !file) {
        result.skill = ProviderItemStatus::unsupported;
    } else if (auto text = readSkillText(*file); !text) {
        result.skill = ProviderItemStatus::missing;
        result.skillPresent = false;
    } else {
        bool ours = ManagedSkillFile::isManagedSkillText(*text);
        result.skillPresent = ours;
        if (ManagedSkillFile::sameTextIgnoringEdgeNewlines(*text, manifest_)) {
            result.skill = ProviderItemStatus::ok;
        } else {
            result.skill = ours ? ProviderItemStatus::outdated : ProviderItemStatus::conflict;
        }
    }

    if (auto store = hookStore(entry); !store) {
        result.hook = ProviderItemStatus::unsupported;
    } else {
        // Status and hasOwnedEntries fail separately: a file that cannot be read gives unknown
        // status and hookInstalled false.
        try {
            switch (store->status()) {
            case MCPRegistrationStore::Status::upToDate: result.hook = ProviderItemStatus::ok; break;
            case MCPRegistrationStore::Status::stale: result.hook = ProviderItemStatus::stale; break;
            case MCPRegistrationStore::Status::absent: result.hook = ProviderItemStatus::missing; break;
            }
        } catch (const std::exception&) {
            result.hook = ProviderItemStatus::unknown;
        }
        try {
            result.hookInstalled = store->hasOwnedEntries();
        } catch (const std::exception&) {
            result.hookInstalled = false;
        }
        result.hookLocation = store->location();
    }

    // The residual steps are the manifest's own, followed by the override's activation steps for
    // clients that have a hook surface.
    result.residualSteps = manifest_.residualSteps;
    if (manifest_.hookSurface) {
        result.residualSteps.insert(result.residualSteps.end(), overrides_.hookActivationSteps.begin(),
                                    overrides_.hookActivationSteps.end());
    }
    return result;
}

// The first call copies the adapter, makes the copy remember its readings, and runs the uninstall
// on the copy. The workspace registry is then read once, and entries forgotten during this
// uninstall stay in the copy.
ProviderAdapter::Report ManifestDrivenAdapter::uninstall(const StableEntryPath& entry, const Progress& progress) const {
    // Its steps look at the same files more than once: one reading serves them all.
    if (!remembered_) {
        auto remembering = *this;
        remembering.rememberReadings();
        return remembering.uninstall(entry, progress);
    }
    Report report;
    // A CLI-command client removes through its program and the registry files; a file client edits
    // its registration file.
    if (manifest_.mcpRegistration) {
        if (std::holds_alternative<MCPRegistration::CLICommand>(manifest_.mcpRegistration->value)) {
            uninstallRegistration(locateBinary(), entry, progress, report);
        } else if (auto store = registrationStore(entry)) {
            uninstallFromFile(*store, entry, report);
        }
    }
    // Neither the hooks nor the skill depend on the registration, nor on each other.
    if (auto store = hookStore(entry)) {
        try {
            report.notes.emplace_back(store->remove() ? "✓ 批注 hook 已移除" : "✓ 未发现 Lirvex 的 hook");
            CreatedFiles::removeIfEmpty(store->location());
        } catch (const std::exception& error) {
            report.errors.push_back("hook 移除失败：" + description(error));
        }
    }
    if (auto file = skillFileURL()) {
        try {
            report.notes.emplace_back(ManagedSkillFile::removeManagedSkill(*file) ? "✓ Lirvex Skill 已移除"
                                                                                  : "✓ 未发现 Lirvex Skill");
        } catch (const std::exception& error) {
            report.errors.push_back("Skill 卸载失败：" + description(error));
        }
    }
    CreatedFiles::removeLeftovers();
    // A client with something of ours left may still run the entry: the record keeps naming it, so
    // that the shim stays and the next uninstall comes by again.
    if (report.errors.empty()) CreatedFiles::forgetClient(manifest_.id);
    removeStaleTemporaries(entry);
    return report;
}

// An unreadable file is an error, and nothing is removed. store.remove() is called only when the
// server under serverName runs the entry. Any other server under that name is named in a note and
// kept. The empty-file cleanup runs in either case.
void ManifestDrivenAdapter::uninstallFromFile(const MCPRegistrationStore& store, const StableEntryPath& entry,
                                              Report& report) const {
    const auto reading = readServers(store);
    if (reading.unreadable) {
        report.errors.push_back("MCP 登记移除失败：" + *reading.unreadable);
        return;
    }
    const auto* server = reading.find(serverName);
    try {
        if (server != nullptr && runsOurs(*server, entry)) {
            report.notes.emplace_back(store.remove() ? "✓ MCP 登记已移除" : "✓ 未发现 Lirvex 的 MCP 登记");
        } else {
            report.notes.emplace_back("✓ 未发现 Lirvex 的 MCP 登记");
            // The person's own, pointed elsewhere or at a remote server: never ours to take.
            if (server != nullptr) {
                report.notes.push_back("· " + manifest_.displayName + " 中的 " + std::string(serverName) + " 指向 " +
                                       server->runs() + "，不是 Lirvex 的入口，保留不动");
            }
        }
        CreatedFiles::removeIfEmpty(store.fileURL());
    } catch (const std::exception& error) {
        report.errors.push_back("MCP 登记移除失败：" + description(error));
    }
}

// Runs only for clients whose overrides name a workspace registry. Each folder entry running the
// entry is removed by running the program inside that folder. Folders that no longer exist are
// listed for hand editing, and without the program every such folder is left. After a run hits its
// time limit, or a stop came in as `stopped`, the remaining folders are listed as left, not run.
ManifestDrivenAdapter::LocalRemoval ManifestDrivenAdapter::removeFromLocalScopes(const std::optional<std::string>& binary,
                                                                                 const StableEntryPath& entry,
                                                                                 const std::optional<std::string>& stopped,
                                                                                 const Progress& progress) const {
    LocalRemoval removal;
    if (!overrides_.workspaceRegistry) return removal;
    const std::string name(serverName);
    const std::string words = manifest_.binaryName.value_or(manifest_.id) + " mcp remove --scope local " + name;
    const std::string failed = manifest_.displayName + " 的 MCP 注册没有移除：";
    const std::string file = expanded(*overrides_.workspaceRegistry);
    const auto registry = workspaceRegistry();
    if (registry.unreadable) {
        // The program answers for the folder it runs in alone, so nothing can tell which folders
        // still hold an entry of ours.
        removal.failures.push_back(manifest_.displayName + " 的 MCP 注册可能没有全部移除：" + *registry.unreadable +
                                   "，无从得知哪些文件夹登记了 " + name);
        return removal;
    }
    std::vector<std::string> folders;
    std::vector<std::string> gone;
    for (const auto& server : registry.servers) {
        // Only folder entries under serverName are handled here. The user-scope entry, which has
        // no folder, is left to uninstallRegistration.
        if (!server.folder || server.name != name) continue;
        if (!OurEntry::runs(server.command, entry)) {
            std::string named = server.command.empty() ? "（没有命令）" : server.command;
            for (const auto& argument : server.arguments) named += " " + argument;
            removal.notes.push_back("· 文件夹 " + *server.folder + " 中的 " + name + " 指向 " + named +
                                    "，不是 Lirvex 的入口，保留不动");
            continue;
        }
        if (!binary) {
            removal.left.push_back(*server.folder);
            continue;
        }
        // The program keys the local scope by the folder it runs in: installs that named no scope
        // registered there, and only a run from within that folder takes the entry out.
        std::error_code error;
        if (!std::filesystem::is_directory(*server.folder, error)) {
            gone.push_back(*server.folder);
        } else {
            folders.push_back(*server.folder);
        }
    }
    // The progress line appears only when more than quietFolderCount folders will be run and no
    // earlier run was stopped.
    if (!stopped && folders.size() > quietFolderCount && progress) {
        progress("· 正在移除 " + std::to_string(folders.size()) + " 个文件夹中的 " + name + " 登记……");
    }
    std::optional<std::string> stop = stopped;
    std::optional<std::string> firstFailure;
    std::vector<std::string> left;
    for (const auto& folder : folders) {
        if (stop) {
            left.push_back(folder);
            continue;
        }
        const auto run = ClientCommandRunner::runClientCommandForMessage({*binary, "mcp", "remove", "--scope", "local", name},
                                                                         clientTimeLimit_, folder);
        // A success also drops the entry from the remembered reading, so later checks in this
        // uninstall no longer see it.
        if (run.status == 0) {
            removal.removedAny = true;
            forgetWorkspaceServer(folder);
        } else if (run.stopped) {
            stop = "在文件夹 " + folder + " 中，" + ClientCommandRunner::failureText(words, run);
            left.push_back(folder);
        } else if (!firstFailure) {
            // A folder that cannot be entered is named by the runner's own text.
            const std::string where = run.folderNotEntered ? "" : "在文件夹 " + folder + " 中，";
            firstFailure = failed + where + ClientCommandRunner::failureText(words, run);
        }
    }
    if (firstFailure) removal.failures.push_back(*firstFailure);
    // Folders are added to `left` only after a stop, so *stop is set here. namedStop tells the
    // caller that this line already carries the stop it passed in.
    if (!left.empty()) {
        removal.failures.push_back(failed + *stop + "。这些文件夹中的 " + name + " 登记还没有移除：" + joined(left, "、") +
                                   "。请再运行一次 lirvex uninstall");
        removal.namedStop = stopped.has_value();
    }
    // A folder that no longer exists cannot host the run, so the person is told to edit the
    // registry file by hand.
    if (!gone.empty()) {
        const std::string folderList = joined(gone, "、");
        removal.failures.push_back(failed + file + " 在文件夹 " + folderList + " 下登记了 " + name +
                                   "，而这个文件夹已不存在，无法在其中运行 " + words + "。请手动编辑 " + file +
                                   "，删去 projects 里 " + folderList + " 下的 " + name + " 条目，再运行一次 lirvex uninstall");
    }
    return removal;
}

// None when the project file is the registry's own, or when there is no project scope. The remove
// words come from the override's template, so the person can be told exactly what to run.
ManifestDrivenAdapter::LocalRemoval ManifestDrivenAdapter::removeFromProjectScope(const std::optional<std::string>& binary,
                                                                                  const StableEntryPath& entry,
                                                                                  bool stopped) const {
    LocalRemoval removal;
    const auto store = projectStore(entry);
    if (!store) return removal;
    const std::string name(serverName);
    // The project folder is taken as two levels above the file. For example, "/p/.c/mcp.json"
    // gives "/p".
    const auto folder = store->fileURL().parent_path().parent_path().string();
    std::vector<std::string> vector{binary.value_or(manifest_.binaryName.value_or(manifest_.id))};
    std::string words = manifest_.binaryName.value_or(manifest_.id);
    for (auto& word : expandCommandTemplate(overrides_.projectScope->remove, name, serverCommandVector(entry))) {
        words += " " + word;
        vector.push_back(std::move(word));
    }
    const auto reading = readServers(*store);
    // With no project file there is nothing to remove and nothing to say.
    if (reading.missing) return removal;
    if (reading.unreadable) {
        // The person's project file: it is theirs to mend, and nothing of this uninstall waits on it.
        removal.notes.push_back("· " + *reading.unreadable + "，无从得知其中的 " + name + " 指向什么；其中若有指向 Lirvex 的 " +
                                name + "，请在文件夹 " + folder + " 中运行 " + words + " 将其移除");
        return removal;
    }
    const auto* server = reading.find(name);
    if (server == nullptr) return removal;
    if (!runsOurs(*server, entry)) {
        removal.notes.push_back("· 文件夹 " + folder + " 中的 " + name + " 指向 " + server->runs() + "，不是 Lirvex 的入口，保留不动");
        return removal;
    }
    std::string failure;
    // Without the program, the store edits the file itself. With the program, the program runs in
    // the project folder, unless an earlier run was stopped, in which case nothing runs here.
    if (!binary) {
        try {
            store->remove();
        } catch (const std::exception& error) {
            failure = "：" + description(error);
        }
    } else if (!stopped) {
        const auto run = ClientCommandRunner::runClientCommandForMessage(vector, clientTimeLimit_, folder);
        if (run.status != 0) failure = "：" + ClientCommandRunner::failureText(words, run);
    }
    // What the folder's file holds now decides, whatever the program said.
    const auto after = readServers(*store);
    const auto* left = after.find(name);
    // A file that is unreadable on the second reading, or still holds an entry running ours, is a
    // failure. The program's error is appended when there was one.
    if (after.unreadable || (left != nullptr && runsOurs(*left, entry))) {
        removal.failures.push_back(manifest_.displayName + " 的 MCP 注册没有全部移除：" + store->fileURL().string() +
                                   " 中仍有指向 Lirvex 的 " + name + failure + "。请在文件夹 " + folder + " 中运行 " +
                                   words + "，再运行一次 lirvex uninstall");
    } else {
        removal.removedAny = true;
    }
    return removal;
}

// Learns what the user scope holds, from the registry files when they read, else by asking the
// program. It then removes that entry, through the program when found, else by editing the
// registry file. Local and project scopes follow. Failures, notes and at most one ✓ line go into
// the report.
void ManifestDrivenAdapter::uninstallRegistration(const std::optional<std::string>& binary, const StableEntryPath& entry,
                                                  const Progress& progress, Report& report) const {
    const auto& command = std::get<MCPRegistration::CLICommand>(manifest_.mcpRegistration->value);
    const std::string name(serverName);
    const std::string programName = manifest_.binaryName.value_or(manifest_.id);
    std::vector<std::string> vector{binary.value_or(programName)};
    std::string words = programName;
    for (auto& word : expandCommandTemplate(command.remove, name, serverCommandVector(entry))) {
        words += " " + word;
        vector.push_back(std::move(word));
    }
    const std::string failed = manifest_.displayName + " 的 MCP 注册没有移除：";
    std::vector<std::string> failures;
    // The person's own entries, and answers that could not be read, said after what became of ours.
    std::vector<std::string> notes;
    std::optional<std::string> removedLine;
    // The user scope's answer could not be read and the missing file decided: no "✓" stands for it.
    bool untold = false;
    // The words of the run of the client's program that was stopped at its time limit: it is not
    // started again, in a folder or to be asked what it holds; and whether a line said so already.
    std::optional<std::string> stopped;
    bool stopSaid = false;

    const auto files = userScopeInFiles(entry);
    HeldServer held = files.held;
    // When the file is missing or unreadable, the program is asked, and a clear answer from it
    // replaces what the file gave.
    if (files.source != FileScope::Source::read) {
        if (!binary) {
            // Nothing can be asked: a missing file holds nothing; one that cannot be read is named.
            if (files.source == FileScope::Source::unreadable) {
                failures.push_back(manifest_.displayName + " 的 MCP 注册无法确认：" + files.why + "；也找不到 " + programName +
                                   "。请改正或删去 " + files.file.string() + "，再运行一次 lirvex uninstall");
            }
        } else {
            auto said = ClientProgramAnswer::ask(*binary, programName, overrides_.programWords, name, clientTimeLimit_);
            stopped = said.stopped;
            if (said.state != HeldServer::State::unclear) {
                held = said;
            } else if (files.source == FileScope::Source::missing) {
                // The client keeps its servers in that file: without it there is nothing of ours.
                untold = true;
                stopSaid = true;
                const std::string without = files.file.empty() ? manifest_.displayName + " 没有可读的登记文件"
                                                               : files.file.string() + " 不存在";
                notes.push_back("· " + without + "，" + said.why + "，按 " + manifest_.displayName +
                                " 没有登记 " + name + " 处理；请运行 " + said.asked + " 查看，其中若有指向 Lirvex 的 " + name +
                                "，运行 " + words + " 将其移除");
            } else {
                stopSaid = true;
                failures.push_back(manifest_.displayName + " 的 MCP 注册无法确认：" + files.why + "；" + said.why + "。请改正或删去 " +
                                   files.file.string() + "，再运行一次 lirvex uninstall");
            }
        }
    }
    // Without the program, what is ours in a workspace registry is named for the person to take out.
    std::vector<std::string> leftWithoutProgram;
    // A held entry that does not run ours is kept, and its note goes first among the notes.
    if (held.state == HeldServer::State::held && !runsOurs(held, entry)) {
        notes.insert(notes.begin(), "· " + manifest_.displayName + " 中的 " + name + " 指向 " +
                                        (held.runs.empty() ? std::string("（没有命令）") : held.runs) +
                                        "，不是 Lirvex 的入口，保留不动");
    } else if (held.state == HeldServer::State::held && !binary) {
        // Without the program, a held entry of ours is deleted straight from the registry file. A
        // client with no registry file has it counted as left in the user scope.
        if (auto registry = registryStore(entry)) {
            try {
                registry->remove();
                removedLine = "✓ MCP 注册已移除（找不到 " + programName + "，已直接从 " + registry->fileURL().string() + " 删去 " +
                              name + "）";
            } catch (const std::exception& error) {
                failures.push_back(failed + "找不到 " + programName + "，从 " + registry->fileURL().string() + " 删去 " + name +
                                   " 也没有成功：" + description(error));
            }
        } else {
            leftWithoutProgram.emplace_back("用户范围");
        }
    } else if (held.state == HeldServer::State::held) {
        // A success also drops the user-scope entry, the one with no folder, from the remembered
        // workspace reading.
        const auto run = ClientCommandRunner::runClientCommandForMessage(vector, clientTimeLimit_);
        if (run.status == 0) {
            removedLine = "✓ MCP 注册已移除";
            forgetWorkspaceServer(std::nullopt);
        } else if (run.stopped) {
            stopped = ClientCommandRunner::failureText(words, run);
        } else {
            // The removal failed only while the client still holds our entry, in its own word.
            const auto left = userScopeInFiles(entry);
            HeldServer now = left.held;
            if (left.source != FileScope::Source::read) {
                now = ClientProgramAnswer::ask(*binary, programName, overrides_.programWords, name, clientTimeLimit_);
            }
            if (now.stopped) stopped = now.stopped;
            // The run's failure is reported only when the re-check was stopped or unclear, or
            // still finds ours. If our entry is gone anyway, the failed run is no error.
            if (now.stopped || now.state == HeldServer::State::unclear || runsOurs(now, entry)) {
                failures.push_back(failed + ClientCommandRunner::failureText(words, run));
            }
        }
    }
    const auto local = removeFromLocalScopes(binary, entry, stopped, progress);
    for (const auto& folder : local.left) leftWithoutProgram.push_back("文件夹 " + folder);
    // This list fills only when the program is missing: the user scope without a registry file,
    // and the folders removeFromLocalScopes could not run in.
    if (!leftWithoutProgram.empty()) {
        failures.push_back(failed + "找不到 " + programName + "，而 " + expanded(*overrides_.workspaceRegistry) +
                           " 中仍有指向 Lirvex 的 " + name + "（" + joined(leftWithoutProgram, "、") + "）。请装回 " + programName +
                           " 后再运行一次 lirvex uninstall，或手动删去这些 " + name + " 条目后再运行一次");
    }
    // A stop carries on to the project scope, so after a time-limit stop the program is not run in
    // the project folder either.
    const auto project = removeFromProjectScope(binary, entry, stopped.has_value());
    // A stop is said once: in the line naming the folders it left, where there are any.
    if (stopped && !stopSaid && !local.namedStop) failures.insert(failures.begin(), failed + *stopped);
    failures.insert(failures.end(), local.failures.begin(), local.failures.end());
    failures.insert(failures.end(), project.failures.begin(), project.failures.end());
    if (failures.empty()) {
        // A "✓" stands for what was taken out, or for a client known to hold nothing of ours.
        if (removedLine) {
            report.notes.push_back(*removedLine);
        } else if (local.removedAny || project.removedAny) {
            report.notes.emplace_back("✓ MCP 注册已移除");
        } else if (!untold && binary) {
            report.notes.emplace_back("✓ 未发现 Lirvex 的 MCP 注册");
        }
    }
    // Errors come first, then the user-scope notes, the local-scope notes and the project-scope
    // notes, in that order.
    report.errors.insert(report.errors.end(), failures.begin(), failures.end());
    report.notes.insert(report.notes.end(), notes.begin(), notes.end());
    report.notes.insert(report.notes.end(), local.notes.begin(), local.notes.end());
    report.notes.insert(report.notes.end(), project.notes.begin(), project.notes.end());
}

// Reads the user-scope entry from the registry file when the client has one, else from the
// top-level entries of the workspace registry, which have no folder. Source tells the caller
// whether the file was read, missing or unreadable; only a read result is final. A url-only server
// is shown but holds no command.
ManifestDrivenAdapter::FileScope ManifestDrivenAdapter::userScopeInFiles(const StableEntryPath& entry) const {
    using Source = FileScope::Source;
    if (auto registry = registryStore(entry)) {
        const auto reading = readServers(*registry);
        if (reading.missing) return {HeldServer::absent(), Source::missing, registry->fileURL(), {}};
        if (reading.unreadable) return {HeldServer::unclear(*reading.unreadable), Source::unreadable, registry->fileURL(), *reading.unreadable};
        const auto* server = reading.find(serverName);
        if (server == nullptr) return {HeldServer::absent(), Source::read, registry->fileURL(), {}};
        if (!server->command) return {HeldServer::shown(server->url.value_or("")), Source::read, registry->fileURL(), {}};
        return {HeldServer::heldRunning(*server->command, server->arguments), Source::read, registry->fileURL(), {}};
    }
    if (overrides_.workspaceRegistry) {
        const std::filesystem::path file = expanded(*overrides_.workspaceRegistry);
        const auto workspace = workspaceRegistry();
        if (workspace.missing) return {HeldServer::absent(), Source::missing, file, {}};
        if (workspace.unreadable) return {HeldServer::unclear(*workspace.unreadable), Source::unreadable, file, *workspace.unreadable};
        for (const auto& server : workspace.servers) {
            if (!server.folder && server.name == serverName) {
                return {HeldServer::heldRunning(server.command, server.arguments), Source::read, file, {}};
            }
        }
        return {HeldServer::absent(), Source::read, file, {}};
    }
    // A client that names no file is as one whose file is missing: its program alone can tell.
    return {HeldServer::absent(), Source::missing, {}, {}};
}

ManifestDrivenAdapter::WorkspaceRegistry ManifestDrivenAdapter::workspaceRegistry() const {
    // When remembering, the first result is kept, even a missing or unreadable one, and handed
    // back on every later call.
    if (remembered_ && remembered_->has_value()) return **remembered_;
    WorkspaceRegistry registry;
    if (!overrides_.workspaceRegistry) return registry;
    const std::filesystem::path file = expanded(*overrides_.workspaceRegistry);
    const std::string servers = "mcpServers";
    // The file also holds each folder's history: only the servers are kept.
    auto reading = ClientRegistryFile::read(file, {{servers}, {"projects", std::string(ClientRegistryFile::anyName), servers}});
    if (reading.missing) {
        registry.missing = true;
    } else if (reading.refusal) {
        registry.unreadable = ClientRegistryFile::refusalText(file, *reading.refusal);
        registry.nestedTooDeep = reading.refusal->kind == ClientRegistryFile::Refusal::Kind::tooDeep;
    } else {
        auto collect = [&](const nlohmann::json& held, std::optional<std::string> folder) {
            if (!held.is_object()) return;
            for (const auto& [name, value] : held.items()) {
                auto server = serverFromJSON(name, value);
                registry.servers.push_back({folder, server.command.value_or(""), std::move(server.arguments), name});
            }
        };
        for (const auto& kept : reading.kept) {
            // A path of one element is the top-level mcpServers. A path of three is projects,
            // <folder>, mcpServers, whose middle element names the folder. Top-level servers are
            // collected first.
            if (kept.path.size() == 1) collect(kept.value, std::nullopt);
        }
        for (const auto& kept : reading.kept) {
            if (kept.path.size() == 3) collect(kept.value, kept.path[1]);
        }
    }
    if (remembered_) *remembered_ = registry;
    return registry;
}

// Edits only the remembered reading, never the file. nullopt drops the user-scope entry, and a
// folder drops that folder's entry.
void ManifestDrivenAdapter::forgetWorkspaceServer(const std::optional<std::string>& folder) const {
    if (!remembered_ || !remembered_->has_value()) return;
    auto& servers = (*remembered_)->servers;
    std::erase_if(servers, [&](const WorkspaceServer& server) { return server.folder == folder && server.name == serverName; });
}

// Temporaries beside the registration and hook files are cleared at the path that reachedFile
// gives for each file.
void ManifestDrivenAdapter::removeStaleTemporaries(const StableEntryPath& entry) const {
    if (auto store = registrationStore(entry)) FileIO::removeStaleTemporariesBeside(CreatedFiles::reachedFile(store->fileURL()));
    if (auto store = hookStore(entry)) FileIO::removeStaleTemporariesBeside(CreatedFiles::reachedFile(store->location()));
    if (auto file = skillFileURL()) {
        struct stat info {};
        // Without the file, its removal takes only what killed writes left, and the folder when
        // they were all it held; with it, the file is the client's business (uninstall's, if ours).
        if (::lstat(file->c_str(), &info) != 0 && errno == ENOENT) {
            try {
                ManagedSkillFile::removeManagedSkill(*file);
            } catch (const std::exception&) {
            }
        }
    }
}

// The entry is in use when the client was recorded as started, holds a managed skill, has owned
// hooks, or has any MCP file or workspace entry running the entry. The first yes returns at once.
// When none says yes, the first file that could not be read is kept, so the caller knows the
// answer may be incomplete.
ManifestDrivenAdapter::EntryUse ManifestDrivenAdapter::entryUse(const StableEntryPath& entry) const {
    EntryUse use;
    auto cannotTell = [&](const std::filesystem::path& file, bool nestedTooDeep = false,
                          std::optional<std::string> why = std::nullopt) {
        // Only the first unreadable file is kept, along with its nesting flag and reason.
        if (use.unreadable) return;
        use.unreadable = file;
        use.nestedTooDeep = nestedTooDeep;
        use.why = std::move(why);
    };
    // A started client counts even when no file of ours is found: its program may have registered
    // before the install was killed.
    if (CreatedFiles::startedClients().contains(manifest_.id)) return {.used = true, .unreadable = {}};
    if (auto file = skillFileURL()) {
        try {
            auto text = FileIO::readIfPresent(*file, {.budget = FileIO::configurationFileBudget});
            // A skill file that is not UTF-8, or not managed, does not count and is not treated as
            // unreadable either.
            if (text && Unicode::isValidUTF8(*text) && ManagedSkillFile::isManagedSkillText(*text)) {
                return {.used = true, .unreadable = {}};
            }
        } catch (const std::exception&) {
            cannotTell(*file);
        }
    }
    if (auto store = hookStore(entry)) {
        try {
            if (store->hasOwnedEntries()) return {.used = true, .unreadable = {}};
        } catch (const std::exception&) {
            cannotTell(store->location());
        }
    }
    // A "lirvex" of ours in any of the client's MCP files still runs the entry, whatever else the
    // client has, and uninstall still takes it out; it counts while it runs this entry or the
    // shim, which a person may have deleted by hand and the next install puts back.
    for (const auto& store : {registrationStore(entry), registryStore(entry), projectStore(entry)}) {
        if (!store) continue;
        const auto reading = readServers(*store);
        if (reading.unreadable) {
            cannotTell(store->fileURL(), reading.nestedTooDeep, reading.unreadable);
        } else if (const auto* server = reading.find(serverName); server != nullptr && runsOurs(*server, entry)) {
            return {.used = true, .unreadable = {}};
        }
    }
    if (overrides_.workspaceRegistry) {
        const auto workspace = workspaceRegistry();
        if (workspace.unreadable) {
            cannotTell(expanded(*overrides_.workspaceRegistry), workspace.nestedTooDeep, workspace.unreadable);
        } else {
            for (const auto& server : workspace.servers) {
                // Workspace entries count whatever their folder, top-level or per project.
                if (server.name == serverName && OurEntry::runs(server.command, entry)) return {.used = true, .unreadable = {}};
            }
        }
    }
    return use;
}

// Every server that runs the entry is listed, under any name, from each MCP file and from the
// workspace registry. Unreadable files add nothing. Workspace entries are listed under the
// registry file with no url.
std::vector<ManifestDrivenAdapter::EntryLeft> ManifestDrivenAdapter::entriesRunning(const StableEntryPath& entry) const {
    std::vector<EntryLeft> left;
    for (const auto& store : {registrationStore(entry), registryStore(entry), projectStore(entry)}) {
        if (!store) continue;
        for (auto& server : readServers(*store).servers) {
            if (runsOurs(server, entry)) left.push_back({store->fileURL(), std::move(server)});
        }
    }
    if (overrides_.workspaceRegistry) {
        for (const auto& server : workspaceRegistry().servers) {
            if (!OurEntry::runs(server.command, entry)) continue;
            left.push_back({expanded(*overrides_.workspaceRegistry), {server.name, server.command, server.arguments, std::nullopt}});
        }
    }
    return left;
}

bool ManifestDrivenAdapter::referencesEntry(const StableEntryPath& entry) const { return entryUse(entry).used; }

// --- The clients

std::optional<ManifestDrivenAdapter> adapterFor(std::string_view clientID) {
    // The alias is resolved first, then only manifests installable in the cn region are searched;
    // an unknown id gives none.
    std::string id(clientID);
    if (auto alias = aliases().find(clientID); alias != aliases().end()) id = alias->second;
    for (const auto& manifest : ProviderCatalog::installable(ProviderRegion::cn)) {
        if (manifest.id == id) return makeAdapter(manifest);
    }
    return std::nullopt;
}

std::vector<std::string> installableClientIDs() {
    std::vector<std::string> ids;
    for (const auto& manifest : ProviderCatalog::installable(ProviderRegion::cn)) ids.push_back(manifest.id);
    return ids;
}

std::vector<ManifestDrivenAdapter> installableAdapters() {
    std::vector<ManifestDrivenAdapter> adapters;
    for (const auto& manifest : ProviderCatalog::installable(ProviderRegion::cn)) adapters.push_back(makeAdapter(manifest));
    return adapters;
}

std::vector<AgentProviderManifest> catalogOnlyManifests() {
    auto manifests = ProviderCatalog::visible(ProviderRegion::cn);
    // Keeps the manifests visible in the cn region that have no assembly surface, leaving out the
    // generic MCP entry.
    std::erase_if(manifests, [](const AgentProviderManifest& manifest) {
        return manifest.hasAssemblySurface() || manifest.id == ProviderCatalog::genericMCP().id;
    });
    return manifests;
}

// --- Helpers

std::vector<std::string> expandCommandTemplate(const std::vector<std::string>& templateArguments, const std::string& name,
                                               const std::vector<std::string>& command) {
    // A placeholder must fill a whole element: "x{name}" stays literal. For example,
    // {"mcp","add","{name}","{command}"} with name n and command {e,"mcp"} gives
    // {"mcp","add","n","e","mcp"}.
    std::vector<std::string> result;
    for (const auto& element : templateArguments) {
        if (element == "{name}") {
            result.push_back(name);
        } else if (element == "{command}") {
            result.insert(result.end(), command.begin(), command.end());
        } else {
            result.push_back(element);
        }
    }
    return result;
}

// Lines are compared as a multiset, not in order. Each line of after uses up one equal line of
// before, or counts as added, and unused lines of before count as removed. For before "a\nb\nb"
// and after "b\nc", one b matches and c is added: "+1 −2 行". A moved line counts as unchanged.
std::string lineDiffSummary(std::string_view before, std::string_view after) {
    std::map<std::string_view, std::size_t> remaining;
    auto beforeLines = splitLines(before);
    for (auto line : beforeLines) ++remaining[line];
    std::size_t added = 0;
    std::size_t consumed = 0;
    for (auto line : splitLines(after)) {
        auto found = remaining.find(line);
        if (found != remaining.end() && found->second > 0) {
            --found->second;
            ++consumed;
        } else {
            ++added;
        }
    }
    return "+" + std::to_string(added) + " −" + std::to_string(beforeLines.size() - consumed) + " 行";
}

// Counts lines as splitLines does, so a trailing newline adds one: "a\nb\n" counts 3.
std::size_t lineCount(std::string_view text) { return splitLines(text).size(); }

}  // namespace lirvex
