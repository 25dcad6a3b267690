/*
 * Tests task-list checkbox toggling at two levels: TaskListToggle::toggle rewrites the box on one
 * line of a text, and TaskListWriteBack::toggle applies that rewrite to a file on disk. The file
 * level is given the text a page was rendered from and the file revision read with it. It writes
 * only while both still match the file, and otherwise reports Conflict, NotATaskLine or IoError.
 * The fixture's render reads the file the way the reader does, so each test can pass that same
 * text and revision on.
 */
#include "tests/support/TempDir.h"

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::TempDir;
using TaskOutcome = TaskListWriteBack::Outcome;

// Lines count from 1, and LF, CR LF and a lone CR each end a line. Setting a box to the state it
// already has still gives a text, with [X] normalized to [x]; a line that is not a task item gives
// no result.
TEST(TaskListToggleTest, RewritesOnlyTheBoxOfTheGivenLine) {
    struct Case {
        const char* name;
        std::string markdown;
        std::int64_t line;
        bool checked;
        std::optional<std::string> expected;
    };
    // Accepted markers are -, * and +, or numerals followed by "." or ")", digits from other
    // scripts included; a missing space, an empty or dashed box, a quote prefix, a letter marker,
    // or a mark combining with "]" gives no result.
    const Case cases[] = {
        {"crlfThirdLine", "# t\r\n\r\n- [ ] a\r\n- [ ] b\r\n", 3, true, "# t\r\n\r\n- [x] a\r\n- [ ] b\r\n"},
        {"indented", "  - [ ] buy milk", 1, true, "  - [x] buy milk"},
        {"parenUpperX", "1) [X] done", 1, false, "1) [ ] done"},
        {"alreadyChecked", "- [x] done", 1, true, "- [x] done"},
        {"upperXChecked", "* [X] done", 1, true, "* [x] done"},
        {"tabs", "\t+\t[ ]\tx", 1, true, "\t+\t[x]\tx"},
        {"nested", "- [x] a\n    - [ ] b\n        1. [ ] c\n", 3, true, "- [x] a\n    - [ ] b\n        1. [x] c\n"},
        {"nothingAfter", "- [ ]", 1, true, "- [x]"},
        {"lonelyCR", "a\rb\r- [x] c\n", 3, false, "a\rb\r- [ ] c\n"},
        {"arabicDigits", "١٢. [ ] x", 1, true, "١٢. [x] x"},
        {"otherNumerals", "١٢. [ ] arabic\n½) [ ] half", 2, true, "١٢. [ ] arabic\n½) [x] half"},
        {"wideText", "- [ ] 读书 😀\r\n", 1, true, "- [x] 读书 😀\r\n"},
        {"noSpace", "-[ ] x", 1, true, std::nullopt},
        {"emptyBox", "- [] x", 1, true, std::nullopt},
        {"dashBox", "- [-] x", 1, true, std::nullopt},
        {"quoted", "> - [ ] quoted", 1, true, std::nullopt},
        {"letterMarker", "a. [ ] x", 1, true, std::nullopt},
        {"onlyDigits", "12", 1, true, std::nullopt},
        {"markedBracket", "- [ ]\u0301 x", 1, true, std::nullopt},
        {"lineZero", "- [ ] x", 0, true, std::nullopt},
        {"pastTheEnd", "- [ ] x\n", 3, true, std::nullopt},
        {"lastEmptyLine", "- [ ] x\n", 2, true, std::nullopt},
    };
    // Each case is independent: toggle takes the Markdown by value and returns the rewritten text
    // or nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(TaskListToggle::toggle(c.markdown, c.line, c.checked), c.expected) << c.name;
    }
}

class TaskListWriteBackTest : public ::testing::Test {
protected:
    // Writes the file and gives what the page would have been rendered from.
    std::pair<std::string, FileRevisionIdentity> render(const std::filesystem::path& file) {
        // Bytes and identity come from one read, so the identity belongs to exactly these bytes.
        const auto revision = VerifiedAtomicFileWriter::readRevision(file);
        auto loaded = TextFileReader::readPreservingMetadata(std::string_view(revision.data));
        EXPECT_TRUE(loaded);
        // If decoding fails, an empty text is handed back, and the EXPECT above has already
        // recorded the failure.
        return {loaded ? loaded->text : std::string(), revision.identity};
    }

    TempDir dir_;
};

// Each case must change only the box's bytes, keeping the line ends, byte-order mark and encoding
// the file had.
TEST_F(TaskListWriteBackTest, WritesBackTheOneBoxByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t line;
        std::string expectedBytes;
    };
    const Case cases[] = {
        {"crlf", "# list\r\n- [ ] one\r\n- [ ] two\r\n", 3, "# list\r\n- [ ] one\r\n- [x] two\r\n"},
        {"tabsAndNesting", "- [ ] a\n\t- [ ] b\n\t\t3. [ ] c\n", 3, "- [ ] a\n\t- [ ] b\n\t\t3. [x] c\n"},
        {"utf8Mark", "\xEF\xBB\xBF- [ ] \xE4\xB8\xAD\r\n", 1, "\xEF\xBB\xBF- [x] \xE4\xB8\xAD\r\n"},
        {"utf16LittleEndianMark", std::string("\xFF\xFE-\0 \0[\0 \0]\0\n\0", 14), 1,
         std::string("\xFF\xFE-\0 \0[\0x\0]\0\n\0", 14)},
        // "- [ ] 中文" in GB 18030.
        {"gb18030", "- [ ] \xD6\xD0\xCE\xC4\n", 1, "- [x] \xD6\xD0\xCE\xC4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_.write(std::string(c.name) + ".md", c.bytes);
        const auto [text, revision] = render(file);
        const TaskOutcome outcome = TaskListWriteBack::toggle(file, text, revision, c.line, true);
        const auto* written = std::get_if<TaskOutcome::Written>(&outcome.value);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(TempDir::read(file), c.expectedBytes);
        // The revision reported after writing must equal what a fresh read of the file gives.
        EXPECT_EQ(written->fileRevision, VerifiedAtomicFileWriter::readRevision(file).identity);
        // newContent must be the decoded text of the file as now written.
        EXPECT_EQ(render(file).first, written->newContent);
    }
}

TEST_F(TaskListWriteBackTest, AFileChangedSinceRenderingIsLeftAlone) {
    const auto file = dir_.write("tasks.md", "- [ ] a\n- [ ] b\n");
    const auto [text, revision] = render(file);

    // Different bytes.
    dir_.write("tasks.md", "- [ ] a\n- [ ] b\n- [ ] c\n");
    // The bytes differ from those rendered, so the toggle reports Conflict and the file keeps the
    // new bytes.
    EXPECT_EQ(TaskListWriteBack::toggle(file, text, revision, 1, true), TaskOutcome{TaskOutcome::Conflict{}});
    EXPECT_EQ(TempDir::read(file), "- [ ] a\n- [ ] b\n- [ ] c\n");

    // The same bytes under a new revision (written again).
    dir_.write("tasks.md", "- [ ] a\n- [ ] b\n");
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    // The bytes match the rendered ones again and the timestamps are set to a fixed past time, yet
    // the identity differs from the one captured, which alone is enough for Conflict.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(TaskListWriteBack::toggle(file, text, revision, 1, true), TaskOutcome{TaskOutcome::Conflict{}});

    // The page was rendered from another text than the file holds.
    const auto [current, currentRevision] = render(file);
    // Here the revision is current, but the rendered text is shorter than the file's, so the
    // toggle is still refused.
    EXPECT_EQ(TaskListWriteBack::toggle(file, "- [ ] a\n", currentRevision, 1, true), TaskOutcome{TaskOutcome::Conflict{}});
    EXPECT_EQ(TempDir::read(file), "- [ ] a\n- [ ] b\n");

    // A canonically equivalent text is the same text.
    const auto accented = dir_.write("accented.md", "- [ ] caf\xC3\xA9\n");
    const auto [accentedText, accentedRevision] = render(accented);
    // The file and the page text spell the accented letter with different byte sequences; the
    // toggle is written, and the file keeps its own spelling apart from the box.
    const TaskOutcome outcome = TaskListWriteBack::toggle(accented, "- [ ] cafe\xCC\x81\n", accentedRevision, 1, true);
    EXPECT_TRUE(std::holds_alternative<TaskOutcome::Written>(outcome.value));
    EXPECT_EQ(TempDir::read(accented), "- [x] caf\xC3\xA9\n");
}

TEST_F(TaskListWriteBackTest, NoTaskLineAndUnreadableFilesAreReported) {
    const auto file = dir_.write("notes.md", "plain\n- [ ] task\n");
    const auto [text, revision] = render(file);
    for (std::int64_t line : {0, 1, 3, 4}) {
        EXPECT_EQ(TaskListWriteBack::toggle(file, text, revision, line, true), TaskOutcome{TaskOutcome::NotATaskLine{}}) << line;
    }
    EXPECT_EQ(TempDir::read(file), "plain\n- [ ] task\n");

    // A link in the file's place is not followed.
    const auto link = dir_ / "link.md";
    std::filesystem::create_symlink(file, link);
    // The path is a symbolic link to a valid file with a matching text and revision, yet the
    // toggle stops at its read step with an IoError.
    TaskOutcome outcome = TaskListWriteBack::toggle(link, text, revision, 2, true);
    const auto* failure = std::get_if<TaskOutcome::IoError>(&outcome.value);
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("读取失败：")) << failure->message;

    // A missing file fails at the same read step, and the real file is still untouched.
    outcome = TaskListWriteBack::toggle(dir_ / "missing.md", text, revision, 2, true);
    failure = std::get_if<TaskOutcome::IoError>(&outcome.value);
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("读取失败：")) << failure->message;
    EXPECT_EQ(TempDir::read(file), "plain\n- [ ] task\n");
}

}  // namespace
}  // namespace lirvex
