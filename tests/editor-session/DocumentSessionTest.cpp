/*
 * Tests DocumentSession's state handling: snapshots by generation and by text revision, the
 * offsets it keeps for line feeds the editor typed, how those are written back in the file's
 * newline style, composition commits and cancels, renaming, and discarding an untouched empty
 * file. Every asynchronous call goes through a wrapper that blocks until its completion has run on
 * the main queue. Each call carries a generation. In the cases shown, a generation other than the
 * one the session was configured or loaded with gets no snapshot, a false answer or a dropped
 * edit.
 */
#include "tests/editor-session/SessionTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::awaitSessionAnswer;
using test::loadIntoSession;
using test::saveLatestNow;
using test::sessionEdit;
using test::snapshotNow;
using test::TempDir;
using NewlineStyle = TextEncodingMetadata::NewlineStyle;

// Asks for the ChunkedText snapshot at a text revision rather than a generation; the session
// answers nothing once its revision differs, as the request for 8 after reaching 9 shows.
std::optional<ChunkedText::Snapshot> semanticSnapshotNow(DocumentSession& session, std::uint64_t revision) {
    return awaitSessionAnswer<std::optional<ChunkedText::Snapshot>>(
        [&](auto done) { session.semanticSnapshot(revision, std::move(done)); });
}

// Blocks until the session reports whether it moved its file to `to`; false covers no configured
// file, a mismatched generation and an occupied destination.
bool renameNow(DocumentSession& session, const std::filesystem::path& to, std::uint64_t generation) {
    return awaitSessionAnswer<bool>([&](auto done) { session.rename(URL::fileURL(to), generation, std::move(done)); });
}

// Blocks until the session reports whether it removed its file; only an empty, unedited file whose
// on-disk revision still matches gets true.
bool discardNow(DocumentSession& session, std::uint64_t generation) {
    return awaitSessionAnswer<bool>([&](auto done) { session.discardIfUntouched(generation, std::move(done)); });
}

TEST(DocumentSessionStateTest, SnapshotsShowTheConfiguredTextAndItsEdits) {
    DocumentSession session(std::make_shared<SelfWriteSuppression>());
    // Before any configure, generation 0 answers an empty UTF-8 text at revision 0.
    EXPECT_EQ(snapshotNow(session, 0), DocumentSession::Snapshot(u"", TextEncoding::utf8, 0));

    const FileRevisionIdentity revision{.inode = 5, .size = 4};
    // Arguments after the encoding are text revision 3 and generation 1, then no metadata and the
    // file identity.
    session.configure(URL::fileURL("/tmp/x.md"), u"a😀b", TextEncoding::utf16, 3, 1, std::nullopt, revision);
    // Without metadata: the encoding alone; and a snapshot carries no file revision.
    const DocumentSession::Snapshot configured(
        u"a😀b", TextEncoding::utf16, 3,
        TextEncodingMetadata{TextEncoding::utf16, TextEncodingMetadata::ByteOrderMark::none, NewlineStyle::none});
    EXPECT_EQ(snapshotNow(session, 1), configured);
    // The semantic snapshot is looked up by text revision 3, not by generation, and carries the
    // same metadata built from the encoding alone.
    EXPECT_EQ(semanticSnapshotNow(session, 3)->metadata(), configured.metadata);

    // Dropped: one past the end, through a surrogate pair, negative.
    session.apply(sessionEdit(4, 1, u"x", 4), 1);
    session.apply(sessionEdit(2, 0, u"x", 4), 1);
    session.apply(sessionEdit(-1, 1, u"x", 4), 1);
    // Although each dropped edit carried revision 4, neither the text nor the revision moved.
    EXPECT_EQ(snapshotNow(session, 1), configured);

    // An insertion at 4, the very end, is accepted, and the session takes the edit's own revision
    // 9 instead of counting up from 3.
    session.apply(sessionEdit(4, 0, u"!", 9), 1);
    EXPECT_EQ(snapshotNow(session, 1)->text, u"a😀b!");
    EXPECT_EQ(snapshotNow(session, 1)->revision, 9u);
    // Revision 8 no longer exists, so no semantic snapshot; generation 2 was never configured, so
    // no plain snapshot either.
    EXPECT_FALSE(semanticSnapshotNow(session, 8).has_value());
    EXPECT_EQ(semanticSnapshotNow(session, 9)->revision(), 9u);
    EXPECT_FALSE(snapshotNow(session, 2).has_value());
}

TEST(DocumentSessionStateTest, InsertedLineFeedsFollowEdits) {
    struct Step {
        std::int64_t location;
        std::int64_t length;
        std::u16string replacement;
        std::vector<std::int64_t> after;
    };
    // One run of edits on a clean text, each with the list it must leave.
    const Step steps[] = {
        {10, 0, u"\n", {10}},
        {0, 0, u"ab", {12}},
        {10, 3, u"", {}},
        {3, 0, u"\n\nx\n", {3, 4, 6}},
        {4, 2, u"yy", {3, 6}},          // the break at 4 goes, the one after shifts by 0
        {0, 1, u"\nq", {0, 4, 7}},     // a break typed before the others pushes them
    };
    // Offsets are updated in place, each step building on the last: the break at 10 moves to 12
    // after "ab" goes in at 0, then deleting 10..13 removes it.
    std::vector<std::int64_t> offsets;
    for (const auto& step : steps) {
        updateInsertedNewlineOffsets(offsets, {step.location, step.length}, step.replacement);
        EXPECT_EQ(offsets, step.after) << "after replacing (" << step.location << ", " << step.length << ")";
    }
}

TEST(DocumentSessionStateTest, RestoredLineFeedsTakeTheFilesStyle) {
    struct Case {
        NewlineStyle style;
        std::u16string text;
        std::vector<std::int64_t> offsets;
        std::u16string expected;
    };
    // Only listed offsets are converted: with {3} alone, the LF at 1 stays bare; lf and none
    // styles leave the text as it is.
    const Case cases[] = {
        {NewlineStyle::crlf, u"a\nb\nc", {1, 3}, u"a\r\nb\r\nc"},
        {NewlineStyle::crlf, u"a\nb\nc", {3}, u"a\nb\r\nc"},
        {NewlineStyle::cr, u"a\nb\nc", {1, 3}, u"a\rb\rc"},
        {NewlineStyle::lf, u"a\nb", {1}, u"a\nb"},
        {NewlineStyle::none, u"a\nb", {1}, u"a\nb"},
        // After a carriage return, on something that is no line feed, past the end: left alone.
        {NewlineStyle::crlf, u"a\r\nb", {2}, u"a\r\nb"},
        {NewlineStyle::crlf, u"ab\n", {1, 9}, u"ab\n"},
    };
    // Offsets index the input text, so {1, 3} picks both LFs of "a\nb\nc" even though converting
    // the first lengthens the string before the second.
    for (const auto& c : cases) {
        EXPECT_EQ(restoringInsertedNewlines(c.text, c.offsets, c.style), c.expected);
    }
}

TEST(DocumentSessionStateTest, CompositionsCommitOrCancelWithoutLosingTypedBreaks) {
    TempDir dir;
    // The file ends in CR LF, so its newline style is crlf and typed breaks are written as CR LF.
    const auto file = dir.write("c.md", "x\r\n");
    auto suppression = std::make_shared<SelfWriteSuppression>();
    DocumentSession session(suppression);
    loadIntoSession(session, file, 1);
    session.apply(sessionEdit(0, 0, u"\n", 2), 1);            // typed break at 0
    // The composition carries revision 2 and inserts a break at 3, which becomes part of the text
    // until the editor removes it.
    session.apply(sessionEdit(1, 0, u"ab\n", 2, true), 1);    // provisional break at 3
    session.cancelComposition(1);
    // The editor removes the provisional characters itself; the revision stayed.
    EXPECT_EQ(snapshotNow(session, 1)->revision, 2u);
    // Text is now "\nab\nx\r\n"; removing units 1..4 takes out the provisional "ab\n" and leaves
    // "\nx\r\n".
    session.apply(sessionEdit(1, 3, u"", 3), 1);
    auto outcome = saveLatestNow(session, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<DocumentSession::SaveOutcome::Saved>(outcome->value)) << outcome->message();
    // Only the typed break at 0 gains a CR; the provisional break at 3 was forgotten on cancel.
    EXPECT_EQ(TempDir::read(file), "\r\nx\r\n");

    // Committing with no composition under way still makes the session dirty, at that revision.
    session.commitComposition(12, 1);
    EXPECT_EQ(snapshotNow(session, 1)->revision, 12u);
    outcome = saveLatestNow(session, 1);
    ASSERT_TRUE(outcome);
    // The bytes on disk already equal the text, so the save reports Unchanged even though the
    // session was dirty.
    EXPECT_TRUE(std::holds_alternative<DocumentSession::SaveOutcome::Unchanged>(outcome->value));
}

TEST(DocumentSessionRenameTest, MovesTheFileButNeverOverAnother) {
    TempDir dir;
    const auto file = dir.write("a.md", "A");
    const auto taken = dir.write("taken.md", "keep");
    DocumentSession session(std::make_shared<SelfWriteSuppression>());
    EXPECT_FALSE(renameNow(session, dir / "b.md", 0));  // nothing configured

    loadIntoSession(session, file, 1);
    // Renaming onto the current path answers true and moves nothing.
    EXPECT_TRUE(renameNow(session, file, 1));
    // An existing file blocks the rename, and both files keep their bytes.
    EXPECT_FALSE(renameNow(session, taken, 1));
    EXPECT_EQ(TempDir::read(taken), "keep");
    EXPECT_EQ(TempDir::read(file), "A");
    // Generation 2 does not match the loaded 1, so the rename is refused and the file stays in
    // place.
    EXPECT_FALSE(renameNow(session, dir / "b.md", 2));
    EXPECT_TRUE(std::filesystem::exists(file));

    EXPECT_TRUE(renameNow(session, dir / "b.md", 1));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(TempDir::read(dir / "b.md"), "A");
    // Saves now go to the new place.
    session.apply(sessionEdit(1, 0, u"B", 2), 1);
    ASSERT_TRUE(saveLatestNow(session, 1));
    EXPECT_EQ(TempDir::read(dir / "b.md"), "AB");
}

TEST(DocumentSessionDiscardTest, RemovesOnlyAnUntouchedEmptyFileStillAsRead) {
    TempDir dir;
    DocumentSession session(std::make_shared<SelfWriteSuppression>());
    // Nothing configured, so there is nothing to discard.
    EXPECT_FALSE(discardNow(session, 0));

    // Empty, clean and unchanged on disk: removed, and the session forgets the file.
    const auto empty = dir.write("empty.md", "");
    loadIntoSession(session, empty, 1);
    // A generation other than the loaded 1 is refused without touching the file.
    EXPECT_FALSE(discardNow(session, 2));
    EXPECT_TRUE(std::filesystem::exists(empty));
    EXPECT_TRUE(discardNow(session, 1));
    EXPECT_FALSE(std::filesystem::exists(empty));
    // The session no longer has a file, so a second discard answers false.
    EXPECT_FALSE(discardNow(session, 1));
    session.apply(sessionEdit(0, 0, u"x", 2), 1);
    // With the file forgotten, a later save fails with the session's no-file message rather than
    // creating the file again.
    EXPECT_EQ(saveLatestNow(session, 1)->message(), "编辑会话没有对应文件");

    // Not empty, or edited (even back to empty): kept.
    const auto full = dir.write("full.md", "text");
    loadIntoSession(session, full, 2);
    EXPECT_FALSE(discardNow(session, 2));
    const auto edited = dir.write("edited.md", "");
    loadIntoSession(session, edited, 3);
    session.apply(sessionEdit(0, 0, u"x", 2), 3);
    // The text is empty again, but the revision has moved from 1 to 3, so the file counts as
    // edited.
    session.apply(sessionEdit(0, 1, u"", 3), 3);
    EXPECT_FALSE(discardNow(session, 3));
    EXPECT_TRUE(std::filesystem::exists(full));
    EXPECT_TRUE(std::filesystem::exists(edited));
}

TEST(DocumentSessionDiscardTest, AFileAnotherProcessFilledStays) {
    TempDir dir;
    const auto file = dir.write("draft.md", "");
    DocumentSession session(std::make_shared<SelfWriteSuppression>());
    loadIntoSession(session, file, 1);
    // The child writes after the session read the file's revision, so the identity on disk no
    // longer matches the one the session holds.
    ASSERT_TRUE(test::writeFromAnotherProcess(file, "an agent's notes\n"));
    EXPECT_FALSE(discardNow(session, 1));
    EXPECT_EQ(TempDir::read(file), "an agent's notes\n");

    // Nor is a file removed whose revision the session never knew.
    const auto unknown = dir.write("unknown.md", "");
    // No metadata or identity is passed, so the session holds no file revision to compare with.
    session.configure(URL::fileURL(unknown), u"", TextEncoding::utf8, 1, 2);
    EXPECT_FALSE(discardNow(session, 2));
    EXPECT_TRUE(std::filesystem::exists(unknown));
}

}  // namespace
}  // namespace lirvex
