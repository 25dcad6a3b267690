/*
 * Tests the task-checkbox path. TaskMutationLedger decides which clicks from the page are admitted
 * and which queued results still count. TaskMutationFailureMessage words the failed outcomes.
 * TaskMutationPreparation maps an accepted click onto a source line, writes it through an
 * executor, and returns the new revision with a patch for the page. The preparation fixture writes
 * a real file to a temporary directory, takes its revision identity, and commits its text with
 * PipelineTestValues, so every write is checked on disk.
 */
#include "tests/loading-pipeline/PipelineTestValues.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using TaskOutcome = TaskListWriteBack::Outcome;

// The admit test uses generation 5 of this document to stand for a later load.
const MarkdownDocumentEpoch taskEpoch{"task-doc", 4};

TaskMutationIntent taskIntent(std::uint64_t token, std::uint64_t renderToken = 7, std::string key = "k-0",
                              std::int64_t line = 3, bool checked = true) {
    // The 2 and the default render token 7 match the web-content epoch and render token of the
    // state the admit test publishes. Changing either one makes the click stale.
    return TaskMutationIntent(token, taskEpoch, 2, renderToken, std::move(key), line, checked);
}

TEST(TaskMutationLedgerTest, AdmitsOnlyClicksOnThePublishedUnfrozenContent) {
    TaskMutationLedger ledger;
    // Published with web-content epoch 2 and render token 7.
    PublishedReadingState state = pipelinetest::published(pipelinetest::committed("- [ ] a\n", taskEpoch), 2, 7);
    struct Case {
        const char* name;
        TaskMutationIntent intent;
        std::optional<PublishedReadingState> state;
        std::optional<MarkdownDocumentEpoch> epoch;
        std::uint64_t live;
        bool frozen;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"current", taskIntent(1), state, taskEpoch, 2, false, true},
        {"frozen", taskIntent(1), state, taskEpoch, 2, true, false},
        {"line 0", taskIntent(1, 7, "k-0", 0), state, taskEpoch, 2, false, false},
        {"no key", taskIntent(1, 7, ""), state, taskEpoch, 2, false, false},
        {"nothing published", taskIntent(1), std::nullopt, taskEpoch, 2, false, false},
        {"no epoch", taskIntent(1), state, std::nullopt, 2, false, false},
        {"published for another load", taskIntent(1), state, MarkdownDocumentEpoch{"task-doc", 5}, 2, false, false},
        {"another render token", taskIntent(1, 8), state, taskEpoch, 2, false, false},
        {"page replaced since", taskIntent(1), state, taskEpoch, 3, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ledger.admits(c.intent, c.state, c.epoch, c.live, c.frozen), c.admitted) << c.name;
    }
    TaskMutationIntent otherDocument = taskIntent(1);
    // Everything else is current, so only the differing document ID causes the rejection.
    otherDocument.documentEpoch.documentID = "elsewhere";
    EXPECT_FALSE(ledger.admits(otherDocument, state, taskEpoch, 2, false));
}

TEST(TaskMutationLedgerTest, QueuesClicksAndTellsWhichResultsStillCount) {
    TaskMutationLedger ledger;
    // A fresh ledger starts synthetic tokens at 1. After the ledger sees tokens 5 and 6, the next
    // one is 7.
    EXPECT_EQ(ledger.nextSyntheticMutationToken(), 1u);

    AcceptedTaskMutation earlier = ledger.accept(taskIntent(5), taskEpoch, {});
    // Same key and line as the earlier click, so both share one entry and the queue gives them IDs
    // 1 and 2.
    AcceptedTaskMutation later = ledger.accept(taskIntent(6, 7, "k-0", 3, false), taskEpoch, {});
    EXPECT_EQ(earlier.queueID, 1u);
    EXPECT_EQ(later.queueID, 2u);
    EXPECT_EQ(ledger.entries.size(), 1u);  // the same box of the same content
    EXPECT_EQ(ledger.nextSyntheticMutationToken(), 7u);
    EXPECT_TRUE(ledger.accepts(earlier, taskEpoch, 2, false));
    EXPECT_TRUE(ledger.accepts(later, taskEpoch, 2, false));
    // Both results are still accepted, but only the latest click in the box is current.
    EXPECT_FALSE(ledger.isCurrent(earlier, taskEpoch, 2, false));
    EXPECT_TRUE(ledger.isCurrent(later, taskEpoch, 2, false));
    // A changed web-content epoch, a frozen reading or a missing document epoch each make the
    // result not accepted.
    EXPECT_FALSE(ledger.accepts(later, taskEpoch, 3, false));
    EXPECT_FALSE(ledger.accepts(later, taskEpoch, 2, true));
    EXPECT_FALSE(ledger.accepts(later, std::nullopt, 2, false));

    // Only the last of the queue finishes it, answering the reload flag once.
    ledger.needsReloadAfterConflict = true;
    // Only the queue's last member finishes it. The first answer gives the reload flag as it was
    // set, and the repeat answers false, so the flag is reported once.
    EXPECT_EQ(ledger.finishQueue(earlier), std::nullopt);
    EXPECT_EQ(ledger.finishQueue(later), std::optional<bool>(true));
    EXPECT_EQ(ledger.finishQueue(later), std::optional<bool>(false));

    AcceptedTaskMutation other = ledger.accept(taskIntent(9, 7, "k-1", 5), taskEpoch, {});
    EXPECT_EQ(ledger.entries.size(), 2u);
    // Clearing by the earlier mutation removes the shared entry, so the later click is no longer
    // current either.
    ledger.clearEntry(earlier);  // removes whatever its box holds
    EXPECT_EQ(ledger.entries.size(), 1u);
    EXPECT_FALSE(ledger.isCurrent(later, taskEpoch, 2, false));

    ledger.needsReloadAfterConflict = true;
    // cancelAll returns the intents still queued, which is only the "k-1" click here. It also
    // clears the reload flag and every entry.
    std::vector<TaskMutationIntent> cancelled = ledger.cancelAll();
    EXPECT_EQ(cancelled, std::vector<TaskMutationIntent>{other.intent});
    EXPECT_FALSE(ledger.needsReloadAfterConflict);
    EXPECT_TRUE(ledger.entries.empty());
    // After cancelAll, no earlier mutation is accepted, current or finishable.
    for (const auto* mutation : {&earlier, &later, &other}) {
        EXPECT_FALSE(ledger.accepts(*mutation, taskEpoch, 2, false));
        EXPECT_FALSE(ledger.isCurrent(*mutation, taskEpoch, 2, false));
        EXPECT_EQ(ledger.finishQueue(*mutation), std::nullopt);
    }
}

TEST(TaskMutationLedgerTest, AnIntentTravelsBackAsTheSameMessage) {
    CanvasTaskMessage message{CanvasBridgeVersionGate{11, {"doc", 3}, 4, 5}, "abc-1", 9, true};
    // The message's fields map in order: token, document epoch, the next two numbers, key, line,
    // checked.
    TaskMutationIntent intent(message);
    EXPECT_EQ(intent, TaskMutationIntent(11, MarkdownDocumentEpoch{"doc", 3}, 4, 5, "abc-1", 9, true));
    EXPECT_EQ(intent.message(), message);
}

TEST(TaskMutationFailureMessageTest, WordsEachFailedOutcome) {
    // An IoError's detail is appended after a fixed prefix, and a conflict gets its own fixed
    // text. NotATaskLine and a successful write give no message.
    EXPECT_EQ(TaskMutationFailureMessage::message({TaskOutcome::IoError{"磁盘已满"}}),
              std::optional<std::string>("勾选写入失败：磁盘已满"));
    EXPECT_EQ(TaskMutationFailureMessage::message({TaskOutcome::Conflict{}}),
              std::optional<std::string>("文件已被外部修改，勾选未写入。已重新载入最新内容。"));
    EXPECT_EQ(TaskMutationFailureMessage::message({TaskOutcome::NotATaskLine{}}), std::nullopt);
    EXPECT_EQ(TaskMutationFailureMessage::message({TaskOutcome::Written{"x", FileRevisionIdentity{}}}), std::nullopt);
    EXPECT_EQ(TaskMutationFailureMessage::missingFileIdentity,
              "此文档来源没有可验证的原始文件身份，已按只读方式打开，勾选未写入。");
}

class TaskMutationPreparationTest : public ::testing::Test {
protected:
    // A file with a heading, a three-item task list (lines 3 to 5) and a closing paragraph, published
    // with its block index; the click ticks the item on `line`.
    void SetUp() override {
        // The file's identity right after writing is the revision the click is checked against.
        file_ = dir_.write("tasks.md", original_);
        revision_ = VerifiedAtomicFileWriter::readRevision(file_).identity;
        published_ = pipelinetest::committed(original_, taskEpoch, 1, revision_);
        index_ = *published_.semanticArtifact.blockIndex;
        ASSERT_EQ(index_.size(), 3u);
        listKey_ = index_[1].key;
    }

    AcceptedTaskMutation acceptClick(std::string key, std::int64_t line) {
        // Render token 7 and 2, as in taskIntent. The index handed in here is what the click is
        // later mapped against.
        return ledger_.accept(TaskMutationIntent(1, taskEpoch, 2, 7, std::move(key), line, true), taskEpoch, index_);
    }

    PreparedTaskMutation prepare(const AcceptedTaskMutation& mutation,
                                 const TaskMutationPreparation::Executor& executor = TaskListWriteBack::toggle) {
        // Prepares as logical revision 2. By default it uses the real toggle, so the file on disk
        // changes.
        return TaskMutationPreparation::prepare(mutation, file_, published_.sourceArtifact, revision_, index_, 2,
                                                executor);
    }

    const std::string original_ = "# Chores\n\n- [ ] sweep\n- [ ] dust\n- [x] mop\n\nDone soon.\n";
    test::TempDir dir_;
    std::filesystem::path file_;
    FileRevisionIdentity revision_;
    // SetUp replaces this empty-text commit before any test reads it.
    CommittedMarkdownRevision published_ = pipelinetest::committed("", taskEpoch);
    std::vector<RenderedBlockPlan::Entry> index_;
    std::string listKey_;
    TaskMutationLedger ledger_;
};

TEST_F(TaskMutationPreparationTest, ATickWritesTheOneCharacterAndPatchesOnlyTheList) {
    PreparedTaskMutation prepared = prepare(acceptClick(listKey_, 4));
    const auto* written = std::get_if<PreparedTaskMutation::Written>(&prepared.value);
    ASSERT_NE(written, nullptr);
    const std::string expected = "# Chores\n\n- [ ] sweep\n- [x] dust\n- [x] mop\n\nDone soon.\n";
    EXPECT_EQ(test::TempDir::read(file_), expected);
    const auto& outcome = std::get<TaskOutcome::Written>(written->outcome.value);
    EXPECT_EQ(outcome.newContent, expected);
    // The reported file revision is the one now on disk, so a later click is checked against the
    // written file.
    EXPECT_EQ(outcome.fileRevision, VerifiedAtomicFileWriter::readRevision(file_).identity);

    // The new revision: the written text and file revision, the given logical revision, consistent.
    EXPECT_TRUE(written->revision.isInternallyConsistent());
    EXPECT_EQ(*written->revision.sourceArtifact.text, expected);
    // The logical revision passed to prepare, together with the digest of the written text.
    EXPECT_EQ(written->revision.semanticIdentity.contentIdentity, (MarkdownContentIdentity{2, ContentDigest(expected)}));
    EXPECT_EQ(written->revision.sourceArtifact.contentVersion.fileRevision, outcome.fileRevision);
    EXPECT_EQ(*written->revision.semanticArtifact.blockIndex, written->plan.index());

    // The heading and the paragraph stay on the page; only the list travels.
    ASSERT_TRUE(written->patch.has_value());
    EXPECT_EQ(written->patch->transmittedHTMLBlockCount, 1);
    EXPECT_EQ(written->patch->totalBlockCount, 3);
    nlohmann::json blocks = nlohmann::json::parse(written->patch->payload)["blocks"];
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]["key"], index_[0].key);
    EXPECT_FALSE(blocks[0].contains("html"));
    EXPECT_TRUE(blocks[1].contains("html"));
    // The list's content changed, so it travels under a new key. The heading and paragraph keep
    // the keys the page already has.
    EXPECT_NE(blocks[1]["key"], listKey_);
    EXPECT_EQ(blocks[2]["key"], index_[2].key);
    EXPECT_FALSE(blocks[2].contains("html"));
}

TEST_F(TaskMutationPreparationTest, AFileChangedOnDiskIsNotOverwritten) {
    const std::string theirs = "# Chores\n\n- [ ] sweep\n- [ ] dust\n- [x] mop\n\nDone soon. Edited elsewhere.\n";
    // The file is changed on disk after its revision was captured, so the write must be refused.
    dir_.write("tasks.md", theirs);
    PreparedTaskMutation prepared = prepare(acceptClick(listKey_, 4));
    EXPECT_EQ(prepared, (PreparedTaskMutation{PreparedTaskMutation::Failed{{TaskOutcome::Conflict{}}}}));
    // The external edit is left in place.
    EXPECT_EQ(test::TempDir::read(file_), theirs);
    EXPECT_EQ(TaskMutationFailureMessage::message(std::get<PreparedTaskMutation::Failed>(prepared.value).outcome),
              std::optional<std::string>("文件已被外部修改，勾选未写入。已重新载入最新内容。"));
}

TEST_F(TaskMutationPreparationTest, AClickThatNoLongerMapsWritesNothing) {
    struct Case {
        const char* name;
        std::string key;
        std::int64_t line;
    };
    const std::vector<Case> cases = {
        {"line outside the block", listKey_, 7},
        {"unknown key", "0-9", 4},
        {"key of another block", index_[0].key, 4},
    };
    for (const Case& c : cases) {
        bool called = false;
        PreparedTaskMutation prepared =
            prepare(acceptClick(c.key, c.line), [&](auto&&...) { called = true; return TaskOutcome{TaskOutcome::Conflict{}}; });
        EXPECT_EQ(prepared, PreparedTaskMutation{PreparedTaskMutation::RejectedMapping{}}) << c.name;
        EXPECT_FALSE(called) << c.name;
    }
    // An empty accepted index maps nothing.
    AcceptedTaskMutation bare = ledger_.accept(taskIntent(1, 7, listKey_, 4), taskEpoch, {});
    EXPECT_EQ(prepare(bare), PreparedTaskMutation{PreparedTaskMutation::RejectedMapping{}});
    EXPECT_EQ(test::TempDir::read(file_), original_);
}

TEST_F(TaskMutationPreparationTest, TheExecutorsOtherOutcomesComeBackAsFailures) {
    for (const TaskOutcome& outcome :
         {TaskOutcome{TaskOutcome::IoError{"无法识别文件编码"}}, TaskOutcome{TaskOutcome::NotATaskLine{}}}) {
        PreparedTaskMutation prepared = prepare(acceptClick(listKey_, 3), [&](auto&&...) { return outcome; });
        EXPECT_EQ(prepared, PreparedTaskMutation{PreparedTaskMutation::Failed{outcome}});
    }
}

}  // namespace
}  // namespace lirvex
