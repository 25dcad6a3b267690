// The checks of `lirvex doctor` one at a time, in-process, against scratch folders and records.

#include "lirvex/entry/DoctorCommand.h"

#include "tests/lirvex-doctor/DoctorTestSupport.h"
#include "tests/lirvex-support/BridgeTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

using Check = DoctorCommand::Check;
using Status = DoctorCommand::Check::Status;
using ::testing::HasSubstr;

struct SQLiteCase {
    std::string name;
    DoctorCommand::SQLiteFacts runtime;
    std::optional<std::string> app;
    Status status;
    std::string detail;
};

// Each case runs sqliteCheck with explicit facts. The detail joins the CLI, App and baseline parts
// with " · " and then appends each warning after "；". That is why the last case carries two
// warnings on one line: one for the CLI and one for the App.
TEST(DoctorSQLiteCheckTest, NamesBothLibrariesAndWarnsOfEveryProblem) {
    // The facts are given positionally. Each detail expects the third value to be the baseline it
    // prints, so all three rows are measured against 3.51.3.
    const DoctorCommand::SQLiteFacts debian{"3.40.1", "3.40.1", "3.51.3", false, false};
    const DoctorCommand::SQLiteFacts bundled{"3.53.4", "3.53.4", "3.51.3", true, true};
    const DoctorCommand::SQLiteFacts oldSame{"3.50.0", "3.50.0", "3.51.3", false, false};
    const std::vector<SQLiteCase> cases{
        {"distribution library, reader not running", debian, std::nullopt, Status::warn,
         "CLI 3.40.1（非随包构建（头文件 3.40.1）） · App 未运行，未比对 · 基线 3.51.3；"
         "低于基线 3.51.3（WAL-reset 修复版），多进程并发写有损坏风险"},
        {"bundled library on both sides", bundled, "3.53.4", Status::ok,
         "CLI 3.53.4（随包 CSQLite） · App 3.53.4 · 基线 3.51.3"},
        {"reader links another library", bundled, "3.46.0", Status::warn,
         "CLI 3.53.4（随包 CSQLite） · App 3.46.0 · 基线 3.51.3；"
         "App 与 CLI 链接的 SQLite 不是同一份，重跑 lirvex install 并重启 agent 会话"},
        {"same library, both below the baseline", oldSame, "3.50.0", Status::warn,
         "CLI 3.50.0（非随包构建（头文件 3.50.0）） · App 3.50.0 · 基线 3.51.3；"
         "低于基线 3.51.3（WAL-reset 修复版），多进程并发写有损坏风险；App 低于基线 3.51.3"},
    };
    // Every expectation is tagged with c.name so that a failure names its row.
    for (const auto& c : cases) {
        auto check = DoctorCommand::sqliteCheck(c.app, c.runtime);
        EXPECT_EQ(check.id, "sqlite") << c.name;
        EXPECT_EQ(check.title, "SQLite 版本") << c.name;
        EXPECT_EQ(check.status, c.status) << c.name;
        EXPECT_EQ(check.detail, c.detail) << c.name;
        // The expected facts always hold cli_version, baseline and bundled. app_version is added
        // only when the reader reported one, so a reader that is not running leaves the key out
        // rather than leaving it empty.
        std::map<std::string, std::string> facts{{"cli_version", c.runtime.version},
                                                 {"baseline", "3.51.3"},
                                                 {"bundled", c.runtime.isBundledBuild ? "true" : "false"}};
        if (c.app) facts["app_version"] = *c.app;
        EXPECT_EQ(check.facts, facts) << c.name;
    }
}

// Without a facts argument, sqliteCheck describes the library linked into this test binary. The
// expectation is therefore the bundled 3.53.4 release, which passes the 3.51.3 baseline.
TEST(DoctorSQLiteCheckTest, ReportsTheLibraryThisProgramReallyRuns) {
    // The program runs on the release it is built with, whatever library the system has.
    auto check = DoctorCommand::sqliteCheck(std::nullopt);
    EXPECT_EQ(check.status, Status::ok) << check.detail;
    EXPECT_EQ(check.detail, "CLI 3.53.4（随包 CSQLite） · App 未运行，未比对 · 基线 3.51.3");
    EXPECT_EQ(check.facts, (std::map<std::string, std::string>{
                               {"cli_version", "3.53.4"}, {"baseline", "3.51.3"}, {"bundled", "true"}}));
}

// One verdict from the installer: the three item statuses, whether the hook was seen running
// (nullopt when nothing is known), the manual steps left, and the expected status and detail.
struct ClientCase {
    std::string name;
    ProviderItemStatus mcp, skill, hook;
    std::optional<bool> activated;
    std::vector<std::string> residual;
    Status status;
    std::string detail;
};

// The table traces these rules. The "hook seen" clause appears only when activated has a value.
// Any missing, stale, outdated or conflict item fails and appends the install hint with the client
// id. Residual steps follow "还需：" joined by "；" and alone do not fail. unknown and unsupported
// never fail.
TEST(DoctorClientCheckTest, FormatsTheInstallersVerdict) {
    using S = ProviderItemStatus;
    const std::vector<ClientCase> cases{
        {"all in place and seen lately", S::ok, S::ok, S::ok, true, {}, Status::ok,
         "MCP ok · Skill ok · hook ok · hook 已生效"},
        {"no hook surface", S::ok, S::unsupported, S::unsupported, std::nullopt, {}, Status::ok,
         "MCP ok · Skill unsupported · hook unsupported"},
        {"skill missing with steps left", S::ok, S::missing, S::ok, false, {"重启客户端", "登录"}, Status::fail,
         "MCP ok · Skill missing · hook ok · hook 尚未真正执行过（跑 lirvex install x-agent 修正）；还需：重启客户端；登录"},
        {"steps only", S::ok, S::ok, S::ok, std::nullopt, {"重启客户端"}, Status::ok,
         "MCP ok · Skill ok · hook ok；还需：重启客户端"},
        {"stale hook", S::ok, S::ok, S::stale, true, {}, Status::fail,
         "MCP ok · Skill ok · hook stale · hook 已生效（跑 lirvex install x-agent 修正）"},
        {"outdated skill", S::ok, S::outdated, S::ok, std::nullopt, {}, Status::fail,
         "MCP ok · Skill outdated · hook ok（跑 lirvex install x-agent 修正）"},
        {"conflicting entry", S::conflict, S::ok, S::ok, std::nullopt, {}, Status::fail,
         "MCP conflict · Skill ok · hook ok（跑 lirvex install x-agent 修正）"},
        {"unknown never fails", S::unknown, S::unknown, S::unknown, std::nullopt, {}, Status::ok,
         "MCP unknown · Skill unknown · hook unknown"},
    };
    for (const auto& c : cases) {
        // The report's id becomes the check id after a "client:" prefix, and its title becomes the
        // check title, as the expected Check below shows.
        ClientReport client;
        client.id = "x-agent";
        client.title = "X Agent";
        client.mcp = c.mcp;
        client.skill = c.skill;
        client.hook = c.hook;
        client.hookActivated = c.activated;
        client.residualSteps = c.residual;
        auto check = DoctorCommand::clientCheck(client);
        // Client checks carry no facts, so the expected map is empty.
        EXPECT_EQ(check, (Check{"client:x-agent", "X Agent", c.status, c.detail, {}})) << c.name;
    }
}

// jsonObject leaves out the "facts" key when the map is empty, and otherwise nests the map as an
// object.
TEST(DoctorCheckTest, JSONObjectCarriesFactsOnlyWhenThereAreAny) {
    EXPECT_EQ(Check({"wake", "唤醒通道", Status::skip, "d", {}}).jsonObject(),
              (nlohmann::json{{"id", "wake"}, {"title", "唤醒通道"}, {"status", "skip"}, {"detail", "d"}}));
    EXPECT_EQ(Check({"sqlite", "SQLite 版本", Status::warn, "d", {{"bundled", "false"}}}).jsonObject(),
              (nlohmann::json{{"id", "sqlite"}, {"title", "SQLite 版本"}, {"status", "warn"}, {"detail", "d"},
                              {"facts", {{"bundled", "false"}}}}));
    // Each status must round-trip through its raw string in both directions.
    for (auto [status, raw] : {std::pair{Status::ok, "ok"}, std::pair{Status::warn, "warn"},
                               std::pair{Status::fail, "fail"}, std::pair{Status::skip, "skip"}}) {
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(fromRawValue<Status>(raw), status);
    }
    // Parsing is exact and case-sensitive, so "OK" and "skipped" yield no status.
    EXPECT_EQ(fromRawValue<Status>("OK"), std::nullopt);
    EXPECT_EQ(fromRawValue<Status>("skipped"), std::nullopt);
}

// Each test gets a fresh harness. Its scratch folder and variables stand in for the machine the
// checks would otherwise read.
class DoctorFolderChecksTest : public ::testing::Test {
protected:
    CommandHarness harness;
};

// buildCheck compares the CLI's own bundle stamp with the bundle that the contract file at
// LIRVEX_HOOK_CONTRACT names.
TEST_F(DoctorFolderChecksTest, BuildIdentityComparesTheBundleTheContractNames) {
    auto contract = harness.dir / "contract.json";
    harness.variables.set("LIRVEX_HOOK_CONTRACT", contract.string());
    // Writes a minimal XML Info.plist holding the version and build, which is enough for
    // BuildStamp::fromBundle, and returns the .app path.
    auto bundle = [&](const std::string& name, const std::string& version, const std::string& build) {
        auto path = harness.dir / name / "Lirvex.app";
        writePlist(path / "Contents/Info.plist",
                   {{"CFBundleShortVersionString", version}, {"CFBundleVersion", build}}, PlistFormat::xml);
        return path;
    };
    auto own = bundle("own", "0.1.4", "42");
    auto other = bundle("other", "0.1.3", "41");
    auto ownStamp = BuildStamp::fromBundle(own);
    ASSERT_TRUE(ownStamp);
    // The contract records the executable inside a bundle. The expected details print the .app
    // path, so the check reports the bundle that holds that executable.
    auto writeContract = [&](const std::filesystem::path& binary) {
        harness.dir.write("contract.json", nlohmann::json{{"binary", binary.string()}, {"version", "0.1.4"}}.dump());
    };

    // The outcomes proceed in order: no stamp skips, a stamp without a contract skips, the same
    // bundle is ok, another bundle fails, and a bundle that is gone fails.
    EXPECT_EQ(DoctorCommand::buildCheck(std::nullopt),
              (Check{"build", "构建身份", Status::skip, "本 CLI 不在任何 Lirvex.app 里（裸跑的开发二进制），不比对", {}}));
    EXPECT_EQ(DoctorCommand::buildCheck(ownStamp),
              (Check{"build", "构建身份", Status::skip, "Lirvex 还没启动过（无契约文件），启动一次后重跑", {}}));

    writeContract(own / "Contents/MacOS/Lirvex");
    EXPECT_EQ(DoctorCommand::buildCheck(ownStamp),
              (Check{"build", "构建身份", Status::ok, "CLI 与 App 同一份构建：0.1.4 (42) @ " + own.string(), {}}));

    writeContract(other / "Contents/MacOS/Lirvex");
    EXPECT_EQ(DoctorCommand::buildCheck(ownStamp),
              (Check{"build", "构建身份", Status::fail,
                     "CLI 0.1.4 (42) @ " + own.string() + " 与 App 记录 0.1.3 (41) @ " + other.string() +
                         " 不是同一份：重启 agent 会话，或重跑 lirvex install",
                     {}}));

    // The same version and build, but the bundle's Info.plist was rewritten since: another build.
    auto changed = *ownStamp;
    // Moving the recorded plist time by ten seconds makes the stamps differ even though version
    // and build match. The modification time is therefore part of the identity.
    changed.plistModified -= 10;
    writeContract(own / "Contents/MacOS/Lirvex");
    EXPECT_EQ(DoctorCommand::buildCheck(changed).status, Status::fail);

    // Points the contract at an executable path that was never created.
    auto gone = harness.dir / "gone/Lirvex.app/Contents/MacOS/Lirvex";
    writeContract(gone);
    EXPECT_EQ(DoctorCommand::buildCheck(ownStamp),
              (Check{"build", "构建身份", Status::fail,
                     "契约记录的 Lirvex 已不在：" + gone.string() + "；启动当前 Lirvex 一次即可修正", {}}));
}

// sessionsCheck counts the store's sessions registered within 604800 seconds (seven days) of the
// environment's clock, and groups them per provider.
TEST_F(DoctorFolderChecksTest, SessionsCountsTheLastSevenDaysPerClient) {
    auto store = harness.dir / "collab";
    harness.variables.set("LIRVEX_COLLAB_STORE_DIR", store.string());
    auto environment = harness.environment({"doctor"});
    // Times come from the environment's own clock, so the registrations below sit exactly a minute
    // inside or outside the window.
    const double now = environment.now();

    EXPECT_EQ(DoctorCommand::sessionsCheck(environment),
              (Check{"sessions", "会话登记", Status::skip, "中央库不在（Lirvex 还没启动过）", {}}));
    // An absent store makes the check skip, and the check must only read, never create the file.
    EXPECT_FALSE(std::filesystem::exists(store / "store.sqlite")) << "doctor must not create the store";

    // Each call opens its own app-role writer, which goes out of scope when the call returns. The
    // filter lambda accepts every row.
    auto registerAt = [&](const std::string& id, const std::string& provider, double at) {
        CollabStore writer(store, CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
        writer.registerSession({.sessionID = id, .provider = provider, .cwd = "/work/p", .at = at});
    };
    // A row sixty seconds past the window is not counted. The check still skips, but now with the
    // "nothing in seven days" text instead of the "store missing" one.
    registerAt("old", "b-agent", now - 604800 - 60);
    EXPECT_EQ(DoctorCommand::sessionsCheck(environment),
              (Check{"sessions", "会话登记", Status::skip,
                     "近七天没有会话经 SessionStart 登记；新开一个 agent 会话后重跑即可看到", {}}));

    registerAt("s1", "b-agent", now - 60);
    // This row sits sixty seconds inside the far edge and is counted. Together with s1 and s3 that
    // makes 3 sessions, listed as a-agent×1 then b-agent×2, while the old row stays out.
    registerAt("s2", "a-agent", now - 604800 + 60);
    registerAt("s3", "b-agent", now - 3600);
    EXPECT_EQ(DoctorCommand::sessionsCheck(environment),
              (Check{"sessions", "会话登记", Status::ok, "近七天 3 个会话：a-agent×1，b-agent×2", {}}));
}

// With no app config written, the contract check is ok and its detail holds the session command
// line that a hook injects.
TEST_F(DoctorFolderChecksTest, ContractShowsWhatASessionIsToldOrThatNothingIs) {
    auto check = DoctorCommand::contractCheck();
    EXPECT_EQ(check.id, "contract");
    EXPECT_EQ(check.title, "会话契约");
    EXPECT_EQ(check.status, Status::ok);
    EXPECT_THAT(check.detail, HasSubstr("--session <会话 id> --provider claude-code"));

    // Switching both settings off in the app's config file turns the check into a skip with no
    // injected text.
    harness.dir.write("config/lirvex/app.lirvex.Lirvex.json",
                      R"({"LirvexAgentDefaultOpenEnabled": false, "LirvexAIReviewEnabled": false})");
    EXPECT_EQ(DoctorCommand::contractCheck(),
              (Check{"contract", "会话契约", Status::skip, "「AI 审阅」与「产物默认打开」都关着，会话上线时不注入", {}}));
}

// bridgeCheck returns the check together with the capabilities table, and the table is present
// only when a reader answered.
TEST_F(DoctorFolderChecksTest, BridgeReadsTheCapabilityTableAndNamesEveryFailure) {
    auto socket = harness.dir / "mcp.sock";
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", socket.string());
    auto check = [&] { return DoctorCommand::bridgeCheck(harness.environment({"doctor"})); };

    // The socket path does not exist yet, so the bridge is reported as not running and no table is
    // returned.
    auto absent = check();
    EXPECT_EQ(absent.check, (Check{"bridge", "MCP 桥", Status::skip, "Lirvex 未运行（" + socket.string() + " 不在）", {}}));
    EXPECT_FALSE(absent.capabilities);

    // An empty socket path still skips, and the path slot in the text is left empty.
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", "");
    EXPECT_EQ(check().check.detail, "Lirvex 未运行（ 不在）");
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", socket.string());

    // A file where the socket should be, nobody listening behind it.
    harness.dir.write("mcp.sock", "");
    // A path that exists but refuses connections fails instead of skipping.
    auto refused = check();
    EXPECT_EQ(refused.check.status, Status::fail);
    EXPECT_THAT(refused.check.detail, ::testing::StartsWith("socket 在但连不上：连不上 Lirvex.app（"));
    EXPECT_FALSE(refused.capabilities);

    // A 120-character folder name pushes the socket path past the 104-byte limit. The failure then
    // names the path's byte count and the limit in place of a connection error.
    auto longFolder = harness.dir / std::string(120, 'x');
    std::filesystem::create_directories(longFolder);
    auto longSocket = (longFolder / "mcp.sock").string();
    harness.dir.write(std::string(120, 'x') + "/mcp.sock", "");
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", longSocket);
    EXPECT_EQ(check().check, (Check{"bridge", "MCP 桥", Status::fail,
                                    "socket 在但连不上：桥 socket 路径过长（" + std::to_string(longSocket.size()) +
                                        " 字节 ≥ 104）：" + longSocket,
                                    {}}));
    // Removes the plain file written above so the reply cases start without a stale socket file.
    std::filesystem::remove(socket);
    harness.variables.set("LIRVEX_MCP_SOCKET_PATH", socket.string());

    struct ReplyCase {
        std::string name;
        nlohmann::json reply;
        Status status;
        std::string detail;
    };
    // In these cases, the action count is the length of the actions array, and a non-array counts
    // as 0. The default-open clause appears only when default_open is a bool. A raw reply with a
    // version_mismatch warning is degraded and fails. An error reply reads as a refusal.
    const std::vector<ReplyCase> replies{
        {"full table", {{"result", {{"actions", {"a", "b", "c"}}, {"presentation", {{"default_open", true}}}}}},
         Status::ok, "get_capabilities 应答，3 个动作 产物默认打开：开"},
        {"default-open off", {{"result", {{"actions", {"a"}}, {"presentation", {{"default_open", false}}}}}},
         Status::ok, "get_capabilities 应答，1 个动作 产物默认打开：关"},
        {"keys missing or of another type",
         {{"result", {{"actions", "many"}, {"presentation", {{"default_open", "yes"}}}}}}, Status::ok,
         "get_capabilities 应答，0 个动作"},
        {"build drift reported by the reader",
         {{"raw", R"({"ok":true,"result":{"actions":[]},"warnings":["version_mismatch"]})"
                  "\n"}},
         Status::fail,
         "能力表 degraded（构建漂移）：Lirvex 与 lirvex mcp 不是同一份构建：重启 agent 会话让客户端重新拉起 "
         "lirvex mcp，或重跑 `lirvex install <client>`。"},
        {"refusal", {{"error", "忙"}}, Status::fail, "socket 在但连不上：忙"},
    };
    for (const auto& c : replies) {
        // Each case gets its own folder and reader process, so the request log holds only that
        // case's traffic.
        TempDir folder;
        ReaderProcess reader(folder.path(), {{"get_capabilities", c.reply}});
        ASSERT_TRUE(reader.ready()) << c.name;
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", reader.socketPath().string());
        auto outcome = check();
        EXPECT_EQ(outcome.check, (Check{"bridge", "MCP 桥", c.status, c.detail, {}})) << c.name;
        // The table comes back whenever the reader answered, a degraded one too.
        EXPECT_EQ(outcome.capabilities.has_value(), c.name != "refusal") << c.name;
        // Every check sends exactly one request: get_capabilities with an empty params object.
        auto requests = reader.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0]["method"], "get_capabilities");
        EXPECT_EQ(requests[0]["params"], nlohmann::json::object());
    }
}

// entryCheck passes only when the lirvex link in LIRVEX_SHIM_DIR exists and resolves to something
// executable.
TEST_F(DoctorFolderChecksTest, EntryIsTheShimAndWhereItLeads) {
    auto shims = harness.dir / "shims";
    harness.variables.set("LIRVEX_SHIM_DIR", shims.string());
    auto environment = harness.environment({"doctor"});
    const std::string failure = "软链 " + (shims / "lirvex").string() + " 不在或不可执行：跑一次 lirvex install";
    EXPECT_EQ(DoctorCommand::entryCheck(environment), (Check{"entry", "稳定入口", Status::fail, failure, {}}));

    std::filesystem::create_directories(shims);
    // A link to a missing target fails with the same text as no link at all.
    std::filesystem::create_symlink(harness.dir / "missing-program", shims / "lirvex");
    EXPECT_EQ(DoctorCommand::entryCheck(environment).detail, failure);

    std::filesystem::remove(shims / "lirvex");
    // The ok detail shows the link and its target joined by an arrow.
    std::filesystem::create_symlink(LIRVEX_PROGRAM, shims / "lirvex");
    EXPECT_EQ(DoctorCommand::entryCheck(environment),
              (Check{"entry", "稳定入口", Status::ok, (shims / "lirvex").string() + " → " + LIRVEX_PROGRAM, {}}));
}

}  // namespace
}  // namespace lirvex::test
