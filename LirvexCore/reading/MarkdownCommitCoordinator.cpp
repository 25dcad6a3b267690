/*
 * Drives a Markdown render request through preparation, DOM application and publication, answering
 * each input with a list of actions (prepare, apply to the DOM, release an artifact, finish a
 * request) for the caller to carry out. `state_` holds one of the empty, preparing, ready,
 * applying, published, frozen, recovering or terminated states; besides the running request at
 * most one newer request waits as `latestPending`, and a newer submission supersedes it.
 * Preparation results and DOM acknowledgements count only when they match the running request or
 * the issued command; otherwise their artifact is released or they are ignored. Freeze, recovery,
 * document switch and termination each raise `freezeBarrier_`, which makes any command issued
 * before them stale when its acknowledgement arrives.
 */
#include "LirvexCore/reading/MarkdownCommitCoordinator.h"

#include <utility>

namespace lirvex {
namespace {

using Coordinator = MarkdownCommitCoordinator;
using Action = Coordinator::Action;
using Cancellation = MarkdownLifecycleCancellation;

// These messages become the text of the failures built by failure() below.
constexpr std::string_view preparationIdentityMessage = "准备产物身份与请求不一致";
constexpr std::string_view phaseMismatchMessage = "DOM 回执 phase 与命令不一致";
constexpr std::string_view inconsistentPublicationMessage = "发布状态身份不一致";

// Copies the message into an owned string, so the string_view constants above may be passed
// directly.
MarkdownCommitResult failure(MarkdownRenderFailureStage stage, std::string_view message) {
    return MarkdownCommitResult::failed(MarkdownRenderFailure{stage, std::string(message)});
}

// A finish action whose result is a cancellation for the given reason.
Action cancelled(std::uint64_t requestID, Cancellation reason) {
    return Action::finish(requestID, MarkdownCommitResult::cancelled(reason));
}

// Whether the prepared revision answers the running request: same request, a revision whose parts
// agree, made for the request's document, text and parser configuration.
bool answers(const PreparedMarkdownRevision& prepared, std::uint64_t requestID,
             const MarkdownPreparationRequest& request) {
    const CommittedMarkdownRevision& revision = prepared.committedRevision;
    // All four identity checks must hold, so a revision built for an earlier document epoch, text
    // or parser configuration fails preparation instead of being shown.
    return prepared.requestID == requestID && revision.isInternallyConsistent() &&
           revision.semanticIdentity.documentEpoch == request.documentEpoch &&
           revision.sourceArtifact.contentVersion.identity == request.sourceCandidate.contentVersion.identity &&
           revision.semanticIdentity.parserConfiguration == request.parserConfiguration;
}

// The freeze's way of ending a request in flight: a live reload is handed back for the reader to
// show later, anything else is cancelled.
void endForFreeze(const MarkdownPreparationRequest& request, std::optional<MarkdownExternalCandidate>& external,
                  Coordinator::Actions& actions) {
    // The candidate is both reported in the finish action and kept in `external`. When the running
    // and the pending request are both external, the second call overwrites the first, so the
    // pending one is kept.
    if (isExternal(request.origin)) {
        MarkdownExternalCandidate candidate{request.id, request.sourceCandidate};
        actions.push_back(Action::finish(request.id, MarkdownCommitResult::externalized(candidate)));
        external = std::move(candidate);
    } else {
        actions.push_back(cancelled(request.id, Cancellation::freeze));
    }
}

}  // namespace

// With no document epoch given, submit() adopts the epoch of the first request it accepts.
MarkdownCommitCoordinator::MarkdownCommitCoordinator(std::optional<MarkdownDocumentEpoch> documentEpoch,
                                                     std::uint64_t webContentEpoch)
    : webContentEpoch_(webContentEpoch), documentEpoch_(std::move(documentEpoch)) {}

// The published state a new request would build on: kept inside preparing, ready and applying, or
// the state itself when published. Empty, frozen, recovering and terminated give none.
std::optional<PublishedReadingState> MarkdownCommitCoordinator::lastPublished(const State& state) {
    if (auto* preparing = std::get_if<PreparingState>(&state)) return preparing->previousPublished;
    if (auto* ready = std::get_if<ReadyState>(&state)) return ready->previousPublished;
    if (auto* applying = std::get_if<ApplyingState>(&state)) return applying->application.previousPublished;
    if (auto* published = std::get_if<PublishedReadingState>(&state)) return *published;
    return std::nullopt;
}

Coordinator::Actions MarkdownCommitCoordinator::submit(const MarkdownPreparationRequest& request) {
    if (std::holds_alternative<TerminatedState>(state_)) return {cancelled(request.id, Cancellation::terminated)};
    // A mismatched epoch cancels only this request and leaves the state untouched.
    if (!documentEpoch_) documentEpoch_ = request.documentEpoch;
    if (!(request.documentEpoch == *documentEpoch_)) return {cancelled(request.id, Cancellation::documentChanged)};

    if (std::holds_alternative<EmptyState>(state_)) {
        state_ = PreparingState{request, std::nullopt, std::nullopt};
        return {Action::prepare(request)};
    }
    if (auto* published = std::get_if<PublishedReadingState>(&state_)) {
        state_ = PreparingState{request, std::nullopt, std::move(*published)};
        return {Action::prepare(request)};
    }
    if (auto* preparing = std::get_if<PreparingState>(&state_)) {
        Actions actions;
        // Example: request 1 runs and request 2 waits; submitting request 3 finishes 2 as
        // superseded and leaves 3 waiting, while 1 keeps running.
        if (preparing->latestPending) {
            actions.push_back(Action::finish(preparing->latestPending->id, MarkdownCommitResult::superseded()));
        }
        preparing->latestPending = request;
        return actions;
    }
    // The ready state is superseded outright: its artifact is released and the new request starts
    // preparing on the same published base.
    if (auto* ready = std::get_if<ReadyState>(&state_)) {
        Actions actions{Action::release(ready->prepared.renderArtifact),
                        Action::finish(ready->request.id, MarkdownCommitResult::superseded()),
                        Action::prepare(request)};
        state_ = PreparingState{request, std::nullopt, std::move(ready->previousPublished)};
        return actions;
    }
    if (auto* applying = std::get_if<ApplyingState>(&state_)) {
        Actions actions;
        if (applying->latestPending) {
            actions.push_back(Action::finish(applying->latestPending->id, MarkdownCommitResult::superseded()));
        }
        applying->latestPending = request;
        return actions;
    }
    // While frozen, an external request is handed back as a candidate and any other request is
    // cancelled; the state stays frozen.
    if (auto* frozen = std::get_if<FrozenState>(&state_)) {
        Actions actions;
        endForFreeze(request, frozen->latestExternal, actions);
        return actions;
    }
    // recovering
    return {cancelled(request.id, Cancellation::webContentChanged)};
}

Coordinator::Actions MarkdownCommitCoordinator::preparationCompleted(std::uint64_t requestID,
                                                                     const PreparedMarkdownRevision& prepared) {
    // A result for a request that is no longer running (superseded, cancelled, or after the state
    // left preparing) only has its artifact released, since nothing else owns it.
    auto* preparing = std::get_if<PreparingState>(&state_);
    if (!preparing || requestID != preparing->running.id) return {Action::release(prepared.renderArtifact)};

    // Moved out of `state_` because every path below overwrites `state_`.
    PreparingState current = std::move(*preparing);
    if (!answers(prepared, requestID, current.running)) {
        return failPreparation(std::move(current),
                               failure(MarkdownRenderFailureStage::preparation, preparationIdentityMessage),
                               prepared.renderArtifact);
    }
    if (current.latestPending) {
        // A newer request waits: the valid revision would be out of date the moment it is shown.
        Actions actions{Action::release(prepared.renderArtifact),
                        Action::finish(requestID, MarkdownCommitResult::superseded()),
                        Action::prepare(*current.latestPending)};
        // The waiting request becomes the running one on the same published base, with no request
        // pending.
        state_ = PreparingState{std::move(*current.latestPending), std::nullopt, std::move(current.previousPublished)};
        return actions;
    }
    ReadyState ready{prepared, std::move(current.running), std::move(current.previousPublished)};
    // Transient: beginApplication() replaces this ready state with an applying state before
    // returning.
    state_ = ready;
    return beginApplication(std::move(ready));
}

// Releases the artifact and fails the running request, then settle() starts the pending request or
// falls back to the published base.
Coordinator::Actions MarkdownCommitCoordinator::failPreparation(PreparingState preparing, MarkdownCommitResult result,
                                                                MarkdownRenderArtifactHandle handle) {
    Actions actions{Action::release(handle), Action::finish(preparing.running.id, std::move(result))};
    settle(std::move(preparing.latestPending), std::move(preparing.previousPublished), actions);
    return actions;
}

Coordinator::Actions MarkdownCommitCoordinator::beginApplication(ReadyState ready) {
    // Each DOM command gets a fresh token. Recovery and document switches reset it to 0, so the
    // first command afterwards carries token 1.
    ++nextRenderToken_;
    // expectedBaseToken is the render token of the published base's receipt, or none when nothing
    // has been published yet.
    MarkdownDOMCommand command{
        .requestID = ready.request.id,
        .semanticIdentity = ready.prepared.committedRevision.semanticIdentity,
        .webContentEpoch = webContentEpoch_,
        .targetToken = nextRenderToken_,
        .expectedBaseToken = ready.previousPublished
                                 ? std::optional(ready.previousPublished->domPresentation.receipt.renderToken)
                                 : std::nullopt,
        .commandKind = ready.request.commandKind,
        .batchOrdinal = ready.prepared.initialBatchOrdinal,
        .targetPhase = ready.prepared.initialPhase,
        .renderArtifact = ready.prepared.renderArtifact,
    };
    // The barrier is recorded here so receive() can tell whether a lifecycle input has arrived
    // since the command was issued.
    state_ = ApplyingState{Application{std::move(ready.request), std::move(ready.prepared), command,
                                       std::move(ready.previousPublished), freezeBarrier_},
                           std::nullopt};
    return {Action::applyDOM(std::move(command))};
}

Coordinator::Actions MarkdownCommitCoordinator::receive(const MarkdownDOMAck& ack, const MarkdownDOMCommand& command) {
    auto* applying = std::get_if<ApplyingState>(&state_);
    // An acknowledgement for any command but the current one produces no actions; that command's
    // artifact was released when its application ended.
    if (!applying || !(command == applying->application.command)) return {};

    // fallBack finishes the application with the previous published state as the base, so a
    // refused acknowledgement leaves the earlier publication in place.
    ApplyingState current = std::move(*applying);
    const Application& a = current.application;
    auto fallBack = [&](MarkdownCommitResult result) {
        return finishApplication(a, std::move(current.latestPending), std::move(result), a.previousPublished);
    };

    // Anything that makes the command stale — a lifecycle input since it was issued, another
    // process, another revision, or an answer to another command — means the page's content is not
    // known to be what the command built.
    if (a.freezeBarrier != freezeBarrier_ || command.webContentEpoch != webContentEpoch_ ||
        !(command.semanticIdentity == a.prepared.committedRevision.semanticIdentity) ||
        !(ack.semanticIdentity == command.semanticIdentity) || ack.webContentEpoch != command.webContentEpoch ||
        ack.targetToken != command.targetToken || ack.batchOrdinal != command.batchOrdinal) {
        return fallBack(MarkdownCommitResult::cancelled(Cancellation::webContentChanged));
    }
    // Checked in this order: a reported failure fails the request, a base mismatch supersedes it,
    // and a phase other than the target fails it at the domApply stage.
    if (auto* failed = std::get_if<MarkdownDOMAckStatus::Failed>(&ack.status.value)) {
        return fallBack(MarkdownCommitResult::failed(failed->failure));
    }
    if (std::holds_alternative<MarkdownDOMAckStatus::BaseMismatch>(ack.status.value)) {
        return fallBack(MarkdownCommitResult::superseded());
    }
    if (!(ack.phase == command.targetPhase)) {
        return fallBack(failure(MarkdownRenderFailureStage::domApply, phaseMismatchMessage));
    }
    // The receipt combines the command's identity and epoch with the token, phase and batch
    // ordinal the page acknowledged.
    PublishedReadingState published{
        a.prepared.committedRevision,
        MarkdownDOMPresentationState{MarkdownDOMReceipt{command.semanticIdentity, command.webContentEpoch,
                                                        ack.targetToken, ack.phase, ack.batchOrdinal}}};
    if (!published.isInternallyConsistent()) {
        return fallBack(failure(MarkdownRenderFailureStage::domApply, inconsistentPublicationMessage));
    }
    return finishApplication(a, std::move(current.latestPending), MarkdownCommitResult::committed(published),
                             published);
}

// `after` is the new publication on success or the previous one on every fallback; settle() makes
// it the base of a waiting request or the resting state.
Coordinator::Actions MarkdownCommitCoordinator::finishApplication(const Application& application,
                                                                  std::optional<MarkdownPreparationRequest> pending,
                                                                  MarkdownCommitResult result,
                                                                  std::optional<PublishedReadingState> after) {
    Actions actions{Action::release(application.prepared.renderArtifact),
                    Action::finish(application.request.id, std::move(result))};
    settle(std::move(pending), std::move(after), actions);
    return actions;
}

void MarkdownCommitCoordinator::settle(std::optional<MarkdownPreparationRequest> pending,
                                       std::optional<PublishedReadingState> base, Actions& actions) {
    // A waiting request always starts preparing, even after a failure. Otherwise the state rests
    // on the base, or becomes empty when nothing was ever published.
    if (pending) {
        actions.push_back(Action::prepare(*pending));
        state_ = PreparingState{std::move(*pending), std::nullopt, std::move(base)};
    } else if (base) {
        state_ = std::move(*base);
    } else {
        state_ = EmptyState{};
    }
}

// Only builds actions; each caller then replaces `state_`. Frozen, published, empty, recovering
// and terminated states give no actions.
Coordinator::Actions MarkdownCommitCoordinator::cancelInFlight(Cancellation reason) const {
    Actions actions;
    // A running preparation's payload is released when its late result arrives, not here.
    if (auto* preparing = std::get_if<PreparingState>(&state_)) {
        actions.push_back(cancelled(preparing->running.id, reason));
        if (preparing->latestPending) actions.push_back(cancelled(preparing->latestPending->id, reason));
    } else if (auto* ready = std::get_if<ReadyState>(&state_)) {
        actions.push_back(Action::release(ready->prepared.renderArtifact));
        actions.push_back(cancelled(ready->request.id, reason));
    } else if (auto* applying = std::get_if<ApplyingState>(&state_)) {
        actions.push_back(Action::release(applying->application.prepared.renderArtifact));
        actions.push_back(cancelled(applying->application.request.id, reason));
        if (applying->latestPending) actions.push_back(cancelled(applying->latestPending->id, reason));
    }
    return actions;
}

Coordinator::FreezeOutcome MarkdownCommitCoordinator::freeze() {
    // A repeated freeze reports the same revision with no actions, and a terminated coordinator
    // reports nothing; neither raises the barrier.
    if (auto* frozen = std::get_if<FrozenState>(&state_)) return {frozen->frozenRevision, {}};
    if (std::holds_alternative<TerminatedState>(state_)) return {std::nullopt, {}};
    ++freezeBarrier_;

    std::optional<PublishedReadingState> last = lastPublished(state_);
    Actions actions;
    std::optional<MarkdownExternalCandidate> external;
    bool domDirty = false;
    if (auto* preparing = std::get_if<PreparingState>(&state_)) {
        endForFreeze(preparing->running, external, actions);
        if (preparing->latestPending) endForFreeze(*preparing->latestPending, external, actions);
    } else if (auto* ready = std::get_if<ReadyState>(&state_)) {
        actions.push_back(Action::release(ready->prepared.renderArtifact));
        endForFreeze(ready->request, external, actions);
    } else if (auto* applying = std::get_if<ApplyingState>(&state_)) {
        actions.push_back(Action::release(applying->application.prepared.renderArtifact));
        endForFreeze(applying->application.request, external, actions);
        if (applying->latestPending) endForFreeze(*applying->latestPending, external, actions);
        // domDirty is also set for recovery, because the page's content is not known there either.
        domDirty = true;  // the page may have applied part of the command
    } else if (std::holds_alternative<RecoveringState>(state_)) {
        domDirty = true;
    }

    std::optional<CommittedMarkdownRevision> revision;
    if (last) revision = std::move(last->committedRevision);
    // The frozen revision is the last published committed revision, or none when nothing was
    // published.
    state_ = FrozenState{revision, std::move(external), domDirty};
    return {std::move(revision), std::move(actions)};
}

// Called with the new web content epoch; in-flight work is cancelled as webContentChanged and
// render tokens restart.
Coordinator::Actions MarkdownCommitCoordinator::beginRecovery(std::uint64_t webContentEpoch) {
    if (std::holds_alternative<TerminatedState>(state_)) return {};
    ++freezeBarrier_;
    std::optional<PublishedReadingState> last = lastPublished(state_);
    Actions actions = cancelInFlight(Cancellation::webContentChanged);
    webContentEpoch_ = webContentEpoch;
    nextRenderToken_ = 0;
    // From frozen or recovering, lastPublished() gives none, so recovery from those states ends
    // empty and drops the frozen revision and any kept external candidate.
    if (last) {
        state_ = RecoveringState{std::move(last->committedRevision)};
    } else {
        state_ = EmptyState{};
    }
    return actions;
}

// Unlike recovery, no published state survives: the coordinator starts empty on the new epoch.
Coordinator::Actions MarkdownCommitCoordinator::switchDocument(const MarkdownDocumentEpoch& epoch) {
    if (std::holds_alternative<TerminatedState>(state_)) return {};
    ++freezeBarrier_;
    Actions actions = cancelInFlight(Cancellation::documentChanged);
    documentEpoch_ = epoch;
    nextRenderToken_ = 0;
    state_ = EmptyState{};
    return actions;
}

Coordinator::Actions MarkdownCommitCoordinator::terminate() {
    ++freezeBarrier_;
    // An already terminated coordinator yields no actions here, since cancelInFlight() finds
    // nothing in flight.
    Actions actions = cancelInFlight(Cancellation::terminated);
    state_ = TerminatedState{};
    return actions;
}

// Only a published state whose content identity matches takes the new file revision, in place and
// without a new render. In every other state it returns false and nothing changes.
bool MarkdownCommitCoordinator::updateSameDigestFileBaseline(const MarkdownContentVersion& version) {
    auto* published = std::get_if<PublishedReadingState>(&state_);
    if (!published || !(published->committedRevision.sourceArtifact.contentVersion.identity == version.identity)) {
        return false;
    }
    published->committedRevision = published->committedRevision.updatingFileRevision(version.fileRevision);
    return true;
}

}  // namespace lirvex
