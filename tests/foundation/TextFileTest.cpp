/*
 * Tests reading files into UTF-8 text together with metadata (encoding, byte-order mark and
 * dominant newline), and writing that text back through the same metadata. A mark, when present,
 * fixes the encoding. Without one, the reader tries UTF-8, then detection, then GB 18030, then
 * Windows-1252 for short western text. Bytes nothing accepts come back as Undecodable, and files
 * that cannot be opened come back as Unreadable with a message. Most cases also feed the loaded
 * text and metadata to TextFileWriter::encode and expect the original bytes. Reading and writing
 * must therefore round-trip without normalising line breaks or doubling the mark.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <string>

namespace lirvex {
namespace {

using Mark = TextEncodingMetadata::ByteOrderMark;
using Newline = TextEncodingMetadata::NewlineStyle;

// Each int is cast to one char, so byte values up to 255 and zero bytes can be written literally.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// On failure it records the error and returns an empty LoadedText, so one bad case does not stop a
// loop over the others.
TextFileReader::LoadedText readOK(std::string_view data) {
    auto result = TextFileReader::readPreservingMetadata(data);
    EXPECT_TRUE(result.ok());
    if (!result.ok()) return {};
    return result.value();
}

// True only for the Undecodable alternative, so an Unreadable error does not pass as undecodable.
bool isUndecodable(const Result<TextFileReader::LoadedText, TextFileReader::ReadError>& result) {
    return !result.ok() && std::holds_alternative<TextFileReader::Undecodable>(result.error());
}

// GB 18030 (GBK) bytes of 你好，世界
const std::string gbkGreeting = bytes({0xC4, 0xE3, 0xBA, 0xC3, 0xA3, 0xAC, 0xCA, 0xC0, 0xBD, 0xE7});

// The mark chooses the encoding and is removed from the text. It is kept in the metadata, so
// encode adds it back exactly once. A UTF-16 little-endian mark followed by two zero bytes is
// taken as the UTF-32 little-endian mark, as the "mark alone" cases show.
TEST(TextFileReaderTest, ByteOrderMarkChoosesTheEncodingAndIsDropped) {
    struct Case {
        const char* name;
        std::string data;
        std::string text;
        TextEncoding encoding;
        Mark mark;
    };
    const Case cases[] = {
        {"utf8", bytes({0xEF, 0xBB, 0xBF}) + "h\xC3\xA9", "h\xC3\xA9", TextEncoding::utf8, Mark::utf8},
        {"utf16le", bytes({0xFF, 0xFE, 'h', 0, 0xE9, 0}), "h\xC3\xA9", TextEncoding::utf16LittleEndian,
         Mark::utf16LittleEndian},
        {"utf16be", bytes({0xFE, 0xFF, 0, 'h', 0xD8, 0x3D, 0xDE, 0x00}), "h\xF0\x9F\x98\x80",
         TextEncoding::utf16BigEndian, Mark::utf16BigEndian},
        {"utf32le", bytes({0xFF, 0xFE, 0, 0, 'h', 0, 0, 0, 0x00, 0xF6, 0x01, 0}), "h\xF0\x9F\x98\x80",
         TextEncoding::utf32LittleEndian, Mark::utf32LittleEndian},
        {"utf32be", bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'h'}), "h", TextEncoding::utf32BigEndian, Mark::utf32BigEndian},
        {"utf16le mark alone", bytes({0xFF, 0xFE}), "", TextEncoding::utf16LittleEndian, Mark::utf16LittleEndian},
        {"utf32le mark alone", bytes({0xFF, 0xFE, 0, 0}), "", TextEncoding::utf32LittleEndian,
         Mark::utf32LittleEndian},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = readOK(c.data);
        EXPECT_EQ(loaded.text, c.text);
        EXPECT_EQ(loaded.encoding(), c.encoding);
        EXPECT_EQ(loaded.metadata.byteOrderMark, c.mark);
        // Writing the unchanged text back gives the bytes that were read, with exactly one mark.
        EXPECT_EQ(TextFileWriter::encode(loaded.text, loaded.metadata), c.data);
    }
}

// Once a mark names the encoding, a body that is invalid in it is Undecodable. The reader does not
// fall back to other encodings, as the GB 18030 case shows.
TEST(TextFileReaderTest, InvalidBytesAfterAMarkAreUndecodable) {
    const std::string cases[] = {
        bytes({0xEF, 0xBB, 0xBF, 0xC3}),                  // truncated UTF-8
        bytes({0xEF, 0xBB, 0xBF}) + gbkGreeting,          // GB 18030 would have read it without the mark
        bytes({0xFF, 0xFE, 'a', 0, 'b'}),                 // odd UTF-16 length
        bytes({0xFE, 0xFF, 0xDC, 0x00, 0, 'a'}),          // lone trail surrogate
        bytes({0xFF, 0xFE, 0x3D, 0xD8}),                  // lead surrogate at the end
        bytes({0, 0, 0xFE, 0xFF, 0, 0x11, 0, 0}),         // above U+10FFFF
        bytes({0xFF, 0xFE, 0, 0, 0x00, 0xD8, 0, 0}),      // a surrogate as UTF-32
        bytes({0xFF, 0xFE, 0, 0, 'a', 0}),                // UTF-32 mark, UTF-16 body
    };
    for (const auto& data : cases) {
        EXPECT_TRUE(isUndecodable(TextFileReader::readPreservingMetadata(std::string_view(data))))
            << ::testing::PrintToString(data);
    }
}

// Each kind of break is counted. CR LF wins a tie with LF or CR, and LF wins a tie with CR. For
// example, "\n\r\n\r\n\r\r\r" holds one LF, two CR LF and three lone CR, so CR wins. In "a\r\r\n",
// the first CR counts as lone and the pair as CR LF.
TEST(TextFileReaderTest, DominantNewlinePrefersCRLFThenLFThenCR) {
    const std::pair<const char*, Newline> cases[] = {
        {"", Newline::none},
        {"no break", Newline::none},
        {"a\nb", Newline::lf},
        {"a\r\nb\r\nc\n", Newline::crlf},
        {"a\r\nb\n", Newline::crlf},      // tie
        {"a\rb\n", Newline::lf},          // tie
        {"a\rb\rc\n", Newline::cr},
        {"last\r", Newline::cr},
        {"a\r\r\n", Newline::crlf},       // one CR and one CRLF: tie
        {"\n\r\n\r\n\r\r\r", Newline::cr},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(readOK(text).metadata.dominantNewline, expected) << ::testing::PrintToString(std::string(text));
    }
}

// Empty data falls back to UTF-8 with no mark and no newline style.
TEST(TextFileReaderTest, EmptyDataIsEmptyUTF8WithoutMarkOrNewline) {
    auto loaded = readOK("");
    EXPECT_EQ(loaded.text, "");
    EXPECT_EQ(loaded.metadata, (TextEncodingMetadata{TextEncoding::utf8, Mark::none, Newline::none}));
}

// Bytes without a mark, the text they read as in the encoding chosen; the text writes back to the
// same bytes.
struct UnmarkedCase {
    const char* name;
    std::string data;
    std::string text;
    TextEncoding encoding;
};

// SCOPED_TRACE labels every failure below with the case name, which these unnamed expectations
// would otherwise lack.
void expectReadsUnmarkedAndWritesBack(const UnmarkedCase& c) {
    SCOPED_TRACE(c.name);
    auto loaded = readOK(c.data);
    EXPECT_EQ(loaded.text, c.text);
    EXPECT_EQ(loaded.encoding(), c.encoding);
    EXPECT_EQ(loaded.metadata.byteOrderMark, Mark::none);
    EXPECT_EQ(TextFileWriter::encode(loaded.text, loaded.metadata), c.data);
}

TEST(TextFileReaderTest, UnmarkedBytesTryUTF8ThenDetectionThenGB18030) {
    // The helper dereferences the conversion result, so it assumes the test text encodes in GB
    // 18030.
    auto gbk = [](std::string_view text) { return *TextConversion::encode(text, TextEncoding::gb18030); };
    const std::string longChinese =
        "这是一个中文文本文件，用于测试编码检测。今天天气很好，我们去公园散步吧。\n第二行文字。\n";
    const std::string longTraditional = "這是一個中文文本檔案，用於測試編碼偵測。今天天氣很好。\n";
    const UnmarkedCase cases[] = {
        {"utf8", "plain \xE4\xB8\xAD\n", "plain \xE4\xB8\xAD\n", TextEncoding::utf8},
        {"gbk, detected", gbk(longChinese), longChinese, TextEncoding::gb18030},
        // Too short for the detector to be sure; GB 18030 is tried after it.
        {"gbk, short", gbkGreeting + "\n", "你好，世界\n", TextEncoding::gb18030},
        // ICU is 75% sure these four bytes are KOI8-R; Cyrillic is not among the candidates.
        {"gbk, two characters", gbk("备注\n"), "备注\n", TextEncoding::gb18030},
        {"big5", *TextConversion::encode(longTraditional, TextEncoding::big5), longTraditional, TextEncoding::big5},
        {"latin-1", "R\xE9sum\xE9 of the meeting\n", "Résumé of the meeting\n", TextEncoding::isoLatin1},
        {"windows-1252", "He said \x93hello\x94 \x97 it\x92s fine.\n", "He said “hello” — it’s fine.\n",
         TextEncoding::windows1252},
        {"shift_jis", *TextConversion::encode("これは日本語のテキストです。文字コードの検出をテストします。\n",
                                              TextEncoding::shiftJIS),
         "これは日本語のテキストです。文字コードの検出をテストします。\n", TextEncoding::shiftJIS},
    };
    // Each case must also write back to its exact input bytes, so decoding that loses information
    // is caught here too.
    for (const auto& c : cases) expectReadsUnmarkedAndWritesBack(c);
}

// Too short for the detector, and not GB 18030 either: read as Windows-1252 when nothing is lost,
// but never over valid UTF-8, and never with a byte Windows-1252 leaves undefined.
TEST(TextFileReaderTest, ShortWesternTextsAreReadAsWindows1252) {
    // The accented UTF-8 case stays UTF-8 because valid UTF-8 is tried before any fallback.
    const UnmarkedCase cases[] = {
        {"accent", "caf\xE9\n", "caf\u00E9\n", TextEncoding::windows1252},
        {"curly quotes", "\x93Quoted\x94\n", "\u201CQuoted\u201D\n", TextEncoding::windows1252},
        {"accents", "na\xEFve r\xE9sum\xE9\n", "na\u00EFve r\u00E9sum\u00E9\n", TextEncoding::windows1252},
        {"euro sign", "Price: 5\x80\n", "Price: 5\u20AC\n", TextEncoding::windows1252},
        {"one accent, no break", "t\xE9", "t\u00E9", TextEncoding::windows1252},
        {"utf8 stays utf8", "caf\xC3\xA9\n", "caf\u00E9\n", TextEncoding::utf8},
    };
    for (const auto& c : cases) expectReadsUnmarkedAndWritesBack(c);

    // Each refused text would lose a byte or is not western text, so Undecodable is expected
    // rather than a lossy Windows-1252 reading.
    const std::string refused[] = {
        // Each byte Windows-1252 leaves undefined.
        "caf\xE9 \x81\n",
        "caf\xE9 \x8D\n",
        "caf\xE9 \x8F\n",
        "caf\xE9 \x90\n",
        "caf\xE9 \x9D\n",
        // Sure-looking Windows-1252 to the detector, but for the undefined byte at the end.
        "He said \x93hello\x94 \x97 it\x92s fine.\x9D\n",
        // Mostly high bytes: not Western text.
        "\xE9\xE8\xE0\n",
    };
    for (const auto& data : refused) {
        EXPECT_TRUE(isUndecodable(TextFileReader::readPreservingMetadata(std::string_view(data))))
            << ::testing::PrintToString(data);
    }
}

TEST(TextFileReaderTest, DetectedUTF16CountsBreaksInTheDecodedText) {
    // Counted over the raw bytes, CR 00 LF 00 would be one CR and one LF, not CRLF. (Without the
    // accents the bytes would be valid UTF-8, which is tried first.)
    auto data =
        *TextConversion::encode("h\u00E9llo w\u00F6rld\r\nsecond line\r\nthird\n", TextEncoding::utf16LittleEndian);
    auto loaded = readOK(data);
    EXPECT_EQ(loaded.encoding(), TextEncoding::utf16LittleEndian);
    EXPECT_EQ(loaded.metadata.byteOrderMark, Mark::none);
    // Breaks are counted in the decoded text: two CR LF against one LF gives CR LF.
    EXPECT_EQ(loaded.metadata.dominantNewline, Newline::crlf);
    EXPECT_EQ(TextFileWriter::encode(loaded.text, loaded.metadata), data);
}

// read, which returns only text and encoding, fails on the same bytes with the same Undecodable
// error.
TEST(TextFileReaderTest, BytesNoEncodingTakesAreUndecodable) {
    EXPECT_TRUE(isUndecodable(TextFileReader::readPreservingMetadata(std::string_view("\x80\xFF\x80\xFF", 4))));
    auto plain = TextFileReader::read(std::string_view("\x80\xFF\x80\xFF", 4));
    ASSERT_FALSE(plain.ok());
    EXPECT_TRUE(std::holds_alternative<TextFileReader::Undecodable>(plain.error()));
}

TEST(TextFileReaderTest, ReadsFilesAndReportsTheSystemMessageWhenItCannot) {
    test::TempDir dir;
    const std::string original = bytes({0xEF, 0xBB, 0xBF}) + "# 标题\r\n正文\r\n";
    auto file = dir.write("notes.md", original);
    auto loaded = TextFileReader::readPreservingMetadata(file);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->text, "# 标题\r\n正文\r\n");
    EXPECT_EQ(loaded->metadata, (TextEncodingMetadata{TextEncoding::utf8, Mark::utf8, Newline::crlf}));
    // Writing back restores both the UTF-8 mark and the CR LF breaks byte for byte.
    EXPECT_EQ(TextFileWriter::encode(loaded->text, loaded->metadata), original);

    auto plain = TextFileReader::read(file);
    ASSERT_TRUE(plain.ok());
    // read drops the mark and newline details and keeps only the text and its encoding.
    EXPECT_EQ(*plain, (TextFileReader::TextAndEncoding{"# 标题\r\n正文\r\n", TextEncoding::utf8}));

    auto empty = TextFileReader::read(dir.write("empty.txt", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, (TextFileReader::TextAndEncoding{"", TextEncoding::utf8}));

    // A named pipe with no writer is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    // A missing file and a directory report the system's description of their errno. The pipe gets
    // the reader's own fixed message for something that is not a regular file.
    const std::pair<std::filesystem::path, std::string> failures[] = {
        {dir / "missing.md", FileOperations::errorDescription(ENOENT)},
        {dir.path(), FileOperations::errorDescription(EISDIR)},
        {dir / "pipe.md", "不是普通文件"},
    };
    for (const auto& [path, message] : failures) {
        auto result = TextFileReader::readPreservingMetadata(path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error(), TextFileReader::ReadError(TextFileReader::Unreadable{message}));
    }
}

// encode never rewrites line breaks: with LF recorded as dominant, the CR LF and the lone CR are
// written as they are.
TEST(TextFileWriterTest, AddsTheRecordedMarkOnceAndKeepsLineBreaks) {
    using Metadata = TextEncodingMetadata;
    EXPECT_EQ(TextFileWriter::encode("a\r\nb\rc\n", Metadata{TextEncoding::utf8, Mark::none, Newline::lf}),
              "a\r\nb\rc\n");
    EXPECT_EQ(TextFileWriter::encode("a", Metadata{TextEncoding::utf8, Mark::utf8, Newline::none}),
              bytes({0xEF, 0xBB, 0xBF, 'a'}));
    // The mark follows `byteOrderMark` alone, whatever the encoding.
    EXPECT_EQ(TextFileWriter::encode("a", Metadata{TextEncoding::utf8, Mark::utf16BigEndian, Newline::none}),
              bytes({0xFE, 0xFF, 'a'}));
    // With no mark recorded, UTF-16 big-endian output has no mark.
    EXPECT_EQ(TextFileWriter::encode("a", Metadata{TextEncoding::utf16BigEndian, Mark::none, Newline::none}),
              bytes({0, 'a'}));
    // A byte-order-neutral conversion writes its own mark; the recorded one is not added again.
    const bool little = std::endian::native == std::endian::little;
    const Mark nativeMark = little ? Mark::utf16LittleEndian : Mark::utf16BigEndian;
    const std::string nativeA = little ? bytes({0xFF, 0xFE, 'a', 0}) : bytes({0xFE, 0xFF, 0, 'a'});
    EXPECT_EQ(TextFileWriter::encode("a", Metadata{TextEncoding::utf16, nativeMark, Newline::none}), nativeA);
    EXPECT_EQ(TextFileWriter::encode("a", Metadata{TextEncoding::utf16, Mark::none, Newline::none}), nativeA);
}

// Only the first mark is consumed. The second stays in the text as the UTF-8 bytes of U+FEFF and
// is written back after the recorded mark.
TEST(TextFileWriterTest, FileThatBeginsWithTwoMarksKeepsBoth) {
    const std::string data = bytes({0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 'x'});
    auto loaded = readOK(data);
    EXPECT_EQ(loaded.text, "\xEF\xBB\xBFx");
    EXPECT_EQ(TextFileWriter::encode(loaded.text, loaded.metadata), data);
}

// Text the encoding cannot hold throws EncodingError of kind unrepresentable with a non-empty user
// message, rather than being written lossily.
TEST(TextFileWriterTest, RefusesTextTheEncodingCannotHold) {
    using Metadata = TextEncodingMetadata;
    const std::pair<const char*, TextEncoding> cases[] = {
        {"中文", TextEncoding::isoLatin1},
        {"€", TextEncoding::isoLatin1},
        {"\xF0\x9F\x98\x80", TextEncoding::big5},
        {"\xC3", TextEncoding::utf8},           // not well-formed UTF-8
        {"\xED\xA0\x80", TextEncoding::utf16},  // an encoded surrogate
    };
    for (const auto& [text, encoding] : cases) {
        SCOPED_TRACE(rawValue(encoding));
        try {
            TextFileWriter::encode(text, Metadata{encoding, Mark::none, Newline::none});
            ADD_FAILURE() << "no error";
        } catch (const TextFileWriter::EncodingError& error) {
            EXPECT_EQ(error.which(), TextFileWriter::EncodingError::Case::unrepresentable);
            EXPECT_STRNE(error.userMessage(), "");
        }
    }
    // The euro sign is refused by ISO Latin-1 above but has a single byte in Windows-1252.
    EXPECT_EQ(TextFileWriter::encode("€", Metadata{TextEncoding::windows1252, Mark::none, Newline::none}), "\x80");
}

}  // namespace
}  // namespace lirvex
