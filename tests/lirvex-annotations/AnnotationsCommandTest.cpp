/*
 * Runs the built lirvex program's annotations command, and at times its outputs command, against a
 * fixture folder. It checks the text and JSON answers, the refusals, and the pickups the program
 * records in the collaboration store. fill submits three annotations under two project folders
 * plus a draft. fillThread then gives the third one a thread of messages and archived actions, so
 * it must run after fill, which sets a3. Outputs fence the user's text in a marker that is read
 * back from each run, so expectations are written with placeholders and filled afterwards.
 */
#include "tests/collaboration/CollabTestSupport.h"
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"

#include <gtest/gtest.h>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;

// Printed on standard error, with exit 1, for a missing or unknown subcommand or an option in its
// place.
const std::string annotationsUsage =
    "用法：\n"
    "  lirvex annotations list [--cwd <目录>] [--unread] [--json]\n"
    "  lirvex annotations get <id> [--client <种类>] [--session <会话 id>] [--json]\n";
// The refusal each subcommand gives once AI review is switched off in the app.
const std::string reviewOff = "AI 审阅已在 Lirvex 中关闭。在 Lirvex 的应用菜单中重新打开「AI 审阅」后重试。\n";

// 40 characters after the first seven, so the excerpt is cut.
const std::string longQuote = "甲乙丙\n\n  丁戊 一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";

// a1, a2 and a3 hold the ids the store returns from submit, so tests that name an annotation call
// fill first.
class AnnotationsCommandTest : public ProgramFixture {
protected:
    // Under /work/proj: a passage (delivered, for codex) and an element (stale, refine without words).
    // Under /work/projX: the whole document. Plus a draft, which no command ever shows.
    void fill() {
        // location, length and line come back in get as the line with its offset and length; the
        // list shows only the line.
        AnnotationAnchor anchor;
        anchor.quote = longQuote;
        anchor.location = 10;
        anchor.length = 20;
        anchor.line = 3;
        // The number after the request is the creation time in seconds; lists go oldest first, so
        // a1 comes before a2.
        a1 = submit({{"/work/proj/doc.md", std::nullopt}, AnnotationScope::selection(anchor), "改短一点", std::nullopt,
                     "codex", {}},
                    1700000000)
                 .id;
        AnnotationElementAnchor element;
        element.path = "main > p:nth-of-type(2)";
        element.label = "第二段";
        // An element with no instruction and the refine action: the list shows the action's name
        // where the words would go, and the stale state adds its mark at the end.
        a2 = submit({{"/work/proj/sub/page.html", std::nullopt}, AnnotationScope::element(element), "",
                     AnnotationAction::refine, std::nullopt, {}},
                    1700000100, AnnotationState::stale)
                 .id;
        // /work/projX begins with the same characters as /work/proj yet is never listed under
        // --cwd /work/proj, so the folder filter compares whole path parts, not string prefixes.
        a3 = submit({{"/work/projX/other.md", std::nullopt}, AnnotationScope::document(), "看全文", std::nullopt,
                     std::nullopt, {}},
                    1700000200)
                 .id;
        // Because of this draft, the list under /work/proj counts two annotations, not three.
        submit({{"/work/proj/draft.md", std::nullopt}, AnnotationScope::document(), "还没发", std::nullopt,
                std::nullopt, {}},
               1700000300, AnnotationState::draft);
    }

    // The thread of the whole-document annotation: a round, an answer, a change of three files, a
    // verdict with a note, an acknowledgement and a last answer without a client.
    void fillThread() {
        auto& store = collab();
        auto message = [&](const std::string& id, const std::optional<std::string>& round, const std::string& author,
                           const std::optional<std::string>& client, const std::string& body, double at) {
            // ASSERT inside the lambda returns only from the lambda; a failure still fails the
            // test, but the later rows are still imported.
            ASSERT_TRUE(store.importMessage({.id = id,
                                             .taskID = "t-1",
                                             .docID = "/work/projX/other.md",
                                             .threadID = a3,
                                             .roundID = round,
                                             .authorKind = author,
                                             .authorClient = client,
                                             .body = body,
                                             .state = "sent",
                                             .createdAt = at}));
        };
        // Archived action rows carry a sequence number. round_submitted produces no line in the
        // thread, while change_recorded, disposition and ack each give one.
        auto action = [&](const std::string& id, std::int64_t seq, const std::string& kind, const std::string& payload,
                          double at) {
            ASSERT_TRUE(store.importArchivedActionRow(
                {.id = id, .taskID = "t-1", .seq = seq, .kind = kind, .payloadJSON = payload, .createdAt = at}));
        };
        // Times 1 to 6 interleave messages and actions, and get shows them in that order. The ack
        // covering seq 1 is what becomes covers_seq 1 in the answer.
        message("01K0001", "R1", "human", std::nullopt, "请改短", 1);
        action("01K0002", 1, "round_submitted", R"({"round_id":"R1"})", 1.5);
        message("01K0003", std::nullopt, "agent", "codex", "好的", 2);
        action("01K0004", 2, "change_recorded",
               R"({"annotation_ids":[")" + a3 + R"("],"files":[{"path":"a"},{"path":"b"},{"path":"c"}]})", 3);
        action("01K0005", 3, "disposition", R"({"thread_id":")" + a3 + R"(","value":"adopted","note":"已改"})", 4);
        action("01K0006", 4, "ack", R"({"covers_seq":1})", 5);
        message("01K0007", std::nullopt, "agent", std::nullopt, "再看看", 6);
    }

    std::string a1, a2, a3;
};

// Commands that only read must not create either database. With none, list prints the empty answer
// and exits 0, get fails with not found, and an --annotation value that is not an id is not
// refused.
TEST_F(AnnotationsCommandTest, WithoutADatabaseNothingIsListedAndNothingIsCreated) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {{"annotations", "list"}, 0, "没有批注。\n", ""},
        {{"annotations", "list", "--json"}, 0, "[]\n", ""},
        {{"annotations", "list", "--unread", "--client", "codex"}, 0, "没有批注。\n", ""},
        {{"annotations", "get", "0a1b2c3d-0000-4000-8000-000000000001"}, 1, "",
         "lirvex annotations get: 找不到这条批注\n"},
        {{"outputs", "list"}, 0, "没有登记过的产出。\n", ""},
        {{"outputs", "list", "--json", "--annotation", "not-an-id"}, 0, "[]\n", ""},
    };
    for (const auto& c : cases) {
        auto run = lirvex(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[1];
        EXPECT_EQ(run.output, c.output) << c.arguments[1];
        EXPECT_EQ(run.error, c.error) << c.arguments[1];
    }
    EXPECT_FALSE(fs::exists(annotationDatabase()));
    EXPECT_FALSE(fs::exists(storeDirectory() / "store.sqlite"));
}

// get takes the id only as the word right after it. A malformed id, no id, or an option first all
// give the same refusal, while a well-formed id that is not stored is reported as not found.
TEST_F(AnnotationsCommandTest, UsageAndRefusals) {
    fill();
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string needsID = "lirvex annotations get: 需要一个批注 ID\n";
    const Case cases[] = {
        {{"annotations"}, annotationsUsage},
        {{"annotations", "lsit"}, annotationsUsage},
        {{"annotations", "--json"}, annotationsUsage},
        {{"annotations", "get"}, needsID},
        {{"annotations", "get", "not-a-uuid"}, needsID},
        {{"annotations", "get", "--json", "0A1B2C3D-0000-4000-8000-000000000001"}, needsID},
        {{"annotations", "get", "0A1B2C3D-0000-4000-8000-000000000001"}, "lirvex annotations get: 找不到这条批注\n"},
    };
    for (const auto& c : cases) {
        auto run = lirvex(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.arguments.back();
        EXPECT_EQ(run.output, "") << c.arguments.back();
        EXPECT_EQ(run.error, c.error) << c.arguments.back();
    }
}

// Switching review off refuses list, get and an unknown subcommand alike, with exit 1 and nothing
// on standard output.
TEST_F(AnnotationsCommandTest, AReviewSwitchedOffRefusesEverySubcommand) {
    fill();
    switchReviewOff();
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"annotations", "list"}, {"annotations", "get", a1}, {"annotations", "unknown"}}) {
        auto run = lirvex(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments.back();
        EXPECT_EQ(run.output, "") << arguments.back();
        EXPECT_EQ(run.error, reviewOff) << arguments.back();
    }
    EXPECT_EQ(lirvex({"annotations"}).error, annotationsUsage);  // no arguments: the usage comes first
}

// An unknown option after the list's arguments is ignored with no warning. The quote is condensed
// to 40 characters: the seven of "甲乙丙 丁戊 " after folding, then 33 numerals, then the ellipsis.
TEST_F(AnnotationsCommandTest, TheTextList) {
    fill();
    auto run = lirvex({"annotations", "list", "--cwd", "/work/proj", "--misspelled"});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    EXPECT_EQ(run.error, "");
    const std::string expected =
        "批注 2 条（含已读与原文已改的）：\n" + declaration +
        "\n"
        "- {A1}｜<{M}>/work/proj/doc.md</{M}>｜第 3 行 引文「<{M}>甲乙丙 丁戊 "
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三…</{M}>」｜<{M}>改短一点</{M}>\n"
        "- {A2}｜<{M}>/work/proj/sub/page.html</{M}>｜整篇｜<{M}>细化</{M}>｜原文已改\n"
        "读全文：`lirvex annotations get <id>`。\n";
    // markerOf reads this run's marker from its output, so filled can put it in every {M}.
    EXPECT_EQ(run.output, filled(expected, {{"M", markerOf(run.output)}, {"A1", a1}, {"A2", a2}}));
}

TEST_F(AnnotationsCommandTest, TheJSONListIsAnObjectEvenWhenEmpty) {
    fill();
    // "--cwd" followed by an option has no value: the working folder is used, and nothing lies there.
    auto run = lirvex({"annotations", "list", "--cwd", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    const std::string marker = markerOf(run.output);
    // pythonJSON has a second parser judge the output; where the interpreter is missing the test
    // is skipped rather than judged.
    auto parsed = pythonJSON(run.output);
    if (!parsed) GTEST_SKIP() << "no /usr/bin/python3 to judge the JSON";
    // Even with no annotations the answer is an object holding the fence's declaration, marker and
    // usage, not a bare array.
    EXPECT_EQ(*parsed, nlohmann::json::parse(filled(R"({"annotations": [], "fence": {"declaration": ")" + declaration +
                                                        R"(", "marker": "{M}", "usage": ")" + usageOfFence + R"("}})",
                                                    {{"M", marker}})));

    auto listed = pythonJSON(lirvex({"annotations", "list", "--json", "--cwd", "/work/proj"}).output);
    std::vector<std::string> ids;
    for (const auto& payload : (*listed)["annotations"]) ids.push_back(payload["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{a1, a2}));  // oldest first
}

// The id is matched regardless of case, and --session is taken without --client. get prints the
// quote in full, its blank line and spaces intact, unlike the list's excerpt.
TEST_F(AnnotationsCommandTest, GetPrintsAPassageInFull) {
    fill();
    std::string lower = a1;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto run = lirvex({"annotations", "get", lower, "--session", "s-1"});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    const std::string expected = declaration +
                                 "\n"
                                 "ID：{A1}\n"
                                 "文档：<{M}>/work/proj/doc.md</{M}>\n"
                                 "状态：已投递\n"
                                 "位置：第 3 行（偏移 10，长度 20）\n"
                                 "引文：<{M}>" +
                                 longQuote +
                                 "</{M}>\n"
                                 "目标：codex\n"
                                 "指令：<{M}>改短一点</{M}>\n";
    EXPECT_EQ(run.output, filled(expected, {{"M", markerOf(run.output)}, {"A1", a1}}));
}

// An element scope prints as the whole document. With no instruction, the action and its
// explanation stand where the instruction line would be.
TEST_F(AnnotationsCommandTest, GetPrintsAnElementAsTheWholeDocumentWithItsAction) {
    fill();
    auto run = lirvex({"annotations", "get", a2});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    const std::string expected = declaration +
                                 "\n"
                                 "ID：{A2}\n"
                                 "文档：<{M}>/work/proj/sub/page.html</{M}>\n"
                                 "状态：原文已改\n"
                                 "位置：整篇\n"
                                 "动作：细化——把这段引文展开、补上细节，改 .md 即可。\n";
    EXPECT_EQ(run.output, filled(expected, {{"M", markerOf(run.output)}, {"A2", a2}}));
}

// After the annotation's own lines come the task and covers_seq lines, then the thread oldest
// first. Message bodies and the disposition note are fenced, while file counts and values are not.
TEST_F(AnnotationsCommandTest, GetShowsTheThreadAndWhatToAcknowledge) {
    fill();
    fillThread();
    auto run = lirvex({"annotations", "get", a3});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    const std::string expected = declaration +
                                 "\n"
                                 "ID：{A3}\n"
                                 "文档：<{M}>/work/projX/other.md</{M}>\n"
                                 "状态：已投递\n"
                                 "位置：整篇\n"
                                 "指令：<{M}>看全文</{M}>\n"
                                 "任务：t-1（post_thread_message / claim_task 用）\n"
                                 "covers_seq：1（ack_round 用）\n"
                                 "线程往来（旧→新）：\n"
                                 "- 用户：<{M}>请改短</{M}>\n"
                                 "- codex：<{M}>好的</{M}>\n"
                                 "- 改动：3 个文件\n"
                                 "- 处置：adopted——<{M}>已改</{M}>\n"
                                 "- 回执：已收到\n"
                                 "- agent：<{M}>再看看</{M}>\n";
    EXPECT_EQ(run.output, filled(expected, {{"M", markerOf(run.output)}, {"A3", a3}}));
}

// The JSON keys are sorted, and the annotation sits in a one-element array beside the thread.
// Messages carry their ids and actions do not; the ack has a null client and the change only its
// file count. The declaration and usage are filled in first, then the marker and the id.
TEST_F(AnnotationsCommandTest, GetAsJSONCarriesTheThreadBesideTheAnnotation) {
    fill();
    fillThread();
    auto run = lirvex({"annotations", "get", a3, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.error;
    const std::string expected = R"({
  "annotations" : [
    {
      "created_at" : "2023-11-14T22:16:40Z",
      "document_path" : "<{M}>/work/projX/other.md</{M}>",
      "id" : "{A3}",
      "instruction" : "<{M}>看全文</{M}>",
      "scope" : "document",
      "state" : "delivered",
      "updated_at" : "2023-11-14T22:16:40Z"
    }
  ],
  "covers_seq" : 1,
  "fence" : {
    "declaration" : "{DECLARATION}",
    "marker" : "{M}",
    "usage" : "{USAGE}"
  },
  "task_id" : "t-1",
  "thread" : [
    {
      "at" : 1,
      "body" : "<{M}>请改短</{M}>",
      "client" : null,
      "id" : "01K0001",
      "kind" : "human_message"
    },
    {
      "at" : 2,
      "body" : "<{M}>好的</{M}>",
      "client" : "codex",
      "id" : "01K0003",
      "kind" : "agent_message"
    },
    {
      "at" : 3,
      "files" : 3,
      "kind" : "change"
    },
    {
      "at" : 4,
      "kind" : "disposition",
      "note" : "<{M}>已改</{M}>",
      "value" : "adopted"
    },
    {
      "at" : 5,
      "client" : null,
      "kind" : "ack"
    },
    {
      "at" : 6,
      "body" : "<{M}>再看看</{M}>",
      "client" : null,
      "id" : "01K0007",
      "kind" : "agent_message"
    }
  ]
}
)";
    EXPECT_EQ(run.output, filled(filled(expected, {{"DECLARATION", declaration}, {"USAGE", usageOfFence}}),
                                 {{"M", markerOf(run.output)}, {"A3", a3}}));
}

// The unread list for codex leaves out what codex has picked up, and reading the list does not
// create the collaboration store.
TEST_F(AnnotationsCommandTest, GetRecordsThePickupAndUnreadListsLeaveItOut) {
    fill();
    const std::vector<std::string> unreadForCodex{"annotations", "list", "--unread", "--client", "codex",
                                                  "--cwd", "/work/proj"};
    auto before = lirvex(unreadForCodex);
    ASSERT_EQ(before.exitCode, 0) << before.error;
    const std::string expected =
        "未读批注 1 条：\n" + declaration +
        "\n"
        "- {A1}｜<{M}>/work/proj/doc.md</{M}>｜第 3 行 引文「<{M}>甲乙丙 丁戊 "
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三…</{M}>」｜<{M}>改短一点</{M}>\n"
        "读全文：`lirvex annotations get <id>`。\n";
    EXPECT_EQ(before.output, filled(expected, {{"M", markerOf(before.output)}, {"A1", a1}}));
    EXPECT_FALSE(fs::exists(storeDirectory() / "store.sqlite")) << "listing only reads";

    // A get with --client records one pickup: pulled, confirmed, and tied to no round, task or
    // receipt.
    auto got = lirvex({"annotations", "get", a1, "--client", "codex", "--session", "s-1", "--json"});
    ASSERT_EQ(got.exitCode, 0) << got.error;
    const auto rows = collab().deliveriesOfThread(a1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].provider, "codex");
    EXPECT_EQ(rows[0].sessionID, "s-1");
    EXPECT_EQ(rows[0].transport, CollabDeliveryTransport::pull);
    EXPECT_EQ(rows[0].kind, CollabDeliveryKind::confirmed);
    EXPECT_EQ(rows[0].roundID, std::nullopt);
    EXPECT_EQ(rows[0].taskID, std::nullopt);
    EXPECT_EQ(rows[0].receipt, std::nullopt);

    EXPECT_EQ(lirvex(unreadForCodex).output, "没有批注。\n");
    // Pickups are per client: kimi still finds a1 unread after codex took it.
    auto forKimi = pythonJSON(
        lirvex({"annotations", "list", "--unread", "--json", "--client", "kimi", "--cwd", "/work/proj"}).output);
    if (!forKimi) GTEST_SKIP() << "no /usr/bin/python3 to judge the JSON";
    ASSERT_EQ((*forKimi)["annotations"].size(), 1u);
    EXPECT_EQ((*forKimi)["annotations"][0]["id"], a1);
}

// Standard output is closed before the program runs, so the answer cannot be written. get exits 1
// and records no pickup, in text and JSON alike.
TEST_F(AnnotationsCommandTest, AGetWhoseAnswerWasNeverWrittenRecordsNoPickup) {
    fill();
    for (const char* format : {"--text", "--json"}) {
        SCOPED_TRACE(format);
        // `lirvex annotations get <id> --client codebuddy >&-`
        std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" >&-", LIRVEX_PROGRAM, "annotations", "get", a1,
                                              "--client", "codebuddy"};
        // Only --json is passed on; the text case runs with no format option, and its name only
        // labels the trace.
        if (std::string(format) == "--json") arguments.push_back(format);
        auto closed = runProgram("/bin/sh", arguments, variables(), scratch());
        EXPECT_EQ(closed.exitCode, 1);
        EXPECT_EQ(closed.error, "lirvex annotations get: 批注未能写到标准输出，不记为已取\n");
        EXPECT_TRUE(collab().deliveriesOfThread(a1).empty());
    }

    // With standard output open, the same get records its one pickup.
    ASSERT_EQ(lirvex({"annotations", "get", a1, "--client", "codebuddy"}).exitCode, 0);
    EXPECT_EQ(collab().deliveriesOfThread(a1).size(), 1u);
}

// Three stores that cannot take the record are chosen through LIRVEX_COLLAB_STORE_DIR. get still
// prints the annotation and exits 0, and standard error carries one line naming the store's
// reason.
TEST_F(AnnotationsCommandTest, APickupTheStoreCannotRecordIsSaidWhileTheAnswerAndStatusStand) {
    fill();
    dir.write("plain-file", "not a folder");
    // 4096 bytes of x, which SQLite refuses as not a database.
    dir.write("damaged/store.sqlite", std::string(4096, 'x'));
    fs::create_directories(dir / "zero");
    // A link to /dev/zero as the database, which the store reports as a disk I/O error.
    fs::create_symlink("/dev/zero", dir / "zero/store.sqlite");
    struct Case {
        std::string name;
        fs::path store;      // the collaboration store's folder
        std::string reason;  // what the store says, somewhere in its text
    };
    const Case cases[] = {
        {"the database a link to /dev/zero", dir / "zero", "disk I/O error"},
        {"a file where the folder should be", dir / "plain-file/store", "Not a directory"},
        {"a damaged database", dir / "damaged", "file is not a database"},
    };
    const std::string expected = declaration +
                                 "\n"
                                 "ID：{A3}\n"
                                 "文档：<{M}>/work/projX/other.md</{M}>\n"
                                 "状态：已投递\n"
                                 "位置：整篇\n"
                                 "指令：<{M}>看全文</{M}>\n";
    const std::string lead = "lirvex annotations get: 未能记为已取（";
    const std::string tail = "），这条批注仍算未读\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = variables();
        values["LIRVEX_COLLAB_STORE_DIR"] = c.store.string();
        for (bool json : {false, true}) {
            SCOPED_TRACE(json ? "--json" : "text");
            std::vector<std::string> arguments{"annotations", "get", a3, "--client", "codex"};
            if (json) arguments.emplace_back("--json");
            const auto run = runProgram(LIRVEX_PROGRAM, arguments, values, scratch());
            EXPECT_EQ(run.exitCode, 0) << run.error;
            if (json) {
                auto parsed = nlohmann::json::parse(run.output, nullptr, false);
                ASSERT_TRUE(parsed.is_object()) << run.output;
                EXPECT_EQ(parsed["annotations"].size(), 1u) << run.output;
                EXPECT_EQ(parsed["annotations"][0]["id"], a3) << run.output;
            } else {
                EXPECT_EQ(run.output, filled(expected, {{"M", markerOf(run.output)}, {"A3", a3}}));
            }
            // One line: the command's prefix, what was not done, the store's reason.
            EXPECT_TRUE(run.error.starts_with(lead) && run.error.ends_with(tail)) << run.error;
            EXPECT_EQ(run.error.find('\n'), run.error.size() - 1) << run.error;
            EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
        }
    }
    // The failed attempts leave the damaged file and the link exactly as they were.
    EXPECT_EQ(TempDir::read(dir / "damaged/store.sqlite"), std::string(4096, 'x'));
    EXPECT_TRUE(fs::is_symlink(dir / "zero/store.sqlite"));

    // A store that takes the record: nothing on standard error.
    const auto recorded = lirvex({"annotations", "get", a3, "--client", "codex"});
    EXPECT_EQ(recorded.exitCode, 0);
    EXPECT_EQ(recorded.error, "");
    EXPECT_EQ(collab().deliveriesOfThread(a3).size(), 1u);
}

// A get without a client records a pickup with no provider or session. Every client's unread list
// then counts that annotation as read.
TEST_F(AnnotationsCommandTest, APickupWithoutAClientCountsForEveryClient) {
    fill();
    ASSERT_EQ(lirvex({"annotations", "get", a1}).exitCode, 0);
    const auto rows = collab().deliveriesOfThread(a1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].provider, std::nullopt);
    EXPECT_EQ(rows[0].sessionID, std::nullopt);
    EXPECT_EQ(lirvex({"annotations", "list", "--unread", "--client", "kimi", "--cwd", "/work/proj"}).output,
              "没有批注。\n");
    // The plain list still shows everything.
    EXPECT_TRUE(lirvex({"annotations", "list", "--cwd", "/work/proj"}).output.starts_with("批注 2 条"));
}

}  // namespace
}  // namespace lirvex::test
