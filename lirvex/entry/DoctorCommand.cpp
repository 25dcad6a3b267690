/*
 * Runs the end-to-end self-check behind `lirvex doctor`. Each check function returns one Check
 * with a status and a one-line detail, and run gathers them in a fixed order. It prints them
 * either as marked text lines or as one JSON document. The bridge probe's capability table
 * supplies the reader's SQLite version to the SQLite check, and only an ok bridge lets the wake
 * probe subscribe. Probes that can block run on a worker thread through awaitProbe and bound
 * themselves with socket timeouts. Any fail makes the exit code 1; warn and skip never do.
 */
#include "lirvex/entry/DoctorCommand.h"

#include "lirvex/commands/WakeCommand.h"
#include "lirvex/commands/WakeStatus.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/install/ProviderInstaller.h"
#include "lirvex/shared/BridgeClient.h"
#include "lirvex/shared/BridgeConnection.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/StableEntryPath.h"

#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/ReviewSwitch.h"
#include "LirvexCore/foundation/SQLiteRuntime.h"
#include "LirvexCore/platform/JSONReader.h"
#include "LirvexCore/platform/UnixSocket.h"
#include "LirvexCore/providers/ProviderCatalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

namespace lirvex::DoctorCommand {
namespace {

using json = nlohmann::json;
using Status = Check::Status;

// The limit for each single exchange of the wake probe: the subscription send and each of the two
// status queries get 3 s apiece.
constexpr double probeStepSeconds = 3;

// Runs a probe away from the calling thread, which waits for it; the probes bound themselves, so
// the wait needs no limit of its own. Nothing when the probe ended without an outcome.
template <class T>
std::optional<T> awaitProbe(const std::function<T()>& probe) {
    // The worker writes the box and the caller reads it only after join, so no lock is needed and
    // no outcome can arrive after the return.
    std::optional<T> box;
    std::thread worker([&] {
        try {
            // An exception of any type, not only std::exception, is swallowed here, so the caller
            // can treat an empty box as "no outcome".
            box = probe();
        } catch (...) {
            // The box stays empty: the caller reports that no outcome came.
        }
    });
    worker.join();
    return box;
}

std::string_view mark(Status status) {
    switch (status) {
    case Status::ok: return "✓";
    case Status::warn: return "!";
    case Status::fail: return "✗";
    case Status::skip: return "–";
    }
    // Reached only for a value outside the four enumerators, because the switch returns for each
    // of them.
    return "?";
}

// Strips only spaces and tabs at both ends; for example " a b\t" gives "a b", and text made only
// of those characters gives an empty string.
std::string trimmedSpacesAndTabs(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string stampText(const BuildStamp& stamp) {
    return stamp.version + " (" + stamp.build + ") @ " + stamp.bundlePath;
}

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The capability table turned into the bridge check.
Check capabilityCheck(const json& result) {
    // The check starts ok, and only a "degraded" status turns it into a fail.
    Check check{"bridge", "MCP 桥", Status::ok, "", {}};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = result.find(key);
        if (found == result.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // A missing or non-string status becomes "?", which is not "degraded", so such a table still
    // passes.
    std::string status = text("status").value_or("?");
    if (status == "degraded") {
        check.status = Status::fail;
        check.detail = "能力表 degraded（构建漂移）：" + text("recovery").value_or("");
        return check;
    }
    auto actions = result.find("actions");
    // A missing or non-array "actions" entry counts as 0 actions rather than failing the check.
    std::size_t actionCount = actions != result.end() && actions->is_array() ? actions->size() : 0;
    std::string defaultOpen;
    if (auto presentation = result.find("presentation"); presentation != result.end() && presentation->is_object()) {
        auto flag = presentation->find("default_open");
        if (flag != presentation->end() && flag->is_boolean()) {
            defaultOpen = flag->get<bool>() ? "产物默认打开：开" : "产物默认打开：关";
        }
    }
    // When defaultOpen stays empty, the detail would end in a space after "个动作"; trimming removes
    // it.
    check.detail = trimmedSpacesAndTabs("get_capabilities 应答，" + std::to_string(actionCount) + " 个动作 " + defaultOpen);
    return check;
}

}  // namespace

json Check::jsonObject() const {
    // The status is written as its raw value from RawValueTable, one of "ok", "warn", "fail" or
    // "skip".
    json object = {{"id", id}, {"title", title}, {"status", rawValue(status)}, {"detail", detail}};
    if (!facts.empty()) object["facts"] = facts;
    return object;
}

std::string socketPath(const CommandEnvironment& environment) { return WakeCommand::socketPath(environment); }

// Both a missing own stamp and a missing contract give skip. Only a vanished contract binary or
// differing stamps give fail.
Check buildCheck(const std::optional<BuildStamp>& own) {
    Check check{"build", "构建身份", Status::skip, "", {}};
    if (!own) {
        check.detail = "本 CLI 不在任何 Lirvex.app 里（裸跑的开发二进制），不比对";
        return check;
    }
    auto contract = HookInstallPath::readContract();
    if (!contract) {
        check.detail = "Lirvex 还没启动过（无契约文件），启动一次后重跑";
        return check;
    }
    // The bundle as it is now: an update in place since the contract was written counts.
    auto app = BuildStamp::fromExecutablePath(contract->binary);
    // A contract whose binary path no longer yields a stamp is a fail, not a skip, because the app
    // once started and recorded it.
    if (!app) {
        check.status = Status::fail;
        check.detail = "契约记录的 Lirvex 已不在：" + contract->binary + "；启动当前 Lirvex 一次即可修正";
        return check;
    }
    // The two stamps are compared with BuildStamp's own equality, so which fields count is decided
    // there.
    if (*app == *own) {
        check.status = Status::ok;
        check.detail = "CLI 与 App 同一份构建：" + stampText(*own);
    } else {
        check.status = Status::fail;
        check.detail = "CLI " + stampText(*own) + " 与 App 记录 " + stampText(*app) + " 不是同一份：重启 agent 会话，或重跑 lirvex install";
    }
    return check;
}

Check entryCheck(const CommandEnvironment& environment) {
    // The check starts as fail, and only the branch where the entry is a shim with a resolvable
    // target sets ok.
    Check check{"entry", "稳定入口", Status::fail, "", {}};
    auto entry = ProviderInstaller::currentEntry(environment);
    // Where the link leads is not compared with this program: agents run the link, whatever it
    // names, and the build check speaks to which build that is.
    if (auto target = StableEntryPath::shimTarget(); entry.isShim && target) {
        check.status = Status::ok;
        check.detail = entry.path + " → " + target->string();
        return check;
    }
    check.detail = "软链 " + (HookInstallPath::shimDirectoryURL() / "lirvex").string() + " 不在或不可执行：跑一次 lirvex install";
    return check;
}

BridgeProbe bridgeCheck(const CommandEnvironment& environment) {
    const std::string path = socketPath(environment);
    struct stat status {};
    // A missing socket gives skip with no capabilities. run then sees a non-ok bridge and skips
    // the wake check as well.
    if (::stat(path.c_str(), &status) != 0) {
        return {{"bridge", "MCP 桥", Status::skip, "Lirvex 未运行（" + path + " 不在）", {}}, std::nullopt};
    }
    // One attempt with a 3 s connect and an 8 s response limit, and launchesApp false, so a
    // stopped reader is never started.
    BridgeClient::Configuration configuration{
        .socketPath = path, .retryAttempts = 1, .connectTimeout = 3, .responseTimeout = 8, .launchesApp = false};
    using Outcome = std::variant<json, std::string>;
    // Errors from send come back as the string alternative. An empty outcome therefore means an
    // exception that was not a std::exception.
    auto outcome = awaitProbe<Outcome>([&]() -> Outcome {
        try {
            return BridgeClient::send("get_capabilities", json::object(), configuration, environment);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    if (!outcome) return {{"bridge", "MCP 桥", Status::fail, "未得到应答", {}}, std::nullopt};
    if (auto* error = std::get_if<std::string>(&*outcome)) {
        return {{"bridge", "MCP 桥", Status::fail, "socket 在但连不上：" + *error, {}}, std::nullopt};
    }
    const json& result = std::get<json>(*outcome);
    // The raw table is returned alongside the check so that run can read "sqlite_version" from it.
    return {capabilityCheck(result), result};
}

SQLiteFacts SQLiteFacts::current() {
    return {SQLiteRuntime::version(), std::string(SQLiteRuntime::headerVersion),
            std::string(SQLiteRuntime::baselineVersion), SQLiteRuntime::meetsBaseline(), SQLiteRuntime::isBundledBuild()};
}

Check sqliteCheck(const std::optional<std::string>& appVersion, const SQLiteFacts& runtime) {
    Check check{"sqlite", "SQLite 版本", Status::ok, "", {}};
    // The facts map holds only strings, so the bundled flag is written as "true" or "false".
    check.facts = {{"cli_version", runtime.version},
                   {"baseline", runtime.baselineVersion},
                   {"bundled", runtime.isBundledBuild ? "true" : "false"}};
    if (appVersion) check.facts["app_version"] = *appVersion;

    std::string kind = runtime.isBundledBuild ? "随包 CSQLite" : "非随包构建（头文件 " + runtime.headerVersion + "）";
    std::vector<std::string> parts{"CLI " + runtime.version + "（" + kind + "）",
                                   appVersion ? "App " + *appVersion : "App 未运行，未比对",
                                   "基线 " + runtime.baselineVersion};
    std::vector<std::string> problems;
    if (!runtime.meetsBaseline) {
        problems.push_back("低于基线 " + runtime.baselineVersion + "（WAL-reset 修复版），多进程并发写有损坏风险");
    }
    // Differing versions give the mismatch warning. The app's own baseline is tested only when its
    // version equals the CLI's, and a version that does not parse adds no problem.
    if (appVersion && *appVersion != runtime.version) {
        problems.emplace_back("App 与 CLI 链接的 SQLite 不是同一份，重跑 lirvex install 并重启 agent 会话");
    } else if (appVersion) {
        auto number = SQLiteRuntime::versionNumber(*appVersion);
        if (number && !SQLiteRuntime::meetsBaseline(*number)) problems.push_back("App 低于基线 " + runtime.baselineVersion);
    }
    check.detail = joined(parts, " · ");
    // Problems only raise the status to warn, never to fail, so SQLite can never fail the run.
    if (!problems.empty()) {
        check.status = Status::warn;
        check.detail += "；" + joined(problems, "；");
    }
    return check;
}

Check clientCheck(const ClientReport& client) {
    Check check{"client:" + client.id, client.title, Status::ok, "", {}};
    // One blocking item among MCP, Skill and hook fails the whole client, yet the detail still
    // lists all three statuses.
    const auto& blocking = blockingProviderItemStatuses();
    for (auto item : {client.mcp, client.skill, client.hook}) {
        if (blocking.contains(item)) check.status = Status::fail;
    }
    check.detail = "MCP " + std::string(rawValue(client.mcp)) + " · Skill " + std::string(rawValue(client.skill)) +
                   " · hook " + std::string(rawValue(client.hook));
    // An absent hookActivated adds nothing; true and false each add their own phrase.
    if (client.hookActivated) check.detail += *client.hookActivated ? " · hook 已生效" : " · hook 尚未真正执行过";
    if (check.status == Status::fail) check.detail += "（跑 lirvex install " + client.id + " 修正）";
    if (!client.residualSteps.empty()) check.detail += "；还需：" + joined(client.residualSteps, "；");
    return check;
}

std::vector<Check> clientChecks(const CommandEnvironment& environment) {
    std::vector<Check> checks;
    auto entry = ProviderInstaller::currentEntry(environment);
    for (const auto& adapter : installableAdapters()) {
        auto client = ProviderInstaller::clientReport(adapter);
        // Undetected clients are left out entirely instead of being reported as skip.
        if (!client.detected) continue;
        // The installer's own verification, so doctor and `lirvex verify` never disagree.
        ProviderInstaller::completeLine(adapter, entry, client, environment);
        checks.push_back(clientCheck(client));
    }
    // With no detected client, a single skip stands in for the whole group.
    if (checks.empty()) checks.push_back({"clients", "AI 客户端", Status::skip, "本机未检测到可接入的客户端", {}});
    return checks;
}

// Request id 2. Unlike isArmedWithin, it neither stats the socket nor requires "ok". An unparsable
// reply or any std::exception gives nothing.
std::optional<bool> wakeStatus(const std::string& sessionID, const std::string& socketPath) {
    try {
        std::string line =
            JSONWriter::write(json{{"id", 2}, {"method", "wake.status"}, {"params", {{"session_id", sessionID}}}}) + "\n";
        // Connecting, sending and the answer share one limit.
        auto reply = BridgeConnection::exchangeLine(socketPath, line, probeStepSeconds);
        auto answer = JSONReader::parse(reply);
        if (!answer) return std::nullopt;
        return WakeStatusQuery::armedInAnswer(*answer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Check probeWake(const std::string& sessionID, const std::string& socketPath, const std::string& workingDirectory) {
    Check check{"wake", "唤醒通道", Status::fail, "", {}};
    // Closed on every way out (the destructor), and earlier on purpose to see the reader drop it.
    UnixSocket subscription;
    try {
        std::string line = JSONWriter::write(json{
                               {"id", 1},
                               {"method", "wake.subscribe"},
                               {"params", {{"session_id", sessionID}, {"provider", "doctor"}, {"cwd", workingDirectory}}},
                           }) +
                           "\n";
        // Nothing is read from this connection: it only has to stay open while the status is asked.
        BridgeConnection::connectAndSend(subscription, socketPath, line, probeStepSeconds);
    } catch (const std::exception& error) {
        check.detail = std::string("订阅发不出去：") + error.what();
        return check;
    }
    // A fixed 0.2 s pause before the first query, with no retry. The limits add up to the 9.5 s in
    // the header: 3 + 0.2 + 3 + 0.3 + 3.
    sleepSeconds(0.2);
    auto first = wakeStatus(sessionID, socketPath);
    if (!first) {
        check.detail = "wake.status 无应答";
        return check;
    }
    // An answer that says not armed after the subscription was sent fails the probe before the
    // socket is closed.
    if (!*first) {
        check.detail = "订阅发出后 wake.status 仍报未 arm";
        return check;
    }
    // The explicit close precedes the second query, and 0.3 s pass before that query is asked.
    subscription.close();
    sleepSeconds(0.3);
    // Comparing the optional with false holds only for an answer that says not armed; no answer at
    // all counts as a failure here.
    if (wakeStatus(sessionID, socketPath) == false) {
        check.status = Status::ok;
        check.detail = "订阅可建、断连即清（会话 " + sessionID + "）";
    } else {
        check.detail = "断开后订阅未被清理，载荷可能投给陌生进程（#520）";
    }
    return check;
}

Check wakeCheck(bool appReachable, const CommandEnvironment& environment) {
    if (!appReachable) return {"wake", "唤醒通道", Status::skip, "Lirvex 未运行，无从订阅", {}};
    // A session of its own, so no real agent's wake is touched.
    const std::string sessionID = "doctor-" + std::to_string(::getpid());
    const std::string path = socketPath(environment);
    const std::string folder = environment.workingDirectory.string();
    // probeWake catches std::exception itself. Only other exceptions reach awaitProbe and give
    // "未得到结果".
    auto check = awaitProbe<Check>([&] { return probeWake(sessionID, path, folder); });
    if (!check) return {"wake", "唤醒通道", Status::fail, "未得到结果", {}};
    return *check;
}

Check contractCheck() {
    bool defaultOpen = PresentationSwitch().isEnabled();
    bool reviewEnabled = ReviewSwitch().isEnabled();
    // Rendered for the Claude Code provider with two zero counts and a placeholder session ID.
    // Nothing comes back when both switches are off.
    auto text = CollabProtocol::renderSessionContract(defaultOpen, reviewEnabled, 0, 0, std::string("<会话 id>"),
                                                      ProviderCatalog::claudeCode().id);
    if (!text) return {"contract", "会话契约", Status::skip, "「AI 审阅」与「产物默认打开」都关着，会话上线时不注入", {}};
    return {"contract", "会话契约", Status::ok, *text, {}};
}

Check sessionsCheck(const CommandEnvironment& environment) {
    Check check{"sessions", "会话登记", Status::skip, "", {}};
    // Nothing at all means the central store is absent, while an empty list means no session
    // registered in the last seven days.
    auto rows = ProviderInstaller::recentSessions(environment);
    if (!rows) {
        check.detail = "中央库不在（Lirvex 还没启动过）";
        return check;
    }
    if (rows->empty()) {
        check.detail = "近七天没有会话经 SessionStart 登记；新开一个 agent 会话后重跑即可看到";
        return check;
    }
    // std::map orders providers by name; for example rows claude, codex, claude give
    // "claude×2，codex×1".
    std::map<std::string, std::size_t> perProvider;
    for (const auto& row : *rows) ++perProvider[row.provider];
    std::vector<std::string> entries;
    for (const auto& [provider, count] : perProvider) entries.push_back(provider + "×" + std::to_string(count));
    check.status = Status::ok;
    check.detail = "近七天 " + std::to_string(rows->size()) + " 个会话：" + joined(entries, "，");
    return check;
}

int run(const std::vector<std::string>& arguments, CommandEnvironment& environment) {
    for (const auto& argument : arguments) {
        // Any argument other than "--json" ends the run with code 2 before a single check runs.
        if (argument != "--json") {
            environment.report("lirvex doctor: 未知参数 ", argument);
            return 2;
        }
    }
    // Every argument left here is "--json", so one or more of them selects JSON output.
    const bool asJSON = !arguments.empty();

    std::vector<Check> checks;
    checks.push_back(buildCheck(BuildStamp::current()));
    checks.push_back(entryCheck(environment));
    auto bridge = bridgeCheck(environment);
    checks.push_back(bridge.check);
    std::optional<std::string> appSQLite;
    // The reader's SQLite version is known only when the bridge answered and its table holds a
    // string "sqlite_version".
    if (bridge.capabilities) {
        auto version = bridge.capabilities->find("sqlite_version");
        if (version != bridge.capabilities->end() && version->is_string()) appSQLite = version->get<std::string>();
    }
    checks.push_back(sqliteCheck(appSQLite));
    for (auto& client : clientChecks(environment)) checks.push_back(std::move(client));
    // A degraded table, a failed connection and a missing socket each make the bridge non-ok, so
    // the wake check is skipped in each case.
    checks.push_back(wakeCheck(bridge.check.status == Status::ok, environment));
    checks.push_back(contractCheck());
    checks.push_back(sessionsCheck(environment));

    const bool failed =
        std::any_of(checks.begin(), checks.end(), [](const Check& check) { return check.status == Status::fail; });
    if (asJSON) {
        json document = {{"schema", 1}, {"ok", !failed}, {"checks", json::array()}};
        for (const auto& check : checks) document["checks"].push_back(check.jsonObject());
        // A failed JSON write loses the document, but the exit code below still reports the
        // result.
        try {
            environment.output->write(JSONWriter::write(document, {.pretty = true, .escapeSlashes = false, .sortKeys = true}) +
                                      "\n");
        } catch (const std::exception&) {
            // Text that is not UTF-8 cannot be written as JSON; the exit code still tells.
        }
    } else {
        std::string text;
        for (const auto& check : checks) {
            text += std::string(mark(check.status)) + " " + check.title + "：" + check.detail + "\n";
        }
        text += failed ? "\n有项目未通过，按各行提示处理后重跑 lirvex doctor。\n" : "\n链路通。\n";
        environment.output->write(text);
    }
    // 1 when a single check failed; warnings and skips leave 0.
    return failed ? 1 : 0;
}

}  // namespace lirvex::DoctorCommand
