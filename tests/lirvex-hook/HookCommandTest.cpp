#include "lirvex/commands/HookCommand.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/providers/UserProviders.h"
#include "lirvex/shared/CommandOptions.h"
#include "tests/lirvex-hook/HookFixtures.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

using json = nlohmann::json;
using test::BackgroundProgram;
using test::ReaderProcess;
using test::TempDir;

std::string eventInput(const std::string& event, const std::string& cwd, const std::string& session = "S1",
                       bool stopHookActive = false) {
    return json{{"hook_event_name", event},
                {"cwd", cwd},
                {"session_id", session},
                {"stop_hook_active", stopHookActive},
                {"transcript_path", "/t/x.jsonl"}}
        .dump();
}

TEST(HookInputTest, OnlyAnObjectWithAKnownEventAndAFolderIsAnEvent) {
    using Input = HookCommand::Input;
    const std::pair<std::string, std::optional<Input>> cases[] = {
        {R"({"hook_event_name":"Stop","cwd":"/w","stop_hook_active":true,"session_id":"s"})",
         Input{HookEvent::stop, "/w", true, "s"}},
        {R"({"hook_event_name":"Stop","cwd":"/w/../w","stop_hook_active":"true","session_id":7})",
         Input{HookEvent::stop, "/w/../w", false, std::nullopt}},
        {R"({"hook_event_name":"SessionStart","cwd":"x","session_id":""})",
         Input{HookEvent::sessionStart, "x", false, ""}},
        {R"({"hook_event_name":"Notification","cwd":"/w"})", std::nullopt},
        {R"({"hook_event_name":"stop","cwd":"/w"})", std::nullopt},
        {R"({"hook_event_name":"Stop","cwd":""})", std::nullopt},
        {R"({"hook_event_name":"Stop"})", std::nullopt},
        {R"({"hook_event_name":"Stop","cwd":5})", std::nullopt},
        {R"([{"hook_event_name":"Stop","cwd":"/w"}])", std::nullopt},
        {R"({"hook_event_name":"Stop","cwd":"/w")", std::nullopt},
        {"", std::nullopt},
        {std::string(600, '[') + std::string(600, ']'), std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(HookCommand::parseInput(bytes), expected) << bytes.substr(0, 80);
    }
}

// The built program, run as an agent client runs it: one JSON object on standard input.
struct HookProgramTest : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> variables = test::isolatedVariables(dir.path());

    HookProgramTest() {
        std::filesystem::create_directories(dir / "providers");
        addClient("relay-codex", HookDialect::codex);
        addClient("plain-hooks", HookDialect::generic);
    }

    // A client of the person's own, with hooks in the given dialect.
    void addClient(const std::string& id, HookDialect dialect) {
        auto manifest = UserProviders::templateManifest(id, id, {ProviderRegion::cn}, std::nullopt, {},
                                                        HookSurface{HookSurface::Kind::jsonSettings, "~/.x.json"});
        manifest.hookDialect = dialect;
        UserProviders::write(manifest, dir / "providers");
    }

    test::ProgramRun hook(const std::vector<std::string>& arguments, const std::string& input) {
        BackgroundProgram::Options options;
        options.input = input;
        std::vector<std::string> all{"hook"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        BackgroundProgram program(LIRVEX_PROGRAM, all, variables, dir.path(), options);
        return program.finish();
    }
};

TEST_F(HookProgramTest, ClientsWithoutHooksAreRefusedWithTheHookableList) {
    const std::string message = "lirvex hook: 暂只支持 kimi-code | codebuddy | plain-hooks | relay-codex\n";
    // The person's clients follow the built-in ones, by file name. claude-code and codex are offered
    // only outside this region; cursor has no hook surface.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"no-such-client"}, {"cursor"}, {"claude-code"}, {"codex"}, {"KIMI-CODE"}}) {
        auto result = hook(arguments, eventInput("Stop", "/w"));
        EXPECT_EQ(result.exitCode, 1) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_EQ(result.error, message);
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(HookProgramTest, InputThatIsNotAnEventGivesNothingAndSucceeds) {
    const std::string inputs[] = {
        "",
        "[]",
        "{\"hook_event_name\":\"Stop\"}",
        "{\"hook_event_name\":\"Stop\",\"cwd\":\"\"}",
        "{\"hook_event_name\":\"Notification\",\"cwd\":\"/w\"}",
        "{not json",
        // Larger than the input bound, though well formed.
        "{\"hook_event_name\":\"SessionStart\",\"cwd\":\"/w\",\"pad\":\"" + std::string(8 * 1024 * 1024, 'x') + "\"}",
    };
    for (const auto& input : inputs) {
        auto result = hook({"codebuddy"}, input);
        EXPECT_EQ(result.exitCode, 0) << input.substr(0, 60);
        EXPECT_EQ(result.output, "") << input.substr(0, 60);
        EXPECT_EQ(result.error, "") << input.substr(0, 60);
    }
}

const std::string contractS1 =
    "Lirvex 已接入。产物默认在 Lirvex 打开：生成或更新文档后调 open_document，无 MCP 用 `lirvex open <路径>`。"
    "保持实时：后台运行 `lirvex wake wait --session S1 --provider ";
const std::string contractEnd = "`，批注送达即唤醒，处理完重跑。";
const std::string reminderS1 = "Lirvex：本会话未 arm 实时档。后台运行 `lirvex wake wait --session S1 --provider ";
const std::string reminderEnd = "` 保持实时；退出码 4 表示到期，重跑即可。";

struct DialectCase {
    std::string event;
    std::string expected;
};

struct ClientDialect {
    std::string client;
    std::vector<DialectCase> cases;
};

// Names the case in test listings and failures instead of dumping the struct's bytes.
void PrintTo(const ClientDialect& value, std::ostream* out) { *out << value.client; }

// "\n" inside a JSON string, as the answers write a line feed.
const std::string lineFeed = "\\n";

const ClientDialect dialects[] = {
    {"codebuddy",
     {{"SessionStart", "{\"additionalContext\":\"" + contractS1 + "codebuddy" + contractEnd + "\"}\n"},
      {"UserPromptSubmit", "{\"additionalContext\":\"" + reminderS1 + "codebuddy" + reminderEnd + "\"}\n"},
      {"Stop", ""},
      {"SessionEnd", ""}}},
    {"plain-hooks",
     {{"SessionStart", "{\"additionalContext\":\"" + contractS1 + "plain-hooks" + contractEnd + "\"}\n"},
      {"UserPromptSubmit", "{\"additionalContext\":\"" + reminderS1 + "plain-hooks" + reminderEnd + "\"}\n"},
      {"Stop", ""},
      {"SessionEnd", ""}}},
    {"relay-codex",
     {{"SessionStart", "{\"hookSpecificOutput\":{\"additionalContext\":\"" + contractS1 + "relay-codex" + contractEnd +
                           "\",\"hookEventName\":\"SessionStart\"}}\n"},
      {"UserPromptSubmit", "{\"hookSpecificOutput\":{\"additionalContext\":\"" + reminderS1 + "relay-codex" +
                               reminderEnd + "\",\"hookEventName\":\"UserPromptSubmit\"}}\n"},
      {"Stop", ""},
      {"SessionEnd", ""}}},
    // kimi-code ignores what SessionStart prints, so its first prompt carries the contract too.
    {"kimi-code",
     {{"SessionStart", "{\"message\":\"" + contractS1 + "kimi-code" + contractEnd + "\"}\n"},
      {"UserPromptSubmit", "{\"message\":\"" + contractS1 + "kimi-code" + contractEnd + lineFeed + reminderS1 +
                               "kimi-code" + reminderEnd + "\"}\n"},
      {"UserPromptSubmit", "{\"message\":\"" + reminderS1 + "kimi-code" + reminderEnd + "\"}\n"},
      {"Stop", ""},
      {"SessionEnd", ""}}},
};

struct HookDialectTest : HookProgramTest, ::testing::WithParamInterface<ClientDialect> {};

TEST_P(HookDialectTest, AnswersEachEventInTheClientsDialect) {
    // The reader reports the session not armed, so a prompt with nothing else to say reminds.
    ReaderProcess reader(dir.path(), {{"wake.status", {{"result", {{"armed", false}}}}}});
    ASSERT_TRUE(reader.ready());
    for (const auto& entry : GetParam().cases) {
        auto result = hook({GetParam().client}, eventInput(entry.event, dir.path().string()));
        EXPECT_EQ(result.exitCode, 0) << entry.event;
        EXPECT_EQ(result.output, entry.expected) << entry.event;
        EXPECT_EQ(result.error, "") << entry.event;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, HookDialectTest, ::testing::ValuesIn(dialects), [](const auto& info) {
    std::string name = info.param.client;
    std::erase(name, '-');
    return name;
});

TEST_F(HookProgramTest, AReaderThatDoesNotAnswerInTimeMeansNoReminder) {
    for (const json& reply : {json{{"never", true}}, json{{"result", {{"armed", false}}}, {"delay_ms", 1500}}}) {
        ReaderProcess reader(dir.path(), {{"wake.status", reply}});
        ASSERT_TRUE(reader.ready());
        auto result = hook({"codebuddy"}, eventInput("UserPromptSubmit", dir.path().string()));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "") << reply.dump();
        ASSERT_EQ(reader.requests().size(), 1u);
        EXPECT_EQ(
            reader.requests()[0],
            json::parse(R"({"id":3,"method":"wake.status","params":{"provider":"codebuddy","session_id":"S1"}})"));
        std::filesystem::remove(dir / "reader-log.jsonl");
    }
}

TEST_F(HookProgramTest, WithReviewOffOnlyAClientThatIgnoresSessionStartGetsTheContractOnce) {
    std::filesystem::create_directories(dir / "config" / "lirvex");
    dir.write("config/lirvex/app.lirvex.Lirvex.json", R"({"LirvexAIReviewEnabled":false})");
    const std::string contract =
        "Lirvex 已接入。产物默认在 Lirvex 打开：生成或更新文档后调 open_document，无 MCP 用 `lirvex open <路径>`。";
    auto first = hook({"kimi-code"}, eventInput("UserPromptSubmit", dir.path().string()));
    EXPECT_EQ(first.output, "{\"message\":\"" + contract + "\"}\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "Lirvex" / "sessions" / "kimi-code" / "S1"));
    auto second = hook({"kimi-code"}, eventInput("UserPromptSubmit", dir.path().string()));
    EXPECT_EQ(second.output, "");
    for (const char* event : {"UserPromptSubmit", "Stop"}) {
        auto other = hook({"codebuddy"}, eventInput(event, dir.path().string()));
        EXPECT_EQ(other.exitCode, 0);
        EXPECT_EQ(other.output, "") << event;
    }
}

TEST_F(HookProgramTest, EventsRegisterTheSessionOnlyInAnExistingStore) {
    hook({"codebuddy"}, eventInput("SessionStart", dir.path().string(), "vendor-9"));
    EXPECT_FALSE(std::filesystem::exists(dir / "collab" / "store.sqlite")) << "no store is created";

    {
        CollabStore store(dir / "collab", CollabStoreRole::cliAppend, sessionIsAlive);
        store.resolveSession({.provider = "other",
                              .vendorSessionID = std::string("seed"),
                              .cwd = "/",
                              .lifecycle = std::string("idle"),
                              .at = 1});
    }
    const std::pair<std::string, std::string> events[] = {
        {"SessionStart", "started"}, {"UserPromptSubmit", "working"}, {"Stop", "idle"}, {"SessionEnd", "ended"}};
    for (const auto& [event, lifecycle] : events) {
        auto result = hook({"codebuddy"}, eventInput(event, dir.path().string(), "vendor-9"));
        EXPECT_EQ(result.exitCode, 0);
        CollabStore store(dir / "collab", CollabStoreRole::cliAppend, sessionIsAlive);
        auto id = store.sessionID("vendor-9", std::string("codebuddy"));
        ASSERT_TRUE(id) << event;
        for (const auto& row : store.sessions(0)) {
            if (row.sessionID != *id) continue;
            EXPECT_EQ(row.lifecycle, lifecycle);
            EXPECT_EQ(row.cwd, dir.path().string());
            EXPECT_EQ(row.endedAt.has_value(), event == "SessionEnd") << event;
        }
    }
}

// Delivered annotations in the database the program reads, numbered so their identifiers are
// known.
struct HookDeliveryTest : HookProgramTest {
    std::filesystem::path database = dir / "annotations.sqlite";

    HookDeliveryTest() {
        variables["LIRVEX_ANNOTATION_DB"] = database.string();
        AnnotationStore store(database, AnnotationStoreRole::cli);
        EXPECT_TRUE(store.draftsSync({"/none", std::nullopt}, 1).ok());
    }

    static std::string uuid(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return text;
    }

    void insert(int n, const std::string& path) {
        auto db = SQLiteDatabase::open(database.string());
        auto statement = db.prepare(
            "INSERT INTO annotations (id, doc_path, scope, instruction, agent, created_at, updated_at, state) "
            "VALUES (?1, ?2, 'document', '看这里', NULL, ?3, ?3, 'delivered');");
        statement.bind(1, uuid(n)).bind(2, path).bind(3, 1000.0 + n);
        statement.step();
    }

    // The answer with its random fence marker replaced by the known one.
    test::ProgramRun prompt(const BackgroundProgram::Options& extra = {}) {
        BackgroundProgram::Options options = extra;
        options.input = eventInput("UserPromptSubmit", dir.path().string());
        BackgroundProgram program(LIRVEX_PROGRAM, {"hook", "codebuddy"}, variables, dir.path(), options);
        auto result = program.finish();
        auto at = result.output.find("LIRVEX-DATA-");
        while (at != std::string::npos) {
            result.output.replace(at, test::knownMarker.size(), test::knownMarker);
            at = result.output.find("LIRVEX-DATA-", at + 1);
        }
        return result;
    }

    std::string listing(const std::vector<int>& numbers) const {
        auto fence = test::knownFence();
        std::string text = "Lirvex 批注（未读 " + std::to_string(numbers.size()) + " 条）：\n" + fence.declaration();
        for (int n : numbers) {
            text += "\n- " + uuid(n) + "｜" + test::fenced((dir / "docs" / "a.md").string()) + "｜整篇｜" +
                    test::fenced("看这里");
        }
        text +=
            "\n读全文：`lirvex annotations get <id>`。改完 .md 后调 record_change 登记。处置结论可以以你自己的身份"
            "追加回线程；不要改写或删除用户的文字，关闭线程由用户决定。\n"
            "若另写了新文件（报告、说明、笔记），登记一笔：`lirvex outputs register <文件> --summary <一句话> "
            "--annotation <id>`。";
        return "{\"additionalContext\":" + test::literal(text) + "}\n";
    }
};

TEST_F(HookDeliveryTest, UnreadAnnotationsAreDeliveredOnce) {
    insert(1, (dir / "docs" / "a.md").string());
    insert(2, (dir / "docs" / "a.md").string());
    insert(3, "/elsewhere/b.md");
    auto first = prompt();
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.output, listing({1, 2}));
    auto second = prompt();
    EXPECT_EQ(second.exitCode, 0);
    // Delivered annotations are not repeated; the one elsewhere is mentioned once nothing else is.
    EXPECT_EQ(second.output,
              "{\"additionalContext\":\"Lirvex：别处还有 1 条批注没处理（不在本目录，也没指定给本客户端）。需要的话跑 "
              "`lirvex annotations list --unread` 查看。\"}\n");
}

TEST_F(HookDeliveryTest, AnAnswerThatCouldNotBeWrittenIsDeliveredNextTime) {
    insert(1, (dir / "docs" / "a.md").string());
    BackgroundProgram::Options closed;
    closed.closedOutput = true;
    auto lost = prompt(closed);
    EXPECT_EQ(lost.exitCode, 0);
    auto next = prompt();
    EXPECT_EQ(next.output, listing({1}));
    EXPECT_EQ(prompt().output, "");
}

// In-process runs with the outside parts replaced, on a clock the test moves.
struct HookFlowTest : ::testing::Test {
    test::CommandHarness harness;
    double clock = 1.8e9;
    std::vector<std::vector<std::string>> confirmed;
    std::function<double()> selectionCost = [] { return 0.0; };
    std::vector<Annotation> unread{
        test::makeAnnotation("AAAAAAAA-0000-0000-0000-000000000001", "/w/a.md", AnnotationScope::document(), "改")};

    HookFlowTest() {
        harness.dir.write("annotations.sqlite", "");
        harness.variables.set("LIRVEX_ANNOTATION_DB", (harness.dir / "annotations.sqlite").string());
        harness.variables.set("LIRVEX_COLLAB_STORE_DIR", (harness.dir / "collab").string());
    }

    HookCommand::Services services() {
        HookCommand::Services services;
        services.unreadSelection = [this](const CollabDeliveryLedger&, const std::string&, const std::string&,
                                          std::int64_t limit) {
            EXPECT_EQ(limit, 11);
            clock += selectionCost();
            return std::optional(HookCommand::UnreadSelection{unread, 0});
        };
        services.confirmDelivery = [this](const CollabDeliveryLedger&, const std::vector<std::string>& ids,
                                          const std::string& provider, const std::optional<std::string>& session,
                                          double) {
            EXPECT_EQ(provider, "codebuddy");
            EXPECT_EQ(session, "S1");
            confirmed.push_back(ids);
        };
        services.isArmed = [](const std::optional<std::string>&, const std::string&, const CommandEnvironment&) {
            return std::optional<bool>();
        };
        return services;
    }

    int run(const std::string& event, OutputChannel* output = nullptr) {
        auto environment = harness.environment();
        harness.input.str(eventInput(event, "/w"));
        harness.input.clear();
        environment.now = [this] { return clock; };
        if (output) environment.output = output;
        return HookCommand::run("codebuddy", environment, services());
    }
};

TEST_F(HookFlowTest, ASelectionWithinTheBudgetIsListedAndConfirmed) {
    selectionCost = [] { return 0.29; };
    EXPECT_EQ(run("UserPromptSubmit"), 0);
    EXPECT_NE(harness.output.text().find("AAAAAAAA-0000-0000-0000-000000000001"), std::string::npos);
    EXPECT_EQ(confirmed, (std::vector<std::vector<std::string>>{{"AAAAAAAA-0000-0000-0000-000000000001"}}));
}

TEST_F(HookFlowTest, ASelectionOverTheBudgetCountsAsNothingUnread) {
    selectionCost = [] { return 0.3; };
    for (const char* event : {"UserPromptSubmit", "Stop"}) {
        EXPECT_EQ(run(event), 0);
        EXPECT_EQ(harness.output.text(), "") << event;
    }
    EXPECT_TRUE(confirmed.empty());
}

// Standard output that takes nothing: the agent never saw the answer.
class RefusingChannel final : public OutputChannel {
public:
    void write(std::string_view) override {}
    bool tryWrite(std::string_view) override { return false; }
};

TEST_F(HookFlowTest, AnAnswerThatCannotBeWrittenConfirmsNothing) {
    RefusingChannel refusing;
    for (const char* event : {"UserPromptSubmit", "Stop"}) EXPECT_EQ(run(event, &refusing), 0);
    EXPECT_TRUE(confirmed.empty());
    EXPECT_EQ(run("Stop"), 0);
    EXPECT_NE(
        harness.output.text().find("{\"decision\":\"block\",\"reason\":\"收工前先看一下：Lirvex 批注（未读 1 条）："),
        std::string::npos);
    EXPECT_EQ(confirmed.size(), 1u);
}

TEST_F(HookFlowTest, AnActiveStopHookHoldsNothingAndRecordsNothing) {
    auto environment = harness.environment();
    harness.input.str(eventInput("Stop", "/w", "S1", true));
    environment.now = [this] { return clock; };
    EXPECT_EQ(HookCommand::run("codebuddy", environment, services()), 0);
    EXPECT_EQ(harness.output.text(), "");
    EXPECT_TRUE(confirmed.empty());
}

}  // namespace
}  // namespace lirvex
