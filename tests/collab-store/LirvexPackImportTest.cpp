/*
 * Checks that importing a pack respects the store's row length limit. The limit is read from and
 * set on the SQLite-backed store, a pack holding any longer row is refused during decoding before
 * any row or import mark is written, and rows within the limit import whole. A fixture subclass
 * writes a minimal pack folder for task "p" from hand-built JSON lines.
 */
#include "tests/collab-store/CollabStoreFixture.h"
#include "tests/collab-store/ImportTestSupport.h"

namespace lirvex::test {
namespace {

using namespace LirvexPack;

// Each pack goes into in.lirvexpack under the fixture's folder, with a manifest that exports only
// task "p" and no documents.
class PackImportTest : public CollabStoreFixture {
public:
    // A pack of task "p" with the given rows files; an empty text leaves the file out.
    std::filesystem::path writePack(const std::string& messages, const std::string& actions) {
        auto folder = dir_ / "in.lirvexpack";
        dir_.write("in.lirvexpack/manifest.json",
                   R"({"version":1,"exportedAt":1700000000,"device":"Mac/1","taskIDs":["p"],"docIDs":[]})");
        if (!messages.empty()) dir_.write("in.lirvexpack/messages.jsonl", messages);
        if (!actions.empty()) dir_.write("in.lirvexpack/actions.jsonl", actions);
        return folder;
    }

    // Builds one JSON line of a human message in task p. body is pasted into the JSON text
    // unescaped, so callers pass text without quotes or backslashes.
    static std::string messageLine(const std::string& id, const std::string& body) {
        return R"({"id":")" + id + R"(","taskID":"p","authorKind":"human","body":")" + body +
               R"(","state":"sent","createdAt":10})" + "\n";
    }
    // Builds one ack action line. The payload becomes the payloadJSON string unescaped, so it must
    // hold no quotes, which is why the cases use {} or runs of x.
    static std::string actionLine(const std::string& id, int seq, const std::string& payload) {
        return R"({"id":")" + id + R"(","taskID":"p","seq":)" + std::to_string(seq) +
               R"(,"kind":"ack","payloadJSON":")" + payload + R"(","createdAt":20})" + "\n";
    }

    static std::string repeated(const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    }
};

TEST_F(PackImportTest, TheStoreTakesRowsUpToSQLitesLengthLimit) {
    auto store = makeStore();
    // SQLite's default maximum length of a string or blob is 1,000,000,000 bytes.
    EXPECT_EQ(store->rowLengthLimit(), 1000000000);  // SQLite's default
    store->setRowLengthLimit(4096);
    EXPECT_EQ(store->rowLengthLimit(), 4096);
    // What the import guards against: the store itself refuses a longer row half-way through.
    auto error = storeError([&] {
        store->importMessage({.id = "M0",
                              .taskID = "q",
                              .authorKind = "human",
                              .body = std::string(5000, 'x'),
                              .state = "sent",
                              .createdAt = 1});
    });
    // The failure surfaces as writeFailed carrying SQLite's own message.
    EXPECT_EQ(error, CollabStoreError::writeFailed("string or blob too big"));
}

TEST_F(PackImportTest, ARowLongerThanTheStoreTakesRefusesThePackBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string messages;
        std::string actions;
        std::string message;
    };
    const Case cases[] = {
        {"message body", messageLine("M1", "短") + messageLine("M2", repeated("审", 1700)),
         actionLine("A1", 1, "{}"),
         "行李箱文件 messages.jsonl 无法解析：第 2 行：超过数据库每行 4096 字节的上限"},
        {"action payload after an empty line", messageLine("M1", "短"),
         actionLine("A1", 1, "{}") + "\n" + actionLine("A2", 2, repeated("x", 5000)),
         "行李箱文件 actions.jsonl 无法解析：第 3 行：超过数据库每行 4096 字节的上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no pack and no store files, so nothing carries over from the
        // previous case.
        std::filesystem::remove_all(dir_ / "in.lirvexpack");
        std::filesystem::remove_all(storeDir());
        auto store = makeStore();
        store->setRowLengthLimit(4096);
        auto folder = writePack(c.messages, c.actions);

        auto error = packError([&] { importPack(folder, *store, 50); });
        EXPECT_EQ(error.kind(), LirvexPackError::Kind::decodingFailed);
        EXPECT_EQ(error.userMessage(), c.message);
        // Nothing written: no mark, no rows, and the task still takes actions of its own.
        EXPECT_FALSE(store->isTaskImported("p"));
        EXPECT_TRUE(store->messages("p").empty());
        EXPECT_TRUE(store->actions("p").empty());
        // A fresh action on p still gets sequence number 1, so no imported action took a sequence
        // number.
        EXPECT_EQ(store->appendAction("p", CollabActionKind::ack, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 60)
                      .seq,
                  1);
    }
}

TEST_F(PackImportTest, RowsWithinTheLimitImportWhole) {
    auto store = makeStore();
    store->setRowLengthLimit(4096);
    // 1000 × 3 bytes = 3000 bytes, below 4096 with room for the other fields; the 3000-character
    // payload fits the same way.
    const std::string body = repeated("审", 1000);  // 3,000 bytes
    auto folder = writePack(messageLine("M1", body), actionLine("A1", 1, repeated("x", 3000)));
    auto report = importPack(folder, *store, 50);
    // Both rows land and the task is marked imported; the body reads back unchanged.
    EXPECT_EQ(report.messagesImported, 1);
    EXPECT_EQ(report.actionsImported, 1);
    EXPECT_TRUE(store->isTaskImported("p"));
    ASSERT_EQ(store->messages("p").size(), 1u);
    EXPECT_EQ(store->messages("p")[0].body, body);
}

}  // namespace
}  // namespace lirvex::test
