/*
 * Admits, queues and prepares task-box clicks from the reading page. An intent converts to and
 * from the page's CanvasTaskMessage. The ledger admits it only against the published reading
 * state, then records it under its box's recovery key with a new queue ID and the current
 * lifecycle generation. Later it judges whether that accepted mutation still applies, and
 * cancelAll raises the generation so every earlier acceptance fails those checks. prepare checks
 * the click against the accepted block index, calls the executor to write the file, then renders
 * the written text into a plan, a committed revision and a patch against the old index.
 */
#include "LirvexCore/loading/TaskMutationLedger.h"

#include <algorithm>
#include <utility>

namespace lirvex {

TaskMutationIntent::TaskMutationIntent(std::uint64_t mutationToken, MarkdownDocumentEpoch documentEpoch,
                                       std::uint64_t webContentEpoch, std::uint64_t baseRenderToken,
                                       std::string anchorKey, std::int64_t line, bool checked)
    : mutationToken(mutationToken),
      documentEpoch(std::move(documentEpoch)),
      webContentEpoch(webContentEpoch),
      baseRenderToken(baseRenderToken),
      anchorKey(std::move(anchorKey)),
      line(line),
      checked(checked) {}

// Unpacks the message's version gate field by field; message() and versionGate() build the same
// shape back.
TaskMutationIntent::TaskMutationIntent(const CanvasTaskMessage& message)
    : TaskMutationIntent(message.versionGate.mutationToken,
                         MarkdownDocumentEpoch{message.versionGate.document.documentID,
                                               message.versionGate.document.loadEpoch},
                         message.versionGate.webContentEpoch, message.versionGate.baseRenderToken, message.anchorKey,
                         message.line, message.checked) {}

CanvasBridgeVersionGate TaskMutationIntent::versionGate() const {
    return CanvasBridgeVersionGate{mutationToken, CanvasBridgeDocumentEpoch{documentEpoch.documentID, documentEpoch.loadEpoch},
                                   webContentEpoch, baseRenderToken};
}

CanvasTaskMessage TaskMutationIntent::message() const {
    return CanvasTaskMessage{versionGate(), anchorKey, line, checked};
}

TaskMutationRecoveryKey::TaskMutationRecoveryKey(const TaskMutationIntent& intent)
    : documentEpoch(intent.documentEpoch),
      webContentEpoch(intent.webContentEpoch),
      renderToken(intent.baseRenderToken),
      anchorKey(intent.anchorKey),
      line(intent.line) {}

// Scans every held entry, so an empty ledger gives 1. Tokens of entries already erased by
// clearEntry or cancelAll no longer count, and such a token can be issued again.
std::uint64_t TaskMutationLedger::nextSyntheticMutationToken() const {
    std::uint64_t largest = 0;
    for (const auto& [key, accepted] : entries) largest = std::max(largest, accepted.intent.mutationToken);
    return largest + 1;
}

CanvasBridgeVersionExpectation TaskMutationLedger::expectation(const MarkdownDocumentEpoch& documentEpoch,
                                                               const MarkdownDOMReceipt& receipt,
                                                               std::uint64_t liveWebContentEpoch) {
    // The web content epoch and render token come from the DOM receipt, the content the page was
    // rendered into; the live epoch is passed alongside for the gate to compare.
    return CanvasBridgeVersionExpectation{
        .document = CanvasBridgeDocumentEpoch{documentEpoch.documentID, documentEpoch.loadEpoch},
        .webContentEpoch = receipt.webContentEpoch,
        .liveWebContentEpoch = liveWebContentEpoch,
        .baseRenderToken = receipt.renderToken,
    };
}

bool TaskMutationLedger::admits(const TaskMutationIntent& intent, const std::optional<PublishedReadingState>& state,
                                const std::optional<MarkdownDocumentEpoch>& documentEpoch,
                                std::uint64_t liveWebContentEpoch, bool isFrozen) const {
    // A line below 1, an empty anchor key, a missing state or epoch, or a frozen page refuses the
    // click before any version check.
    if (isFrozen || intent.line < 1 || intent.anchorKey.empty() || !state || !documentEpoch) return false;
    // The published revision must belong to the very document epoch the canvas now holds.
    if (!(state->committedRevision.semanticIdentity.documentEpoch == *documentEpoch)) return false;
    return expectation(*documentEpoch, state->domPresentation.receipt, liveWebContentEpoch)
        .accepts(intent.versionGate());
}

AcceptedTaskMutation TaskMutationLedger::accept(const TaskMutationIntent& intent,
                                                const MarkdownDocumentEpoch& documentEpoch,
                                                std::vector<RenderedBlockPlan::Entry> blockIndex) {
    // Queue IDs start at 1 and grow with each accept. cancelAll does not reset them, so they keep
    // increasing across generations.
    latestQueueID += 1;
    AcceptedTaskMutation accepted{intent, latestQueueID, lifecycleGeneration, documentEpoch, std::move(blockIndex)};
    // insert_or_assign makes a second click on the same box replace the first; the first then
    // fails isCurrent because its token no longer matches.
    entries.insert_or_assign(TaskMutationRecoveryKey(intent), accepted);
    return accepted;
}

bool TaskMutationLedger::accepts(const AcceptedTaskMutation& mutation,
                                 const std::optional<MarkdownDocumentEpoch>& documentEpoch,
                                 std::uint64_t liveWebContentEpoch, bool isFrozen) const {
    // Entries are not consulted here. After cancelAll, the generation check alone makes every
    // earlier mutation fail.
    return mutation.lifecycleGeneration == lifecycleGeneration && documentEpoch &&
           *documentEpoch == mutation.documentEpoch && !isFrozen &&
           liveWebContentEpoch == mutation.intent.webContentEpoch;
}

bool TaskMutationLedger::isCurrent(const AcceptedTaskMutation& mutation,
                                   const std::optional<MarkdownDocumentEpoch>& documentEpoch,
                                   std::uint64_t liveWebContentEpoch, bool isFrozen) const {
    if (!accepts(mutation, documentEpoch, liveWebContentEpoch, isFrozen)) return false;
    auto found = entries.find(TaskMutationRecoveryKey(mutation.intent));
    // Comparing tokens tells this click apart from a later click on the same box that replaced it.
    return found != entries.end() && found->second.intent.mutationToken == mutation.intent.mutationToken;
}

void TaskMutationLedger::clearEntry(const AcceptedTaskMutation& mutation) {
    // Erases whatever the box's key holds, even a later click that replaced this mutation.
    entries.erase(TaskMutationRecoveryKey(mutation.intent));
}

std::vector<TaskMutationIntent> TaskMutationLedger::cancelAll() {
    // Only the generation and the reload flag are reset; the queue ID keeps counting. The returned
    // intents follow the map's iteration order.
    lifecycleGeneration += 1;
    needsReloadAfterConflict = false;
    std::vector<TaskMutationIntent> cancelled;
    cancelled.reserve(entries.size());
    for (auto& [key, accepted] : entries) cancelled.push_back(std::move(accepted.intent));
    entries.clear();
    return cancelled;
}

std::optional<bool> TaskMutationLedger::finishQueue(const AcceptedTaskMutation& mutation) {
    // Example: A is accepted with queue 1 and B with queue 2. finishQueue(A) gives none, while
    // finishQueue(B) gives the flag and resets it to false.
    if (mutation.lifecycleGeneration != lifecycleGeneration || mutation.queueID != latestQueueID) return std::nullopt;
    return std::exchange(needsReloadAfterConflict, false);
}

namespace TaskMutationPreparation {

PreparedTaskMutation prepare(const AcceptedTaskMutation& mutation, const std::filesystem::path& url,
                             const MarkdownSourceArtifact& source, const FileRevisionIdentity& fileRevision,
                             const std::vector<RenderedBlockPlan::Entry>& oldIndex, std::uint64_t logicalRevision,
                             const Executor& executor) {
    const TaskMutationIntent& intent = mutation.intent;
    // The click maps only if one entry carries the anchor key and lists the clicked line among its
    // source lines.
    bool mapped = std::any_of(mutation.acceptedBlockIndex.begin(), mutation.acceptedBlockIndex.end(),
                              [&](const RenderedBlockPlan::Entry& entry) {
                                  return detail::sameText(entry.key, intent.anchorKey) &&
                                         std::find(entry.lineNumbers.begin(), entry.lineNumbers.end(), intent.line) !=
                                             entry.lineNumbers.end();
                              });
    if (!mapped) return {PreparedTaskMutation::RejectedMapping{}};

    // The published source text is passed as the expected content, together with the expected file
    // revision.
    TaskListWriteBack::Outcome outcome = executor(url, *source.text, fileRevision, intent.line, intent.checked);
    const auto* written = std::get_if<TaskListWriteBack::Outcome::Written>(&outcome.value);
    if (!written) return {PreparedTaskMutation::Failed{std::move(outcome)}};

    ContentDigest digest(written->newContent);
    RenderedBlockPlan plan =
        RenderedBlockPlan::render(written->newContent, std::nullopt, mutation.documentEpoch, logicalRevision);
    CommittedMarkdownRevision revision = plan.committedRevision(
        written->newContent, source.metadata, digest, written->fileRevision, mutation.documentEpoch, logicalRevision);
    // The patch may be none, for example when a block lacks its key; the plan and revision are
    // returned regardless.
    std::optional<RenderedBlockPatch> patch = RenderedBlockPatch::make(oldIndex, plan);
    return {PreparedTaskMutation::Written{std::move(outcome), std::move(plan), std::move(patch), std::move(revision)}};
}

}  // namespace TaskMutationPreparation

namespace TaskMutationFailureMessage {

std::optional<std::string> message(const TaskListWriteBack::Outcome& outcome) {
    if (const auto* failure = std::get_if<TaskListWriteBack::Outcome::IoError>(&outcome.value)) {
        // A fixed prefix followed by the I/O failure's own message.
        return "勾选写入失败：" + failure->message;
    }
    if (std::holds_alternative<TaskListWriteBack::Outcome::Conflict>(outcome.value)) {
        // A conflict gets fixed text; every other outcome falls through to none.
        return "文件已被外部修改，勾选未写入。已重新载入最新内容。";
    }
    return std::nullopt;
}

}  // namespace TaskMutationFailureMessage
}  // namespace lirvex
