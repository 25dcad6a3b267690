/*
 * Pins down the vocabulary the config editors share: ConfigValue equality and accessors, the error
 * type's message, ConfigLineBuffer splitting and editing text line by line, and ConfigFileBuffer
 * reading and replacing files on disk. A final test runs every format editor over a file that
 * holds a NUL byte. In the line buffer tests each line carries its own break, and new lines take
 * the buffer's chosen newline, so text() rebuilds the original bytes.
 */
#include "LirvexCore/providers/internal/ConfigLineBuffer.h"
#include "tests/providers/ConfigEditorTestSupport.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace lirvex {
namespace {

using test::TempDir;

TEST(ConfigValueTest, EqualityFollowsCaseAndMemberRules) {
    const ConfigValue ab = ConfigValue{{"a", 1}, {"b", "x"}};
    const ConfigValue ba = ConfigValue{{"b", "x"}, {"a", 1}};
    const ConfigValue repeated = ConfigValue{{"a", 1}, {"a", 2}};
    const ConfigValue repeatedSwapped = ConfigValue{{"a", 2}, {"a", 1}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ConfigValue left, right;
        bool equal;
    };
    // Object keys may repeat, so member order is ignored only when all keys are distinct. Integer
    // and floating values never compare equal, even with the same magnitude.
    const Case cases[] = {
        {ab, ba, true},                                   // distinct keys: order does not matter
        {repeated, repeated, true},                       // a repeated key compares member by member
        {repeated, repeatedSwapped, false},
        {ab, ConfigValue{{"a", 1}}, false},
        {1, 1.0, false},                                  // integer and number never meet
        {0.0, -0.0, true},
        {nan, nan, false},
        {"e\xCC\x81", "\xC3\xA9", true},                  // canonically equivalent text
        {ConfigValue::array({1, 2}), ConfigValue::array({2, 1}), false},
        {ConfigValue::null(), nullptr, true},
        {true, 1, false},
        {ConfigValue::object(), ConfigValue::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.left == c.right, c.equal);

    // Accessors return nothing for the wrong kind. A floating 1.0 has no integer value, indexing a
    // non-object gives nullptr, and a non-array gives a null array pointer.
    EXPECT_FALSE(ConfigValue(1.0).integerValue());
    EXPECT_EQ(ConfigValue(std::int64_t{7}).integerValue(), 7);
    EXPECT_EQ(repeated["a"]->integerValue(), 1);  // the first member wins
    EXPECT_EQ(ConfigValue("x")["a"], nullptr);
    EXPECT_EQ(ab["missing"], nullptr);
    EXPECT_EQ(ConfigValue("s").stringValue(), "s");
    EXPECT_FALSE(ConfigValue(1).stringValue());
    EXPECT_EQ(ConfigValue::array({"a"}).arrayValue()->size(), 1u);
    EXPECT_EQ(ConfigValue(1).arrayValue(), nullptr);
}

TEST(ConfigEditorErrorTest, DescribesItselfAsPathReasonAndRefusal) {
    // what() joins the location, a space and the reason, then adds a fixed refusal ending.
    // Equality compares the kind as well as the location and the reason.
    ConfigEditorError error(ConfigEditorError::Kind::unrecognized, "/home/u/.claude.json", "不是 JSON 对象");
    EXPECT_STREQ(error.what(), "/home/u/.claude.json 不是 JSON 对象，拒绝改写");
    EXPECT_EQ(error.userMessage(), error.errorDescription());
    EXPECT_EQ(error, ConfigEditorError(ConfigEditorError::Kind::unrecognized, "/home/u/.claude.json", "不是 JSON 对象"));
    EXPECT_FALSE(error == ConfigEditorError(ConfigEditorError::Kind::conflict, "/home/u/.claude.json", "不是 JSON 对象"));
}

TEST(ConfigLineBufferTest, SplitsAndJoinsByteForByte) {
    struct Case {
        std::string text;
        std::vector<ConfigLine> lines;
        std::string newline;
    };
    // Each line keeps its break separately, and a final line without a break has an empty one.
    // Empty text has no lines and defaults to LF. The mixed text "a", LF, "b", CRLF picks CRLF as
    // its newline.
    const Case cases[] = {
        {"", {}, "\n"},
        {"a\r\nb", {{"a", "\r\n"}, {"b", ""}}, "\r\n"},
        {"a\nb\r\n", {{"a", "\n"}, {"b", "\r\n"}}, "\r\n"},
        {"a\rb\n", {{"a\rb", "\n"}}, "\n"},        // a lone CR stays in the line
        {"\r\n", {{"", "\r\n"}}, "\r\n"},
        {"x\n\n", {{"x", "\n"}, {"", "\n"}}, "\n"},
    };
    for (const auto& c : cases) {
        ConfigLineBuffer buffer(c.text);
        EXPECT_EQ(buffer.lines, c.lines) << c.text;
        EXPECT_EQ(buffer.newline, c.newline) << c.text;
        EXPECT_EQ(buffer.text(), c.text);
    }
}

TEST(ConfigLineBufferTest, EditsKeepTheFinalLineBreakAsItWas) {
    // insertLines takes the lines first and the index second. Inserting after an unterminated last
    // line gives the old line a break and leaves the new last line without one, so the text still
    // ends as it did.
    ConfigLineBuffer open("a");
    open.insertLines({"b"}, 1);
    EXPECT_EQ(open.text(), "a\nb");
    ConfigLineBuffer closed("a\n");
    closed.insertLines({"b", "c"}, 1);
    EXPECT_EQ(closed.text(), "a\nb\nc\n");
    closed.insertLines({"z"}, 0);
    EXPECT_EQ(closed.text(), "z\na\nb\nc\n");

    ConfigLineBuffer twoOpen("a\nb");
    twoOpen.removeLines(1, 2);
    EXPECT_EQ(twoOpen.text(), "a");
    ConfigLineBuffer twoClosed("a\nb\n");
    twoClosed.removeLines(1, 2);
    EXPECT_EQ(twoClosed.text(), "a\n");

    ConfigLineBuffer replaced("a\r\nb\r\nc");
    replaced.replaceLines(1, 3, {"x", "y", "z"});
    EXPECT_EQ(replaced.text(), "a\r\nx\r\ny\r\nz");
    // An empty range inserts, so replaceLines(1, 1, {i}) puts i before x. An empty replacement
    // removes, as with the range 3 to 5 below.
    replaced.replaceLines(1, 1, {"i"});
    EXPECT_EQ(replaced.text(), "a\r\ni\r\nx\r\ny\r\nz");
    replaced.replaceLines(3, 5, {});
    EXPECT_EQ(replaced.text(), "a\r\ni\r\nx");
}

TEST(ConfigLineBufferTest, AByteOrderMarkStandsBeforeTheLines) {
    // The mark is kept in byteOrderMark rather than in the first line, and text() writes it back
    // before the lines.
    ConfigLineBuffer buffer("\xEF\xBB\xBF" "a\r\nb");
    EXPECT_TRUE(buffer.byteOrderMark);
    EXPECT_EQ(buffer.lines, (std::vector<ConfigLine>{{"a", "\r\n"}, {"b", ""}}));
    EXPECT_EQ(buffer.text(), "\xEF\xBB\xBF" "a\r\nb");
    buffer.replaceLines(0, 1, {"x", "y"});
    EXPECT_EQ(buffer.text(), "\xEF\xBB\xBFx\r\ny\r\nb");
    buffer.removeLines(0, 3);
    // Removing every line leaves just the mark. A line inserted afterwards still takes the CRLF
    // newline learned from the original text and ends with it.
    EXPECT_EQ(buffer.text(), "\xEF\xBB\xBF");
    buffer.insertLines({"z"}, 0);
    EXPECT_EQ(buffer.text(), "\xEF\xBB\xBFz\r\n");
    // Only a mark that opens the text is one; elsewhere it is a character of its line.
    ConfigLineBuffer inside("a\n\xEF\xBB\xBF" "b\n");
    EXPECT_FALSE(inside.byteOrderMark);
    EXPECT_EQ(inside.lines, (std::vector<ConfigLine>{{"a", "\n"}, {"\xEF\xBB\xBF" "b", "\n"}}));
}

TEST(ConfigFileBufferTest, MissingFileReadsEmptyAndWritesOnlyAfterAChange) {
    TempDir dir;
    const auto file = dir / "deep/er/settings.json";
    ConfigFileBuffer buffer(file);
    // A missing file reads as empty text, and write returns false without creating folders while
    // text still equals loadedText.
    buffer.read();
    EXPECT_EQ(buffer.text, "");
    EXPECT_FALSE(buffer.write());
    EXPECT_FALSE(std::filesystem::exists(dir / "deep"));

    buffer.text = "{}\n";
    // After a change, write creates the missing parent folders and the file, then records the
    // written text as loadedText, so a second write returns false.
    EXPECT_TRUE(buffer.write());
    EXPECT_EQ(TempDir::read(file), "{}\n");
    EXPECT_EQ(buffer.loadedText, "{}\n");
    EXPECT_FALSE(buffer.write());
    // Only the target is left in the folder: no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(ConfigFileBufferTest, RefusesBytesThatAreNotUTF8) {
    TempDir dir;
    const auto file = dir.write("bad.json", "{\"a\": \"\xFF\"}");
    ConfigFileBuffer buffer(file);
    // Bytes that are not UTF-8 are refused as unreadable, with the file's path as location, and
    // text stays empty.
    auto error = test::editorError([&] { buffer.read(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(ConfigEditorError::Kind::unreadable, file.string(), "不是 UTF-8 文本"));
    EXPECT_EQ(buffer.text, "");

    // Reading a directory is also unreadable; only the fixed prefix of its reason is compared.
    ConfigFileBuffer folder(dir.path());
    error = test::editorError([&] { folder.read(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ConfigEditorError::Kind::unreadable);
    EXPECT_EQ(error->reason().rfind("读不出来：", 0), 0u) << error->reason();
}

TEST(ConfigFileBufferTest, ReplacementKeepsPermissionBitsAndSymbolicLinks) {
    TempDir dir;
    const auto file = dir.write("secret.json", "{}");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto link = dir / "link.json";
    std::filesystem::create_symlink("secret.json", link);

    // Writing through a symbolic link replaces the target's contents, keeps the link a link, and
    // keeps the target's owner-only permission bits.
    ConfigFileBuffer buffer(link);
    buffer.read();
    EXPECT_EQ(buffer.text, "{}");
    buffer.text = "{\"a\": 1}";
    EXPECT_TRUE(buffer.write());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(TempDir::read(file), "{\"a\": 1}");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ConfigFileBufferTest, FailedWriteLeavesTheLoadedTextForARetry) {
    TempDir dir;
    dir.write("blocker", "a file where a folder should be");
    ConfigFileBuffer buffer(dir / "blocker/settings.json");
    buffer.read();
    buffer.text = "{}";
    // A regular file standing where the parent folder should be makes write throw a filesystem
    // error. loadedText stays empty, so the pending change still counts as unwritten.
    EXPECT_THROW(buffer.write(), std::filesystem::filesystem_error);
    EXPECT_EQ(buffer.loadedText, "");
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

// None of the four formats allows a NUL byte, so a file holding one is not a document the editor
// can read whole: it is refused as unrecognised, and the bytes after the NUL stay on disk.
TEST(ConfigFileEditorTest, AFileHoldingANulByteIsRefusedAndKept) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string bytes;
        // Each case pairs a file name and its bytes with a factory for that format's editor.
        std::function<std::unique_ptr<ConfigEditor>(const std::filesystem::path&)> editorOn;
    };
    // The s suffix builds std::string literals, so the NUL and the garbage after it stay part of
    // the bytes written and compared.
    const std::vector<Case> cases{
        {"settings.json", "{\"a\":1}\0garbage"s,
         [](const auto& file) { return std::make_unique<JSONConfigEditor>(file); }},
        {"settings.jsonc", "{\"a\":1} // c\n\0garbage"s,
         [](const auto& file) { return std::make_unique<JSONCConfigEditor>(file); }},
        {"config.toml", "a = 1\n\0garbage"s, [](const auto& file) { return std::make_unique<TOMLConfigEditor>(file); }},
        {"config.yaml", "a: 1\n\0garbage"s, [](const auto& file) { return std::make_unique<YAMLConfigEditor>(file); }},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.write(c.name, c.bytes);
        auto editor = c.editorOn(file);
        // Read, upsert and write run inside one capture, so the refusal may come from any of them;
        // the test requires only that one is thrown.
        auto error = test::editorError([&] {
            editor->read();
            if (editor->upsert(test::serverEntry())) editor->write();
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->location(), file.string());
        EXPECT_EQ(error->kind(), ConfigEditorError::Kind::unrecognized) << error->what();
        EXPECT_EQ(TempDir::read(file), c.bytes);
    }
}

}  // namespace
}  // namespace lirvex
