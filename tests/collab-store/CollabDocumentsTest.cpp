/*
 * Tests how the store ties document paths to stable doc IDs and keeps their version history. A
 * binding follows its file when the path changes, by file identifier or by content hash.
 * Generations are numbered only when the digest differs from the latest one, and a generation is
 * attributed to the latest recorded change that produced its digest. Other tests count unexplained
 * external edits under a path prefix and find recovery paths and pre-change baselines. `digest`
 * gives the raw SHA-256 bytes that generations use, and `hexDigest` gives the 64-character hex
 * used in change payloads and blob file paths.
 */
#include "tests/collab-store/CollabStoreFixture.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {
namespace {

using DocumentsTest = CollabStoreFixture;

// Copies the SHA-256 of the text into a byte vector, the form that noteGeneration,
// changeAttribution and blobData take.
std::vector<std::uint8_t> digest(std::string_view text) {
    auto hash = SHA256::hash(text);
    return {hash.begin(), hash.end()};
}

TEST_F(DocumentsTest, BindingFollowsTheFile) {
    auto store = makeStore();
    // The first bind of an unknown path creates a fresh 26-character doc ID.
    auto created = store->bindDocument("/w/a.md", std::nullopt, std::nullopt, 1);
    EXPECT_EQ(created.resolution, CollabDocBindingResolution::created);
    EXPECT_EQ(created.docID.size(), 26u);
    // Binding the same path again keeps the doc ID and records the file identifier and hash given.
    EXPECT_EQ(store->bindDocument("/w/a.md", 77, "aa", 2), (CollabStore::BoundDocument{created.docID,
                                                                                        CollabDocBindingResolution::matchedPath}));
    // Moved with its file identifier: the binding takes the new path.
    EXPECT_EQ(store->bindDocument("/w/b.md", 77, "bb", 3),
              (CollabStore::BoundDocument{created.docID, CollabDocBindingResolution::reboundByFileID}));
    // After the rebind the old path has no binding, so one doc ID never holds two paths.
    EXPECT_EQ(store->docBinding("/w/a.md"), std::nullopt);
    EXPECT_EQ(store->docBinding("/w/b.md"), (CollabDocBinding{created.docID, "/w/b.md", 77, "bb"}));
    // Replaced by another file with the same bytes.
    EXPECT_EQ(store->bindDocument("/w/c.md", 99, "bb", 4),
              (CollabStore::BoundDocument{created.docID, CollabDocBindingResolution::reboundByHash}));
    // Matching by hash moved the binding to the new path and replaced the file identifier 77 with
    // 99.
    EXPECT_EQ(store->docBindingByID(created.docID), (CollabDocBinding{created.docID, "/w/c.md", 99, "bb"}));
    EXPECT_EQ(store->docBindingByID("unknown"), std::nullopt);
    // The latest values are written, absent ones included.
    store->bindDocument("/w/c.md", std::nullopt, std::nullopt, 5);
    EXPECT_EQ(store->docBinding("/w/c.md"), (CollabDocBinding{created.docID, "/w/c.md", std::nullopt, std::nullopt}));

    // A cliAppend store may neither create bindings nor assign generation numbers. Each refusal
    // throws a role violation.
    auto cli = makeStore(CollabStoreRole::cliAppend);
    try {
        cli->bindDocument("/w/d.md", std::nullopt, std::nullopt, 6);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation("doc_id 登记只由 App 执行（#489 写者纪律）"));
    }
    try {
        cli->noteGeneration("D", digest("x"), 1, "save", std::nullopt, 1);
        FAIL();
    } catch (const CollabStoreError& error) {
        EXPECT_EQ(error, CollabStoreError::roleViolation("gen_no 只由 App 分配（#489 写者纪律）"));
    }
}

TEST_F(DocumentsTest, GenerationsNumberNewDigestsOnly) {
    auto store = makeStore();
    EXPECT_EQ(store->noteGeneration("D", digest("x"), 1, "save", std::nullopt, 10), 1);
    // A digest equal to the latest generation's gets no number and returns nullopt.
    EXPECT_EQ(store->noteGeneration("D", digest("x"), 1, "external", std::nullopt, 11), std::nullopt);
    EXPECT_EQ(store->noteGeneration("D", digest("y"), 2, "external", "C1", 12), 2);
    // Digest x was already generation 1, but the latest digest is now y, so x is numbered again as
    // 3.
    EXPECT_EQ(store->noteGeneration("D", digest("x"), 1, "recovery", std::nullopt, 13), 3);
    // Numbering is per doc ID, so document E starts again at 1.
    EXPECT_EQ(store->noteGeneration("E", digest("x"), 1, "save", std::nullopt, 14), 1);
    auto records = store->generations("D");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], (GenerationRecord{2, digest("y"), 12, "external", "C1", 2}));
    EXPECT_TRUE(store->generations("none").empty());
}

TEST_F(DocumentsTest, AttributionNamesTheLatestChangeAndItsAuthor) {
    auto store = makeStore();
    store->registerSession({.sessionID = "S", .provider = "kimi", .cwd = "/w", .at = 1});
    auto hash = digest("v2");
    auto hex = CollabStore::hexDigest(hash);
    EXPECT_EQ(hex.size(), 64u);
    // First change producing the hash, by session S at time 10.
    auto first = store->recordChange("t1", {{"/w/a.md", std::nullopt, hex, "旧"}}, "r1", {}, std::nullopt, std::nullopt,
                                     CollabActor{"S", std::nullopt}, 10);
    (void)first;
    auto byApp = store->recordChange("t2", {{"/w/a.md", std::nullopt, hex, "新"}}, "r1", {}, std::nullopt, std::nullopt,
                                     CollabActor::lirvex(), 20);
    // Both changes produced the same after hash for this path. The one at 20 is newer, so the
    // attribution names it, with its summary and the lirvex actor and no session.
    auto attribution = store->changeAttribution("/w/a.md", hash);
    ASSERT_TRUE(attribution);
    EXPECT_EQ(*attribution, (CollabChangeAttribution{byApp.changeID, "t2", "新", "lirvex", std::nullopt}));
    EXPECT_EQ(attribution->actorDisplayName(ProviderRegion::global), "Lirvex");
    EXPECT_EQ(store->changeAttribution("/w/b.md", hash), std::nullopt);

    // Without actor columns the session comes from the payload and the provider from its row.
    raw().exec("INSERT INTO actions (id, task_id, seq, kind, payload_json, created_at) VALUES ('ZZZ', 't3', 1, "
               "'change_recorded', '{\"session_id\":\"S\",\"files\":[{\"path\":\"/w/a.md\",\"after_hash\":\"" +
               hex + "\"}]}', 30);");
    // A raw insert is not projected, so the rebuild is needed before attribution can see it.
    store->rebuildProjections();
    // The raw change at time 30 is now the latest. Its session S comes from the payload, and the
    // provider "kimi" comes from S's registration.
    EXPECT_EQ(store->changeAttribution("/w/a.md", hash), (CollabChangeAttribution{"ZZZ", "t3", std::nullopt, "kimi", "S"}));
    EXPECT_EQ(store->sessionProvider("S"), "kimi");

    auto doc = store->bindDocument("/w/a.md", std::nullopt, std::nullopt, 1).docID;
    store->noteGeneration(doc, digest("v1"), 2, "save", std::nullopt, 5);
    store->noteGeneration(doc, hash, 2, "external", std::nullopt, 40);
    // Each generation of the document is paired with the change that explains its digest, if any;
    // no recorded change produced v1, so its attribution is empty.
    auto attributed = store->attributedGenerations(doc, "/w/a.md");
    ASSERT_EQ(attributed.size(), 2u);
    EXPECT_EQ(attributed[0].attribution, std::nullopt);
    EXPECT_EQ(attributed[1].attribution->changeID, "ZZZ");
}

TEST_F(DocumentsTest, UnregisteredExternalChangesMatchThePrefixLiterally) {
    auto store = makeStore();
    // One external, unexplained generation per bound path.
    const char* paths[] = {"/w/p_1%", "/w/p_1%/a.md", "/w/pX1%/b.md", "/w/p_1%x/c.md", "/w/p_1%extra", "/W/P_1%/d.md",
                           "/w/p_1%/explained.md"};
    double t = 100;
    for (const char* path : paths) {
        auto doc = store->bindDocument(path, std::nullopt, std::nullopt, 1).docID;
        // Each path gets one external generation at times 101 to 107, after the cutoff of 100 used
        // below.
        store->noteGeneration(doc, digest(path), 1, "external", std::nullopt, t += 1);
    }
    auto explained = CollabStore::hexDigest(digest("/w/p_1%/explained.md"));
    // This change's after hash equals explained.md's generation digest, which explains that
    // generation.
    store->recordChange("t", {{"/w/p_1%/explained.md", std::nullopt, explained, std::nullopt}}, std::nullopt, {},
                        std::nullopt, std::nullopt, std::nullopt, 1);
    // An old one, a saved one and an attributed one do not count.
    auto doc = store->docBinding("/w/p_1%/a.md")->docID;
    // Saved generations never count. The external one at 300 brings a.md to two, and the one
    // marked C9 is not counted.
    store->noteGeneration(doc, digest("saved"), 1, "save", std::nullopt, 200);
    store->noteGeneration(doc, digest("again"), 1, "external", std::nullopt, 300);
    store->noteGeneration(doc, digest("marked"), 1, "external", "C9", 400);

    auto counts = store->unregisteredExternalChanges("/w/p_1%", 100);
    // "_" and "%" match only themselves; like the rest of LIKE, ASCII letters match in either case.
    EXPECT_EQ(counts, (std::vector<CollabStore::ExternalChangeCount>{
                          {"/w/p_1%/a.md", 2}, {"/W/P_1%/d.md", 1}, {"/w/p_1%", 1}}));
    // No generation is newer than 500, so nothing counts.
    EXPECT_TRUE(store->unregisteredExternalChanges("/w/p_1%", 500).empty());
}

TEST_F(DocumentsTest, RecoveryAndBaseline) {
    auto store = makeStore();
    auto a = store->bindDocument("/w/a.md", std::nullopt, std::nullopt, 1).docID;
    auto b = store->bindDocument("/w/b.md", std::nullopt, std::nullopt, 1).docID;
    store->noteGeneration(a, digest("a1"), 2, "save", std::nullopt, 1);
    store->noteGeneration(a, digest("a2"), 2, "recovery", std::nullopt, 2);
    store->noteGeneration(b, digest("b1"), 2, "recovery", std::nullopt, 1);
    store->noteGeneration(b, digest("b2"), 2, "save", std::nullopt, 2);
    // Document a's latest generation is a recovery, while b's recovery was followed by a save, so
    // only a is pending.
    EXPECT_EQ(store->pendingRecoveryPaths(), std::vector<std::string>{"/w/a.md"});

    // The baseline is the kept copy of the latest generation that is neither external nor recovery.
    EXPECT_EQ(store->preChangeBaselineData("/w/a.md"), std::nullopt);  // no kept copy yet
    auto hex = CollabStore::hexDigest(digest("a1"));
    // Blobs are kept under store/blobs/sha256/, in a folder named by the first two hex characters
    // and a file named by the rest.
    dir_.write("store/blobs/sha256/" + hex.substr(0, 2) + "/" + hex.substr(2), "a1");
    // The recovery generation a2 is passed over, so the baseline is the saved a1 whose blob was
    // just written.
    EXPECT_EQ(store->preChangeBaselineData("/w/a.md"), (std::vector<std::uint8_t>{'a', '1'}));
    EXPECT_EQ(store->blobData(digest("a1")), (std::vector<std::uint8_t>{'a', '1'}));
    EXPECT_EQ(store->preChangeBaselineData("/w/none.md"), std::nullopt);
    store->noteGeneration(b, digest("b3"), 2, "external", std::nullopt, 3);
    auto c = store->bindDocument("/w/c.md", std::nullopt, std::nullopt, 1).docID;
    store->noteGeneration(c, digest("c1"), 2, "external", std::nullopt, 1);
    // Document c has only an external generation, so it has no baseline at all.
    EXPECT_EQ(store->preChangeBaselineData("/w/c.md"), std::nullopt);
}

}  // namespace
}  // namespace lirvex::test
