/*
 * Runs the install, uninstall, plan and generic-snippet commands across every agent client.
 * installAll first makes the shim and hook contract current, then plans, applies and verifies each
 * detected installable adapter. It gathers one ClientReport per client, catalog-only ones
 * included, into an InstallReport that is saved and printed as text or JSON. uninstallAll removes
 * the integration only from clients whose files reference the current entry, and refreshes their
 * lines in the stored report. Only when every client came clean does it let cleanUpIfUnused remove
 * the shim, once no client's file can still run it. The file-wide `verbose` flag gates progress
 * and note output in all these functions.
 */
#include "lirvex/install/ProviderInstaller.h"

#include "lirvex/install/CreatedFiles.h"
#include "lirvex/shared/BuildStamp.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/ManagedSkillFile.h"
#include "lirvex/shared/ProgramLocation.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Lirvex.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/UserDefaults.h"
#include "LirvexCore/providers/ProviderCatalog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>

namespace lirvex::ProviderInstaller {

// In this file only installAll and planAll assign it, so uninstallAll and the cleanup functions
// print according to whatever the last of those left, or true by default.
bool verbose = true;

// Printed after the text-mode install report; the leading newline sets it apart from the report's
// last line.
const std::string_view agentsFallbackText =
    "\n"
    "—— 暂不支持一键接入的客户端，把下面三行粘进项目 AGENTS.md 即可达到同效 ——\n"
    "- 最终交付物写入用户已设置的桌面 Lirvex 文件夹；已有交付物更新原文件，不造重复副本\n"
    "- 重要产物（md/html/pdf/图片）生成后用 `lirvex <文件>` 打开给用户看\n"
    "- 每轮开始先跑 `lirvex annotations list --unread` 看用户的批注，用 `lirvex annotations get <id>` "
    "读全文；改完 .md 后登记一笔，处置结论可追加回线程，但不要改写用户的文字";

namespace {

constexpr std::string_view prefix = "lirvex: ";
// Seven days in seconds (7 × 24 × 3600), subtracted from environment.now() to give the lower bound
// of the recent-session window.
constexpr double sevenDays = 604800;
// Removed from the suite below when the client whose id matches ProviderCatalog::claudeCode() is
// uninstalled, so the stored verification time goes with the integration.
constexpr std::string_view claudeVerifiedKey = "LirvexClaudeIntegrationVerifiedAt";
constexpr std::string_view suiteName = "app.lirvex.Lirvex";

// Takes the first argument (empty when there are none), makes it absolute against the environment
// and resolves it. Starting through the shim or directly should then give one binary, which
// ensureStableEntry compares with the shim's target.
std::filesystem::path runningProgram(const CommandEnvironment& environment) {
    std::string first = environment.arguments.empty() ? std::string() : environment.arguments.front();
    return resolvedPath(environment.absolute(programPath(first)));
}

void printLines(const std::vector<std::string>& lines, const CommandEnvironment& environment) {
    for (const auto& line : lines) environment.print(line);
}

}  // namespace

// The returned callable holds `environment` by reference, so it must not outlive it. It reads
// `verbose` on each line, not when it is made.
ManifestDrivenAdapter::Progress progressPrinter(const CommandEnvironment& environment) {
    return [&environment](const std::string& line) {
        if (verbose) environment.print(line);
    };
}

StableEntryPath currentEntry(const CommandEnvironment& environment) {
    return StableEntryPath::resolve(runningProgram(environment).string());
}

// The second field marks the entry as the shim, which planJSON prints as "entry_is_shim" even
// before the link exists.
StableEntryPath planEntry() { return {HookInstallPath::shimEntryURL().string(), true}; }

// Writes nothing when the link is already current; otherwise it makes the link between the
// CreatedFiles bracket, so new folders are recorded. A failure to record is reported but does not
// stop the run. When the link cannot be made, the warning is returned and the contract is left
// alone.
StableEntryOutcome ensureStableEntry(const CommandEnvironment& environment) {
    auto binary = runningProgram(environment);
    // A link already pointing here stays as it is, so a repeated install changes nothing on disk.
    auto shim = HookInstallPath::shimEntryURL();
    // The access check runs only when the link's target matches, and requires the shim to be
    // executable, not just present.
    bool linked = StableEntryPath::shimTarget() == binary && ::access(shim.c_str(), X_OK) == 0;
    if (linked) StableEntryPath::removeStaleTemporaries();
    auto pending = CreatedFiles::beforeWriting(shim, CreatedFiles::Recording::foldersOnly);
    bool made = linked || StableEntryPath::ensureShim(binary);
    // Runs even when nothing was written (linked is true), closing the record opened above.
    if (auto failure = CreatedFiles::afterWriting(pending, false)) environment.report(prefix, *failure);
    if (!made) {
        // Both reported here and returned: installAll stores it as the report's error, and
        // printGenericSnippet turns it into exit status 1.
        auto warning = "无法建立 " + shim.string() + "，MCP 与 hook 会退回本次二进制的绝对路径，换构建后需重跑本命令";
        environment.report(prefix, warning);
        return {.warning = warning};
    }
    HookInstallPath::Contract contract{binary.string(), std::string(Lirvex::version), BuildStamp::current()};
    // Rewritten when any of path, version or build stamp differs, so a new build at the same path
    // still updates the contract; a failed write is only reported.
    if (HookInstallPath::readContract() != contract) {
        std::string failure;
        if (!HookInstallPath::writeContract(binary, contract.version, contract.stamp, &failure)) {
            environment.report(prefix, "hook 契约没有写成：" + failure);
        }
    }
    return {};
}

std::vector<std::string> regionNames(const std::set<ProviderRegion>& regions) {
    std::vector<std::string> names;
    for (auto region : regions) names.emplace_back(rawValue(region));
    // Sorting by the raw names gives alphabetical output, independent of how the set orders
    // ProviderRegion values.
    std::sort(names.begin(), names.end());
    return names;
}

// MCP-only manifests have no skill or hook to install, so those items start as unsupported; for
// the others they stay unknown until completeLine copies the verification in.
ClientReport clientReport(const ManifestDrivenAdapter& adapter) {
    const auto& manifest = adapter.manifest();
    auto detection = adapter.detect();
    ClientReport line;
    line.id = manifest.id;
    line.title = manifest.displayName;
    line.detected = detection.detected;
    line.binary = detection.executablePath;
    line.family = manifest.isMCPOnly() ? "generic" : "adapter";
    auto notHere = manifest.isMCPOnly() ? ProviderItemStatus::unsupported : ProviderItemStatus::unknown;
    line.mcp = ProviderItemStatus::unknown;
    line.skill = notHere;
    line.hook = notHere;
    line.regions = regionNames(manifest.regions);
    return line;
}

// Three outcomes: none when the database file does not exist, an empty list when opening or
// querying throws, and otherwise the rows newer than now minus seven days.
std::optional<std::vector<CollabSessionRow>> recentSessions(const CommandEnvironment& environment) {
    try {
        CollabStore store(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend, sessionIsAlive);
        // Asking would create the database; with none no session has been seen.
        if (!store.databaseExists()) return std::nullopt;
        return store.sessions(environment.now() - sevenDays);
    } catch (const std::exception&) {
        return std::vector<CollabSessionRow>{};
    }
}

std::optional<bool> hookActivated(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment) {
    auto sessions = recentSessions(environment);
    // A missing database leaves hookActivated unset; an unreadable one gives false, since the list
    // is then empty.
    if (!sessions) return std::nullopt;
    // True as soon as any recent row's provider equals the manifest id.
    return std::any_of(sessions->begin(), sessions->end(),
                       [&](const CollabSessionRow& row) { return row.provider == adapter.manifest().id; });
}

// `applied` is set even when the apply step reported errors; each error goes both to standard
// error and into the line.
void install(const ManifestDrivenAdapter& adapter, const StableEntryPath& entry, ClientReport& line,
             const CommandEnvironment& environment) {
    auto plan = adapter.plan(entry);
    auto report = adapter.apply(plan.steps, entry);
    if (verbose) printLines(report.notes, environment);
    for (const auto& error : report.errors) {
        environment.report(prefix, error);
        line.errors.push_back(error);
    }
    line.applied = true;
}

void completeLine(const ManifestDrivenAdapter& adapter, const StableEntryPath& entry, ClientReport& line,
                  const CommandEnvironment& environment) {
    auto verification = adapter.verify(entry);
    line.mcp = verification.mcp;
    line.skill = verification.skill;
    line.hook = verification.hook;
    line.residualSteps = verification.residualSteps;
    // Left as it was for clients whose manifest has no hook surface.
    if (adapter.manifest().hookSurface) line.hookActivated = hookActivated(adapter, environment);
    // Comes last because readiness is derived from the three items just copied.
    line.updateReady();
}

InstallReport mergedReport(const StableEntryPath& entry, const std::vector<ClientReport>& clients,
                           const std::optional<std::string>& error, const CommandEnvironment& environment) {
    return InstallReport::merged(HookInstallPath::installReportURL(), entry.path, entry.isShim, clients, error,
                                 environment.now());
}

// Re-verifies one client without installing and merges only its line into the saved report; a save
// failure is reported, not returned.
void refreshReport(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment) {
    auto entry = currentEntry(environment);
    auto line = clientReport(adapter);
    completeLine(adapter, entry, line, environment);
    if (auto failure = mergedReport(entry, {line}, std::nullopt, environment).save()) environment.report(prefix, *failure);
}

ClientReport catalogReport(const AgentProviderManifest& manifest, bool json, const CommandEnvironment& environment) {
    ClientReport line;
    line.id = manifest.id;
    line.title = manifest.displayName;
    // All three items are unsupported because the installer touches no configuration for these
    // clients; the note appended after the manifest's own residual steps says so.
    line.mcp = line.skill = line.hook = ProviderItemStatus::unsupported;
    line.residualSteps = manifest.residualSteps;
    line.residualSteps.emplace_back("这家的配置路径尚未在本机实测，安装器暂时不动它；批注先由 agent 自己经 MCP 取。");
    line.family = "catalog";
    line.regions = regionNames(manifest.regions);
    if (!json) environment.print("· " + manifest.displayName + "：暂无可自动接入的配置面，跳过");
    return line;
}

std::vector<ClientReport> catalogReports(bool json, const CommandEnvironment& environment) {
    std::vector<ClientReport> lines;
    for (const auto& manifest : catalogOnlyManifests()) lines.push_back(catalogReport(manifest, json, environment));
    return lines;
}

void printReportJSON(const InstallReport& report, const CommandEnvironment& environment) {
    environment.print(report.encoded());
}

void printReport(const InstallReport& report, const CommandEnvironment& environment) {
    environment.output->write(report.text(HookInstallPath::installReportURL()));
}

// ensureStableEntry runs before currentEntry so the entry seen by every client is the shim just
// made. Undetected clients still get a line, and catalog-only lines follow the installable ones.
int installAll(bool json, const CommandEnvironment& environment) {
    verbose = !json;
    auto stable = ensureStableEntry(environment);
    auto entry = currentEntry(environment);
    std::vector<ClientReport> clients;
    for (const auto& adapter : installableAdapters()) {
        auto line = clientReport(adapter);
        if (!line.detected) {
            if (!json) environment.print("· " + line.title + "：未检测到，跳过");
        } else {
            if (!json) environment.print("▶ " + line.title);
            install(adapter, entry, line, environment);
            completeLine(adapter, entry, line, environment);
        }
        clients.push_back(std::move(line));
    }
    for (auto& line : catalogReports(json, environment)) clients.push_back(std::move(line));

    // The stable-entry warning, if any, is stored as the report's error.
    auto report = InstallReport::make(entry.path, entry.isShim, std::move(clients), stable.warning, environment.now());
    report.updateReady();
    if (auto failure = report.save()) environment.report(prefix, *failure);
    if (json) {
        printReportJSON(report, environment);
    } else {
        printReport(report, environment);
        if (report.detectedCount == 0) {
            environment.print("未检测到可接入的 AI 客户端（" + joined(installableClientIDs(), " / ") +
                              "）。名单外的客户端：lirvex install generic 取配置片段。");
        }
        environment.print(agentsFallbackText);
    }
    // 1 only when at least one client was detected and the report is not ready; with none detected
    // it returns 0, for example 0 detected → 0, 2 detected with one not ready → 1.
    return report.detectedCount > 0 && !report.ready ? 1 : 0;
}

int uninstallAll(const CommandEnvironment& environment) {
    // One look at each client's files serves the whole run: a client's file can be very large.
    auto adapters = installableAdapters();
    for (auto& adapter : adapters) adapter.rememberReadings();
    int status = 0;
    for (const auto& adapter : adapters) {
        // Resolved again for each adapter rather than once before the loop.
        auto entry = currentEntry(environment);
        if (!adapter.referencesEntry(entry)) continue;
        if (verbose) environment.print("▶ " + adapter.manifest().displayName);
        auto report = adapter.uninstall(entry, progressPrinter(environment));
        if (verbose) printLines(report.notes, environment);
        // A client with errors keeps its stored report line and any defaults key, and makes the
        // run fail; the loop moves on to the next client.
        if (!report.errors.empty()) {
            for (const auto& error : report.errors) environment.report(prefix, error);
            status = 1;
            continue;
        }
        if (adapter.manifest().id == ProviderCatalog::claudeCode().id) {
            UserDefaults(std::string(suiteName)).removeObject(claudeVerifiedKey);
        }
        refreshReport(adapter, environment);
    }
    // What killed installs left beside the files of clients that hold nothing of ours any more.
    for (const auto& adapter : adapters) adapter.removeStaleTemporaries(currentEntry(environment));
    // The shim is never removed after a failure, so cleanUpIfUnused is skipped and only the
    // installer's own temporaries go.
    if (status != 0) {
        // A client that could not be cleaned may still run the shim.
        removeOwnStaleTemporaries();
        return status;
    }
    return cleanUpIfUnused(environment, adapters) ? 0 : 1;
}

void removeOwnStaleTemporaries() {
    StableEntryPath::removeStaleTemporaries();
    // The shim's temporaries are handled by StableEntryPath; these three are the contract, the
    // install report and the record of created files.
    for (const auto& file : {HookInstallPath::contractURL(), HookInstallPath::installReportURL(), CreatedFiles::recordURL()}) {
        FileIO::removeStaleTemporariesBeside(file);
    }
}

bool cleanUpIfUnused(const CommandEnvironment& environment) { return cleanUpIfUnused(environment, installableAdapters()); }

// Order matters: any client still using the entry ends the check with true and the shim kept. An
// unreadable file stops removal with false only when no client was seen using it. Entries a person
// keeps that still run the shim keep it too (true). Only then are the shim, the recorded leftovers
// and the report removed.
bool cleanUpIfUnused(const CommandEnvironment& environment, const std::vector<ManifestDrivenAdapter>& adapters) {
    // What killed installs left beside the shim and the installer's own files goes whatever comes
    // of the shim.
    removeOwnStaleTemporaries();
    auto entry = currentEntry(environment);
    std::optional<ManifestDrivenAdapter::EntryUse> unreadable;
    for (const auto& adapter : adapters) {
        auto use = adapter.entryUse(entry);
        if (use.used) return true;
        // Only the first unreadable file is kept for the message; later ones are still searched
        // for a use.
        if (!unreadable && use.unreadable) unreadable = use;
    }
    const auto shim = HookInstallPath::shimEntryURL().string();
    if (unreadable) {
        const auto file = unreadable->unreadable->string();
        // The depth limit printed comes from JSONReader::maximumDepth, so the message follows any
        // change to it.
        if (unreadable->nestedTooDeep) {
            // Nothing in the file is wrong: it is only deeper than lirvex reads.
            environment.report(prefix, file + " 嵌套超过 " + std::to_string(JSONReader::maximumDepth) +
                                           " 层，lirvex 读不了，无法确认它是否还指向 " + shim + "：软链与契约保留");
        } else {
            environment.report(prefix, unreadable->why.value_or("读不懂 " + file) + "，无法确认它是否还指向 " + shim +
                                           "：软链与契约保留。请先改正这个文件，再运行一次 lirvex uninstall");
        }
        return false;
    }
    // An entry the person keeps, under another name, still runs the shim: it stays for it.
    bool kept = false;
    // Every kept entry is printed, not only the first one found.
    for (const auto& adapter : adapters) {
        for (const auto& left : adapter.entriesRunning(entry)) {
            kept = true;
            if (verbose) {
                environment.print("· " + left.file.string() + " 中的 " + left.server.name + " 仍指向 Lirvex 的入口（" +
                                  left.server.runs() + "），软链与契约为它保留");
            }
        }
    }
    if (kept) return true;
    // removeShim returns a message only on failure; the leftovers and report then stay as well.
    if (auto failure = StableEntryPath::removeShim()) {
        environment.report(prefix, "软链没有移除：" + *failure);
        return false;
    }
    CreatedFiles::removeLeftovers();
    // Removal errors such as a report that never existed are ignored.
    std::error_code ignored;
    std::filesystem::remove(HookInstallPath::installReportURL(), ignored);
    if (verbose) environment.print("✓ 没有其他客户端在用，软链与契约已清理");
    return true;
}

// Uses planEntry so plans name the shim even before it exists. It neither calls ensureStableEntry
// nor applies any plan, and returns 0 whatever the plans hold.
int planAll(bool json, const CommandEnvironment& environment) {
    verbose = !json;
    auto entry = planEntry();
    std::vector<PlanItem> items;
    for (const auto& adapter : installableAdapters()) {
        auto line = clientReport(adapter);
        if (!line.detected) {
            if (!json) environment.print("· " + line.title + "：未检测到，跳过");
            // Undetected and catalog clients carry no plan, so planJSON writes only their id,
            // title and detected.
            items.push_back({std::move(line), std::nullopt});
            continue;
        }
        auto plan = adapter.plan(entry);
        if (!json) renderPlan(line, plan, environment);
        items.push_back({std::move(line), std::move(plan)});
    }
    for (auto& line : catalogReports(json, environment)) items.push_back({std::move(line), std::nullopt});
    if (json) planJSON(items, entry, environment);
    return 0;
}

void renderPlan(const ClientReport& line, const ProviderPlan& plan, const CommandEnvironment& environment) {
    environment.print("▶ " + line.title + "（" + (plan.hasChanges() ? "有改动" : "无改动") + "）");
    printLines(plan.textLines(), environment);
}

void planJSON(const std::vector<PlanItem>& items, const StableEntryPath& entry, const CommandEnvironment& environment) {
    auto clients = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json client = {{"id", item.line.id}, {"title", item.line.title}, {"detected", item.line.detected}};
        if (item.plan) {
            auto plan = item.plan->jsonObject();
            client["has_changes"] = item.plan->hasChanges();
            // Steps are copied only when the plan's own JSON has them; "has_changes" is always
            // written for a planned client.
            if (plan.contains("steps")) client["steps"] = plan["steps"];
        }
        clients.push_back(std::move(client));
    }
    nlohmann::json document = {
        {"schema", 1}, {"entry", entry.path}, {"entry_is_shim", entry.isShim}, {"clients", std::move(clients)}};
    // Pretty-printed, with slashes not escaped, so paths in the steps read as written.
    environment.print(JSONWriter::write(document, {.pretty = true, .escapeSlashes = false}));
}

std::string genericSnippet(const std::string& entryPath) {
    // The entry path goes through JSONWriter::quote, so it lands in the snippet as a proper JSON
    // string; every other part of the snippet is fixed text.
    return R"({"mcpServers":{"lirvex":{"command":)" + JSONWriter::quote(entryPath, false) + R"(,"args":["mcp"]}}})";
}

int printGenericSnippet(const std::optional<std::string>& skillRoot, const CommandEnvironment& environment) {
    // Made first so the snippet names the shim when it could be linked, else this binary's
    // resolved path.
    auto stable = ensureStableEntry(environment);
    auto entry = currentEntry(environment);
    environment.print("把下面这段粘进客户端的 MCP 配置（mcpServers 对象里只加 lirvex 一个键）：");
    environment.print(genericSnippet(entry.path));
    environment.print("档位为「等 AI 自己来取」：没有批注 hook，让 agent 每轮开始跑一次 `lirvex annotations list --unread`。");
    if (skillRoot) {
        // A leading "~" is expanded before the path is made absolute against the environment.
        auto root = environment.absolute(environment.expandingTilde(*skillRoot));
        auto file = root / CollabProtocol::skillDirectoryName / CollabProtocol::skillFileName;
        auto content = CollabProtocol::renderSkill(ProviderCatalog::genericMCP()).content;
        try {
            // True means the file was written; false means the managed Skill was already there and
            // is left as it is.
            if (ManagedSkillFile::writeManagedSkill(content, file)) {
                environment.print("✓ Lirvex Skill 已装进 " + file.string());
            } else {
                environment.print("✓ Lirvex Skill 已在 " + file.string() + "，跳过");
            }
            // Checked on the text as given, not on the expanded path.
            if (skillRoot->ends_with(".agents/skills")) {
                environment.print("  注意：~/.agents/skills 是跨客户端共享根，装在这里的 Skill 会进所有读它的客户端的上下文。");
            }
        } catch (const std::exception& error) {
            environment.report(prefix, "Skill 安装失败：" + std::string(error.what()));
        }
    }
    return stable.warning ? 1 : 0;
}

}  // namespace lirvex::ProviderInstaller
