/*
 * Parses the arguments of install, uninstall and verify, then hands the work to ProviderInstaller
 * or to one client's adapter. `run` checks the arguments in a fixed order: skill root, unknown
 * options, misplaced --plan, then the whole-list flow (--all or no client named), "generic", and
 * finally one named client. Only install and uninstall construct an InstallTurn, and they do so
 * just before the first change; plan and verify only read. The turn is a local in `run`, so it
 * stays held until that function returns, including while the uninstall callback runs.
 */
#include "lirvex/install/InstallCommand.h"

#include "lirvex/install/InstallTurn.h"
#include "lirvex/install/ProviderInstaller.h"
#include "lirvex/shared/CommandOptions.h"

#include "LirvexCore/platform/UserDefaults.h"
#include "LirvexCore/providers/ProviderCatalog.h"

#include <algorithm>
#include <ctime>

namespace lirvex {
namespace {


// The choices shown in usage messages: each installable client id, then "generic", separated by "
// | ".
std::string clientListText() {
    auto ids = installableClientIDs();
    ids.emplace_back("generic");
    return joined(ids, " | ");
}

// Any argument starting with "--" counts as an option, so a client id can never begin with it.
bool isOption(const std::string& argument) { return argument.starts_with("--"); }

// Whether another install or uninstall still held the turn after the wait; the line saying so is
// then written, and the command ends before it changes anything.
bool refused(const InstallTurn& turn, const CommandEnvironment& environment) {
    // A free turn lets the caller go on; a busy one is reported and the caller returns status 1.
    if (!turn.busy()) return false;
    environment.report(CommandEnvironment::programPrefix, turn.busyMessage());
    return true;
}

// A short local date and time, as a person reads it next to a session.
std::string shortDateTime(double seconds) {
    auto time = static_cast<std::time_t>(seconds);
    std::tm local {};
    ::localtime_r(&time, &local);
    // The format gives 16 characters, for example "2024-05-01 09:30", so 32 bytes leave room for
    // the terminating null.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// The client's most recently seen session of the last seven days.
std::optional<CollabSessionRow> latestSession(const std::string& providerID, const CommandEnvironment& environment) {
    // Returns the first row whose provider matches, in the order recentSessions gives; a failed
    // lookup counts as no rows, so the result is no session. The row is moved out of the temporary
    // vector.
    for (auto& row : ProviderInstaller::recentSessions(environment).value_or(std::vector<CollabSessionRow>{})) {
        if (row.provider == providerID) return std::move(row);
    }
    return std::nullopt;
}

}  // namespace

int InstallCommand::run(const std::string& mode, const std::vector<std::string>& arguments, CommandEnvironment& environment,
                        const std::function<void()>& afterUninstall) {
    // Wraps only uninstall results, so the callback runs after the uninstall while the turn is
    // still held, whatever status it returned.
    auto uninstalled = [&](int status) {
        if (afterUninstall) afterUninstall();
        return status;
    };
    auto clients = clientListText();
    bool json = hasFlag("--json", arguments);
    bool plan = hasFlag("--plan", arguments);
    bool notInstall = mode == "uninstall" || mode == "verify";

    std::vector<std::string> remaining = arguments;
    std::optional<std::string> skillRoot;
    // "--skill-root" and its value are removed before the option check, so neither counts as
    // unknown or positional. The next argument is always taken as the value, even if it begins
    // with "--".
    if (auto found = std::find(remaining.begin(), remaining.end(), "--skill-root"); found != remaining.end()) {
        if (found + 1 == remaining.end()) {
            environment.report(CommandEnvironment::programPrefix, "--skill-root 缺参数");
            return 2;
        }
        skillRoot = *(found + 1);
        remaining.erase(found, found + 2);
    }
    std::vector<std::string> positional;
    for (const auto& argument : remaining) {
        if (!isOption(argument)) positional.push_back(argument);
    }
    for (const auto& argument : remaining) {
        // Options are checked only after positionals are collected, but any unknown option still
        // ends with status 2 before anything runs.
        if (isOption(argument) && argument != "--all" && argument != "--json" && argument != "--plan") {
            environment.report(CommandEnvironment::programPrefix, "未知参数 " + argument);
            return 2;
        }
    }
    if (plan && notInstall) {
        environment.report(CommandEnvironment::programPrefix, "--plan 只属于 install：计划只算不写");
        return 2;
    }
    // With --all, any client names given are ignored and the flow covers every client.
    bool all = std::find(remaining.begin(), remaining.end(), "--all") != remaining.end();
    if (all || positional.empty()) {
        if (mode == "verify") {
            environment.report(CommandEnvironment::programPrefix, "verify 要点名一家：lirvex verify <" + clients + ">");
            return 2;
        }
        // A plan only computes and never writes, so it runs without the turn.
        if (plan) return ProviderInstaller::planAll(json, environment);
        const InstallTurn turn;
        if (refused(turn, environment)) return 1;
        // Each branch returns while `turn` is in scope; it is released when `run` returns.
        if (mode == "uninstall") return uninstalled(ProviderInstaller::uninstallAll(environment));
        return ProviderInstaller::installAll(json, environment);
    }

    const auto& clientID = positional.front();
    if (clientID == "generic") {
        if (notInstall || plan) {
            environment.report(CommandEnvironment::programPrefix, "generic 只有 install：它只打印片段，没有可拆可验可计划的东西");
            return 2;
        }
        const InstallTurn turn;
        if (refused(turn, environment)) return 1;
        // The skill root is used only here; every other flow accepts it and ignores it.
        return ProviderInstaller::printGenericSnippet(skillRoot, environment);
    }
    auto adapter = adapterFor(clientID);
    if (!adapter) {
        // A catalog client with no install adapter gets a message that names it and points to the
        // generic snippet instead of "unknown"; other ids keep the unknown text. Both end with
        // status 2.
        std::string text = "未知客户端「" + clientID + "」";
        for (const auto& manifest : ProviderCatalog::visible(ProviderRegion::cn)) {
            if (manifest.id == clientID) {
                text = manifest.displayName + " 没有一键接入面：lirvex install generic 取配置片段";
                break;
            }
        }
        environment.report(CommandEnvironment::programPrefix, text + "\n  可接入：" + clients);
        return 2;
    }
    // Verify and plan for one client also skip the turn.
    if (mode == "verify") return verifyOne(*adapter, environment);
    if (plan) return planOne(*adapter, json, environment);
    const InstallTurn turn;
    if (refused(turn, environment)) return 1;
    if (mode == "uninstall") return uninstalled(uninstallOne(*adapter, environment));
    return installOne(*adapter, json, environment);
}

int InstallCommand::installOne(const ManifestDrivenAdapter& adapter, bool json, const CommandEnvironment& environment) {
    // Progress output is turned off for --json so that only the JSON report is printed.
    ProviderInstaller::verbose = !json;
    auto stable = ProviderInstaller::ensureStableEntry(environment);
    auto entry = ProviderInstaller::currentEntry(environment);
    auto line = ProviderInstaller::clientReport(adapter);
    line.detected = true;
    // The line is marked detected first, so updateReady can judge it as a client that is present.
    ProviderInstaller::install(adapter, entry, line, environment);
    ProviderInstaller::completeLine(adapter, entry, line, environment);
    auto report = ProviderInstaller::mergedReport(entry, {line}, stable.warning, environment);
    // A report that could not be saved is only reported; it does not change the status.
    if (auto failure = report.save()) environment.report(CommandEnvironment::programPrefix, *failure);
    if (json) {
        ProviderInstaller::printReportJSON(report, environment);
    } else if (!adapter.manifest().isMCPOnly()) {
        environment.print(ProviderInstaller::agentsFallbackText);
    }
    // A warning about the stable entry fails the command even when the client line is ready.
    if (stable.warning) return 1;
    return line.ready ? 0 : 1;
}

int InstallCommand::planOne(const ManifestDrivenAdapter& adapter, bool json, const CommandEnvironment& environment) {
    ProviderInstaller::verbose = !json;
    auto entry = ProviderInstaller::planEntry();
    auto line = ProviderInstaller::clientReport(adapter);
    auto plan = adapter.plan(entry);
    if (json) {
        ProviderInstaller::planJSON({{line, plan}}, entry, environment);
    } else {
        ProviderInstaller::renderPlan(line, plan, environment);
    }
    return 0;
}

int InstallCommand::uninstallOne(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment) {
    // What this client's uninstall reads serves the look that follows at whether the shim is still used.
    auto client = adapter;
    client.rememberReadings();
    auto adapters = installableAdapters();
    for (auto& other : adapters) {
        if (other.manifest().id == client.manifest().id) other = client;
    }
    auto report = client.uninstall(ProviderInstaller::currentEntry(environment),
                                   ProviderInstaller::progressPrinter(environment));
    if (ProviderInstaller::verbose) {
        for (const auto& note : report.notes) environment.print(note);
    }
    // On any uninstall error the command stops here, so the Claude Code verified mark stays and
    // the report and shim are left as they were.
    if (!report.errors.empty()) {
        for (const auto& error : report.errors) environment.report(CommandEnvironment::programPrefix, error);
        return 1;
    }
    if (adapter.manifest().id == ProviderCatalog::claudeCode().id) {
        UserDefaults("app.lirvex.Lirvex").removeObject("LirvexClaudeIntegrationVerifiedAt");
    }
    ProviderInstaller::refreshReport(client, environment);
    // The status follows whether the clean-up of what no client uses any more succeeded.
    return ProviderInstaller::cleanUpIfUnused(environment, adapters) ? 0 : 1;
}

int InstallCommand::verifyOne(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment) {
    const auto& manifest = adapter.manifest();
    auto verification = adapter.verify(ProviderInstaller::currentEntry(environment));
    // Both optionals must be set; a client without a hook surface cannot be checked, and that is
    // status 1.
    if (!verification.hookInstalled || !verification.hookLocation) {
        environment.print("– " + manifest.displayName + " 未接 hook，无从自检");
        return 1;
    }
    bool verdict = *verification.hookInstalled;
    if (verdict) {
        environment.print("✓ hook 配置在场：" + *verification.hookLocation);
    } else {
        environment.print("✗ hook 配置不在场：" + *verification.hookLocation + "（先跑 lirvex install " + manifest.id + "）");
    }
    // The Skill counts toward the verdict only when the adapter reports on it.
    if (verification.skillPresent) {
        environment.print(*verification.skillPresent ? "✓ Lirvex Skill 在场" : "✗ Lirvex Skill 不在场");
        verdict = verdict && *verification.skillPresent;
    }
    auto session = latestSession(manifest.id, environment);
    // With no recent session the command returns 1 even when the configuration is in place, and it
    // lists the client's own activation steps.
    if (!session) {
        environment.print("✗ 近七天没有 " + manifest.displayName + " 会话经 hook 登记——hook 尚未真正执行过。");
        for (const auto& step : adapter.overrides().hookActivationSteps) environment.print("  · " + step);
        return 1;
    }
    std::string vendor;
    // The vendor id is shown only when it adds something, that is, when it differs from the
    // session id.
    if (session->vendorSessionID && *session->vendorSessionID != session->sessionID) {
        vendor = "（" + *session->vendorSessionID + "）";
    }
    environment.print("✓ hook 已生效：" + manifest.displayName + " 会话 " + session->sessionID + vendor + " 于 " +
                      shortDateTime(session->lastSeenAt) + " 经 SessionStart 登记（" + session->cwd + "）");
    return verdict ? 0 : 1;
}

}  // namespace lirvex
