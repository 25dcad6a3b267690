/*
 * Exercises DocumentSession's save path on real files in a temporary folder: load a file, change
 * the text with apply, save through saveLatestNow or saveCommittedNow, then check the SaveOutcome
 * variant, the bytes on disk, the on-persist callback and what was noted in the shared
 * SelfWriteSuppression. Cases cover saves with nothing to write, files changed by another process,
 * sessions with no file or no file identity, removed files and links, typed line feeds written in
 * the file's newline style, characters the encoding cannot hold, pending input-method
 * compositions, and generations that do not match. Two tests swap fsync through
 * ScopedFileSystemCalls to fail the folder sync or to rewrite the file while it is flushed.
 */
#include "tests/editor-session/SessionTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

namespace lirvex {
namespace {

using test::awaitSessionAnswer;
using test::loadIntoSession;
using test::saveCommittedNow;
using test::saveLatestNow;
using test::sessionEdit;
using test::snapshotNow;
using test::TempDir;
using SaveOutcome = DocumentSession::SaveOutcome;

// The Conflict message expected when the file on disk no longer matches what the session loaded.
constexpr char changedOutside[] = "文件已被外部修改，本次改动未写入——请先处理外部版本";

class DocumentSavingTest : public ::testing::Test {
protected:
    // A session on a file holding `bytes`, loaded with generation 1.
    std::filesystem::path load(std::string_view bytes, std::string_view name = "doc.md") {
        file_ = dir_.write(name, bytes);
        loadIntoSession(session_, file_, 1);
        return file_;
    }

    TempDir dir_;
    // Shared with the session so tests can check which bytes a write noted; consumeIfMatching
    // returning false means no note is left for those bytes.
    std::shared_ptr<SelfWriteSuppression> suppression_ = std::make_shared<SelfWriteSuppression>();
    // Declared after suppression_, so the session is built with an already constructed pointer.
    DocumentSession session_{suppression_};
    std::filesystem::path file_;
};

TEST_F(DocumentSavingTest, AnEditIsWrittenInTheFilesFormAndReported) {
    load("hello\n");
    std::string persistedPath;
    std::string persistedBytes;
    int persistCalls = 0;
    // Receives the path and the exact bytes written, once per save that completes.
    session_.setOnDidPersist([&](const URL& url, std::string_view bytes) {
        persistedPath = url.filePath();
        persistedBytes = bytes;
        ++persistCalls;
    });
    // Inserts " world" at offset 5, making revision 2.
    session_.apply(sessionEdit(5, 0, u" world", 2), 1);

    const auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    const auto* saved = std::get_if<SaveOutcome::Saved>(&outcome->value);
    ASSERT_NE(saved, nullptr) << outcome->message();
    EXPECT_EQ(TempDir::read(file_), "hello world\n");
    EXPECT_EQ(saved->snapshot.text, u"hello world\n");
    EXPECT_EQ(saved->snapshot.revision, 2u);
    // The snapshot takes the identity of the file just written, so the next save compares against
    // the new file.
    EXPECT_EQ(saved->snapshot.fileRevision, VerifiedAtomicFileWriter::readRevision(file_).identity);
    EXPECT_EQ(persistedPath, file_.string());
    EXPECT_EQ(persistedBytes, "hello world\n");

    // Saved means clean: the next save has nothing to do.
    const auto again = saveLatestNow(session_, 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::Unchanged>(again->value));
    EXPECT_EQ(persistCalls, 1);
}

TEST_F(DocumentSavingTest, NothingToWriteAnswersUnchangedWithoutTouchingTheDisk) {
    // Right after configure: the file does not even exist, and the save does not notice.
    const FileRevisionIdentity configured{.device = 7, .inode = 9, .size = 3};
    // The file does not exist, yet the save answers Unchanged with the configured snapshot,
    // because the text equals the saved text and the disk is never read.
    session_.configure(URL::fileURL(dir_ / "absent.md"), u"abc", TextEncoding::utf8, 4, 1, std::nullopt, configured);
    auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::Unchanged{DocumentSession::Snapshot(u"abc", TextEncoding::utf8, 4,
                                                                               std::nullopt, configured)}}));

    // Typing a character and deleting it again leaves the saved text.
    session_.apply(sessionEdit(1, 0, u"x", 5), 1);
    session_.apply(sessionEdit(1, 1, u"", 6), 1);
    outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::Unchanged>(outcome->value)) << outcome->message();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.md"));
}

TEST_F(DocumentSavingTest, AFileAnotherProcessRewroteIsNeverOverwritten) {
    load("# plan\n");
    session_.apply(sessionEdit(7, 0, u"mine\n", 2), 1);
    ASSERT_TRUE(test::writeFromAnotherProcess(file_, "# plan\ntheirs\n"));

    // A second try meets the same conflict; the other process's bytes survive both.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto outcome = saveLatestNow(session_, 1);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::Conflict{changedOutside}}));
        EXPECT_EQ(TempDir::read(file_), "# plan\ntheirs\n");
    }
    // Nothing was noted for a write that never started.
    EXPECT_FALSE(suppression_->consumeIfMatching("# plan\nmine\n"));
}

TEST_F(DocumentSavingTest, AFileTouchedButWithTheSameBytesIsSaved) {
    load("same\n");
    // Only the file times change here; the bytes do not.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    session_.apply(sessionEdit(0, 0, u"still ", 2), 1);
    const auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    // Changed times with the same bytes still count as unchanged on disk, so the save goes ahead.
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    EXPECT_EQ(TempDir::read(file_), "still same\n");
}

TEST_F(DocumentSavingTest, WithoutAFileOrItsRevisionNothingIsWritten) {
    const auto file = dir_.write("doc.md", "text");
    // Configured with no URL and no file identity.
    session_.configure(std::nullopt, u"text", TextEncoding::utf8, 1, 1);
    session_.apply(sessionEdit(0, 0, u"new ", 2), 1);
    auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::IoFailure{"编辑会话没有对应文件"}}));

    // A URL but still no identity: the session refuses with a Conflict and leaves the file as it
    // was.
    session_.configure(URL::fileURL(file), u"text", TextEncoding::utf8, 1, 2);
    session_.apply(sessionEdit(0, 0, u"new ", 2), 2);
    outcome = saveLatestNow(session_, 2);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::Conflict{"这份文档没有可写回的原始文件身份，改动未写入磁盘"}}));
    EXPECT_EQ(TempDir::read(file), "text");
}

TEST_F(DocumentSavingTest, AFileThatIsGoneOrALinkIsRefused) {
    load("a\n");
    session_.apply(sessionEdit(0, 0, u"b", 2), 1);
    // With the file gone, the save is refused and the file is not recreated.
    std::filesystem::remove(file_);
    auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::IoFailure{
                            "文件所在的磁盘已断开或文件不在原处；重新连接后会自动重试，也可「另存副本」"
                            "。读不到磁盘上的现状，本次改动已拒绝覆盖"}}));
    EXPECT_FALSE(std::filesystem::exists(file_));

    // A link put in the file's place is not followed, and what it points to stays as it was.
    const auto elsewhere = dir_.write("elsewhere.md", "a\n");
    // A symlink now stands where the file was.
    std::filesystem::create_symlink(elsewhere, file_);
    outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    const auto* failure = std::get_if<SaveOutcome::IoFailure>(&outcome->value);
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("无法读取磁盘文件，已拒绝覆盖：")) << failure->message;
    EXPECT_TRUE(std::filesystem::is_symlink(file_));
    EXPECT_EQ(TempDir::read(elsewhere), "a\n");
}

TEST_F(DocumentSavingTest, TypedLineFeedsAreWrittenInTheFilesNewlineStyle) {
    struct Case {
        const char* name;
        std::string file;
        std::int64_t at;
        std::u16string typed;
        std::string written;
    };
    const Case cases[] = {
        // The lone line feed that came from the file stays lone.
        {"crlf", "a\r\nb\nc\r\n", 0, u"X\n", "X\r\na\r\nb\nc\r\n"},
        {"cr", "a\rb\r", 0, u"Z\n", "Z\ra\rb\r"},
        {"lf", "a\nb\n", 0, u"Z\n", "Z\na\nb\n"},
        {"none", "ab", 1, u"\n", "a\nb"},
        // Right after a carriage return from the file, a typed line feed completes that break.
        {"afterLoneCR", "a\r\nb\rc\r\n", 5, u"\n", "a\r\nb\r\nc\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_.write(std::string(c.name) + ".md", c.file);
        // A new session per case, all sharing one suppression.
        DocumentSession session(suppression_);
        loadIntoSession(session, file, 1);
        session.apply(sessionEdit(c.at, 0, c.typed, 2), 1);
        const auto outcome = saveLatestNow(session, 1);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
        EXPECT_EQ(TempDir::read(file), c.written);
        // The session's own text keeps the line feed the editor typed.
        EXPECT_EQ(outcome->snapshot()->text.find(u'\n', static_cast<std::size_t>(c.at)),
                  static_cast<std::size_t>(c.at) + c.typed.find(u'\n'));
    }
}

TEST_F(DocumentSavingTest, TypedLineFeedsFollowLaterEdits) {
    load("0123456789ABCDEF\r\n");
    // The typed break at 10 moves to 12 when "xy" is inserted at 0, and is still written as
    // "\r\n".
    session_.apply(sessionEdit(10, 0, u"\n", 2), 1);
    session_.apply(sessionEdit(0, 0, u"xy", 3), 1);
    auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    EXPECT_EQ(TempDir::read(file_), "xy0123456789\r\nABCDEF\r\n");

    // Replacing the typed break by text with a break of its own records the new one.
    session_.apply(sessionEdit(11, 3, u"9\nQ", 4), 1);
    outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    EXPECT_EQ(TempDir::read(file_), "xy012345678" "9\r\nQBCDEF\r\n");
}

TEST_F(DocumentSavingTest, ACharacterTheEncodingCannotHoldIsRefusedAndNothingIsNoted) {
    const auto file = dir_.write("latin.txt", "cafe");
    const TextEncodingMetadata latin{TextEncoding::isoLatin1, TextEncodingMetadata::ByteOrderMark::none,
                                     TextEncodingMetadata::NewlineStyle::none};
    session_.configure(URL::fileURL(file), u"cafe", TextEncoding::isoLatin1, 1, 1, latin,
                       VerifiedAtomicFileWriter::readRevision(file).identity);
    // Latin-1 has no form for 中, so the save stops before writing and notes nothing.
    session_.apply(sessionEdit(4, 0, u" 中", 2), 1);
    const auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::EncodingFailure{"当前编码无法保存新输入的字符，改动未写入磁盘"}}));
    EXPECT_EQ(TempDir::read(file), "cafe");
    EXPECT_FALSE(suppression_->consumeIfMatching("cafe 中"));

    // A lone surrogate has no form in any encoding.
    session_.apply(sessionEdit(0, 5, std::u16string(1, char16_t(0xD800)), 3), 1);
    const auto lone = saveLatestNow(session_, 1);
    ASSERT_TRUE(lone);
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::EncodingFailure>(lone->value)) << lone->message();
    EXPECT_EQ(TempDir::read(file), "cafe");
}

TEST_F(DocumentSavingTest, DuringACompositionOnlyTheCommittedTextIsSaved) {
    load("ab\r\n");
    // Edits with the extra true argument are provisional composition text.
    session_.apply(sessionEdit(0, 0, u"\n", 2), 1);                // "\nab\r\n", typed break at 0
    session_.apply(sessionEdit(1, 0, u"か\n", 2, true), 1);         // provisional, with a break of its own
    session_.apply(sessionEdit(1, 1, u"が", 2, true), 1);           // the candidate changes

    auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    // saveLatestNow refuses while a composition is pending.
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::CompositionPending{"输入法候选尚未确认，本次保存已取消"}}));
    EXPECT_EQ(TempDir::read(file_), "ab\r\n");

    // saveCommittedNow writes only the committed text, with the typed break written as "\r\n".
    outcome = saveCommittedNow(session_, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    EXPECT_EQ(outcome->snapshot()->text, u"\nab\r\n");
    EXPECT_EQ(TempDir::read(file_), "\r\nab\r\n");
    // The live text still holds the provisional characters.
    EXPECT_EQ(snapshotNow(session_, 1)->text, u"\nが\nab\r\n");

    // Committed, the composition's text and its break are written too.
    session_.commitComposition(3, 1);
    outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    EXPECT_EQ(TempDir::read(file_), "\r\nが\r\nab\r\n");
}

TEST_F(DocumentSavingTest, AFolderSyncFailureKeepsTheSessionUnsavedUntilAWriteIsDurable) {
    load("v1\n");
    int persistCalls = 0;
    session_.setOnDidPersist([&](const URL&, std::string_view) { ++persistCalls; });
    session_.apply(sessionEdit(1, 1, u"2", 2), 1);
    {
        FileSystemCalls calls;
        // Fails only when the descriptor is a folder, so the file's own fsync succeeds.
        calls.fsync = [](int fd) {
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        ScopedFileSystemCalls failingFolderSync(calls);
        const auto outcome = saveLatestNow(session_, 1);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome,
                  (SaveOutcome{SaveOutcome::IoFailure{"内容已写入，但磁盘目录同步失败；将保留未保存状态并重试"}}));
    }
    // The bytes reached the file, but the persist callback was not called.
    EXPECT_EQ(TempDir::read(file_), "v2\n");
    EXPECT_EQ(persistCalls, 0);

    // The retry writes the same bytes, completes, and calls the callback once; the save after it
    // has nothing to do.
    const auto retried = saveLatestNow(session_, 1);
    ASSERT_TRUE(retried);
    ASSERT_TRUE(std::holds_alternative<SaveOutcome::Saved>(retried->value)) << retried->message();
    EXPECT_EQ(TempDir::read(file_), "v2\n");
    EXPECT_EQ(persistCalls, 1);
    const auto clean = saveLatestNow(session_, 1);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::Unchanged>(clean->value));
}

TEST_F(DocumentSavingTest, AChangeDuringTheFinalWriteLeavesTheOtherWritersVersion) {
    load("base\n");
    session_.apply(sessionEdit(0, 4, u"ours", 2), 1);
    // Another program rewrites the file in place while our new bytes are being flushed.
    std::atomic<bool> interfered{false};
    FileSystemCalls calls;
    // exchange makes the rewrite happen once, on the first regular-file fsync, through a second
    // descriptor at offset 0.
    calls.fsync = [&](int fd) {
        struct stat status {};
        if (!interfered.exchange(true) && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            const int other = ::open(file_.c_str(), O_WRONLY);
            if (other < 0 || ::pwrite(other, "THEM\n", 5, 0) != 5) ADD_FAILURE() << "the other writer failed";
            if (other >= 0) ::close(other);
        }
        return ::fsync(fd);
    };
    ScopedFileSystemCalls interfering(calls);
    const auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    // The session finds the change before finishing, answers Conflict and leaves the other
    // writer's bytes.
    EXPECT_EQ(*outcome, (SaveOutcome{SaveOutcome::Conflict{"文件在最终写入核验前发生变化，本次改动未覆盖外部版本"}}));
    EXPECT_EQ(TempDir::read(file_), "THEM\n");
    // The note made for the write was withdrawn.
    EXPECT_FALSE(suppression_->consumeIfMatching("ours\n"));
}

TEST_F(DocumentSavingTest, AStaleGenerationGetsNoOutcomeAndWritesNothing) {
    load("one\n");
    session_.apply(sessionEdit(0, 3, u"two", 2), 1);
    // Generation 7 does not match the loaded document, so this edit is ignored.
    session_.apply(sessionEdit(0, 3, u"six", 3), 7);  // dropped: not this document
    // A save with a mismatched generation answers nothing at all, for both save kinds.
    EXPECT_FALSE(saveLatestNow(session_, 7).has_value());
    EXPECT_FALSE(saveCommittedNow(session_, 0).has_value());
    EXPECT_EQ(TempDir::read(file_), "one\n");
    const auto outcome = saveLatestNow(session_, 1);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<SaveOutcome::Saved>(outcome->value)) << outcome->message();
    // Only the generation-1 edit is written.
    EXPECT_EQ(TempDir::read(file_), "two\n");
}

}  // namespace
}  // namespace lirvex
