/*
 * Exercises the pack format layer: message, action, manifest and doc records encode as compact
 * JSON with sorted keys and decode back, including the line-based message and action files. A
 * decoding failure produces a user message naming the file and, where it applies, the line. Hex
 * and blob-path helpers and name validation are covered too. Reads inside a pack folder are
 * bounded by a byte budget and refuse symbolic links, folders and other non-regular files, while
 * writes create missing folders and replace whole files.
 */
#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"
#include "tests/collab-store/ImportTestSupport.h"
#include "tests/support/FileKinds.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace lirvex::test {
namespace {

using namespace LirvexPack;

// Sets every message field, including an anchor that is itself JSON text with a slash, so encoding
// must escape it inside a string.
MessageRow fullMessage() {
    return {"01HZX",  "doc:/p/a.md", "/p/a.md",           "T-1",  "R1",   "agent", "克劳德",
            "codex",  "改好了",       R"({"k":"v/w"})", "sent", 1700000000.25, "01HZW"};
}

// Sets every action field, including the optional schema version at the end.
ActionRow fullAction() {
    return {"01A", "t", 7, "change_recorded", "m", R"({"files":[]})", "key", 12.5, "S1", "codex", "c", 9};
}

TEST(LirvexPackFormatTest, RecordsWriteSortedCompactKeysAndLeaveAbsentFieldsOut) {
    // The optional fields are absent here and must not appear in the output at all, not even as
    // null.
    MessageRow bare{"01", "t", std::nullopt, std::nullopt, std::nullopt, "human", std::nullopt, std::nullopt,
                    "b",  std::nullopt, "sent", 1.5};
    EXPECT_EQ(encode(bare), R"({"authorKind":"human","body":"b","createdAt":1.5,"id":"01","state":"sent","taskID":"t"})");
    EXPECT_EQ(encode(fullMessage()),
              R"({"anchorJSON":"{\"k\":\"v\/w\"}","authorClient":"codex","authorKind":"agent","authorName":"克劳德",)"
              R"("body":"改好了","createdAt":1700000000.25,"docID":"\/p\/a.md","id":"01HZX","replyTo":"01HZW",)"
              R"("roundID":"R1","state":"sent","taskID":"doc:\/p\/a.md","threadID":"T-1"})");

    // Only the required fields and createdAt are given; every optional field, schema version
    // included, is left absent and omitted.
    ActionRow early{"01A", "t", 1, "ack", std::nullopt, std::nullopt, std::nullopt, 3};
    EXPECT_EQ(encode(early), R"({"createdAt":3,"id":"01A","kind":"ack","seq":1,"taskID":"t"})");
    EXPECT_EQ(encode(fullAction()),
              R"({"actorSessionID":"S1","causationID":"c","createdAt":12.5,"dedupeKey":"key","id":"01A",)"
              R"("kind":"change_recorded","messageID":"m","payloadJSON":"{\"files\":[]}","provider":"codex",)"
              R"("schemaVersion":9,"seq":7,"taskID":"t"})");

    // Arrays are written even when empty, so docIDs appears as [].
    Manifest manifest{1, 1700000000.5, "Mac", {"a", "b"}, {}};
    EXPECT_EQ(encode(manifest), R"({"device":"Mac","docIDs":[],"exportedAt":1700000000.5,"taskIDs":["a","b"],"version":1})");

    // A doc without a last digest omits lastSHA256Hex but still writes its empty generations
    // array.
    std::vector<DocEntry> docs{{"D1", "/p/x.md", std::nullopt, {}},
                               {"D2", "/p/y.md", "ab", {{2, "cd", 5, "save", "ch", 10}}}};
    EXPECT_EQ(encode(docs), R"([{"docID":"D1","generations":[],"path":"\/p\/x.md"},)"
                            R"({"docID":"D2","generations":[{"bytes":10,"changeID":"ch","genNo":2,"sha256Hex":"cd",)"
                            R"("source":"save","timestamp":5}],"lastSHA256Hex":"ab","path":"\/p\/y.md"}])");
    EXPECT_EQ(encode(std::vector<DocEntry>{}), "[]");
}

TEST(LirvexPackFormatTest, RecordsReadBackEqual) {
    // The second message has an empty body and a negative time, to check that edge values survive
    // the round trip.
    std::vector<MessageRow> messages{fullMessage(), {"02", "t", {}, {}, {}, "human", {}, {}, "", {}, "stale", -3}};
    EXPECT_EQ(decodeMessageLines(encodeLines(messages)), messages);
    std::vector<ActionRow> actions{fullAction(), {"01B", "t", 2, "ack", {}, {}, {}, 0}};
    EXPECT_EQ(decodeActionLines(encodeLines(actions)), actions);

    // Arrays keep their order, b before a, unlike object keys, and non-ASCII text with a slash in
    // device survives.
    Manifest manifest{0, 0.1, "设备/1", {"b", "a"}, {"/p/x.md"}};
    EXPECT_EQ(decodeManifest(encode(manifest)), manifest);
    // A generation with no changeID and zero bytes must also read back equal.
    std::vector<DocEntry> docs{{"/p/x.md", "/p/x.md", std::nullopt, {}},
                               {"D2", "/p/y.md", "ab", {{1, "cd", 5.5, "external", std::nullopt, 0}}}};
    EXPECT_EQ(decodeDocs(encode(docs)), docs);
}

TEST(LirvexPackFormatTest, ReadingIgnoresUnknownKeysAndTakesNullAsAbsent) {
    // seq 3.0 is accepted as the integer 3, a null provider is taken as absent, and the unknown
    // extra key is skipped.
    auto rows = decodeActionLines(
        R"({"id":"a","taskID":"t","seq":3.0,"kind":"ack","createdAt":2,"provider":null,"extra":[1,{}]})");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (ActionRow{"a", "t", 3, "ack", {}, {}, {}, 2}));
}

TEST(LirvexPackFormatTest, LinesAreSplitAtLineFeedsAndEmptyPiecesSkipped) {
    std::string line = encode(ActionRow{"a", "t", 1, "ack", {}, {}, {}, 2});
    // No rows encode to the empty text, and empty text decodes to no rows.
    EXPECT_EQ(encodeLines(std::vector<ActionRow>{}), "");
    EXPECT_TRUE(decodeActionLines("").empty());
    // Empty pieces between line feeds are skipped, so the extra feeds before and between the two
    // lines still give two rows.
    EXPECT_EQ(decodeActionLines("\n\n" + line + "\n\n" + line).size(), 2u);
    // A carriage return before the line feed is blank space to the JSON reader.
    EXPECT_EQ(decodeActionLines(line + "\r\n" + line + "\r\n").size(), 2u);
}

TEST(LirvexPackFormatTest, UndecodableInputNamesFileAndLine) {
    std::string good = encode(ActionRow{"a", "t", 1, "ack", {}, {}, {}, 2});
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {good + "\n   \n", "行李箱文件 actions.jsonl 无法解析：第 2 行不是有效的 JSON"},
        {good + "\n[1]", "行李箱文件 actions.jsonl 无法解析：第 2 行：不是 JSON 对象"},
        {R"({"id":"a","taskID":"t","kind":"ack","createdAt":2})", "行李箱文件 actions.jsonl 无法解析：第 1 行：缺少字段 “seq”"},
        {R"({"id":"a","taskID":"t","seq":null,"kind":"ack","createdAt":2})", "行李箱文件 actions.jsonl 无法解析：第 1 行：缺少字段 “seq”"},
        {R"({"id":"a","taskID":"t","seq":1.5,"kind":"ack","createdAt":2})",
         "行李箱文件 actions.jsonl 无法解析：第 1 行：字段 “seq” 应当是 64 位整数"},
        {R"({"id":"a","taskID":"t","seq":1,"kind":"ack","createdAt":"2"})",
         "行李箱文件 actions.jsonl 无法解析：第 1 行：字段 “createdAt” 应当是数字"},
        {R"({"id":"a","taskID":"t","seq":1,"kind":"ack","createdAt":2,"schemaVersion":2147483648})",
         "行李箱文件 actions.jsonl 无法解析：第 1 行：字段 “schemaVersion” 应当是 32 位整数"},
        {R"({"id":"a","taskID":"t","seq":1,"kind":7,"createdAt":2})",
         "行李箱文件 actions.jsonl 无法解析：第 1 行：字段 “kind” 应当是文本"},
        {"{\"id\":\"a\xff\"}", "行李箱文件 actions.jsonl 无法解析：不是有效的 UTF-8 文本"},
        {std::string(600, '[') + std::string(600, ']'), "行李箱文件 actions.jsonl 无法解析：第 1 行不是有效的 JSON"},
    };
    for (const auto& c : cases) {
        // Each case must fail as decodingFailed with exactly the expected message; the input is
        // streamed on failure to identify the case.
        auto error = packError([&] { decodeActionLines(c.bytes); });
        EXPECT_EQ(error.kind(), LirvexPackError::Kind::decodingFailed) << c.bytes;
        EXPECT_EQ(error.userMessage(), c.message) << c.bytes;
    }
    // Errors in the single-document files name the file but carry no line number.
    EXPECT_EQ(packError([] { decodeDocs("{}"); }).userMessage(), "行李箱文件 docs.json 无法解析：不是 JSON 数组");
    EXPECT_EQ(packError([] { decodeDocs(R"([{"docID":"d","path":"p","generations":[{"genNo":1}]}])"); }).userMessage(),
              "行李箱文件 docs.json 无法解析：缺少字段 “sha256Hex”");
    EXPECT_EQ(packError([] { decodeManifest(R"({"version":1,"exportedAt":0,"device":"d","taskIDs":[1],"docIDs":[]})"); })
                  .userMessage(),
              "行李箱文件 manifest.json 无法解析：字段 “taskIDs” 应当是文本数组");
}

TEST(LirvexPackFormatTest, ManifestVersionsBeyondSixtyFourBitsReadAsNewest) {
    // A version too large for 64 bits, written as an integer or as 1e30, is clamped to the largest
    // int64, while a negative version is kept as it is.
    for (const char* version : {"99999999999999999999", "1e30"}) {
        std::string text = std::string(R"({"version":)") + version + R"(,"exportedAt":0,"device":"","taskIDs":[],"docIDs":[]})";
        EXPECT_EQ(decodeManifest(text).version, std::numeric_limits<std::int64_t>::max()) << version;
    }
    EXPECT_EQ(decodeManifest(R"({"version":-4,"exportedAt":0,"device":"","taskIDs":[],"docIDs":[]})").version, -4);
}

TEST(LirvexPackFormatTest, EncodingRefusesTimesThatAreNoNumbersAndRepairsBadText) {
    // std::nan("") gives a NaN time, which has no JSON form, so encoding throws encodingFailed
    // instead of writing a line.
    MessageRow row{"01", "t", {}, {}, {}, "human", {}, {}, "b", {}, "sent", std::nan("")};
    EXPECT_EQ(packError([&] { encode(row); }).kind(), LirvexPackError::Kind::encodingFailed);
    row.createdAt = 1;
    // Bad text is not refused: the 0xFF byte is written as U+FFFD and reads back as its UTF-8
    // bytes.
    row.body = "a\xff";
    EXPECT_EQ(decodeMessageLines(encodeLines(std::vector{row}))[0].body, "a\xEF\xBF\xBD");
}

TEST(LirvexPackFormatTest, HexTexts) {
    // Hex digits are read in either case. Empty text gives an empty byte list, while an odd length
    // or any non-hex character gives nullopt.
    EXPECT_EQ(bytesFromHex("0A"), (std::vector<std::uint8_t>{10}));
    EXPECT_EQ(bytesFromHex("0a"), (std::vector<std::uint8_t>{10}));
    EXPECT_EQ(bytesFromHex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(bytesFromHex("abc"), std::nullopt);
    EXPECT_EQ(bytesFromHex("zz"), std::nullopt);
    EXPECT_EQ(bytesFromHex("0g"), std::nullopt);

    std::string digest(64, 'a');
    // Only exactly 64 hex characters pass. 62 or 66 fail, and so do 62 plus two non-hex
    // characters, even though the total length is right.
    EXPECT_TRUE(isSHA256Hex(digest));
    EXPECT_FALSE(isSHA256Hex(digest.substr(2)));
    EXPECT_FALSE(isSHA256Hex(digest + "aa"));
    EXPECT_FALSE(isSHA256Hex(std::string(62, 'a') + "/."));
    // The first two hex characters become a folder and the remaining 62 the file name.
    EXPECT_EQ(blobPath("0123" + std::string(60, 'f')), "blobs/sha256/01/23" + std::string(60, 'f'));
}

TEST(LirvexPackFormatTest, NamesThatWouldLeaveTheDestinationAreRefused) {
    // These are refused: a slash, "..", a name merely containing "..", a leading slash and an
    // embedded NUL. The length argument is needed because a plain literal would end at the NUL.
    for (std::string name : {std::string("a/b"), std::string(".."), std::string("a..b"), std::string("/etc"),
                             std::string("a\0b", 3)}) {
        EXPECT_EQ(packError([&] { validateName(name); }).kind(), LirvexPackError::Kind::invalidName) << name;
    }
    // A leading dot, spaces, non-ASCII text and even the empty name are accepted.
    for (std::string name : {"pack", "审阅 3.1", ".hidden", ""}) EXPECT_NO_THROW(validateName(name)) << name;
}

TEST(LirvexPackFormatTest, ReadingStaysInsideThePackFolderAndWithinBudget) {
    // The pack gets a 5-byte manifest, a docs.json link to a file outside it, a blobs/sha256 link
    // to a folder outside it, a FIFO as messages.jsonl and a folder named actions.jsonl.
    TempDir dir;
    auto pack = dir / "p.lirvexpack";
    dir.write("p.lirvexpack/manifest.json", "12345");
    dir.write("outside/secret", "secret");
    dir.write("outside/sha256/ab/cd", "x");
    std::filesystem::create_directories(pack / "blobs");
    std::filesystem::create_symlink(dir / "outside" / "secret", pack / "docs.json");
    std::filesystem::create_symlink(dir / "outside" / "sha256", pack / "blobs" / "sha256");
    ASSERT_EQ(::mkfifo((pack / "messages.jsonl").c_str(), 0600), 0);
    std::filesystem::create_directories(pack / "actions.jsonl");

    // The budget is inclusive: the 5 bytes pass a budget of 5 but fail the budget of 4 below.
    EXPECT_EQ(readFile(pack, "manifest.json", 5), "12345");
    // A missing file, a missing pack folder and a missing intermediate folder all read as nullopt
    // rather than raising an error.
    EXPECT_EQ(readFile(pack, "absent.json", 5), std::nullopt);
    EXPECT_EQ(readFile(dir / "absent.lirvexpack", "manifest.json", 5), std::nullopt);
    EXPECT_EQ(readFile(pack, "blobs/none/ab/cd", 5), std::nullopt);

    auto tooLarge = packError([&] { readFile(pack, "manifest.json", 4); });
    EXPECT_EQ(tooLarge.kind(), LirvexPackError::Kind::tooLarge);
    EXPECT_EQ(tooLarge.userMessage(), "行李箱文件 manifest.json 超过 4 字节的上限");

    // A linked file is refused rather than followed, so the secret outside the pack is never read.
    auto link = packError([&] { readFile(pack, "docs.json", 100); });
    EXPECT_EQ(link.kind(), LirvexPackError::Kind::unreadable);
    EXPECT_EQ(link.userMessage(), "读不出行李箱文件 docs.json：是符号链接，不跟随");
    // A link in a folder on the path is refused too, even though the file behind it is a regular
    // file.
    EXPECT_EQ(packError([&] { readFile(pack, "blobs/sha256/ab/cd", 100); }).kind(), LirvexPackError::Kind::unreadable);
    // A FIFO and a folder are both not regular files, so each is unreadable.
    EXPECT_EQ(packError([&] { readFile(pack, "messages.jsonl", 100); }).userMessage(),
              "读不出行李箱文件 messages.jsonl：不是普通文件");
    EXPECT_EQ(packError([&] { readFile(pack, "actions.jsonl", 100); }).kind(), LirvexPackError::Kind::unreadable);
}

// Every kind of file inside a pack: its bytes, none, or the pack's own error naming the file.
TEST(LirvexPackFormatTest, ReadingGivesEveryKindOfFileItsOwnAnswer) {
    // Runs only where a folder for an unprivileged user can be had; otherwise the test is skipped
    // with the reason.
    const auto place = placeForNobody();
    if (!place) GTEST_SKIP() << noPlaceForNobody;
    TempDir dir(*place);
    const auto pack = dir / "p.lirvexpack";
    FileKinds::make(pack, "", "[]", 17);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"fifo", "unreadable 读不出行李箱文件 fifo：不是普通文件"},
        {"link", "unreadable 读不出行李箱文件 link：是符号链接，不跟随"},
        {"folder", "unreadable 读不出行李箱文件 folder：不是普通文件"},
        {"large", "tooLarge 行李箱文件 large 超过 16 字节的上限"},
        {"missing", "none"},
        {"denied", "unreadable 读不出行李箱文件 denied：Permission denied"},
        {"target.data", "bytes []"},
    };
    std::string expected;
    // The expected text uses the same "name: outcome" lines that the reads below build, so one
    // comparison shows every mismatch at once.
    for (const auto& [row, outcome] : cases) expected.append(row).append(": ").append(outcome).append("\n");
    // The reads run unprivileged so that a file without read permission really fails with
    // Permission denied.
    std::string got = runUnprivileged(dir.path(), [&] {
        std::string lines;
        for (const auto& [row, outcome] : cases) {
            lines.append(row).append(": ");
            try {
                // With a 16-byte budget, the file named large reports tooLarge, while target.data
                // holds just [] and reads back.
                auto bytes = readFile(pack, row, 16);
                lines += bytes ? "bytes " + *bytes : "none";
            } catch (const LirvexPackError& error) {
                lines += (error.kind() == LirvexPackError::Kind::tooLarge ? "tooLarge " : "unreadable ") +
                         error.userMessage();
            }
            lines += "\n";
        }
        return lines;
    });
    EXPECT_EQ(got, expected);
}

TEST(LirvexPackFormatTest, WritingMakesFoldersAndReplacesWholeFiles) {
    TempDir dir;
    auto pack = dir / "p.lirvexpack";
    // The pack folder does not exist yet, so the first write must create it and both nested blob
    // folders.
    std::string blob = blobPath(std::string(64, 'e'));
    writeFile(pack, blob, "old");
    // The second write replaces the content whole.
    writeFile(pack, blob, "new");
    EXPECT_EQ(TempDir::read(pack / blob), "new");
    // Exactly one entry remains in the blob folder, so replacing leaves nothing beside the blob.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pack / "blobs/sha256/ee"),
                            std::filesystem::directory_iterator()),
              1);
    dir.write("file", "");
    // With a regular file where the pack folder should be, the folders cannot be made and the
    // write fails as writeFailed.
    EXPECT_EQ(packError([&] { writeFile(dir / "file", "manifest.json", "{}"); }).kind(),
              LirvexPackError::Kind::writeFailed);
}

}  // namespace
}  // namespace lirvex::test
