#include "lirvex/commands/HookCommand.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/WriterTurn.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/UserProviders.h"
#include "lirvex/shared/CommandOptions.h"
#include "tests/lirvex-hook/HookFixtures.h"
#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/ChildProcesses.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/SQLiteShell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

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

// Clients of the person's own, with hooks in the given dialects, in the folder of user providers.
void addClients(const std::filesystem::path& providers) {
    std::filesystem::create_directories(providers);
    for (const auto& [id, dialect] : {std::pair{"relay-codex", HookDialect::codex}, {"plain-hooks", HookDialect::generic}}) {
        auto manifest = UserProviders::templateManifest(id, id, {ProviderRegion::cn}, std::nullopt, {},
                                                        HookSurface{HookSurface::Kind::jsonSettings, "~/.x.json"});
        manifest.hookDialect = dialect;
        UserProviders::write(manifest, providers);
    }
}

// The built program, run as an agent client runs it: one JSON object on standard input.
struct HookProgramTest : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> variables = test::isolatedVariables(dir.path());

    HookProgramTest() { addClients(dir / "providers"); }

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

// The command run in-process against the real stores, with the clients of HookProgramTest, on the
// harness's fixed clock and with all the time it wants unless a test says otherwise: whether it
// answers never depends on how busy the machine is. The reader is not asked; `armed` stands for
// its answer.
struct HookRunTest : ::testing::Test {
    test::CommandHarness harness;
    std::optional<bool> armed;
    double secondsAllowed = 3600;
    std::function<void()> overrun;

    HookRunTest() {
        harness.variables.set("LIRVEX_COLLAB_STORE_DIR", (harness.dir / "collab").string());
        addClients(harness.dir / "providers");
        ProviderCatalog::reloadUserProviders(harness.dir / "providers");
    }
    ~HookRunTest() override { ProviderCatalog::reloadUserProviders(harness.dir / "no-providers"); }

    test::ProgramRun hook(const std::string& client, const std::string& input) {
        harness.input.str(input);
        harness.input.clear();
        return run(client, [](CommandEnvironment&) {});
    }

    test::ProgramRun run(const std::string& client, const std::function<void(CommandEnvironment&)>& adjust) {
        harness.output.writes.clear();
        harness.error.writes.clear();
        auto services = HookCommand::Services::standard();
        services.isArmed = [this](const std::optional<std::string>&, const std::string&, const CommandEnvironment&) {
            return armed;
        };
        services.secondsAllowed = secondsAllowed;
        services.overrun = overrun;
        auto environment = harness.environment({"hook", client});
        adjust(environment);
        const int code = HookCommand::run(client, environment, services);
        return {code, harness.output.text(), harness.error.text()};
    }
};

struct HookDialectTest : HookRunTest, ::testing::WithParamInterface<ClientDialect> {};

TEST_P(HookDialectTest, AnswersEachEventInTheClientsDialect) {
    // The reader tells that the session is not armed, so a prompt with nothing else to say reminds.
    armed = false;
    for (const auto& entry : GetParam().cases) {
        auto result = hook(GetParam().client, eventInput(entry.event, harness.dir.path().string()));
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

// Delivered annotations in the database the command reads, numbered so their identifiers are
// known.
struct HookDeliveryTest : HookRunTest {
    std::filesystem::path database = harness.dir / "annotations.sqlite";
    // The same folders for the built program.
    std::map<std::string, std::string> variables = test::isolatedVariables(harness.dir.path());

    HookDeliveryTest() {
        harness.variables.set("LIRVEX_ANNOTATION_DB", database.string());
        variables["LIRVEX_ANNOTATION_DB"] = database.string();
        AnnotationStore store(database, AnnotationStoreRole::cli);
        EXPECT_TRUE(store.draftsSync({"/none", std::nullopt}, 1).ok());
    }

    static std::string uuid(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return text;
    }

    void insert(int n, const std::string& path, const std::string& instruction = "看这里") {
        auto db = SQLiteDatabase::open(database.string());
        auto statement = db.prepare(
            "INSERT INTO annotations (id, doc_path, scope, instruction, agent, created_at, updated_at, state) "
            "VALUES (?1, ?2, 'document', ?4, NULL, ?3, ?3, 'delivered');");
        statement.bind(1, uuid(n)).bind(2, path).bind(3, 1000.0 + n).bind(4, instruction);
        statement.step();
    }

    std::filesystem::path document() const { return harness.dir / "docs" / "a.md"; }

    // The collaboration store with another client's session in it, so that the hook registers its
    // own; its database file.
    std::filesystem::path seededCollabStore() const {
        CollabStore store(harness.dir / "collab", CollabStoreRole::cliAppend, sessionIsAlive);
        store.resolveSession({.provider = "other",
                              .vendorSessionID = std::string("seed"),
                              .cwd = "/",
                              .lifecycle = std::string("idle"),
                              .at = 1});
        return harness.dir / "collab" / "store.sqlite";
    }

    // kimi-code ignores what SessionStart prints, so its prompt would carry the contract and mark
    // the session as having it, besides listing the annotation.
    std::filesystem::path kimiMarker() const { return harness.dir / "data" / "Lirvex" / "sessions" / "kimi-code" / "S1"; }

    // A kimi-code prompt that came too late: no answer, and nothing recorded as told.
    void expectNothingAnsweredOrRecorded(const test::ProgramRun& late) const {
        EXPECT_EQ(late.exitCode, 0);
        EXPECT_EQ(late.output, "");
        EXPECT_EQ(late.error, "");
        EXPECT_FALSE(std::filesystem::exists(kimiMarker()));
    }

    // With all the time it wants, the next kimi-code prompt gets what the late ones did not.
    void expectContractAndAnnotationOnTime(int annotation) {
        secondsAllowed = 3600;
        auto next = prompt("kimi-code");
        EXPECT_NE(next.output.find("Lirvex 已接入。"), std::string::npos) << next.output;
        EXPECT_NE(next.output.find(uuid(annotation)), std::string::npos) << next.output;
        EXPECT_TRUE(std::filesystem::exists(kimiMarker()));
    }

    // An answer with its random fence marker replaced by the known one.
    static std::string withKnownMarker(std::string answer) {
        auto at = answer.find("LIRVEX-DATA-");
        while (at != std::string::npos) {
            answer.replace(at, test::knownMarker.size(), test::knownMarker);
            at = answer.find("LIRVEX-DATA-", at + 1);
        }
        return answer;
    }

    // The answer to a prompt with its random fence marker replaced by the known one.
    test::ProgramRun prompt(const std::string& client = "codebuddy") {
        auto result = hook(client, eventInput("UserPromptSubmit", harness.dir.path().string()));
        result.output = withKnownMarker(std::move(result.output));
        return result;
    }

    std::string listing(const std::vector<int>& numbers, const std::string& instruction = "看这里") const {
        auto fence = test::knownFence();
        std::string text = "Lirvex 批注（未读 " + std::to_string(numbers.size()) + " 条）：\n" + fence.declaration();
        for (int n : numbers) {
            text += "\n- " + uuid(n) + "｜" + test::fenced(document().string()) + "｜整篇｜" + test::fenced(instruction);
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
    insert(1, document().string());
    insert(2, document().string());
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
    insert(1, document().string());
    // The built program, its standard output closed: every write to it fails.
    BackgroundProgram::Options closed;
    closed.input = eventInput("UserPromptSubmit", harness.dir.path().string());
    closed.closedOutput = true;
    BackgroundProgram program(LIRVEX_PROGRAM, {"hook", "codebuddy"}, variables, harness.dir.path(), closed);
    EXPECT_EQ(program.finish().exitCode, 0);
    auto next = prompt();
    EXPECT_EQ(next.output, listing({1}));
    EXPECT_EQ(prompt().output, "");
}

// The built program answering a prompt into a pipe of one page, which a client busy elsewhere
// reads only once `after` has passed since the answer began to arrive: what it read, and the
// program's exit code and messages.
test::ProgramRun promptReadLate(const std::filesystem::path& scratch, const std::map<std::string, std::string>& variables,
                                const std::string& client, std::chrono::milliseconds after) {
    const auto inputFile = scratch / "late-input", errorFile = scratch / "late-error";
    {
        std::ofstream input(inputFile, std::ios::binary);
        input << eventInput("UserPromptSubmit", scratch.string());
    }
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return {};
    // The least a pipe can hold: a page, far less than the answer.
    EXPECT_EQ(::fcntl(answer[1], F_SETPIPE_SZ, 4096), 4096);
    test::ProgramVectors vectors(LIRVEX_PROGRAM, {"hook", client}, variables);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(inputFile.c_str(), O_RDONLY);
        const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::chdir(scratch.c_str()) != 0 || in < 0 || error < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(answer[1], STDOUT_FILENO);
        ::dup2(error, STDERR_FILENO);
        ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
        ::_exit(127);
    }
    ::close(answer[1]);
    test::ProgramRun run;
    if (pid < 0) {
        ::close(answer[0]);
        return run;
    }
    // Every wait is bounded only against a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto readable = [&] {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            pollfd ready{answer[0], POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (polled < 0 && errno == EINTR) continue;
            return polled > 0;
        }
    };
    readable();
    std::this_thread::sleep_for(after);
    // Read to the end, which comes when the program has ended.
    char chunk[65536];
    while (readable()) {
        const ssize_t count = ::read(answer[0], chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(answer[0]);
    if (std::chrono::steady_clock::now() > limit) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.error = TempDir::read(errorFile);
    return run;
}

// A client that reads the answer only 4 seconds after it began to arrive, past the hook's deadline
// and the half second after it, with the answer larger than the pipe: the hook is in the middle of
// writing it then. It finishes the answer rather than ending there, so the client gets the whole
// of it, and it is recorded once.
TEST_F(HookDeliveryTest, AnAnswerLargerThanThePipeReachesALateClientWholeAndIsRecordedOnce) {
    // Ten annotations of 9,000 bytes each: an answer of over 90,000 bytes.
    const std::string instruction = "请把这段写清楚" + std::string(8979, '.');
    for (int n = 1; n <= 10; ++n) insert(n, document().string(), instruction);
    // The hook begins no answer past its own deadline, and records nothing then: on a machine busy
    // enough to keep the program from starting within it there is nothing to judge, and the same
    // prompt is asked again.
    test::ProgramRun late;
    for (int attempt = 0; attempt < 5; ++attempt) {
        late = promptReadLate(harness.dir.path(), variables, "codebuddy", std::chrono::milliseconds(4000));
        if (!late.output.empty() || late.exitCode != 0 || !late.error.empty()) break;
    }
    EXPECT_EQ(late.exitCode, 0);
    EXPECT_EQ(late.error, "");
    ASSERT_GT(late.output.size(), 90000u);
    EXPECT_TRUE(json::accept(late.output))
        << late.output.size() << " bytes, ending " << late.output.substr(late.output.size() - 40);
    EXPECT_EQ(withKnownMarker(late.output), listing({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, instruction));
    // The next prompt has nothing left to tell, and each annotation has one confirmed delivery.
    EXPECT_EQ(prompt().output, "");
    EXPECT_EQ(test::sqliteShellQuery(harness.dir / "collab" / "store.sqlite",
                                     "SELECT count(*), count(DISTINCT thread_id) FROM deliveries "
                                     "WHERE provider = 'codebuddy' AND kind = 'confirmed';"),
              "10|10\n");
}

// Another process holding the collaboration store in the middle of a write of its own, as a
// writer stopped there does, until the object goes.
class HeldStore {
public:
    virtual ~HeldStore() = default;
};

// The database's own write lock, held by the sqlite3 shell.
class HeldDatabaseLock final : public HeldStore {
public:
    explicit HeldDatabaseLock(const std::filesystem::path& database)
        : shell_("{ echo 'BEGIN IMMEDIATE;'; echo \"SELECT 'held';\"; exec sleep 600; } | exec sqlite3 -batch '" +
                 database.string() + "'") {}
    bool held() { return shell_.readLine() == "held"; }

private:
    test::ChildGroup shell_;
};

// The writers' turn, held by a child process.
class HeldWriterTurn final : public HeldStore {
public:
    explicit HeldWriterTurn(const std::filesystem::path& database)
        : child_([this, file = database.string() + "-writer.lock"] {
              turn_ = WriterTurn::take(file, std::chrono::steady_clock::now() + std::chrono::seconds(60));
              return turn_.held();
          }) {}
    bool held() const { return child_.held(); }

private:
    WriterTurn turn_;  // the child's, kept there while it waits
    test::HeldInChild child_;
};

// Every step of the hook that writes the store waits for it; all of them together end by the
// deadline, and the hook then says nothing and records nothing, so the agent is told next time.
TEST_F(HookDeliveryTest, AStoreHeldPastTheDeadlineGetsNoAnswerAndNoRecord) {
    insert(1, document().string());
    const auto database = seededCollabStore();
    ASSERT_TRUE(std::filesystem::exists(database));
    const std::pair<const char*, std::function<std::unique_ptr<HeldStore>()>> holders[] = {
        {"the database's write lock",
         [&]() -> std::unique_ptr<HeldStore> {
             auto held = std::make_unique<HeldDatabaseLock>(database);
             return held->held() ? std::move(held) : nullptr;
         }},
        {"the writers' turn",
         [&]() -> std::unique_ptr<HeldStore> {
             auto held = std::make_unique<HeldWriterTurn>(database);
             return held->held() ? std::move(held) : nullptr;
         }},
    };
    for (const auto& [name, hold] : holders) {
        SCOPED_TRACE(name);
        auto held = hold();
        ASSERT_TRUE(held);
        secondsAllowed = 0.5;
        auto late = prompt("kimi-code");
        held.reset();
        expectNothingAnsweredOrRecorded(late);
    }
    expectContractAndAnnotationOnTime(1);
}

// The locks of the database's shared index (its write, checkpoint, recovery and read slots), held
// by a process that has the store open, as one stopped in the middle of its work can. SQLite then
// retries every read for about 10 seconds on its own, where no busy wait of ours reaches.
class HeldIndexLocks {
public:
    explicit HeldIndexLocks(const std::filesystem::path& database)
        : holder_("exec python3 -c '"
                  "import fcntl, os, sqlite3, sys, time\n"
                  "database = sys.argv[1]\n"
                  "store = sqlite3.connect(database)\n"
                  "store.execute(\"SELECT count(*) FROM sqlite_master\").fetchall()\n"
                  "index = os.open(database + \"-shm\", os.O_RDWR)\n"
                  "fcntl.lockf(index, fcntl.LOCK_EX | fcntl.LOCK_NB, 8, 120)\n"
                  "print(\"held\", flush=True)\n"
                  "time.sleep(60)\n"
                  "' '" +
                  database.string() + "'") {}
    bool held() { return holder_.readLine() == "held"; }
    void release() { holder_.end(); }

private:
    test::ChildGroup holder_;
};

// A wait inside the database library outlasts the deadline: the hook's process ends the grace
// after it, having said nothing and recorded nothing. In this process the test's action stands in
// for that end and then lets the wait finish, and the work that goes on past the deadline still
// answers nothing.
TEST_F(HookDeliveryTest, AWaitInsideTheDatabaseLibraryEndsTheProcessAfterTheDeadline) {
    insert(1, document().string());
    const auto database = seededCollabStore();
    ASSERT_TRUE(std::filesystem::exists(database));
    const std::pair<const char*, std::function<test::ProgramRun(HeldIndexLocks&)>> runs[] = {
        {"in this process",
         [&](HeldIndexLocks& held) {
             bool overran = false;
             secondsAllowed = 0.2;
             overrun = [&] {
                 overran = true;
                 held.release();
             };
             auto result = prompt("kimi-code");
             overrun = nullptr;
             EXPECT_TRUE(overran);
             return result;
         }},
        {"the program",
         [&](HeldIndexLocks& held) {
             BackgroundProgram::Options options;
             options.input = eventInput("UserPromptSubmit", harness.dir.path().string());
             BackgroundProgram program(LIRVEX_PROGRAM, {"hook", "kimi-code"}, variables, harness.dir.path(),
                                       options);
             auto result = program.finish();
             held.release();
             return result;
         }},
    };
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        HeldIndexLocks held(database);
        ASSERT_TRUE(held.held());
        expectNothingAnsweredOrRecorded(run(held));
    }
    expectContractAndAnnotationOnTime(1);
}

// Standard input that a client leaves open after writing to it: the command reads one event and
// no further, answers it whatever followed it in the same write, and waits for the rest of one
// only until the deadline.
TEST_F(HookRunTest, AnInputLeftOpenIsReadToTheEndOfItsEventOrTheDeadline) {
    const std::string cwd = harness.dir.path().string();
    const std::string event = eventInput("SessionStart", cwd);
    const std::string contract = "{\"additionalContext\":\"" + contractS1 + "codebuddy" + contractEnd + "\"}\n";
    struct Case {
        const char* name;
        std::string bytes;
        double secondsAllowed;
        std::string expected;
    };
    const Case cases[] = {
        {"a whole event", event + "\n", 3600, contract},
        {"an event whose texts hold brackets and quotes",
         json{{"hook_event_name", "SessionStart"}, {"cwd", cwd}, {"session_id", "S1"}, {"prompt", "} ] \\\" { ["}}
             .dump(),
         3600, contract},
        {"an event with another line after it in the same write", event + "\n{\"more\":1}\n", 3600, contract},
        {"two events in one write", event + event, 3600, contract},
        {"half an event", event.substr(0, event.size() / 2), 0.2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::write(input[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // The pipe is closed once the command is done, or after a bound only a command that waits
        // for the end of its input reaches.
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        bool waitedForTheEnd = false;
        std::thread closer([&] {
            std::unique_lock held(lock);
            waitedForTheEnd = !ended.wait_for(held, std::chrono::seconds(30), [&] { return done; });
            ::close(input[1]);
        });
        secondsAllowed = c.secondsAllowed;
        auto result = run("codebuddy", [&](CommandEnvironment& environment) {
            environment.input = nullptr;
            environment.inputDescriptor = input[0];
        });
        {
            std::lock_guard held(lock);
            done = true;
        }
        ended.notify_all();
        closer.join();
        ::close(input[0]);
        EXPECT_FALSE(waitedForTheEnd);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.expected);
        EXPECT_EQ(result.error, "");
    }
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
        // Only the test's clock counts: the deadline is out of any machine's reach.
        services.secondsAllowed = 3600;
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
