// What the ten local tools refuse, word for word, and that a refusal leaves both databases as they
// were; what they answer while AI review is off and before any database exists.
#include "tests/lirvex-mcp-local/LocalToolsSupport.h"

namespace lirvex::test {
namespace {

using json = nlohmann::json;

// One row of the refusal table: the tool to call, the arguments to send, and the exact text the
// tool must answer with its error flag set.
struct Refusal {
    std::string tool;
    json arguments;  // null: no arguments object at all
    std::string text;
};

// A 64-character lowercase hex string that passes the hash check. Cases aimed at the path or at
// another field use it so that only that other check can fail.
const std::string h = std::string(64, 'a');
// These expected texts are shared by several rows, so a change to a tool's wording needs only one
// edit here.
const std::string kinds = "kind 取值：adopted / partial / declined / needs_clarification";
const std::string eachDisposition = "dispositions 里每条都要有 thread_id、kind 与 body";
const std::string eachFile = "files 里每个条目都要有 path 与 after_hash";

// Builds complete_round arguments whose task_id, round_id and single disposition all pass. Then
// update() overwrites top-level keys with extra, so each row breaks exactly one field. For
// example, round({{"round_id", 7}}) replaces "r" with the number 7, and round({{"files", ...}})
// adds a key that is not there by default.
json round(json extra) {
    json arguments = {{"task_id", "t"}, {"round_id", "r"}, {"dispositions", {{{"thread_id", "a"}, {"kind", "adopted"}, {"body", "b"}}}}};
    arguments.update(extra);
    return arguments;
}

// Minimal record_change arguments. files is passed through unchecked, so rows can hand in a string
// or a number where a list belongs.
json change(json files) { return {{"task_id", "t"}, {"files", std::move(files)}}; }

// Each row passes every check before the one it targets, so the expected text pins which check
// fires first. When a task_id is present but is a number or null, it is refused before any later
// field is looked at. When several files or dispositions are given, the first bad entry decides
// the text.
const std::vector<Refusal> refusals{
    // The common first check, and a title for the one tool without a task.
    {"record_change", nullptr, "需要 task_id"},
    {"complete_round", nullptr, "需要 task_id"},
    {"claim_task", nullptr, "需要 task_id"},
    {"post_thread_message", nullptr, "需要 task_id"},
    {"ack_round", nullptr, "需要 task_id"},
    {"release_task", nullptr, "需要 task_id"},
    {"claim_task", json::object(), "需要 task_id"},
    {"release_task", {{"task_id", ""}}, "需要 task_id"},
    {"ack_round", {{"task_id", 5}, {"covers_seq", 1}}, "需要 task_id"},
    {"post_thread_message", {{"task_id", nullptr}, {"thread_id", "a"}, {"body", "b"}}, "需要 task_id"},
    {"declare_task", nullptr, "需要 title"},
    {"declare_task", json::object(), "需要 title"},
    {"declare_task", {{"title", ""}}, "需要 title"},
    {"declare_task", {{"title", 5}}, "需要 title"},

    // Changed files, in the order their checks run.
    {"record_change", {{"task_id", "t"}}, "需要 files，至少一个文件"},
    {"record_change", change("not a list"), "需要 files，至少一个文件"},
    {"record_change", change(json::array()), "需要 files，至少一个文件"},
    {"record_change", change({3}), eachFile},
    {"record_change", change({json::object()}), eachFile},
    {"record_change", change({{{"path", "/a.md"}}}), eachFile},
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", 5}}}), eachFile},
    {"record_change", change({{{"path", 5}, {"after_hash", h}}}), eachFile},
    {"record_change", change({{{"path", "notes.md"}, {"after_hash", h}}}), "path 必须是绝对路径：notes.md"},
    {"record_change", change({{{"path", ""}, {"after_hash", h}}}), "path 必须是绝对路径："},
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", std::string(63, 'a')}}}),
     "哈希必须是 64 位 sha256 十六进制：/a.md"},
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", std::string(63, 'a') + "g"}}}),
     "哈希必须是 64 位 sha256 十六进制：/a.md"},
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", h}, {"before_hash", "abc"}}}),
     "哈希必须是 64 位 sha256 十六进制：/a.md"},
    // 64 bytes, but not 64 digits.
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", std::string(61, 'a') + "é" + "a"}}}),
     "哈希必须是 64 位 sha256 十六进制：/a.md"},
    {"record_change", change({{{"path", "/a.md"}, {"after_hash", h}}, {{"path", "b.md"}, {"after_hash", h}}}),
     "path 必须是绝对路径：b.md"},

    // Rounds.
    {"complete_round", {{"task_id", "t"}}, "需要 round_id（唤醒载荷里有）"},
    {"complete_round", round({{"round_id", ""}}), "需要 round_id（唤醒载荷里有）"},
    {"complete_round", round({{"round_id", 7}}), "需要 round_id（唤醒载荷里有）"},
    {"complete_round", round({{"files", {{{"path", "x.md"}, {"after_hash", h}}}}}), "path 必须是绝对路径：x.md"},
    {"complete_round", round({{"dispositions", nullptr}}), "需要 dispositions：逐条批注给结论与一句人话"},
    {"complete_round", round({{"dispositions", json::array()}}), "需要 dispositions：逐条批注给结论与一句人话"},
    {"complete_round", round({{"dispositions", "adopted"}}), "需要 dispositions：逐条批注给结论与一句人话"},
    {"complete_round", round({{"dispositions", {3}}}), eachDisposition},
    {"complete_round", round({{"dispositions", {json::object()}}}), eachDisposition},
    {"complete_round", round({{"dispositions", {{{"thread_id", ""}, {"kind", "adopted"}, {"body", "b"}}}}}),
     eachDisposition},
    {"complete_round", round({{"dispositions", {{{"thread_id", "a"}, {"kind", 1}, {"body", "b"}}}}}), eachDisposition},
    {"complete_round", round({{"dispositions", {{{"thread_id", "a"}, {"kind", "adopted"}, {"body", ""}}}}}),
     eachDisposition},
    {"complete_round",
     round({{"dispositions", {{{"thread_id", "a"}, {"kind", "adopted"}, {"body", "b"}}, {{"thread_id", "c"}, {"kind", "declined"}}}}}),
     eachDisposition},
    {"complete_round", round({{"dispositions", {{{"thread_id", "a"}, {"kind", "accepted"}, {"body", "b"}}}}}), kinds},
    {"complete_round", round({{"dispositions", {{{"thread_id", "a"}, {"kind", ""}, {"body", "b"}}}}}), kinds},
    // The first failing disposition decides.
    {"complete_round",
     round({{"dispositions", {{{"thread_id", "a"}, {"kind", "done"}, {"body", "b"}}, {{"thread_id", "c"}}}}}), kinds},
    {"ack_round", {{"task_id", "t"}}, "需要 covers_seq：本次覆盖到的轮 seq"},
    {"ack_round", {{"task_id", "t"}, {"covers_seq", 3.5}}, "需要 covers_seq：本次覆盖到的轮 seq"},
    {"ack_round", {{"task_id", "t"}, {"covers_seq", "3"}}, "需要 covers_seq：本次覆盖到的轮 seq"},
    {"ack_round", {{"task_id", "t"}, {"covers_seq", true}}, "需要 covers_seq：本次覆盖到的轮 seq"},

    // Tasks and threads.
    {"claim_task", {{"task_id", "t"}}, "需要 session_id（本进程未登记会话时必须显式给）"},
    {"claim_task", {{"task_id", "t"}, {"session_id", ""}}, "需要 session_id（本进程未登记会话时必须显式给）"},
    {"claim_task", {{"task_id", "t"}, {"session_id", 9}}, "需要 session_id（本进程未登记会话时必须显式给）"},
    {"release_task", {{"task_id", "t"}}, "需要 session_id：只有持有者本人能交还（本进程未登记会话时必须显式给）"},
    {"post_thread_message", {{"task_id", "t"}, {"body", "b"}}, "需要 thread_id（批注 id，唤醒载荷里有）"},
    {"post_thread_message", {{"task_id", "t"}, {"thread_id", ""}, {"body", "b"}}, "需要 thread_id（批注 id，唤醒载荷里有）"},
    {"post_thread_message", {{"task_id", "t"}, {"thread_id", "a"}}, "需要 body：给用户看的一句话"},
    {"post_thread_message", {{"task_id", "t"}, {"thread_id", "a"}, {"body", 3}}, "需要 body：给用户看的一句话"},
    {"post_thread_message", {{"task_id", "t"}, {"thread_id", "a"}, {"body", "b"}, {"disposition", "done"}},
     "disposition 取值：adopted / partial / declined / needs_clarification"},

    // Annotation tools.
    {"list_annotations", nullptr, "需要 agent 或 directory 之一"},
    {"list_annotations", json::object(), "需要 agent 或 directory 之一"},
    {"list_annotations", {{"client", "codex"}}, "需要 agent 或 directory 之一"},
    {"list_annotations", {{"directory", 5}}, "需要 agent 或 directory 之一"},
    {"list_annotations", {{"directory", "work/proj"}}, "directory 必须是绝对路径"},
    {"get_annotation", nullptr, "需要合法的批注 id"},
    {"get_annotation", {{"id", 5}}, "需要合法的批注 id"},
    {"get_annotation", {{"id", "not-a-uuid"}}, "需要合法的批注 id"},
    {"register_output", nullptr, "需要 path，且必须是绝对路径"},
    {"register_output", {{"path", "out.md"}, {"summary", "s"}}, "需要 path，且必须是绝对路径"},
    {"register_output", {{"path", "/out.md"}}, "需要 summary，一句话说明这份产出是什么"},
    {"register_output", {{"path", "/out.md"}, {"summary", ""}}, "需要 summary，一句话说明这份产出是什么"},
    {"register_output", {{"path", "/out.md"}, {"summary", "s"}, {"annotation_ids", {3, "nope"}}},
     "annotation_ids 里有不合法的批注 ID：nope"},
};

// Adds a replay of the whole refusal table to the shared tool fixture.
class LocalArguments : public LocalToolsTest {
protected:
    // Null arguments in a row mean the tool is called with no arguments object at all, not with
    // JSON null. The whole result is compared against textResult(text, true), so both the wording
    // and the error flag must match.
    void expectRefusals() {
        for (const auto& refusal : refusals) {
            // All rows run inside one test, so the trace labels a failure with the tool and its
            // dumped arguments.
            SCOPED_TRACE(refusal.tool + " " + refusal.arguments.dump());
            auto result = refusal.arguments.is_null() ? callWithoutArguments(refusal.tool)
                                                      : call(refusal.tool, refusal.arguments);
            EXPECT_EQ(result, MCPLocalTools::textResult(refusal.text, true));
        }
    }
};

// The fixture starts with no databases. Neither file existing afterwards shows that no refusal
// opened or created storage on its way to the error.
TEST_F(LocalArguments, EveryRefusalCreatesNoDatabase) {
    expectRefusals();
    EXPECT_FALSE(std::filesystem::exists(storeDatabase()));
    EXPECT_FALSE(std::filesystem::exists(annotationDatabase()));
}

TEST_F(LocalArguments, EveryRefusalLeavesExistingDatabasesAsTheyWere) {
    // Gives both databases real rows: a declared task, one annotation and a claim by s-1. This
    // means an unchanged snapshot later cannot come from empty tables.
    auto task = declare();
    submit({{"/work/doc.md", std::nullopt}, AnnotationScope::document(), "看看", std::nullopt, std::nullopt, {}}, 1.7e9);
    ASSERT_FALSE(call("claim_task", {{"task_id", task}, {"session_id", "s-1"}}).isError);
    const auto store = rowCounts(storeDatabase()), annotations = rowCounts(annotationDatabase());
    // Guards the snapshot: the store must already hold two action rows before the refusals run.
    ASSERT_NE(store.find("actions|2\n"), std::string::npos) << store;

    expectRefusals();
    // Comparing the full row-count text, not a single table, catches a write to any table of
    // either database.
    EXPECT_EQ(rowCounts(storeDatabase()), store);
    EXPECT_EQ(rowCounts(annotationDatabase()), annotations);
}

// Data is written first and review is switched off afterwards. This way the calls find existing
// databases and still must not touch them.
TEST_F(LocalArguments, WithReviewOffTheAnnotationToolsAnswerTheDisabledTextAndWriteNothing) {
    auto annotation = submit(
        {{"/work/doc.md", std::nullopt}, AnnotationScope::document(), "看看", std::nullopt, std::nullopt, {}}, 1.7e9);
    auto task = declare();
    switchReviewOff();
    const auto store = rowCounts(storeDatabase()), annotations = rowCounts(annotationDatabase());

    // The unknown tool name gets the same disabled text, so the switch is consulted before the
    // tool name is resolved.
    const std::vector<std::pair<std::string, json>> calls{
        {"list_annotations", {{"directory", "/work"}}},
        {"get_annotation", {{"id", annotation.id}}},
        {"register_output", {{"path", "/work/out.md"}, {"summary", "s"}}},
        {"register_output", json::object()},  // the switch comes before the arguments
        {"no_such_tool", json::object()},
    };
    for (const auto& [name, arguments] : calls) {
        SCOPED_TRACE(name);
        // Every call must get the same text with the error flag set.
        EXPECT_EQ(call(name, arguments), MCPLocalTools::textResult(reviewOffText, true));
    }
    // get_annotation normally records a pickup in the store's deliveries, so an unchanged store
    // shows it did not run.
    EXPECT_EQ(rowCounts(storeDatabase()), store) << "no pickup recorded";
    EXPECT_EQ(rowCounts(annotationDatabase()), annotations) << "no output registered";

    // The agent's own bookkeeping goes on.
    EXPECT_FALSE(call("claim_task", {{"task_id", task}, {"session_id", "s-1"}}).isError);
    // The collaboration tools keep working with review off. The claim above succeeds and this
    // reply is accepted.
    EXPECT_FALSE(call("post_thread_message", {{"task_id", task}, {"thread_id", "a"}, {"body", "b"}}).isError);
}

// A fresh fixture: neither database nor its folder exists yet.
TEST_F(LocalArguments, WithoutAnyDatabaseTheReadingToolsCreateNothing) {
    // A missing annotation database reads as an empty list without the error flag. It is not
    // reported as a failure.
    EXPECT_EQ(call("list_annotations", {{"directory", "/work"}}), MCPLocalTools::textResult("[]", false));
    EXPECT_EQ(call("list_annotations", {{"agent", "codex"}, {"unread", true}}), MCPLocalTools::textResult("[]", false));
    // Asking for one id with no database answers the not-found text, with the error flag set.
    EXPECT_EQ(call("get_annotation", {{"id", "0b7e7f43-6a43-4d5e-9a41-6f1f2c8f1e7a"}}),
              MCPLocalTools::textResult("找不到这条批注", true));
    EXPECT_FALSE(std::filesystem::exists(annotationDatabase()));
    EXPECT_FALSE(std::filesystem::exists(storeDatabase()));
    // Not even the folder that would hold the annotation database is created by reading.
    EXPECT_FALSE(std::filesystem::exists(annotationDatabase().parent_path()));

    // Registering is what creates the database, folder included.
    auto registered = answer("register_output", {{"path", "/work/out.md"}, {"summary", "  "}});
    EXPECT_EQ(registered["client"], "claude-code");
    EXPECT_EQ(registered["summary"], "  ");
    EXPECT_TRUE(std::filesystem::exists(annotationDatabase()));
    // Registering writes only the annotation side; the store stays absent.
    EXPECT_FALSE(std::filesystem::exists(storeDatabase()));
}

// Only a database that is not there lists nothing; one that cannot even be looked at is an error
// with the system's reason, as any other failure of the store.
TEST_F(LocalArguments, AnAnnotationDatabaseThatCannotBeLookedAtIsAnErrorNotAnEmptyList) {
    // A regular file named "data" sits where the folder is expected. Opening the database below it
    // fails with the system's "Not a directory" reason, which is appended after the path.
    dir.write("data", "a file where the data folder should be");
    const auto refused =
        MCPLocalTools::textResult("批注库打不开：" + annotationDatabase().string() + "：Not a directory", true);
    // All three reading calls give this same error, unlike the empty list they answer when nothing
    // exists at all.
    EXPECT_EQ(call("list_annotations", {{"directory", "/work"}}), refused);
    EXPECT_EQ(call("list_annotations", {{"agent", "codex"}, {"unread", true}}), refused);
    EXPECT_EQ(call("get_annotation", {{"id", "0b7e7f43-6a43-4d5e-9a41-6f1f2c8f1e7a"}}), refused);
}

TEST_F(LocalArguments, AStoreThatCannotBeOpenedIsReportedAsSuch) {
    // A file named "store" blocks the store's folder. Each store-backed tool must answer an error,
    // and only the prefix is pinned, because the rest carries the system's reason.
    dir.write("store", "a file where the store's folder should be");
    for (const auto& [name, arguments] : std::vector<std::pair<std::string, json>>{
             {"declare_task", {{"title", "x"}}},
             {"record_change", change({{{"path", "/a.md"}, {"after_hash", h}}})},
             {"ack_round", {{"task_id", "t"}, {"covers_seq", 1}}}}) {
        SCOPED_TRACE(name);
        auto result = call(name, arguments);
        EXPECT_TRUE(result.isError);
        EXPECT_TRUE(result.text.starts_with("中央库打不开：")) << result.text;
    }
}

}  // namespace
}  // namespace lirvex::test
