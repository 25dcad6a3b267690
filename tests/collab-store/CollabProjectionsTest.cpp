/*
 * Checks the projections the store keeps beside its action log: a per-task summary, a watermark,
 * and proj_change_files, which is built from change_recorded payloads. appendChange writes one
 * such change with a raw payload. The cases check that ordinary writers keep the projections
 * current, and that catchUpProjections only advances tasks whose actions are ahead of their
 * watermark. They also check that rebuildProjections recomputes everything, and that
 * backfillGenerationChangeIDs ties saved generations to the changes whose path and after hash they
 * match.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using ProjectionsTest = CollabStoreFixture;

// Appends a change with no actor at time 10, unless another time is given.
void appendChange(CollabStore& store, const std::string& task, const std::string& payload, double at = 10) {
    store.appendAction(task, CollabActionKind::changeRecorded, std::nullopt, payload, std::nullopt, std::nullopt, at);
}

TEST_F(ProjectionsTest, WritersKeepTheTaskProjectionsCurrent) {
    auto store = makeStore();
    store->submitRound("t", {{ULID(1), "/d", "th", "human", std::nullopt, std::nullopt, "a", std::nullopt, std::nullopt},
                             {ULID(1), "/d", "th", "human", std::nullopt, std::nullopt, "b", std::nullopt, std::nullopt}},
                       std::nullopt, std::nullopt, 1);
    // The notice counts as a message, which makes the message count 3: two from the round and one
    // notice.
    store->appendSystemNotice("t", "/d", "th", "送达失败", false, nlohmann::json::object(), 2);
    appendChange(*store,
                 "t", R"({"files":[{"path":"/a","after_hash":"h1","before_hash":"h0","summary":"s"},)"
                      R"({"path":"/b","after_hash":"x"},{"path":"/a","after_hash":"h2"},{"path":"/c"},)"
                      R"({"path":"/d","after_hash":"y","before_hash":5}]})");
    // A payload that is not JSON is still appended but adds no file rows.
    appendChange(*store, "t", "not json");
    appendChange(*store, "t", R"({"files":[{"path":"/e","after_hash":"z"},"not an object"]})");
    store->appendAction("t", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);

    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{3, 6}));
    // The watermark equals the task's last action, the ack, which is sequence 6.
    EXPECT_EQ(store->projectionWatermark("t"), 6);
    // A task with no rows has neither a summary nor a watermark.
    EXPECT_EQ(store->taskSummary("other"), std::nullopt);
    EXPECT_EQ(store->projectionWatermark("other"), std::nullopt);
    // One row per path; a later entry for the same path replaces the earlier one; entries without
    // a string path and after hash give none, and so does a change whose list is not all objects.
    EXPECT_EQ(column("SELECT path || '|' || quote(before_hash) || '|' || after_hash || '|' || quote(summary) "
                     "FROM proj_change_files ORDER BY path;"),
              (std::vector<std::string>{"/a|NULL|h2|NULL", "/b|NULL|x|NULL", "/d|NULL|y|NULL"}));
}

TEST_F(ProjectionsTest, RebuildAndCatchUpRepairEveryTask) {
    auto store = makeStore();
    appendChange(*store, "t", R"({"files":[{"path":"/a","after_hash":"h"}]})");
    store->appendAction("u", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1);
    {
        auto db = raw();
        // Rows written without projections (as archive imports do), and a task with messages only.
        db.exec("INSERT INTO actions (id, task_id, seq, kind, created_at) VALUES ('Z1', 'u', 2, 'ack', 1), "
                "('Z2', 'v', 1, 'ack', 1);");
        db.exec("INSERT INTO messages (id, task_id, author_kind, body, state, created_at) VALUES "
                "('M1', 'w', 'human', 'x', 'sent', 1), ('M2', 'w', 'human', 'y', 'sent', 1);");
        db.exec("DELETE FROM proj_change_files;");
    }
    // Catch-up advances only tasks that already have actions and whose projection lags behind
    // them.
    store->catchUpProjections();
    // u had its own action at sequence 1, and the raw row moves its watermark to 2.
    EXPECT_EQ(store->projectionWatermark("u"), 2);
    EXPECT_EQ(store->projectionWatermark("v"), 1);
    EXPECT_EQ(store->taskSummary("w"), std::nullopt);  // catch-up never lists a task without actions
    EXPECT_EQ(integer("SELECT COUNT(*) FROM proj_change_files;"), 0);  // "t" was not behind

    // A rebuild recomputes every task, so the messages-only task w now appears and the deleted
    // change files return.
    store->rebuildProjections();
    EXPECT_EQ(store->taskSummary("w"), (CollabStore::TaskSummary{2, 0}));
    EXPECT_EQ(store->projectionWatermark("w"), 0);
    // The change files come back along with t's summary of no messages and last sequence 1.
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{0, 1}));
    EXPECT_EQ(text("SELECT path FROM proj_change_files;"), "/a");
}

TEST_F(ProjectionsTest, BackfillAttributesGenerationsAndGroupsTheirCopies) {
    auto store = makeStore();
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Two tasks record the same path and hash. t2's change, at 20, has the higher change ID.
    appendChange(*store, "t1", R"({"files":[{"path":"/w/a.md","after_hash":")" + hex + R"("}]})", 10);
    appendChange(*store, "t2", R"({"files":[{"path":"/w/a.md","after_hash":")" + hex + R"("}]})", 20);
    auto later = text("SELECT MAX(change_id) FROM proj_change_files;");
    {
        auto db = raw();
        // Binds document D to the changed path. Generation 1 has the matching hash, and generation
        // 2 has a different one.
        db.exec("INSERT INTO doc_binding (doc_id, path, updated_at) VALUES ('D', '/w/a.md', 1);");
        db.exec("INSERT INTO generations (doc_id, gen_no, sha256, ts, source, bytes) VALUES "
                "('D', 1, x'" + hex + "', 1, 'save', 3), ('D', 2, x'ff', 2, 'external', 1);");
    }
    // Only generation 1 matches, and it takes the higher of the two change IDs.
    EXPECT_EQ(store->backfillGenerationChangeIDs(), 1);
    EXPECT_EQ(text("SELECT change_id FROM generations WHERE gen_no = 1;"), later);
    EXPECT_EQ(text("SELECT quote(change_id) FROM generations WHERE gen_no = 2;"), "NULL");
    // SQL hex() prints upper case, so the expected hash is upper-cased to match.
    EXPECT_EQ(column("SELECT group_id || '|' || hex(sha256) FROM blob_groups;"),
              std::vector<std::string>{"change:" + later + "|" + [&] {
                  std::string upper = hex;
                  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return upper;
              }()});
    raw().exec("DELETE FROM blob_groups;");
    // Nothing new is attributed, but the deleted group is recreated from the earlier attribution.
    EXPECT_EQ(store->backfillGenerationChangeIDs(), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM blob_groups;"), 1);  // groups of earlier attributions come back
}

}  // namespace
}  // namespace lirvex::test
