/*
 * Checks that tasks leave a collaboration store as a ".lirvexpack" folder and come back into
 * another store as read-only archives. PackTest either builds and exports a populated source store
 * (makeSource, then exportSource through exportPack) or writes pack files by hand (writePack) so
 * that imports can meet odd, hostile or broken contents. The import tests compare ImportReport
 * counts, the imported-task marks and the stored rows, and check what is refused before anything
 * is written. digestOf and hexOf give the raw and hex forms of one SHA-256 digest, so store
 * lookups and pack blob paths name the same content.
 */
#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"
#include "tests/collab-store/CollabStoreFixture.h"
#include "tests/collab-store/ImportTestSupport.h"

#include <algorithm>
#include <set>

namespace lirvex::test {
namespace {

using namespace LirvexPack;

// Raw digest bytes, the form taken by importGenerationRow and blobData; digestOf("one") and
// hexOf("one") name the same blob.
std::vector<std::uint8_t> digestOf(std::string_view content) {
    auto digest = SHA256::hash(content);
    return {digest.begin(), digest.end()};
}

// Hex text of the same digest, as docs.json and blobPath use it.
std::string hexOf(std::string_view content) { return hexString(SHA256::hash(content)); }

// Every file below the folder, as "/"-separated paths relative to it.
std::set<std::string> filesBelow(const std::filesystem::path& folder) {
    // A sorted set, so the comparison does not depend on directory iteration order.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Only regular files are kept, so blob subfolders never appear; generic_string gives "/"
        // separators on every platform.
        if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), folder).generic_string());
    }
    return files;
}

// The body embeds the identifier so rows differ; `doc` names a document by path, by identifier or
// not at all.
MessageRow message(const std::string& id, const std::string& task, std::optional<std::string> doc, double at = 10) {
    return {id, task, std::move(doc), "TH", std::nullopt, "human", std::nullopt, "codex", "正文 " + id,
            R"({"a":"b/c"})", "sent", at};
}

ActionRow action(const std::string& id, const std::string& task, std::int64_t seq) {
    // The "k-" key is built from the identifier, so each hand-made action gets its own key.
    return {id, task, seq, "ack", std::nullopt, "{}", "k-" + id, 20, "S", "codex", std::nullopt, 9};
}

class PackTest : public CollabStoreFixture {
public:
    // A source store: tasks "a" and "b" with messages naming documents by path and by
    // identifier, D1 with two generations, D2 bound without any, D3 sharing D1's first content and
    // holding one generation whose kept copy is gone.
    std::unique_ptr<CollabStore> openSource() {
        // Reopens the same dir_/"source" folder, so a test can compare an imported store with the
        // source after makeSource has released it.
        return std::make_unique<CollabStore>(dir_ / "source", CollabStoreRole::app,
                                             [](const CollabSessionRow&) { return true; });
    }

    std::unique_ptr<CollabStore> makeSource() {
        auto store = openSource();
        // D1's bound hash is the hex of "two", its latest generation's content.
        store->importDocBinding("D1", "/p/x.md", hexOf("two"), 1);
        store->importDocBinding("D2", "/p/y.md", std::nullopt, 1);
        store->importDocBinding("D3", "/p/z.md", std::nullopt, 1);
        // Times come out as 100.5 + genNo (101.5 and 102.5 in docs.json); only generation 2
        // carries "C2"; the size is the content length, so "gone" gives 4 and the others 3.
        auto generation = [&](const std::string& doc, std::int64_t genNo, const std::string& content, bool kept) {
            store->importGenerationRow(doc, genNo, digestOf(content), 100.5 + static_cast<double>(genNo), "save",
                                       genNo == 2 ? std::optional<std::string>("C2") : std::nullopt,
                                       static_cast<std::int64_t>(content.size()));
            // Kept copies are grouped as "doc:<id>"; D3's "one" is the same content as D1's, and
            // "gone" gets a generation row but no blob.
            if (kept) store->putBlob(std::vector<std::uint8_t>(content.begin(), content.end()), "doc:" + doc);
        };
        generation("D1", 1, "one", true);
        generation("D1", 2, "two", true);
        generation("D3", 1, "one", true);
        generation("D3", 2, "gone", false);

        // M2 names D1 by identifier and M1 by its path; M4 names no bound document and M6 none. M2
        // is imported before M1 so the export's sort by identifier is visible.
        for (const auto& m : {message("M2", "a", "D1"), message("M1", "a", "/p/x.md"), message("M3", "b", "D2"),
                              message("M4", "b", "/nowhere"), message("M5", "b", "/p/z.md"),
                              message("M6", "b", std::nullopt)}) {
            store->importMessage(m);
        }
        store->appendAction("b", CollabActionKind::taskDeclared, std::nullopt, R"({"title":"b"})", std::nullopt,
                            std::nullopt, 30);
        // The first action of task "a" gets seq 1 and carries actor session "S" and causation
        // "M1", which the export test reads back.
        store->appendAction("a", CollabActionKind::ack, "M1", std::nullopt, CollabActor{"S", "codex"}, "M1", 31);
        // Seq 2 of task "a"; with task b's declaration the source holds three actions.
        store->appendAction("a", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 32);
        return store;
    }

    // The default name is not ASCII, so the folder name must keep it unchanged; task "c" has no
    // rows at all.
    std::filesystem::path exportSource(const std::string& name = "审阅") {
        auto source = makeSource();
        // The device "Mac/1" and the time 1700000000.5 show up in the manifest, the "/" escaped as
        // "\/".
        return exportPack({"b", "a", "c"}, name, *source, dir_ / "out", "Mac/1", 1700000000.5);
    }

    // A pack written by hand: the manifest lists `tasks`; rows and documents as given.
    std::filesystem::path writePack(const std::vector<std::string>& tasks, const std::vector<MessageRow>& messages,
                                    const std::vector<ActionRow>& actions, const std::vector<DocEntry>& docs = {},
                                    const std::string& name = "hand") {
        // Every call with the same name writes into the same folder, overwriting the files written
        // before.
        auto folder = dir_ / (name + ".lirvexpack");
        // The manifest lists only `tasks`; docs.json is written from `docs` separately, so the two
        // need not agree.
        writeFile(folder, manifestFileName, encode(Manifest{1, 5, "dev", tasks, {}}));
        // Rows go one JSON object per line.
        writeFile(folder, messagesFileName, encodeLines(messages));
        writeFile(folder, actionsFileName, encodeLines(actions));
        writeFile(folder, docsFileName, encode(docs));
        return folder;
    }
};

TEST_F(PackTest, ExportWritesTheTasksTheirDocumentsAndKeptCopies) {
    auto folder = exportSource();
    // The pack folder is the destination plus the name and ".lirvexpack".
    EXPECT_EQ(folder, dir_ / "out" / "审阅.lirvexpack");
    // Two blob files only: "one" is shared by D1 and D3 and written once, and "gone" was never
    // kept.
    EXPECT_EQ(filesBelow(folder),
              (std::set<std::string>{"manifest.json", "messages.jsonl", "actions.jsonl", "docs.json",
                                     blobPath(hexOf("one")), blobPath(hexOf("two"))}));
    // A blob file holds the raw content, not an encoding of it.
    EXPECT_EQ(TempDir::read(folder / blobPath(hexOf("one"))), "one");

    // Keys are in sorted order, the task list is sorted from the b, a, c input, and docIDs gathers
    // D1 (named twice), D2 and D3 (by path), but nothing for "/nowhere".
    EXPECT_EQ(TempDir::read(folder / "manifest.json"),
              R"({"device":"Mac\/1","docIDs":["D1","D2","D3"],"exportedAt":1700000000.5,"taskIDs":["a","b","c"],"version":1})");
    // Messages by task, then by identifier; actions by task, then by seq.
    auto messages = decodeMessageLines(TempDir::read(folder / "messages.jsonl"));
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m.id);
    // Task a gives M1, M2; task b gives M3 to M6.
    EXPECT_EQ(ids, (std::vector<std::string>{"M1", "M2", "M3", "M4", "M5", "M6"}));
    // A row round-trips unchanged, including the non-ASCII body and the JSON string with "/".
    EXPECT_EQ(messages[0], message("M1", "a", "/p/x.md"));
    auto actionsText = TempDir::read(folder / "actions.jsonl");
    // Three newlines means every line, the last one included, is terminated.
    EXPECT_EQ(std::count(actionsText.begin(), actionsText.end(), '\n'), 3);
    auto actions = decodeActionLines(actionsText);
    // Task id and seq joined give "a1", "a2", "b1": the two acks of "a" and b's declaration.
    EXPECT_EQ((std::vector<std::string>{actions[0].taskID + std::to_string(actions[0].seq),
                                        actions[1].taskID + std::to_string(actions[1].seq),
                                        actions[2].taskID + std::to_string(actions[2].seq)}),
              (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(actions[0].actorSessionID, "S");
    EXPECT_EQ(actions[0].causationID, "M1");
    EXPECT_EQ(actions[0].schemaVersion, 9);

    // The path /p/x.md and the identifier D1 name one document; /nowhere names none.
    EXPECT_EQ(decodeDocs(TempDir::read(folder / "docs.json")),
              (std::vector<DocEntry>{
                  {"D1", "/p/x.md", hexOf("two"), {{1, hexOf("one"), 101.5, "save", std::nullopt, 3},
                                                   {2, hexOf("two"), 102.5, "save", "C2", 3}}},
                  {"D2", "/p/y.md", std::nullopt, {}},
                  {"D3", "/p/z.md", std::nullopt, {{1, hexOf("one"), 101.5, "save", std::nullopt, 3},
                                                   {2, hexOf("gone"), 102.5, "save", "C2", 4}}}}));
}

// An export whose task has no rows still writes all four files.
TEST_F(PackTest, ExportOfNothingAndExportingTwice) {
    auto source = makeSource();
    // The destination "deep/er" does not exist yet; the export creates it.
    auto folder = exportPack({"empty"}, "p", *source, dir_ / "deep" / "er", "d", 1);
    EXPECT_EQ(TempDir::read(folder / "messages.jsonl"), "");
    EXPECT_EQ(TempDir::read(folder / "actions.jsonl"), "");
    // An empty document list is written as "[]", while empty row files stay zero bytes.
    EXPECT_EQ(TempDir::read(folder / "docs.json"), "[]");
    EXPECT_EQ(TempDir::read(folder / "manifest.json"),
              R"({"device":"d","docIDs":[],"exportedAt":1,"taskIDs":["empty"],"version":1})");

    // A file the export does not write, left in an existing pack folder.
    dir_.write("deep/er/p.lirvexpack/stray", "kept");
    exportPack({"a"}, "p", *source, dir_ / "deep" / "er", "d", 2);
    // A second export into the same folder overwrites its own files and leaves the stray one.
    EXPECT_EQ(TempDir::read(folder / "stray"), "kept");
    EXPECT_EQ(decodeManifest(TempDir::read(folder / "manifest.json")).taskIDs, std::vector<std::string>{"a"});
}

TEST_F(PackTest, ExportRefusesNamesThatLeaveTheDestination) {
    auto source = makeSource();
    // The last name holds an embedded NUL; the length-taking constructor keeps the bytes after it.
    for (std::string name : {std::string("../x"), std::string("a/b"), std::string(".."), std::string("a\0b", 3)}) {
        EXPECT_EQ(packError([&] { exportPack({"a"}, name, *source, dir_ / "out", "d", 1); }).kind(),
                  LirvexPackError::Kind::invalidName);
    }
    // The refusal comes before the destination folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    // "../x" is refused rather than resolved to a pack beside "out".
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.lirvexpack"));
}

TEST_F(PackTest, ImportIntoAFreshStoreThenAgain) {
    auto folder = exportSource();
    auto store = makeStore();
    auto report = importPack(folder, *store, 500);
    // The counts match the source: 6 messages, 3 actions, 4 generations (two each for D1 and D3)
    // and 3 kept copies (D1's two, D3's first).
    EXPECT_EQ(report, (ImportReport{6, 3, 4, 3, 0, {"a", "b", "c"}}));
    // Task "c", which has no rows, is still marked imported because the manifest lists it.
    for (const auto& task : {"a", "b", "c"}) EXPECT_TRUE(store->isTaskImported(task)) << task;
    auto source = openSource();
    EXPECT_EQ(store->dumpMessages("b"), source->dumpMessages("b"));
    EXPECT_EQ(store->dumpActions("a"), source->dumpActions("a"));
    EXPECT_EQ(store->docBindingByID("D1"), (CollabDocBinding{"D1", "/p/x.md", std::nullopt, hexOf("two")}));
    EXPECT_EQ(store->generations("D3"), source->generations("D3"));
    EXPECT_EQ(store->blobData(digestOf("two")), std::vector<std::uint8_t>({'t', 'w', 'o'}));
    // Task b holds four messages, M3 to M6, and one action.
    EXPECT_EQ(store->taskSummary("b"), (CollabStore::TaskSummary{4, 1}));
    EXPECT_EQ(text("SELECT imported_at FROM imported_tasks WHERE task_id = 'c';"), "500.0");

    // The second time every row is there already; the blobs are handed over again.
    EXPECT_EQ(importPack(folder, *store, 600), (ImportReport{0, 0, 0, 3, 13, {"a", "b", "c"}}));
    // The second import leaves the first import time in place.
    EXPECT_EQ(text("SELECT imported_at FROM imported_tasks WHERE task_id = 'c';"), "500.0");
    // An imported task is a read-only archive.
    EXPECT_EQ(storeError([&] {
                  store->appendAction("a", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 700);
              }),
              CollabStoreError::importedTaskReadOnly(importedArchiveText("a")));
}

TEST_F(PackTest, WritableLocalTasksWithHistoryRefuseTheWholePack) {
    auto store = makeStore();
    // Giving t2 and t1 local history makes them writable local tasks that already exist here.
    for (const auto& task : {"t2", "t1"}) {
        store->appendAction(task, CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1);
    }
    // A submitted round gives "r" local history too.
    store->submitRound("r", {}, std::nullopt, std::nullopt, 2);
    auto folder = writePack({"t2", "free", "t1", "r"}, {message("M1", "free", std::nullopt)}, {});
    // The refusal names the conflicting tasks sorted; "free" has no local history and is not
    // named.
    EXPECT_EQ(storeError([&] { importPack(folder, *store, 5); }),
              CollabStoreError::writeFailed("包里的任务在本机已存在且可写：r、t1、t2。导入会把它们永久变成只读归档，已整包拒绝——"
                                            "要续作请用派生任务（declare_task 带 parent_task_id）"));
    // The refusal comes before any mark or row is written.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM imported_tasks;"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM messages;"), 0);
}

TEST_F(PackTest, RowsOfTasksTheManifestDoesNotListAreTestedAndMarkedToo) {
    auto store = makeStore();
    store->appendAction("local", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1);
    // A row smuggled into a writable local task refuses the pack like a listed task would.
    auto smuggling = writePack({"t"}, {message("M1", "t", std::nullopt)}, {action("A9", "local", 2)}, {}, "smuggle");
    // rfind at position 0 returning 0 checks that the message starts with this text.
    EXPECT_EQ(storeError([&] { importPack(smuggling, *store, 5); }).message().rfind("包里的任务在本机已存在且可写：local。", 0),
              0u);
    EXPECT_EQ(store->dumpActions("local").size(), 1u);

    // Rows of an unlisted task without local history arrive as an archive, like the listed ones.
    auto extra = writePack({"z", "t"}, {message("M1", "t", std::nullopt), message("M2", "y", std::nullopt)},
                           {action("A1", "x", 1)}, {}, "extra");
    // Listed tasks come first in manifest order, then x and y, which only rows name.
    EXPECT_EQ(importPack(extra, *store, 5).taskIDs, (std::vector<std::string>{"z", "t", "x", "y"}));
    EXPECT_TRUE(store->isTaskImported("x"));
    EXPECT_TRUE(store->isTaskImported("y"));
}

TEST_F(PackTest, FailedImportTakesBackOnlyTheMarksItSet) {
    auto store = makeStore();
    // Importing this pack marks "old" as imported before the second pack arrives.
    auto first = writePack({"old"}, {}, {action("A1", "old", 1)}, {}, "first");
    importPack(first, *store, 5);
    // The second pack's action claims a seq that "old" already uses under another identifier.
    auto second = writePack({"old", "new"}, {message("M1", "new", std::nullopt)}, {action("A2", "old", 1)}, {}, "second");
    auto error = storeError([&] { importPack(second, *store, 6); });
    EXPECT_EQ(error.kind(), CollabStoreError::Kind::writeFailed);
    // The mark on "old" was set by the first import and survives the failure.
    EXPECT_TRUE(store->isTaskImported("old"));
    // The failed import removes the mark it set on "new".
    EXPECT_FALSE(store->isTaskImported("new"));
    // Rows written before the failure remain.
    EXPECT_EQ(store->dumpMessages("new").size(), 1u);
}

TEST_F(PackTest, NewerFormatIsRefusedBeforeAnythingElseIsRead) {
    auto store = makeStore();
    auto folder = dir_ / "v.lirvexpack";
    // An unparseable messages file shows the version is checked before the rows are read.
    dir_.write("v.lirvexpack/messages.jsonl", "not json");
    for (const char* version : {"2", "99999999999"}) {
        dir_.write("v.lirvexpack/manifest.json",
                   std::string(R"({"version":)") + version + R"(,"exportedAt":0,"device":"","taskIDs":["a"],"docIDs":[]})");
        auto error = storeError([&] { importPack(folder, *store, 1); });
        // A version beyond the int range is reported as 2147483647, the int maximum.
        EXPECT_EQ(error, CollabStoreError::schemaMismatch(version[0] == '2' ? 2 : 2147483647, 1,
                                                           "行李箱格式比本版本新，请先升级 Lirvex"));
    }
    // Version 0 is older than the current format and accepted once the messages file is readable
    // again.
    dir_.write("v.lirvexpack/manifest.json", R"({"version":0,"exportedAt":0,"device":"","taskIDs":["a"],"docIDs":[]})");
    dir_.write("v.lirvexpack/messages.jsonl", "");
    EXPECT_EQ(importPack(folder, *store, 1).taskIDs, std::vector<std::string>{"a"});
}

TEST_F(PackTest, BrokenRowFilesRefuseThePackBeforeAnythingIsWritten) {
    auto store = makeStore();
    auto folder = writePack({"t"}, {message("M1", "t", std::nullopt)}, {});
    struct Case {
        std::string file;
        std::string bytes;
        LirvexPackError::Kind kind;
    };
    // An invalid UTF-8 line, an action whose field has the wrong type, 2048 bytes of newlines, and
    // a truncated manifest.
    const Case cases[] = {
        {"messages.jsonl", encode(message("M1", "t", std::nullopt)) + "\n\xC3(\n", LirvexPackError::Kind::decodingFailed},
        {"actions.jsonl", "{\"id\":1}\n", LirvexPackError::Kind::decodingFailed},
        {"messages.jsonl", std::string(2048, '\n'), LirvexPackError::Kind::tooLarge},
        {"manifest.json", "{", LirvexPackError::Kind::decodingFailed},
    };
    Budgets budgets;
    // With a 1024-byte budget the 2048-byte file is tooLarge before its lines are parsed.
    budgets.rowsFileBytes = 1024;
    for (const auto& c : cases) {
        auto fresh = writePack({"t"}, {message("M1", "t", std::nullopt)}, {});
        // writePack wrote back into "hand", so this overwrites one file of a fresh copy.
        dir_.write("hand.lirvexpack/" + c.file, c.bytes);
        EXPECT_EQ(packError([&] { importPack(fresh, *store, 1, budgets); }).kind(), c.kind) << c.file;
    }
    std::filesystem::remove(folder / "manifest.json");
    EXPECT_EQ(packError([&] { importPack(folder, *store, 1); }).userMessage(),
              "读不出行李箱文件 manifest.json：" + FileOperations::errorDescription(ENOENT));
    // No case got far enough to create the store's database.
    EXPECT_FALSE(store->databaseExists());
}

TEST_F(PackTest, LinksInsideThePackAreNotFollowed) {
    auto store = makeStore();
    // A file outside the pack that holds a valid message line, reachable only through a link.
    dir_.write("secret", encode(message("M1", "t", std::nullopt)) + "\n");
    auto folder = writePack({"t"}, {}, {}, {{"D", "/p/d.md", std::nullopt, {{1, hexOf("secret"), 1, "save", {}, 6}}}});
    std::filesystem::remove(folder / "messages.jsonl");
    std::filesystem::create_symlink(dir_ / "secret", folder / "messages.jsonl");
    // A row file that is a symlink is refused as unreadable rather than read through.
    EXPECT_EQ(packError([&] { importPack(folder, *store, 1); }).kind(), LirvexPackError::Kind::unreadable);

    // A blob that is a link is passed over like a missing one.
    std::filesystem::remove(folder / "messages.jsonl");
    std::filesystem::create_directories((folder / blobPath(hexOf("secret"))).parent_path());
    std::filesystem::create_symlink(dir_ / "secret", folder / blobPath(hexOf("secret")));
    // The generation row is imported, but the linked blob is not counted.
    EXPECT_EQ(importPack(folder, *store, 1), (ImportReport{0, 0, 1, 0, 0, {"t"}}));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM blob_groups;"), 0);
}

// A pack folder reused for a second export may hold links someone left there: a manifest that
// leads to a file elsewhere, a blobs folder that leads to another folder. The export refuses them
// and writes nothing through them.
TEST_F(PackTest, ExportIntoAReusedFolderWritesNothingThroughLinks) {
    auto source = makeSource();
    // Task a carries the kept copies "one" and "two"; they are written in the order of their hex.
    const std::string firstBlob = blobPath(std::min(hexOf("one"), hexOf("two")));
    struct Case {
        std::string link;       // inside the pack folder
        std::string leadsTo;    // outside it
        bool leadsToFolder;
        std::string failedFile;
    };
    const Case cases[] = {
        {"manifest.json", "outside/precious.txt", false, "manifest.json"},
        {"blobs", "outside/other", true, firstBlob},
        {"blobs/sha256", "outside/other", true, firstBlob},
    };
    int number = 0;
    for (const auto& c : cases) {
        // Each case gets its own pack name and outside target, so earlier cases leave nothing that
        // later ones rely on.
        const std::string name = "reused" + std::to_string(++number);
        const auto folder = dir_ / "out" / (name + ".lirvexpack");
        const auto outside = dir_ / (name + "-" + c.leadsTo);
        if (c.leadsToFolder) std::filesystem::create_directories(outside);
        else dir_.write(name + "-" + c.leadsTo, "precious");
        // For "blobs/sha256" the real "blobs" folder is created first, so the link sits one level
        // down.
        std::filesystem::create_directories((folder / c.link).parent_path());
        std::filesystem::create_symlink(outside, folder / c.link);

        auto error = packError([&] { exportPack({"a"}, name, *source, dir_ / "out", "d", 1); });
        EXPECT_EQ(error.kind(), LirvexPackError::Kind::writeFailed) << c.link;
        // The error names the file that would have gone through the link.
        EXPECT_EQ(error.userMessage(), "写不了行李箱文件 " + c.failedFile + "：是符号链接，不跟随") << c.link;
        // Nothing reached the link's target.
        if (c.leadsToFolder) EXPECT_TRUE(std::filesystem::is_empty(outside)) << c.link;
        else EXPECT_EQ(TempDir::read(outside), "precious") << c.link;
        // The export leaves the link in place instead of replacing it.
        EXPECT_TRUE(std::filesystem::is_symlink(folder / c.link)) << c.link;
    }
}

TEST_F(PackTest, DocumentsAreToleratedWhenBrokenAndCheckedOneByOne) {
    auto store = makeStore();
    std::string good = hexOf("good");
    // Generations 1 and 2 have short hex, 3 is 64 characters containing "/x", 4 is valid with a
    // blob, and 5 is valid with an oversized blob.
    std::vector<DocEntry> docs{{"D", "/p/d.md", std::nullopt,
                                {{1, "abc", 1, "save", {}, 1},
                                 {2, "ab", 1, "save", {}, 1},
                                 {3, std::string(62, '0') + "/x", 1, "save", {}, 1},
                                 {4, good, 1, "save", {}, 4},
                                 {5, hexOf("big"), 1, "save", {}, 3}}}};
    auto folder = writePack({"t"}, {}, {}, docs);
    writeFile(folder, blobPath(good), "good");
    // 19 bytes against the 8-byte blob budget set below.
    writeFile(folder, blobPath(hexOf("big")), "big-and-over-budget");
    Budgets budgets;
    budgets.blobFileBytes = 8;
    // Only full SHA-256 texts count; an oversized blob is passed over.
    EXPECT_EQ(importPack(folder, *store, 1, budgets), (ImportReport{0, 0, 2, 1, 0, {"t"}}));
    EXPECT_EQ(column("SELECT gen_no FROM generations ORDER BY gen_no;"), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(store->blobData(digestOf("good")), std::vector<std::uint8_t>({'g', 'o', 'o', 'd'}));

    // A corrupt document list is no document list.
    for (const std::string& corrupt : {std::string("[{\"docID\":1}]"), std::string("\xFF"), std::string("{")}) {
        dir_.write("hand.lirvexpack/docs.json", corrupt);
        // Each corrupt list imports nothing and does not fail the pack.
        EXPECT_EQ(importPack(folder, *store, 1), (ImportReport{0, 0, 0, 0, 0, {"t"}}));
    }
    EXPECT_EQ(integer("SELECT COUNT(*) FROM generations;"), 2);
}

TEST_F(PackTest, BindingsNeverOverrideTheReceivingStore) {
    auto store = makeStore();
    // The receiving store already binds /p/d.md to LOCAL.
    store->importDocBinding("LOCAL", "/p/d.md", std::nullopt, 1);
    auto folder = writePack({"t"}, {}, {},
                            {{"D", "/p/d.md", std::nullopt, {{1, hexOf("x"), 1, "save", {}, 1}}},
                             {"LOCAL", "/p/elsewhere.md", std::nullopt, {}}});
    EXPECT_EQ(importPack(folder, *store, 1), (ImportReport{0, 0, 1, 0, 1, {"t"}}));
    // The pack's D binding for the same path does not replace LOCAL.
    EXPECT_EQ(store->docBinding("/p/d.md")->docID, "LOCAL");
    EXPECT_EQ(store->docBindingByID("LOCAL")->path, "/p/d.md");
    // D gets no binding, yet its generation row below is imported.
    EXPECT_EQ(store->docBindingByID("D"), std::nullopt);
    EXPECT_EQ(store->generations("D").size(), 1u);
}

TEST_F(PackTest, LocalTaskWithOnlyMessagesBecomesAnArchiveWithBothSets) {
    auto store = makeStore();
    // A local message with no action.
    store->importMessage({.id = "L1",
                          .taskID = "t",
                          .threadID = "TH",
                          .authorKind = "human",
                          .body = "本地",
                          .state = "sent",
                          .createdAt = 1});
    auto folder = writePack({"t"}, {message("M1", "t", std::nullopt)}, {});
    // The pack has no actions file at all.
    std::filesystem::remove(folder / "actions.jsonl");
    // One message arrives, and the local task is not refused.
    EXPECT_EQ(importPack(folder, *store, 1), (ImportReport{1, 0, 0, 0, 0, {"t"}}));
    // The local message and the imported one are both kept.
    EXPECT_EQ(store->dumpMessages("t").size(), 2u);
    EXPECT_TRUE(store->isTaskImported("t"));
}

TEST_F(PackTest, OnlyTheReaderImports) {
    auto folder = writePack({"t"}, {message("M1", "t", std::nullopt)}, {});
    // A store opened in the cliAppend role, not the app role.
    auto cli = makeStore(CollabStoreRole::cliAppend);
    EXPECT_EQ(storeError([&] { importPack(folder, *cli, 1); }),
              CollabStoreError::roleViolation("行李箱导入只由 App 执行（#501）"));
}

}  // namespace
}  // namespace lirvex::test
