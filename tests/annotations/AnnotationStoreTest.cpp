/*
 * Drives AnnotationStore against a real SQLite file in a fresh temporary folder. The tests cover
 * schema creation and upgrade, the app and command-line roles, confinement to the store's queue,
 * and each read, write and query. Asynchronous calls are finished through the main queue by the
 * await helper. A second raw connection inspects the file or changes it behind the store's back,
 * for example adding triggers that make updates fail. One test forks a process that holds SQLite's
 * write lock, to show that command-line writes fail without partial changes and succeed once the
 * lock is released.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/CurrentFolder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace lirvex {

// Reaches the store's connection on its own queue.
struct AnnotationStoreInspector {
    // The handle is fetched on the store's own queue, so the read is ordered with the store's
    // work. It reads the private members queue_ and database_ directly.
    static sqlite3* connection(AnnotationStore& store) {
        return store.queue_.sync([&] { return store.database_.handle(); });
    }
};

namespace {

using Annotations = std::vector<Annotation>;
template <class T>
using StoreResult = Result<T, AnnotationStoreError>;

// Runs an asynchronous store call and drains the main queue until its completion ran.
template <class T, class Start>
T await(Start start) {
    std::optional<T> value;
    // start receives a completion that stores the result. The completion runs from the main queue,
    // so value stays empty until that queue is drained.
    start([&](T result) { value.emplace(std::move(result)); });
    // The loop runs at most 100 rounds, so a completion that never arrives fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 100 && !value; ++i) MainQueue::drainWaiting(1);
    EXPECT_TRUE(value) << "completion never ran";
    return std::move(*value);
}

class AnnotationStoreTest : public ::testing::Test {
protected:
    // The store's folder sits below this test's temporary directory, and the store itself must
    // create it.
    std::filesystem::path databasePath() const { return dir / "Lirvex" / "annotations.sqlite"; }

    // The role defaults to app. Tests pass cli where command-line behaviour matters, such as
    // refused checkpoints.
    std::unique_ptr<AnnotationStore> makeStore(AnnotationStoreRole role = AnnotationStoreRole::app) const {
        return std::make_unique<AnnotationStore>(databasePath(), role);
    }

    // A second connection, as another process would have, for looking behind the store's back.
    SQLiteDatabase rawConnection() const { return SQLiteDatabase::open(databasePath().string()); }

    Annotation submit(AnnotationStore& store, AnnotationDraft draft, double at,
                      AnnotationState state = AnnotationState::delivered) {
        // The helper waits for the completion, checks success and returns the stored annotation
        // with its generated id.
        auto result = await<StoreResult<Annotation>>([&](auto done) { store.submit(draft, at, state, done); });
        EXPECT_TRUE(result.ok());
        return result.value();
    }

    static AnnotationDraft draftOn(std::string path, std::optional<std::string> fileID = std::nullopt,
                                   std::optional<std::string> agent = std::nullopt,
                                   AnnotationScope scope = AnnotationScope::document()) {
        // Each draft gets the same non-empty instruction, no action and no attachments. Only the
        // path, file id, agent and scope vary.
        return {{std::move(path), std::move(fileID)}, std::move(scope), "看这里", std::nullopt, std::move(agent), {}};
    }

    static std::vector<std::string> ids(const Annotations& annotations) {
        std::vector<std::string> result;
        for (const auto& a : annotations) result.push_back(a.id);
        return result;
    }

    // Each test gets its own directory, so every test starts without a database file.
    test::TempDir dir;
};

TEST_F(AnnotationStoreTest, CreatesTheFileOnFirstUseInWALMode) {
    auto store = makeStore(AnnotationStoreRole::cli);
    // Constructing the store creates nothing; the file appears only on the first call.
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    ASSERT_TRUE(store->draftsSync({"/w/a.md", std::nullopt}, 10).ok());
    ASSERT_TRUE(std::filesystem::exists(databasePath()));

    auto db = rawConnection();
    std::vector<std::string> columns;
    // table_info lists columns in declaration order. The check below therefore pins both the
    // presence and the position of all twenty columns.
    auto info = db.prepare("PRAGMA table_info(annotations);");
    while (info.step()) columns.push_back(info.text(1));
    EXPECT_EQ(columns, (std::vector<std::string>{"id",
                                                 "doc_file_id",
                                                 "doc_path",
                                                 "scope",
                                                 "quote",
                                                 "anchor_location",
                                                 "anchor_length",
                                                 "anchor_prefix",
                                                 "anchor_suffix",
                                                 "anchor_line",
                                                 "instruction",
                                                 "agent",
                                                 "created_at",
                                                 "updated_at",
                                                 "state",
                                                 "action",
                                                 "anchor_json",
                                                 "attachments_json",
                                                 "anchor_page",
                                                 "anchor_container"}));
    std::set<std::string> objects;
    // SQLite's internal sqlite_ objects are excluded, leaving exactly the store's own tables and
    // indexes.
    auto master =
        db.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%';");
    while (master.step()) objects.insert(master.text(0));
    EXPECT_EQ(objects,
              (std::set<std::string>{"annotations", "idx_annotations_path", "idx_annotations_file_id",
                                     "idx_annotations_delivered", "annotation_reads", "annotation_outputs", "idx_outputs_path",
                                     "idx_outputs_file_id", "annotation_output_links", "idx_output_links_annotation",
                                     "delivered_epoch"}));
    auto mode = db.prepare("PRAGMA journal_mode;");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(AnnotationStoreTest, OlderFilesGainTheMissingColumnsInOrder) {
    std::filesystem::create_directories(databasePath().parent_path());
    {
        auto db = rawConnection();
        // This builds the older fifteen-column table by hand, with one delivered row whose id is
        // in upper case.
        db.exec(
            "CREATE TABLE annotations (id TEXT PRIMARY KEY, doc_file_id TEXT, doc_path TEXT NOT NULL, "
            "scope TEXT NOT NULL, quote TEXT, anchor_location INTEGER, anchor_length INTEGER, anchor_prefix TEXT, "
            "anchor_suffix TEXT, anchor_line INTEGER, instruction TEXT NOT NULL, agent TEXT, "
            "created_at REAL NOT NULL, updated_at REAL NOT NULL, state TEXT NOT NULL);"
            "INSERT INTO annotations VALUES ('6F9619FF-8B86-D011-B42D-00C04FC964FF', NULL, '/w/old.md', "
            "'document', NULL, NULL, NULL, NULL, NULL, NULL, 'old', NULL, 1, 2, 'delivered');");
    }
    auto store = makeStore();
    // The row is looked up by the lower-case form of its stored upper-case id, so the id match
    // ignores case.
    auto old = store->annotationSync("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->instruction, "old");
    EXPECT_EQ(old->createdAt, 1);
    EXPECT_EQ(old->updatedAt, 2);
    // action is one of the appended columns, and the old row has no value there, so it reads back
    // as unset.
    EXPECT_FALSE(old->action);

    auto db = rawConnection();
    std::vector<std::string> columns;
    auto info = db.prepare("PRAGMA table_info(annotations);");
    while (info.step()) columns.push_back(info.text(1));
    // The five missing columns are appended after the original fifteen, in this fixed order.
    ASSERT_EQ(columns.size(), 20u);
    EXPECT_EQ(
        std::vector<std::string>(columns.begin() + 15, columns.end()),
        (std::vector<std::string>{"action", "anchor_json", "attachments_json", "anchor_page", "anchor_container"}));

    // The walk over delivered annotations gains its index too, and a command-line reader finds
    // the old row through it.
    auto plan = db.prepare(
        "EXPLAIN QUERY PLAN SELECT id FROM annotations WHERE state = 'delivered' ORDER BY created_at, id;");
    std::string steps;
    while (plan.step()) steps += plan.text(3) + "\n";
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, which names any index used.
    EXPECT_NE(steps.find("idx_annotations_delivered"), std::string::npos) << steps;
    auto cli = makeStore(AnnotationStoreRole::cli);
    // The old row has no agent and its path lies under /w, so it falls in scope for a reader with
    // no agent.
    auto selection = cli->deliveredSelectionSync("/w", std::nullopt, 10, 10);
    ASSERT_TRUE(selection.ok());
    ASSERT_EQ(selection->inScope.size(), 1u);
    EXPECT_EQ(selection->inScope.front().instruction, "old");
}

TEST_F(AnnotationStoreTest, OnlyTheAppCheckpoints) {
    auto cli = makeStore(AnnotationStoreRole::cli);
    // Refused before the file is even opened.
    EXPECT_EQ(cli->checkpointWALSync().error(),
              AnnotationStoreError::writeFailed("WAL checkpoint 只由 Lirvex 进程执行（#714 单一 checkpoint 者）"));
    // The refusal depends on the role alone, so the database file still does not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    // A command-line store reports 0 pages because automatic checkpointing is off; the app's value
    // is positive.
    EXPECT_EQ(cli->walAutocheckpointPagesSync().value(), 0);

    auto app = makeStore(AnnotationStoreRole::app);
    EXPECT_GT(app->walAutocheckpointPagesSync().value(), 0);
    auto checkpoint = app->checkpointWALSync();
    ASSERT_TRUE(checkpoint.ok());
    EXPECT_FALSE(checkpoint->busy);
    // Closing the app store leaves the command-line store as the only connection.
    app.reset();

    // Nor when a command-line process closes the last connection: its log stays for the reader.
    submit(*cli, draftOn("/w/a.md"), 10);
    // Closing the last connection from the command-line role leaves a non-empty WAL file behind
    // instead of folding it into the database.
    cli.reset();
    auto wal = databasePath().string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
}

TEST_F(AnnotationStoreTest, UnavailableWhenTheFolderCannotBeMadeAndRetried) {
    // A regular file with the folder's name makes directory creation fail.
    dir.write("Lirvex", "a file where the folder should be");
    auto store = makeStore();
    auto first = store->annotationSync("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, AnnotationStoreError::Kind::unavailable);
    // rfind at position 0 checks that the message starts with the directory-creation prefix.
    EXPECT_EQ(first.error().message.rfind("建目录失败：", 0), 0u) << first.error().message;
    std::filesystem::remove(dir / "Lirvex");
    // Once the blocking file is gone, the same store tries again and opens, so the earlier failure
    // is not remembered. The unknown id then gives notFound.
    EXPECT_EQ(store->annotationSync("6F9619FF-8B86-D011-B42D-00C04FC964FF").error(), AnnotationStoreError::notFound());
}

TEST_F(AnnotationStoreTest, ARelativeFileNameOpensBelowTheWorkingFolder) {
    // The working directory is switched to the temporary folder for this scope. Relative names
    // therefore resolve inside it, and the nested name gets its folder created too.
    test::CurrentFolder inside(dir.path());
    for (const char* name : {"bare.sqlite", "./dot.sqlite", "sub/nested.sqlite"}) {
        SCOPED_TRACE(name);
        AnnotationStore store(name, AnnotationStoreRole::cli);
        auto draft = await<StoreResult<Annotation>>(
            [&](auto done) { store.submit(draftOn("/w/a.md"), 1, AnnotationState::draft, done); });
        ASSERT_TRUE(draft.ok()) << draft.error().message;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
        EXPECT_EQ(store.draftsSync({"/w/a.md", std::nullopt}, 10)->size(), 1u);
    }
}

TEST_F(AnnotationStoreTest, ConnectionsAreConfinedToTheQueueWithoutAMutexOfTheirOwn) {
    for (auto role : {AnnotationStoreRole::app, AnnotationStoreRole::cli}) {
        auto store = makeStore(role);
        ASSERT_TRUE(store->draftsSync({"/w/a.md", std::nullopt}, 10).ok());
        sqlite3* connection = AnnotationStoreInspector::connection(*store);
        ASSERT_NE(connection, nullptr);
        // sqlite3_db_mutex returns null when the connection has no mutex of its own, leaving
        // serialisation entirely to the store's queue.
        EXPECT_EQ(sqlite3_db_mutex(connection), nullptr);  // opened without SQLite's per-connection mutex
    }

    // Callers on many threads at once, synchronous and asynchronous: the queue takes them in turn.
    auto store = makeStore();
    std::vector<std::thread> callers;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        // Four threads each submit ten drafts to their own path, with a synchronous read after
        // each submission.
        callers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string path = "/w/" + std::to_string(t) + ".md";
                store->submit(draftOn(path), i, AnnotationState::draft, [&](StoreResult<Annotation> result) {
                    if (!result.ok()) ++failures;
                });
                if (!store->draftsSync({path, std::nullopt}, 100).ok()) ++failures;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    // Each caller's last synchronous call ran after its submissions, so every completion waits.
    EXPECT_EQ(MainQueue::drain(), 40u);
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < 4; ++t) {
        // Every path ends with its ten drafts, well under the limit of 100.
        EXPECT_EQ(store->draftsSync({"/w/" + std::to_string(t) + ".md", std::nullopt}, 100)->size(), 10u);
    }
}

TEST_F(AnnotationStoreTest, SubmitAndReadBackEveryScope) {
    auto store = makeStore();
    const std::u16string text = u"line one\nthe quoted passage\n";
    // Offset 9 skips "line one\n", so the anchor covers the ten characters "the quoted". The page
    // and container are added on top.
    auto anchor = AnnotationAnchor::make(text, 9, 10)->onPage(4).inContainer("sec/1");
    AnnotationElementAnchor element{AnnotationElementAnchor::Host::notebook,
                                    "cell/2",
                                    "单元格 2",
                                    320.5,
                                    std::nullopt,
                                    "thumbs/c2.png",
                                    "811c9dc5"};
    AnnotationRegionAnchor region{"shots/1.png", 0.1, 0.2, 0.3, 0.4, 0.5, 2};
    // The explicit length 3 keeps the embedded NUL byte that a C string would stop at.
    std::string nul("a\0b", 3);
    // One draft per scope kind, with mixed actions, agents and attachments.
    AnnotationDraft drafts[] = {
        {{"/w/doc.md", "0a0b"},
         AnnotationScope::selection(anchor),
         "细化这里",
         AnnotationAction::refine,
         "codex",
         {"附件/20250101/one.png", "附件/20250101/two.txt"}},
        {{"/w/doc.md", "0a0b"}, AnnotationScope::element(element), "", AnnotationAction::delete_, std::nullopt, {}},
        {{"/w/doc.md", "0a0b"}, AnnotationScope::region(region), nul, std::nullopt, std::nullopt, {}},
        {{"/w/doc.md", "0a0b"}, AnnotationScope::document(), "全文", AnnotationAction::explain, std::nullopt, {}},
    };
    Annotations submitted;
    double at = 1000.25;
    for (const auto& draft : drafts) {
        submitted.push_back(submit(*store, draft, at, AnnotationState::delivered));
        // Rising times give each annotation a distinct creation time to order by.
        at += 1;
    }
    // A freshly submitted annotation has equal creation and update times.
    EXPECT_EQ(submitted[0].createdAt, submitted[0].updatedAt);
    EXPECT_EQ(submitted[0].document, drafts[0].document);

    auto read = await<StoreResult<Annotations>>([&](auto done) { store->annotations({"/w/doc.md", "0a0b"}, done); });
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 4u);
    // Reads come back newest first, so reversing gives submission order for a field-by-field
    // comparison.
    Annotations oldestFirst(read->rbegin(), read->rend());
    EXPECT_EQ(oldestFirst, submitted);
    EXPECT_EQ(oldestFirst[2].instruction.size(), 3u);  // the NUL is kept

    // No attachments are stored as NULL.
    auto db = rawConnection();
    // The document-scoped annotation has no attachments and no anchor, and both columns are
    // checked for NULL directly.
    auto row = db.prepare("SELECT attachments_json, anchor_json FROM annotations WHERE id = ?1;");
    row.bind(1, submitted[3].id);
    ASSERT_TRUE(row.step());
    EXPECT_TRUE(row.isNull(0));
    EXPECT_TRUE(row.isNull(1));
}

TEST_F(AnnotationStoreTest, UndecodableRowsAreSkipped) {
    auto store = makeStore();
    // This call makes the store create its schema before the raw inserts.
    ASSERT_TRUE(store->draftsSync({"/w/x.md", std::nullopt}, 1).ok());
    auto db = rawConnection();
    // Each row but the first breaks one decoding rule: an unknown scope, an unknown state, an
    // element without JSON, a region with cut-off JSON, a selection without a quote, a selection
    // without a prefix, or an id that is not a UUID.
    db.exec(R"SQL(
        INSERT INTO annotations (id, doc_path, scope, quote, anchor_prefix, instruction, created_at, updated_at, state, anchor_json) VALUES
        ('00000000-0000-4000-8000-000000000001', '/w/x.md', 'document', NULL, NULL, 'ok', 1, 1, 'delivered', NULL),
        ('00000000-0000-4000-8000-000000000002', '/w/x.md', 'sidebar', NULL, NULL, 'unknown scope', 2, 2, 'delivered', NULL),
        ('00000000-0000-4000-8000-000000000003', '/w/x.md', 'document', NULL, NULL, 'bad state', 3, 3, 'archived', NULL),
        ('00000000-0000-4000-8000-000000000004', '/w/x.md', 'element', NULL, NULL, 'no json', 4, 4, 'delivered', NULL),
        ('00000000-0000-4000-8000-000000000005', '/w/x.md', 'region', NULL, NULL, 'bad json', 5, 5, 'delivered', '{"x":'),
        ('00000000-0000-4000-8000-000000000006', '/w/x.md', 'selection', NULL, NULL, 'no quote', 6, 6, 'delivered', NULL),
        ('00000000-0000-4000-8000-000000000007', '/w/x.md', 'selection', 'q', NULL, 'no prefix', 7, 7, 'delivered', NULL),
        ('not-a-uuid', '/w/x.md', 'document', NULL, NULL, 'bad id', 8, 8, 'delivered', NULL);
    )SQL");
    auto read = await<StoreResult<Annotations>>([&](auto done) {
        store->annotations({"/w/x.md", std::nullopt}, done);
    });
    ASSERT_TRUE(read.ok());
    std::vector<std::string> instructions;
    for (const auto& a : *read) instructions.push_back(a.instruction);
    // Only three rows survive, newest first. A missing prefix reads as empty, an unknown scope
    // reads as document, and the other bad rows are dropped without failing the read.
    EXPECT_EQ(instructions, (std::vector<std::string>{"no prefix", "unknown scope", "ok"}));
    EXPECT_EQ((*read)[0].scope.anchor()->prefix, "");
    EXPECT_EQ((*read)[1].scope.kind(), "document");
}

TEST_F(AnnotationStoreTest, SendDeliversOnlyDrafts) {
    auto store = makeStore();
    // Two drafts carry an agent, and one delivered annotation carries none.
    auto draftA = submit(*store, draftOn("/w/a.md", std::nullopt, "claude"), 1, AnnotationState::draft);
    auto draftB = submit(*store, draftOn("/w/a.md", std::nullopt, "claude"), 2, AnnotationState::draft);
    auto delivered = submit(*store, draftOn("/w/a.md"), 3);
    const std::string unknown = "11111111-2222-4333-8444-555555555555";

    // Without identifiers nothing is opened and the answer is an empty list.
    auto empty = await<StoreResult<Annotations>>([&](auto done) { store->send({}, "codex", 9, done); });
    EXPECT_TRUE(empty.ok() && empty->empty());

    // Without an agent the stored agent is cleared.
    auto sent = await<StoreResult<Annotations>>([&](auto done) {
        // A delivered id and an unknown id are passed as well. Only the draft is changed and
        // returned.
        store->send({delivered.id, unknown, draftA.id}, std::nullopt, 10, done);
    });
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(ids(*sent), std::vector<std::string>{draftA.id});
    EXPECT_EQ((*sent)[0].state, AnnotationState::delivered);
    EXPECT_FALSE((*sent)[0].agent);
    // The update time becomes the send time. The delivered row keeps its time of 3.
    EXPECT_EQ((*sent)[0].updatedAt, 10);
    EXPECT_EQ(store->annotationSync(draftA.id).value(), (*sent)[0]);
    EXPECT_EQ(store->annotationSync(delivered.id)->updatedAt, 3);

    // The synchronous form keeps the agent and accepts identifiers in lower case.
    std::string lower = draftB.id;
    // Lower-cases the id in place, byte by byte.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto syncSent = store->sendSync({lower}, 11);
    ASSERT_TRUE(syncSent.ok());
    ASSERT_EQ(syncSent->size(), 1u);
    // sendSync takes no agent argument and keeps the stored one.
    EXPECT_EQ((*syncSent)[0].agent, "claude");
    EXPECT_EQ(store->annotationSync(draftB.id)->agent, "claude");
    // The synchronous form also returns an empty list when given no ids.
    EXPECT_TRUE(store->sendSync({}, 12)->empty());
}

TEST_F(AnnotationStoreTest, AFailingSendRollsBackWhileSendSyncKeepsWhatItDid) {
    auto store = makeStore();
    Annotations drafts;
    for (int i = 0; i < 3; ++i) drafts.push_back(submit(*store, draftOn("/w/a.md"), i, AnnotationState::draft));
    {
        // The third row refuses to be updated.
        auto db = rawConnection();
        // A trigger added on a raw connection aborts any update of the third draft with the
        // message "refused", which the store passes through.
        auto trigger = "CREATE TRIGGER refuse BEFORE UPDATE ON annotations WHEN OLD.id = '" + drafts[2].id +
                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        db.exec(trigger);
    }
    auto sent = await<StoreResult<Annotations>>([&](auto done) { store->send(ids(drafts), "codex", 5, done); });
    // The asynchronous send is all or nothing: after the failure, all three rows are still drafts.
    EXPECT_EQ(sent.error(), AnnotationStoreError::writeFailed("refused"));
    auto stillDrafts = store->draftsSync({"/w/a.md", std::nullopt}, 10);
    EXPECT_EQ(stillDrafts->size(), 3u);

    auto syncSent = store->sendSync(ids(drafts), 6);
    EXPECT_EQ(syncSent.error(), AnnotationStoreError::writeFailed("refused"));
    // sendSync keeps the rows it updated before the failure, so only the third stays a draft.
    EXPECT_EQ(ids(store->draftsSync({"/w/a.md", std::nullopt}, 10).value()), std::vector<std::string>{drafts[2].id});
}

TEST_F(AnnotationStoreTest, StatesPlansInstructionsAndDeletion) {
    auto store = makeStore();
    const std::u16string before = u"first line\nthe passage here\nlast\n";
    const std::u16string after = u"new line\nfirst line\nthe passage here\nlast\n";
    // "first line\n" is eleven characters, so offset 11 with length 11 covers "the passage".
    // onPage(2) adds a page that the relocated anchor will not carry.
    auto anchor = AnnotationAnchor::make(before, 11, 11)->onPage(2);
    auto moving = submit(*store, draftOn("/w/p.md", std::nullopt, std::nullopt, AnnotationScope::selection(anchor)), 1);
    AnnotationElementAnchor element{AnnotationElementAnchor::Host::html, "p[1]", "P", {}, {}, {}, "0a"};
    auto onElement =
        submit(*store, draftOn("/w/p.md", std::nullopt, std::nullopt, AnnotationScope::element(element)), 2);
    auto goingStale = submit(*store, draftOn("/w/p.md"), 3);
    auto draft = submit(*store, draftOn("/w/p.md"), 4, AnnotationState::draft);

    ReanchorPlan plan;
    auto relocated = *AnnotationAnchor::make(after, 20, 11);
    plan.relocated[moving.id] = relocated;
    plan.relocatedElements[onElement.id] = element.relocated("p[7]", "P7");
    // A delivered id and a draft id are both marked stale.
    plan.stale = {goingStale.id, draft.id};
    auto applied = await<StoreResult<Unit>>([&](auto done) { store->apply(plan, done); });
    ASSERT_TRUE(applied.ok());

    auto moved = store->annotationSync(moving.id).value();
    EXPECT_EQ(moved.scope.anchor()->location, 20);
    EXPECT_EQ(moved.scope.anchor()->line, 3);
    EXPECT_EQ(moved.scope.anchor()->page, 2);  // page and container stay as stored
    // Applying a plan leaves the update time at its submission value of 1.
    EXPECT_EQ(moved.updatedAt, 1);
    EXPECT_EQ(store->annotationSync(onElement.id)->scope.elementAnchor()->path, "p[7]");
    EXPECT_EQ(store->annotationSync(goingStale.id)->state, AnnotationState::stale);
    EXPECT_EQ(store->draftsSync({"/w/p.md", std::nullopt}, 10)->size(), 1u);  // a draft never goes stale

    // Setting a state directly does reach the draft.
    EXPECT_TRUE(
        (await<StoreResult<Unit>>([&](auto done) { store->setState(AnnotationState::stale, {draft.id}, done); })).ok());
    EXPECT_EQ(store->annotationSync(draft.id)->state, AnnotationState::stale);
    // An empty id list and an empty plan both succeed.
    EXPECT_TRUE((await<StoreResult<Unit>>([&](auto done) { store->setState(AnnotationState::stale, {}, done); })).ok());
    EXPECT_TRUE((await<StoreResult<Unit>>([&](auto done) { store->apply({}, done); })).ok());

    // A plan that fails part-way changes nothing.
    {
        auto db = rawConnection();
        // This trigger aborts every change of state with "no", so the failing plan's stale entry
        // cannot be written.
        db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF state ON annotations BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    ReanchorPlan failing;
    failing.relocated[moving.id] = anchor;
    failing.stale = {onElement.id};
    EXPECT_EQ((await<StoreResult<Unit>>([&](auto done) { store->apply(failing, done); })).error(),
              AnnotationStoreError::writeFailed("no"));
    // The relocation in that same plan was rolled back too: the location stays 20 instead of
    // returning to 11.
    EXPECT_EQ(store->annotationSync(moving.id)->scope.anchor()->location, 20);

    auto updated =
        await<StoreResult<Unit>>([&](auto done) { store->updateInstruction(moving.id, "新的说明", 50, done); });
    EXPECT_TRUE(updated.ok());
    EXPECT_EQ(store->annotationSync(moving.id)->instruction, "新的说明");
    // Editing the instruction also sets the update time to the given 50.
    EXPECT_EQ(store->annotationSync(moving.id)->updatedAt, 50);
    const std::string unknown = "11111111-2222-4333-8444-555555555555";
    EXPECT_EQ((await<StoreResult<Unit>>([&](auto done) { store->updateInstruction(unknown, "x", 1, done); })).error(),
              AnnotationStoreError::notFound());
    EXPECT_TRUE((await<StoreResult<Unit>>([&](auto done) { store->delete_(moving.id, done); })).ok());
    EXPECT_EQ(store->annotationSync(moving.id).error(), AnnotationStoreError::notFound());
    // A second delete reports notFound rather than success.
    EXPECT_EQ((await<StoreResult<Unit>>([&](auto done) { store->delete_(moving.id, done); })).error(),
              AnnotationStoreError::notFound());
}

TEST_F(AnnotationStoreTest, RepairsMovedDocumentsAndChangedFileIdentifiers) {
    auto store = makeStore();
    auto a = submit(*store, draftOn("/w/old/place.md", "f1"), 1);
    auto b = submit(*store, draftOn("/w/old/place.md", "f1"), 2, AnnotationState::draft);

    // Moved: same file identifier, new path.
    const DocumentIdentity moved{"/w/new/place.md", "f1"};
    // Looking up a new path with the same file id finds both rows, the draft included, newest
    // first.
    auto found = await<StoreResult<Annotations>>([&](auto done) { store->annotations(moved, done); });
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(ids(*found), (std::vector<std::string>{b.id, a.id}));  // newest first, drafts included
    // The returned rows carry the identity that was asked for.
    EXPECT_EQ((*found)[0].document, moved);
    auto byPath = await<StoreResult<Annotations>>([&](auto done) {
        store->annotations({"/w/new/place.md", std::nullopt}, done);
    });
    // The stored path was rewritten by the previous lookup, so a lookup by path alone now finds
    // both rows.
    EXPECT_EQ(byPath->size(), 2u);
    // That request carried no file id, so the returned document has none. The stored identifier is
    // left as it was.
    EXPECT_FALSE((*byPath)[0].document.fileID);
    // Asking without a file identifier left the stored one alone.
    EXPECT_EQ(store->annotationSync(a.id)->document.fileID, "f1");

    // Same path, new file identifier: every row of the path takes it.
    const DocumentIdentity replaced{"/w/new/place.md", "f2"};
    // For the same path with a new id, the delivered count is 1 because the draft is left out. The
    // call also rewrites the stored file id to f2.
    auto count = await<StoreResult<std::int64_t>>([&](auto done) { store->deliveredCount(replaced, done); });
    EXPECT_EQ(count.value(), 1);
    EXPECT_EQ(store->annotationSync(a.id)->document, replaced);

    auto none = await<StoreResult<Annotations>>([&](auto done) { store->annotations({"/w/else.md", "f9"}, done); });
    EXPECT_TRUE(none.ok() && none->empty());
}

TEST_F(AnnotationStoreTest, DraftsAgentAndDirectoryQueries) {
    auto store = makeStore();
    auto d1 = submit(*store, draftOn("/w/app/a.md", "fa"), 1, AnnotationState::draft);
    auto d2 = submit(*store, draftOn("/w/moved.md", "fa"), 2, AnnotationState::draft);  // same file, other path
    auto inApp = submit(*store, draftOn("/w/app/a.md", std::nullopt, "codex"), 3);
    auto deep = submit(*store, draftOn("/w/app/sub/b.md", std::nullopt, "claude"), 4);
    auto itself = submit(*store, draftOn("/w/app"), 5);
    auto sibling = submit(*store, draftOn("/w/app2/x.md", std::nullopt, "codex"), 6);
    auto stale = submit(*store, draftOn("/w/app/c.md", std::nullopt, "codex"), 7, AnnotationState::stale);

    // With a file id, drafts match by path or by id, oldest first, so the draft at the other path
    // is included. Without a file id, only the path matches.
    EXPECT_EQ(ids(store->draftsSync({"/w/app/a.md", "fa"}, 10).value()), (std::vector<std::string>{d1.id, d2.id}));
    EXPECT_EQ(ids(store->draftsSync({"/w/app/a.md", std::nullopt}, 10).value()), std::vector<std::string>{d1.id});
    auto asyncDrafts = await<StoreResult<Annotations>>([&](auto done) { store->drafts({"/w/moved.md", "fa"}, done); });
    EXPECT_EQ(ids(asyncDrafts.value()), (std::vector<std::string>{d1.id, d2.id}));
    // annotationSync does not return drafts.
    EXPECT_EQ(store->annotationSync(d1.id).error(), AnnotationStoreError::notFound());

    // The agent query includes stale annotations but not drafts, oldest first. Its delivered form
    // also drops the stale one.
    EXPECT_EQ(ids(store->annotationsForAgentSync("codex", 200).value()),
              (std::vector<std::string>{inApp.id, sibling.id, stale.id}));
    EXPECT_EQ(ids(store->deliveredAnnotationsForAgentSync("codex", 200).value()),
              (std::vector<std::string>{inApp.id, sibling.id}));
    // Directory queries cover the directory's own path and everything below it, but not the
    // sibling /w/app2.
    EXPECT_EQ(ids(store->annotationsUnderDirectorySync("/w/app", 200).value()),
              (std::vector<std::string>{inApp.id, deep.id, itself.id, stale.id}));
    EXPECT_EQ(ids(store->deliveredAnnotationsUnderDirectorySync("/w/app/", 200).value()),
              (std::vector<std::string>{inApp.id, deep.id, itself.id}));
    // The directory is normalised, so "..", "." and a trailing slash still match only /w/app/sub.
    EXPECT_EQ(ids(store->deliveredAnnotationsUnderDirectorySync("/w/app/sub/../sub/./", 200).value()),
              std::vector<std::string>{deep.id});
    // All five non-draft annotations lie under the root.
    EXPECT_EQ(store->annotationsUnderDirectorySync("/", 200)->size(), 5u);
    // A pattern character in the directory is matched literally.
    EXPECT_TRUE(store->annotationsUnderDirectorySync("/w/ap%", 200)->empty());
    EXPECT_TRUE(store->annotationsUnderDirectorySync("/w/app_", 200)->empty());
    // Under /w, five rows qualify. A limit of 0 or below still returns one row, the same as a
    // limit of 1.
    for (std::int64_t limit : {0, -5, 1}) {
        EXPECT_EQ(store->annotationsUnderDirectorySync("/w", limit)->size(), 1u) << limit;
        EXPECT_EQ(store->annotationsForAgentSync("codex", limit)->size(), 1u) << limit;
    }
    // directoryPrefix resolves dot segments and ends the path with one slash; the root stays a
    // single slash.
    EXPECT_EQ(AnnotationStore::directoryPrefix("/w/app"), "/w/app/");
    EXPECT_EQ(AnnotationStore::directoryPrefix("/w/app/x/.."), "/w/app/");
    EXPECT_EQ(AnnotationStore::directoryPrefix("/"), "/");
}

TEST_F(AnnotationStoreTest, DeliveredSelection) {
    auto store = makeStore();
    auto mineElsewhere = submit(*store, draftOn("/other/a.md", std::nullopt, "A"), 1);
    auto theirsHere = submit(*store, draftOn("/w/app/b.md", std::nullopt, "B"), 2);
    auto nobodyHere = submit(*store, draftOn("/w/app/c.md"), 3);
    auto nobodyElsewhere = submit(*store, draftOn("/other/d.md"), 4);
    auto nobodySibling = submit(*store, draftOn("/w/app2/e.md"), 5);
    submit(*store, draftOn("/w/app/f.md", std::nullopt, "A"), 6, AnnotationState::draft);
    submit(*store, draftOn("/w/app/g.md"), 7, AnnotationState::stale);
    auto mineHere = submit(*store, draftOn("/w/app/h.md", std::nullopt, "A"), 8);

    // The third argument caps the in-scope rows and the fourth caps the out-of-scope ids.
    auto forA = store->deliveredSelectionSync("/w/app", std::string("A"), 500, 2000).value();
    // In scope are delivered annotations for this agent anywhere, plus those without an agent
    // under the directory, ordered by creation. The draft and the stale annotation appear in
    // neither list.
    EXPECT_EQ(ids(forA.inScope), (std::vector<std::string>{mineElsewhere.id, nobodyHere.id, mineHere.id}));
    EXPECT_EQ(forA.outOfScopeIDs, (std::vector<std::string>{theirsHere.id, nobodyElsewhere.id, nobodySibling.id}));

    auto forNobody = store->deliveredSelectionSync("/w/app", std::nullopt, 500, 2000).value();
    EXPECT_EQ(ids(forNobody.inScope), std::vector<std::string>{nobodyHere.id});
    // Without an agent, only agentless annotations under the directory are in scope, and the other
    // five delivered ones fall outside.
    EXPECT_EQ(forNobody.outOfScopeIDs.size(), 5u);

    // With caps 2 and 0, in-scope stops after two, while out-of-scope still yields one id.
    auto limited = store->deliveredSelectionSync("/w/app", std::string("A"), 2, 0).value();
    EXPECT_EQ(ids(limited.inScope), (std::vector<std::string>{mineElsewhere.id, nobodyHere.id}));
    EXPECT_EQ(limited.outOfScopeIDs, std::vector<std::string>{theirsHere.id});
}

TEST_F(AnnotationStoreTest, Outputs) {
    auto store = makeStore();
    auto first = submit(*store, draftOn("/w/doc.md"), 1);
    auto second = submit(*store, draftOn("/w/doc.md"), 2);
    auto draft = submit(*store, draftOn("/w/doc.md"), 3, AnnotationState::draft);
    const std::string report = (dir / "out" / "report.md").string();
    dir.write("out/report.md", "# 报告\n");

    // A registration takes a document identity, a client, a summary and linked annotation ids,
    // plus its time. The file exists, so the output is reachable.
    auto registered = store->registerOutputSync({{report, "aa"}, "codex", "第一版", {first.id}}, 10);
    ASSERT_TRUE(registered.ok());
    EXPECT_TRUE(registered->isReachable);
    // The same path without a file id reuses the existing output row. The client is replaced and
    // the new links are added to the earlier one, a draft included.
    auto again = store->registerOutputSync({{report, std::nullopt}, "claude", "第二版", {second.id, draft.id}}, 20);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->id, registered->id);
    EXPECT_EQ(again->client, "claude");
    EXPECT_EQ(std::set<std::string>(again->annotationIDs.begin(), again->annotationIDs.end()),
              (std::set<std::string>{first.id, second.id, draft.id}));
    auto db = rawConnection();
    auto count = [&](const char* table) {
        auto s = db.prepare(std::string("SELECT count(*) FROM ") + table + ";");
        s.step();
        return s.int64(0);
    };
    EXPECT_EQ(count("annotation_outputs"), 1);
    EXPECT_EQ(count("annotation_output_links"), 3);

    // A moved output file with the same identifier updates the earlier row, rewriting its path.
    auto renamed = store->registerOutputSync({{"/w/elsewhere/report.md", "bb"}, "codex", "改名前", {}}, 30);
    // Both registrations share file id bb, so the second reuses the first's row and rewrites its
    // path. The file does not exist, so the output is unreachable, and with no ids given it has no
    // links.
    auto movedAgain = store->registerOutputSync({{"/w/elsewhere/renamed.md", "bb"}, "codex", "改名后", {}}, 31);
    EXPECT_EQ(movedAgain->id, renamed->id);
    EXPECT_FALSE(movedAgain->isReachable);
    EXPECT_TRUE(movedAgain->annotationIDs.empty());
    EXPECT_EQ(count("annotation_outputs"), 2);

    // Refusals: nothing is written.
    const std::string unknown = "11111111-2222-4333-8444-555555555555";
    // Each registration is refused as a whole: the known id is not linked when another id is
    // unknown, and relative or empty paths cannot identify a document.
    EXPECT_EQ(store->registerOutputSync({{"/w/new.md", std::nullopt}, "codex", "s", {first.id, unknown}}, 40).error(),
              AnnotationOutputError::unknownAnnotation(unknown));
    EXPECT_EQ(store->registerOutputSync({{"relative/out.md", std::nullopt}, "codex", "s", {}}, 40).error(),
              AnnotationOutputError::unidentifiableDocument("relative/out.md"));
    EXPECT_EQ(store->registerOutputSync({{"", std::nullopt}, "codex", "s", {}}, 40).error(),
              AnnotationOutputError::unidentifiableDocument(""));
    EXPECT_EQ(count("annotation_outputs"), 2);
    EXPECT_EQ(count("annotation_output_links"), 3);

    // The output under out shows the summary from its later registration.
    auto underOut = store->outputsUnderDirectorySync((dir / "out").string(), 200).value();
    ASSERT_EQ(underOut.size(), 1u);
    EXPECT_EQ(underOut[0].summary, "第二版");
    EXPECT_EQ(store->outputsUnderDirectorySync("/w/elsewhere", 200)->size(), 1u);
    // A path below a file does not count as a directory holding that file.
    EXPECT_TRUE(store->outputsUnderDirectorySync("/w/elsewhere/renamed.md/x", 200)->empty());
    EXPECT_EQ(store->outputsForAnnotationSync(first.id)->size(), 1u);
    auto forSecond = await<Result<std::vector<AnnotationOutput>, AnnotationOutputError>>(
        [&](auto done) { store->outputs(second.id, done); });
    EXPECT_EQ(forSecond->size(), 1u);

    // Drafts and deleted annotations are left out of an output's annotations.
    EXPECT_TRUE((await<StoreResult<Unit>>([&](auto done) { store->delete_(first.id, done); })).ok());
    // first was deleted and the draft is excluded, leaving only second.
    EXPECT_EQ(ids(store->annotationsForOutputSync(registered->id).value()), std::vector<std::string>{second.id});

    // The file went away: still listed, not reachable.
    std::filesystem::remove(report);
    // Reachability is checked when the output is read, not stored at registration.
    EXPECT_FALSE(store->outputsForAnnotationSync(second.id)->front().isReachable);

    // By path, the client is the one from that output's latest registration.
    auto client = await<std::optional<std::string>>([&](auto done) {
        store->outputClient({report, std::nullopt}, done);
    });
    EXPECT_EQ(client, "claude");
    // With an unknown path, the file id alone finds the output registered with bb.
    auto byFileID = await<std::optional<std::string>>([&](auto done) {
        store->outputClient({"/nowhere.md", "bb"}, done);
    });
    EXPECT_EQ(byFileID, "codex");
    // When neither the path nor the file id is known, there is no client.
    auto noClient = await<std::optional<std::string>>([&](auto done) {
        store->outputClient({"/nowhere.md", std::nullopt}, done);
    });
    EXPECT_FALSE(noClient);
}

// One byte over a pipe, to step two processes in turn.
void signal(int fd) {
    char byte = 1;
    // An assertion in a void helper returns only from the helper, not from the calling test.
    ASSERT_EQ(::write(fd, &byte, 1), 1);
}
bool waitFor(int fd) {
    char byte = 0;
    // Returns true only when one byte arrived; end of file or an error gives false.
    return ::read(fd, &byte, 1) == 1;
}

TEST_F(AnnotationStoreTest, ACommandLineWriteWaitsForTheAppsLockAndFailsCleanly) {
    // The app-role setup store is destroyed when the lambda ends, so this process keeps no
    // connection of that role open.
    Annotation pending = [&] {
        auto setup = makeStore(AnnotationStoreRole::app);
        return submit(*setup, draftOn("/w/a.md"), 1, AnnotationState::draft);
    }();

    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The two pipes step the processes: locked tells the parent the lock is held, and release
    // tells the child to commit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The reader: takes the write lock with a change of its own and holds it until told.
        sqlite3* db = nullptr;
        // _exit ends the forked child without running the inherited exit handlers or test
        // teardown. Each exit code marks the step that failed.
        if (sqlite3_open(databasePath().c_str(), &db) != SQLITE_OK) ::_exit(2);
        // BEGIN IMMEDIATE takes the write lock at once, and the update gives the child a change of
        // its own to commit later.
        if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE annotations SET instruction = 'app' WHERE state = 'draft';",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            ::_exit(3);
        }
        char byte = 1;
        if (::write(locked[1], &byte, 1) != 1) ::_exit(4);
        if (::read(release[0], &byte, 1) != 1) ::_exit(5);
        ::_exit(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 6);
    }
    // The parent waits until the child holds the lock before trying any command-line write.
    ASSERT_TRUE(waitFor(locked[0]));

    auto cli = makeStore(AnnotationStoreRole::cli);
    // The send fails with a write error whose message mentions the lock, rather than completing.
    auto blocked = await<StoreResult<Annotations>>([&](auto done) { cli->send({pending.id}, "codex", 5, done); });
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind, AnnotationStoreError::Kind::writeFailed);
    EXPECT_NE(blocked.error().message.find("locked"), std::string::npos) << blocked.error().message;
    auto submitted = await<StoreResult<Annotation>>(
        [&](auto done) { cli->submit(draftOn("/w/b.md"), 6, AnnotationState::delivered, done); });
    EXPECT_EQ(submitted.error().kind, AnnotationStoreError::Kind::writeFailed);
    // Output registration fails too, with the store failure carried in the output error's Store
    // variant.
    auto output = cli->registerOutputSync({{"/w/out.md", std::nullopt}, "codex", "s", {pending.id}}, 7);
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(std::holds_alternative<AnnotationOutputError::Store>(output.error().value));
    // Nothing half-written: the draft is still a draft, nothing else arrived.
    EXPECT_EQ(cli->draftsSync({"/w/a.md", std::nullopt}, 10)->size(), 1u);
    EXPECT_TRUE(cli->outputsUnderDirectorySync("/w", 10)->empty());

    // Releasing lets the child commit. An exit status of 0 means every step in the child
    // succeeded.
    signal(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // With the lock gone, the same send succeeds.
    auto sent = await<StoreResult<Annotations>>([&](auto done) { cli->send({pending.id}, "codex", 8, done); });
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].instruction, "app");  // the reader's committed change is kept too
    EXPECT_TRUE(cli->registerOutputSync({{"/w/out.md", std::nullopt}, "codex", "s", {pending.id}}, 9).ok());
    // Both ends of both pipes are still open in the parent and are closed here.
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace lirvex
