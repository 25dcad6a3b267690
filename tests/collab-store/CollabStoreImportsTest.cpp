/*
 * Tests the store's import entry points: messages, actions with a dedupe key, archived action rows
 * that bring their own sequence numbers, generation rows, and the imported-task mark. Each import
 * returns whether it inserted a row, and a repeated key leaves the first row unchanged. Two
 * helpers fill every field with fixed values, so a test varies only the identifiers, task, body,
 * sequence or schema version. The last test checks which imports the command-line role may call,
 * and that the refused ones fail before any file is made.
 */
#include "tests/collab-store/CollabStoreFixture.h"
#include "tests/collab-store/ImportTestSupport.h"

namespace lirvex::test {
namespace {

using ImportsTest = CollabStoreFixture;

// Imports a message with fixed document, thread, author, anchor, state and time; only the id, task
// and body vary.
bool importMessage(CollabStore& store, const std::string& id, const std::string& task, const std::string& body) {
    return store.importMessage({.id = id,
                                .taskID = task,
                                .docID = "/d.md",
                                .threadID = "TH",
                                .authorKind = "human",
                                .authorClient = "codex",
                                .body = body,
                                .anchorJSON = R"({"k":1})",
                                .state = "sent",
                                .createdAt = 10.5});
}

// Builds an archived ack row whose dedupe key is derived from the id (k-A1 for A1) and whose
// schema version defaults to 9.
bool importArchived(CollabStore& store, const std::string& id, const std::string& task, std::int64_t seq,
                    std::optional<std::int32_t> schemaVersion = 9) {
    return store.importArchivedActionRow({.id = id,
                                          .taskID = task,
                                          .seq = seq,
                                          .kind = "ack",
                                          .messageID = "M",
                                          .payloadJSON = "{}",
                                          .dedupeKey = "k-" + id,
                                          .createdAt = 3.25,
                                          .actorSessionID = "S",
                                          .provider = "codex",
                                          .causationID = "C",
                                          .schemaVersion = schemaVersion});
}

// The second import reuses id M1 with a new task and body: it returns false, and the stored row
// keeps task t and body first. Columns the import does not fill (round, author name, reply_to,
// idempotency key) stay NULL. The summary counts the message under t; the other task has no rows,
// so its summary is nullopt.
TEST_F(ImportsTest, MessageIsInsertedOnceAndNeverChangedAfterwards) {
    auto store = makeStore();
    EXPECT_TRUE(importMessage(*store, "M1", "t", "first"));
    EXPECT_FALSE(importMessage(*store, "M1", "other", "second"));
    EXPECT_EQ(column("SELECT task_id || '|' || doc_id || '|' || thread_id || '|' || quote(round_id) || '|' || "
                     "author_kind || '|' || quote(author_name) || '|' || author_client || '|' || body || '|' || "
                     "anchor_json || '|' || state || '|' || created_at || '|' || quote(reply_to) || '|' || "
                     "quote(idempotency_key) FROM messages;"),
              std::vector<std::string>{"t|/d.md|TH|NULL|human|NULL|codex|first|{\"k\":1}|sent|10.5|NULL|NULL"});
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{1, 0}));
    EXPECT_EQ(store->taskSummary("other"), std::nullopt);
}

// Duplicates are judged per task and dedupe key: the same key again in t is refused, the same key
// in u is accepted, and a new key in t takes seq 2. Imported actions carry no actor, provider or
// causation, get schema version 9, and are allowed to the command-line role.
TEST_F(ImportsTest, ActionIsAppendedOncePerTaskAndDedupeKey) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    EXPECT_TRUE(store->importAction("t", CollabActionKind::outputRegistered, R"({"a":1})", "key", 5));
    EXPECT_FALSE(store->importAction("t", CollabActionKind::inboxDelivery, std::nullopt, "key", 6));
    EXPECT_TRUE(store->importAction("u", CollabActionKind::inboxDelivery, std::nullopt, "key", 6));
    EXPECT_TRUE(store->importAction("t", CollabActionKind::inboxDelivery, std::nullopt, "key2", 7));
    EXPECT_EQ(column("SELECT seq || '|' || kind || '|' || quote(payload_json) || '|' || dedupe_key || '|' || "
                     "quote(actor_session_id) || quote(provider) || quote(causation_id) || '|' || schema_version "
                     "FROM actions WHERE task_id = 't' ORDER BY seq;"),
              (std::vector<std::string>{"1|output_registered|'{\"a\":1}'|key|NULLNULLNULL|9",
                                        "2|inbox_delivery|NULL|key2|NULLNULLNULL|9"}));
    EXPECT_EQ(store->taskSummary("t"), (CollabStore::TaskSummary{0, 2}));
}

TEST_F(ImportsTest, ImportedTaskRefusesAppendedActionsButTakesArchivedRows) {
    auto store = makeStore();
    // Marking twice returns false the second time and keeps the first time, shown as 100.0 because
    // the column holds a real.
    EXPECT_TRUE(store->markTaskImported("t", 100));
    EXPECT_FALSE(store->markTaskImported("t", 200));
    EXPECT_EQ(text("SELECT imported_at FROM imported_tasks WHERE task_id = 't';"), "100.0");
    EXPECT_TRUE(store->isTaskImported("t"));

    // An imported task refuses importAction with the read-only error, yet still accepts imported
    // messages and archived rows.
    EXPECT_EQ(storeError([&] { store->importAction("t", CollabActionKind::ack, std::nullopt, "k", 1); }),
              CollabStoreError::importedTaskReadOnly(importedArchiveText("t")));
    EXPECT_TRUE(importMessage(*store, "M1", "t", "b"));
    EXPECT_TRUE(importArchived(*store, "A1", "t", 4));

    // Unmarking clears the mark, and a task that was never marked also reads false.
    store->unmarkTaskImported("t");
    EXPECT_FALSE(store->isTaskImported("t"));
    EXPECT_FALSE(store->isTaskImported("never"));
}

// Archived rows keep the sequence numbers they bring instead of being renumbered from 1, and an
// absent schema version is stored as NULL. An id already present returns false, even with a new
// number.
TEST_F(ImportsTest, ArchivedActionKeepsItsSequenceNumber) {
    auto store = makeStore();
    EXPECT_TRUE(importArchived(*store, "A1", "t", 7));
    EXPECT_TRUE(importArchived(*store, "A2", "t", 8, std::nullopt));
    EXPECT_FALSE(importArchived(*store, "A1", "t", 9));
    EXPECT_EQ(column("SELECT id || '|' || seq || '|' || kind || '|' || message_id || '|' || payload_json || '|' || "
                     "dedupe_key || '|' || created_at || '|' || actor_session_id || '|' || provider || '|' || "
                     "causation_id || '|' || quote(schema_version) FROM actions ORDER BY seq;"),
              (std::vector<std::string>{"A1|7|ack|M|{}|k-A1|3.25|S|codex|C|9", "A2|8|ack|M|{}|k-A2|3.25|S|codex|C|NULL"}));
    // Another identifier with a number the task already uses breaks the log's uniqueness.
    auto error = storeError([&] { importArchived(*store, "A3", "t", 7); });
    // The clash surfaces as writeFailed, carrying the database's UNIQUE constraint message.
    EXPECT_EQ(error.kind(), CollabStoreError::Kind::writeFailed);
    EXPECT_NE(error.message().find("UNIQUE"), std::string::npos) << error.message();
    // No projection is touched: the pack import rebuilds them once at the end.
    EXPECT_EQ(store->taskSummary("t"), std::nullopt);
}

// Generations are keyed by document and number: D/1 a second time is refused and its different
// fields are ignored, while E/1 is new. The digest is stored as a blob (hex shows 32 AB bytes), an
// absent change id as NULL, and the whole-number time 6 as 6.0.
TEST_F(ImportsTest, GenerationIsInsertedOncePerDocumentAndNumber) {
    auto store = makeStore();
    std::vector<std::uint8_t> digest(32, 0xAB);
    EXPECT_TRUE(store->importGenerationRow("D", 1, digest, 5.5, "save", "C1", 12));
    EXPECT_FALSE(store->importGenerationRow("D", 1, {}, 6, "external", std::nullopt, 0));
    EXPECT_TRUE(store->importGenerationRow("E", 1, digest, 6, "external", std::nullopt, 0));
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "AB";
    EXPECT_EQ(column("SELECT doc_id || '|' || gen_no || '|' || hex(sha256) || '|' || ts || '|' || source || '|' || "
                     "quote(change_id) || '|' || bytes FROM generations ORDER BY doc_id;"),
              (std::vector<std::string>{"D|1|" + hex + "|5.5|save|'C1'|12", "E|1|" + hex + "|6.0|external|NULL|0"}));
}

// Every refused import throws roleViolation with its message before the database is opened, so no
// file appears.
TEST_F(ImportsTest, AppOnlyImportsRefuseTheCommandLineBeforeOpening) {
    auto store = makeStore(CollabStoreRole::cliAppend);
    struct Case {
        const char* message;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"收编导入只由 App 执行（#497）", [&] { importMessage(*store, "M", "t", "b"); }},
        {"行李箱导入只由 App 执行（#501）", [&] { importArchived(*store, "A", "t", 1); }},
        {"行李箱导入只由 App 执行（#501）",
         [&] { store->importGenerationRow("D", 1, {}, 0, "save", std::nullopt, 0); }},
        {"行李箱导入只由 App 执行（#501）", [&] { store->markTaskImported("t", 1); }},
        {"行李箱导入只由 App 执行（#501）", [&] { store->unmarkTaskImported("t"); }},
        {"回滚只由 App 执行（#497）", [&] { store->rollbackMigrationRows(); }},
    };
    for (const auto& c : cases) EXPECT_EQ(storeError(c.call), CollabStoreError::roleViolation(c.message));
    EXPECT_FALSE(store->databaseExists());

    // The command line may append migrated actions and ask for the mark.
    EXPECT_FALSE(store->isTaskImported("t"));
    EXPECT_TRUE(store->importAction("t", CollabActionKind::ack, std::nullopt, "k", 1));
}

}  // namespace
}  // namespace lirvex::test
