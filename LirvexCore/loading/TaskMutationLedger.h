#pragma once

// A ticked or cleared task box on the reading page becomes one write of the Markdown file and a
// re-render. The ledger (a value owned by the reading canvas, used on its main thread) admits
// clicks made on the content now published, numbers them in a queue and later tells whether a
// result still belongs to the page; the preparation (pure, any thread) checks the click against
// the block index it was accepted under, runs the write through an executor and renders the new
// text with a structural patch for the page.

#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"
#include "LirvexCore/canvas/CanvasTaskMessage.h"
#include "LirvexCore/loading/RenderedBlockPlan.h"
#include "LirvexCore/markdown/TaskListWriteBack.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lirvex {

struct TaskMutationIntent {
    std::uint64_t mutationToken = 0;
    MarkdownDocumentEpoch documentEpoch;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t baseRenderToken = 0;
    std::string anchorKey;  // data-lirvex-key of the clicked block
    std::int64_t line = 0;  // source line of the task item
    bool checked = false;   // the new state

    TaskMutationIntent() = default;
    TaskMutationIntent(std::uint64_t mutationToken, MarkdownDocumentEpoch documentEpoch, std::uint64_t webContentEpoch,
                       std::uint64_t baseRenderToken, std::string anchorKey, std::int64_t line, bool checked);
    explicit TaskMutationIntent(const CanvasTaskMessage& message);

    CanvasTaskMessage message() const;
    // The gate the page's message carried.
    CanvasBridgeVersionGate versionGate() const;

    friend bool operator==(const TaskMutationIntent& a, const TaskMutationIntent& b) {
        return a.mutationToken == b.mutationToken && a.documentEpoch == b.documentEpoch &&
               a.webContentEpoch == b.webContentEpoch && a.baseRenderToken == b.baseRenderToken &&
               detail::sameText(a.anchorKey, b.anchorKey) && a.line == b.line && a.checked == b.checked;
    }
};

// Names one box of one page content: a second click on it replaces the first.
struct TaskMutationRecoveryKey {
    MarkdownDocumentEpoch documentEpoch;
    std::uint64_t webContentEpoch = 0;
    std::uint64_t renderToken = 0;
    std::string anchorKey;
    std::int64_t line = 0;

    explicit TaskMutationRecoveryKey(const TaskMutationIntent& intent);

    friend bool operator==(const TaskMutationRecoveryKey& a, const TaskMutationRecoveryKey& b) {
        return a.documentEpoch == b.documentEpoch && a.webContentEpoch == b.webContentEpoch &&
               a.renderToken == b.renderToken && detail::sameText(a.anchorKey, b.anchorKey) && a.line == b.line;
    }
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::TaskMutationRecoveryKey> {
    std::size_t operator()(const lirvex::TaskMutationRecoveryKey& k) const {
        return lirvex::ValueHasher()
            .add(std::hash<lirvex::MarkdownDocumentEpoch>{}(k.documentEpoch))
            .add(k.webContentEpoch)
            .add(k.renderToken)
            .add(k.anchorKey)
            .add(k.line)
            .value();
    }
};

namespace lirvex {

struct AcceptedTaskMutation {
    TaskMutationIntent intent;
    std::uint64_t queueID = 0;
    std::uint64_t lifecycleGeneration = 0;
    MarkdownDocumentEpoch documentEpoch;
    std::vector<RenderedBlockPlan::Entry> acceptedBlockIndex;  // the index the mapping check uses

    friend bool operator==(const AcceptedTaskMutation&, const AcceptedTaskMutation&) = default;
};

struct TaskMutationLedger {
    std::uint64_t lifecycleGeneration = 0;
    std::uint64_t latestQueueID = 0;
    std::unordered_map<TaskMutationRecoveryKey, AcceptedTaskMutation> entries;
    bool needsReloadAfterConflict = false;  // set by the owner after a refused write

    // 1 + the largest mutation token held (1 when empty).
    std::uint64_t nextSyntheticMutationToken() const;

    static CanvasBridgeVersionExpectation expectation(const MarkdownDocumentEpoch& documentEpoch,
                                                      const MarkdownDOMReceipt& receipt,
                                                      std::uint64_t liveWebContentEpoch);
    // The click was made on the content now published, on a page that is not frozen.
    bool admits(const TaskMutationIntent& intent, const std::optional<PublishedReadingState>& state,
                const std::optional<MarkdownDocumentEpoch>& documentEpoch, std::uint64_t liveWebContentEpoch,
                bool isFrozen) const;
    AcceptedTaskMutation accept(const TaskMutationIntent& intent, const MarkdownDocumentEpoch& documentEpoch,
                                std::vector<RenderedBlockPlan::Entry> blockIndex);
    bool accepts(const AcceptedTaskMutation& mutation, const std::optional<MarkdownDocumentEpoch>& documentEpoch,
                 std::uint64_t liveWebContentEpoch, bool isFrozen) const;
    // Accepted, and still the latest click on its box.
    bool isCurrent(const AcceptedTaskMutation& mutation, const std::optional<MarkdownDocumentEpoch>& documentEpoch,
                   std::uint64_t liveWebContentEpoch, bool isFrozen) const;
    void clearEntry(const AcceptedTaskMutation& mutation);
    // Starts a new lifecycle generation; answers the intents that were pending.
    std::vector<TaskMutationIntent> cancelAll();
    // For the last mutation of the current queue: whether a reload is due (then cleared); none for
    // any other mutation.
    std::optional<bool> finishQueue(const AcceptedTaskMutation& mutation);

    friend bool operator==(const TaskMutationLedger&, const TaskMutationLedger&) = default;
};

struct PreparedTaskMutation {
    struct Written {
        TaskListWriteBack::Outcome outcome;  // always the written case
        RenderedBlockPlan plan;
        std::optional<RenderedBlockPatch> patch;  // against the accepted block index
        CommittedMarkdownRevision revision;
        friend bool operator==(const Written&, const Written&) = default;
    };
    // The write-back's ioError, conflict or notATaskLine.
    struct Failed {
        TaskListWriteBack::Outcome outcome;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The block key and line no longer name a task of the accepted content; nothing was written.
    struct RejectedMapping {
        friend bool operator==(const RejectedMapping&, const RejectedMapping&) = default;
    };

    std::variant<Written, Failed, RejectedMapping> value;

    friend bool operator==(const PreparedTaskMutation&, const PreparedTaskMutation&) = default;
};

namespace TaskMutationPreparation {

// (file, expected content, expected revision, line, checked) → outcome; called on the caller's
// thread. In the system it is TaskListWriteBack::toggle.
using Executor = std::function<TaskListWriteBack::Outcome(const std::filesystem::path&, std::string_view,
                                                          const FileRevisionIdentity&, std::int64_t, bool)>;

PreparedTaskMutation prepare(const AcceptedTaskMutation& mutation, const std::filesystem::path& url,
                             const MarkdownSourceArtifact& source, const FileRevisionIdentity& fileRevision,
                             const std::vector<RenderedBlockPlan::Entry>& oldIndex, std::uint64_t logicalRevision,
                             const Executor& executor = TaskListWriteBack::toggle);

}  // namespace TaskMutationPreparation

namespace TaskMutationFailureMessage {

inline constexpr std::string_view missingFileIdentity =
    "此文档来源没有可验证的原始文件身份，已按只读方式打开，勾选未写入。";
// The person's text for a failed write; none for a written outcome and for notATaskLine.
std::optional<std::string> message(const TaskListWriteBack::Outcome& outcome);

}  // namespace TaskMutationFailureMessage
}  // namespace lirvex
