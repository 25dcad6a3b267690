/*
 * Drives CollabMigration, which turns annotations, outputs and inbox deliveries into ledger
 * messages and actions through a store. History builds the one input set that every store test
 * starts from. Each test runs it and checks the Report counts, the exact rows written, and that a
 * second run skips everything. Others show that rollbackMigrationRows removes only migrated rows,
 * that a rerun restores identical IDs, and that role checks, imported tasks and out-of-range
 * values refuse the run before anything is written.
 */
#include "tests/collab-store/CollabStoreFixture.h"
#include "tests/collab-store/ImportTestSupport.h"

#include <cmath>

namespace lirvex::test {
namespace {

using MigrationTest = CollabStoreFixture;

constexpr const char* firstID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* secondID = "00000000-0000-0000-0000-000000000000";
constexpr const char* thirdID = "9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D";

// Fills every anchor field. The migrated anchor JSON keeps quote, location, length, prefix, suffix
// and line, and it drops page and container.
AnnotationAnchor quoteAnchor() {
    AnnotationAnchor anchor;
    anchor.quote = "引文";
    anchor.location = 10;
    anchor.length = 2;
    anchor.prefix = "前/";
    anchor.suffix = "后";
    anchor.line = 3;
    anchor.page = 4;
    anchor.container = "c";
    return anchor;
}

// Two annotations on one document (a stale text selection, a draft element), a delivered region
// annotation on another, one output and two deliveries that fall within one second.
struct History {
    // One stale selection with a file ID, one draft element with a negative creation time, and one
    // delivered region whose instruction is empty.
    std::vector<Annotation> annotations{
        Annotation(firstID, DocumentIdentity{"/p/a.md", "0a1b"}, AnnotationScope::selection(quoteAnchor()), "改短",
                   AnnotationAction::refine, "codex", {}, 1700000000.123, std::nullopt, AnnotationState::stale),
        Annotation(secondID, DocumentIdentity{"/p/a.md", std::nullopt},
                   AnnotationScope::element({AnnotationElementAnchor::Host::html, "/html/body", "L", {}, {}, {}, {}}),
                   "看这里", std::nullopt, std::nullopt, {}, -5, std::nullopt, AnnotationState::draft),
        Annotation(thirdID, DocumentIdentity{"/p/b.md", std::nullopt},
                   AnnotationScope::region({"shots/1.png", 0.1, 0.2, 0.3, 0.4, {}, {}}), "", AnnotationAction::explain,
                   std::nullopt, {}, 50, std::nullopt, AnnotationState::delivered),
    };
    // The output lists one annotation ID in upper case and one in lower case, and both are stored
    // upper-cased.
    std::vector<AnnotationOutput> outputs{
        {"11111111-2222-3333-4444-555555555555", DocumentIdentity{"/p/out.md", std::nullopt}, "codex", "摘要", 60.5,
         {firstID, "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"}, true},
    };
    // Both deliveries share key k and fall in second 70, so the second one collides with the first
    // on its dedupe key and is skipped.
    std::vector<CollabMigration::DeliveryInput> deliveries{
        {"k", "claude", "hook", 70.2, true},
        {"k", "claude", "hook", 70.9, false},
    };
};

TEST(MigrationIdentifierTest, DependsOnlyOnTheAnnotationAndItsTime) {
    // Expected values worked out independently of this code from the published SplitMix64.
    EXPECT_EQ(CollabMigration::stableMessageID(firstID, 1700000000.123), "01HF7YAT3VGR480EP4HPV0D445");
    // The same UUID in lower case gives the same ID, so the ID does not depend on letter case.
    EXPECT_EQ(CollabMigration::stableMessageID("3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1700000000.123),
              "01HF7YAT3VGR480EP4HPV0D445");
    // Before 1970 the time part is 0; the rest does not change.
    EXPECT_EQ(CollabMigration::stableMessageID(firstID, -5), "0000000000GR480EP4HPV0D445");
    // As with -5 above, time 0 leaves the leading time part all zeros.
    EXPECT_EQ(CollabMigration::stableMessageID(secondID, 0), "0000000000W8GAGEBV3Q6TYSFM");
    // Input that is not a UUID yields nullopt and no ID.
    EXPECT_EQ(CollabMigration::stableMessageID("not a uuid", 0), std::nullopt);
}

TEST_F(MigrationTest, WritesEveryRecordAsLedgerRows) {
    auto store = makeStore();
    History history;
    auto report = CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store);
    // Three messages, one output action and one delivery action are written, and the last count of
    // 1 is the skipped duplicate delivery.
    EXPECT_EQ(report, (CollabMigration::Report{3, 1, 1, 1}));

    // The task is "doc:" plus the path. The body is the action's label followed by the
    // instruction, as with refine on "改短", or the bare label when the instruction is empty, or the
    // instruction alone when there is no action. draft and delivered are stored as sent, while
    // stale is kept.
    EXPECT_EQ(
        column("SELECT id || '|' || task_id || '|' || doc_id || '|' || thread_id || '|' || quote(round_id) || '|' || "
               "author_kind || '|' || quote(author_name) || '|' || quote(author_client) || '|' || body || '|' || state "
               "|| '|' || created_at || '|' || quote(reply_to) FROM messages ORDER BY task_id, thread_id;"),
        (std::vector<std::string>{
            "0000000000W8GAGEBV3Q6TYSFM|doc:/p/a.md|/p/a.md|" + std::string(secondID) +
                "|NULL|human|NULL|NULL|看这里|sent|-5.0|NULL",
            "01HF7YAT3VGR480EP4HPV0D445|doc:/p/a.md|/p/a.md|" + std::string(firstID) +
                "|NULL|human|NULL|'codex'|细化：改短|stale|1700000000.123|NULL",
            *CollabMigration::stableMessageID(thirdID, 50) + "|doc:/p/b.md|/p/b.md|" + thirdID +
                "|NULL|human|NULL|NULL|解释|sent|50.0|NULL"}));
    // The original state and the annotation ID survive in anchor_json, with keys sorted and
    // slashes escaped.
    EXPECT_EQ(column("SELECT anchor_json FROM messages ORDER BY task_id, thread_id;"),
              (std::vector<std::string>{
                  R"({"annotation_id":"00000000-0000-0000-0000-000000000000","instruction":"看这里","migrated_from":"annotation","state":"draft"})",
                  R"({"action":"refine","agent":"codex","anchor":{"length":2,"line":3,"location":10,"prefix":"前\/","quote":"引文","suffix":"后"},)"
                  R"("annotation_id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","file_id":"0a1b","instruction":"改短","migrated_from":"annotation","state":"stale"})",
                  R"({"action":"explain","annotation_id":"9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D","instruction":"","migrated_from":"annotation","state":"delivered"})"}));

    // The output becomes an action under its own document's task, keyed by the output ID. The
    // delivery goes to task "inbox", keyed by key and whole second, which is why 70.2 and 70.9
    // both give 70.
    EXPECT_EQ(
        column("SELECT task_id || '|' || seq || '|' || kind || '|' || payload_json || '|' || dedupe_key || '|' || "
               "created_at FROM actions ORDER BY task_id;"),
        (std::vector<std::string>{
            R"(doc:/p/out.md|1|output_registered|{"annotation_ids":["3F2504E0-4F89-41D3-9A0C-0305E82C3301","9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D"],)"
            R"("client":"codex","migrated_from":"output","path":"\/p\/out.md","registered_at":60.5,"summary":"摘要"}|)"
            R"(migrate-output:11111111-2222-3333-4444-555555555555|60.5)",
            R"(inbox|1|inbox_delivery|{"agent":"claude","confirmed_by_user":true,"delivered_at":70.2,"integration":"hook",)"
            R"("key":"k","migrated_from":"inbox_delivery"}|migrate-delivery:k:70|70.2)"}));
    // The two a.md annotations are messages only, so that task has no actions.
    EXPECT_EQ(store->taskSummary("doc:/p/a.md"), (CollabStore::TaskSummary{2, 0}));
}

TEST_F(MigrationTest, SecondRunSkipsEverything) {
    auto store = makeStore();
    History history;
    CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store);
    // The 6 skips are the three annotations, the one output and both deliveries.
    EXPECT_EQ(CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store),
              (CollabMigration::Report{0, 0, 0, 6}));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 3);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM actions;"), 2);
}

TEST_F(MigrationTest, RollbackRemovesMigratedRowsAndRerunRestoresTheSameIdentities) {
    auto store = makeStore();
    // A store with nothing migrated rolls back no rows.
    EXPECT_EQ(store->rollbackMigrationRows(), 0);

    History history;
    CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store);
    // Collects message IDs and dedupe-keyed actions so the rerun can be compared with the first
    // run.
    auto rows = [&] {
        return column("SELECT id FROM messages UNION ALL SELECT task_id || ':' || seq || ':' || dedupe_key FROM "
                      "actions WHERE dedupe_key IS NOT NULL ORDER BY 1;");
    };
    auto migrated = rows();
    // Rows of the ledger's own stay; so do migrated rows in a task that arrived in a pack.
    store->appendAction("doc:/p/a.md", CollabActionKind::taskDeclared, std::nullopt, R"({"title":"x"})", std::nullopt,
                        std::nullopt, 80);
    // Marking b.md imported protects its migrated message from rollback.
    store->markTaskImported("doc:/p/b.md", 90);

    // The 4 rows are the two a.md messages, the output action and the delivery action.
    EXPECT_EQ(store->rollbackMigrationRows(), 4);
    EXPECT_EQ(column("SELECT task_id FROM messages;"), std::vector<std::string>{"doc:/p/b.md"});
    EXPECT_EQ(column("SELECT kind FROM actions;"), std::vector<std::string>{"task_declared"});
    // Projections hold exactly the tasks that still have rows.
    EXPECT_EQ(column("SELECT task_id || '|' || message_count || '|' || last_seq FROM proj_task_summary ORDER BY 1;"),
              (std::vector<std::string>{"doc:/p/a.md|0|1", "doc:/p/b.md|1|0"}));

    // Unmarked, b.md's message is removed by the second rollback. The projections are then rebuilt
    // so the rerun starts with no migrated rows.
    store->unmarkTaskImported("doc:/p/b.md");
    store->rollbackMigrationRows();
    store->rebuildProjections();
    EXPECT_EQ(CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store),
              (CollabMigration::Report{3, 1, 1, 1}));
    // Message IDs and dedupe keys come from the inputs alone, so the rerun reproduces them
    // exactly.
    EXPECT_EQ(rows(), migrated);
}

TEST_F(MigrationTest, RoleAndImportedTaskRefusals) {
    History history;
    auto cli = makeStore(CollabStoreRole::cliAppend);
    // Migrating annotations is refused in the CLI-append role.
    EXPECT_EQ(storeError([&] { CollabMigration::run(history.annotations, history.outputs, history.deliveries, *cli); }),
              CollabStoreError::roleViolation("收编导入只由 App 执行（#497）"));
    // The refused run did not create the database.
    EXPECT_FALSE(cli->databaseExists());
    // Without annotations the actions go in from any role.
    EXPECT_EQ(CollabMigration::run({}, history.outputs, history.deliveries, *cli), (CollabMigration::Report{0, 1, 1, 1}));

    auto app = makeStore();
    app->markTaskImported("inbox", 1);
    // Changes the first delivery's key so its dedupe key differs from the ones written above, and
    // the delivery reaches the imported-task check.
    history.deliveries.front().key = "other";
    EXPECT_EQ(storeError([&] { CollabMigration::run({}, {}, history.deliveries, *app); }),
              CollabStoreError::importedTaskReadOnly(importedArchiveText("inbox")));
}

TEST_F(MigrationTest, RecordsOutsideTheDomainAreRefusedBeforeAnyRowIsWritten) {
    auto store = makeStore();
    struct Case {
        const char* message;
        std::function<void(History&)> spoil;
    };
    // Each case spoils one record: an ID that is not a UUID, a NaN or 2e16 creation time, an
    // infinite registration time, or a 1e19 delivery time.
    const Case cases[] = {
        {"无法迁移批注：标识 A-1 不是 UUID", [](History& h) { h.annotations.back().id = "A-1"; }},
        {"无法迁移批注 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D：创建时间超出范围",
         [](History& h) { h.annotations.back().createdAt = std::nan(""); }},
        {"无法迁移批注 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D：创建时间超出范围",
         [](History& h) { h.annotations.back().createdAt = 2e16; }},
        {"无法迁移产出 11111111-2222-3333-4444-555555555555：登记时间超出范围",
         [](History& h) { h.outputs.back().registeredAt = INFINITY; }},
        {"无法迁移投递 k：投递时间超出范围", [](History& h) { h.deliveries.back().deliveredAt = 1e19; }},
    };
    for (const auto& c : cases) {
        History history;
        c.spoil(history);
        EXPECT_EQ(storeError([&] { CollabMigration::run(history.annotations, history.outputs, history.deliveries, *store); }),
                  CollabStoreError::writeFailed(c.message));
    }
    // Every case was refused before the database existed, so validation runs before any write.
    EXPECT_FALSE(store->databaseExists());
}

}  // namespace
}  // namespace lirvex::test
