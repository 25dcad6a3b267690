// Writers refresh a task's projections from the actions above its watermark only. Whatever the
// writers did and whatever state the rows were in before, the tables must end up holding exactly
// what a full rebuild computes from the log.
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

class IncrementalProjectionsTest : public CollabStoreFixture {
public:
    // Every row of the three projection tables, one line each, in a fixed order.
    std::vector<std::string> projections() const {
        return column(
            "SELECT 'summary|' || task_id || '|' || message_count || '|' || last_seq FROM proj_task_summary\n"
            "UNION ALL SELECT 'meta|' || task_id || '|' || last_applied_seq FROM proj_meta\n"
            "UNION ALL SELECT 'file|' || change_id || '|' || task_id || '|' || path || '|' || quote(before_hash) "
            "|| '|' || after_hash || '|' || quote(summary) FROM proj_change_files\n"
            "ORDER BY 1;");
    }

    // The rows as they are, then the rows a full rebuild gives from the same log.
    std::pair<std::vector<std::string>, std::vector<std::string>> currentAndRebuilt(CollabStore& store) const {
        auto current = projections();
        store.rebuildProjections();
        return {current, projections()};
    }

    static std::string change(CollabStore& store, const std::string& task, const std::optional<std::string>& payload,
                              double at = 10) {
        return store
            .appendAction(task, CollabActionKind::changeRecorded, std::nullopt, payload, std::nullopt, std::nullopt, at)
            .id;
    }
    static void ack(CollabStore& store, const std::string& task, double at = 10) {
        store.appendAction(task, CollabActionKind::ack, std::nullopt, R"({"covers_seq":1})", std::nullopt,
                           std::nullopt, at);
    }
    static CollabNewMessage message(const std::string& body) {
        return {ULID(1), "/d", "th", "human", std::nullopt, std::nullopt, body, std::nullopt, std::nullopt};
    }
};

TEST_F(IncrementalProjectionsTest, MixedWritersLeaveWhatAFullRebuildComputes) {
    auto store = makeStore();
    auto first = change(*store, "t",
                        R"({"files":[{"path":"/a","after_hash":"h1","before_hash":"h0","summary":"s"},)"
                        R"({"path":"/b","after_hash":"x"},{"path":"/a","after_hash":"h2"},{"path":"/c"},)"
                        R"({"path":"/d","after_hash":"y","before_hash":5,"summary":["no"]}]})");
    ack(*store, "t");
    store->submitRound("t", {message("a"), message("b")}, std::nullopt, std::nullopt, 11);
    change(*store, "t", "not json");
    change(*store, "t", R"({"files":[{"path":"/e","after_hash":"z"},"not an object"]})");
    change(*store, "t", R"({"files":{"path":"/f","after_hash":"z"}})");
    change(*store, "t", "[1]");
    change(*store, "t", std::nullopt);
    store->appendSystemNotice("t", "/d", "th", "送达失败", false, nlohmann::json::object(), 12);
    store->appendAgentMessage({.taskID = "t",
                               .threadID = "th",
                               .body = "done",
                               .authorClient = std::string("agent"),
                               .disposition = std::string("fixed"),
                               .changeRef = first,
                               .at = 13});
    // A later change of the same path keeps its own row beside the earlier change's.
    auto last = change(*store, "t", R"({"files":[{"path":"/a","after_hash":"h3","before_hash":"h2"}]})");
    store->claimTask("t", "S1", 14);
    change(*store, "u", R"({"files":[{"path":"/a","after_hash":"u1"}]})");
    store->appendSystemNotice("w", "/d", "th", "only messages", true, nlohmann::json::object(), 15);

    auto [current, rebuilt] = currentAndRebuilt(*store);
    EXPECT_EQ(current, rebuilt);
    // t: change, ack, round, baseline, five changes, disposition, change, claim = seq 1..12;
    // messages: two of the round, the notice, the agent's reply.
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{4, 12}));
    EXPECT_EQ(store->projectionWatermark("t"), 12);
    EXPECT_EQ(store->taskSummary("w"), (CollabStore::TaskSummary{1, 0}));
    EXPECT_EQ(column("SELECT change_id || '|' || path || '|' || quote(before_hash) || '|' || after_hash || '|' || "
                     "quote(summary) FROM proj_change_files WHERE task_id = 't' ORDER BY path, after_hash;"),
              (std::vector<std::string>{first + "|/a|NULL|h2|NULL", last + "|/a|'h2'|h3|NULL",
                                        first + "|/b|NULL|x|NULL", first + "|/d|NULL|y|NULL"}));
}

// The rows before an append are not always what the last apply left: imports write actions
// without projecting them, a rollback removes actions, another program may have lost a row.
// Whatever the append finds, it must leave what the rebuild gives.
TEST_F(IncrementalProjectionsTest, AnAppendRepairsRowsItCannotBuildOn) {
    struct Case {
        const char* name;
        std::string before;  // run on the file between the base writes and the append; "{task}" is the task
    };
    const std::vector<Case> cases = {
        {"rows as the last apply left them", ""},
        {"watermark row missing", "DELETE FROM proj_meta WHERE task_id = '{task}';"},
        {"summary row missing", "DELETE FROM proj_task_summary WHERE task_id = '{task}';"},
        {"summary and watermark disagree", "UPDATE proj_task_summary SET last_seq = last_seq - 1 WHERE task_id = '{task}';"},
        {"watermark ahead of the summary", "UPDATE proj_meta SET last_applied_seq = 99 WHERE task_id = '{task}';"},
        {"actions imported above the watermark, with a gap",
         "INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) VALUES "
         "('{task}-1', '{task}', 8, 'change_recorded', '{\"files\":[{\"path\":\"/i\",\"after_hash\":\"i1\"}]}', 1), "
         "('{task}-2', '{task}', 9, 'ack', NULL, 1), "
         "('{task}-3', '{task}', 11, 'change_recorded', '{\"files\":[{\"path\":\"/a\",\"after_hash\":\"i3\"}]}', 1);"},
        {"latest actions removed, a recorded change among them", "DELETE FROM actions WHERE task_id = '{task}' AND seq >= 4;"},
        {"messages written without projecting them",
         "INSERT INTO messages (id, task_id, author_kind, body, state, created_at) VALUES "
         "('{task}-M', '{task}', 'human', 'x', 'sent', 1);"},
    };
    auto store = makeStore();
    change(*store, "u", R"({"files":[{"path":"/u","after_hash":"u1"}]})");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case has a task of its own; the rebuild at the end of a case leaves the others as
        // a full rebuild has them.
        const std::string task = "t" + std::to_string(i);
        change(*store, task, R"({"files":[{"path":"/a","after_hash":"a1"}]})");
        store->submitRound(task, {message("a")}, std::nullopt, std::nullopt, 11);
        change(*store, task, R"({"files":[{"path":"/b","after_hash":"b1"}]})");
        ack(*store, task);
        std::string before = cases[i].before;
        for (auto at = before.find("{task}"); at != std::string::npos; at = before.find("{task}", at)) {
            before.replace(at, 6, task);
        }
        if (!before.empty()) raw().exec(before);

        // One writer that only appends actions, then one that also inserts messages.
        change(*store, task, R"({"files":[{"path":"/n","after_hash":"n1"},{"path":"/n","after_hash":"n2"}]})");
        store->submitRound(task, {message("b")}, std::nullopt, std::nullopt, 12);

        auto [current, rebuilt] = currentAndRebuilt(*store);
        EXPECT_EQ(current, rebuilt);
        EXPECT_EQ(column("SELECT after_hash FROM proj_change_files WHERE path = '/n' AND task_id = '" + task + "';"),
                  (std::vector<std::string>{"n2"}));
    }
}

TEST_F(IncrementalProjectionsTest, ProcessesAppendingAtOnceLeaveWhatAFullRebuildComputes) {
    makeStore()->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1);
    constexpr int writers = 4;
    constexpr int appends = 12;
    auto codes = runInChildren(writers, [&](int writer) {
        auto store = makeStore(CollabStoreRole::cliAppend);
        for (int i = 0; i < appends; ++i) {
            const std::string path = "/w" + std::to_string(writer) + "/" + std::to_string(i);
            if (i % 3 == 0) {
                change(*store, "t", R"({"files":[{"path":")" + path + R"(","after_hash":"h"}]})");
            } else {
                ack(*store, "t");
            }
        }
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(writers, 0));

    auto store = makeStore();
    auto [current, rebuilt] = currentAndRebuilt(*store);
    EXPECT_EQ(current, rebuilt);
    EXPECT_EQ(store->projectionWatermark("t"), 1 + writers * appends);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM proj_change_files;"), writers * appends / 3);
}

}  // namespace
}  // namespace lirvex::test
