#pragma once

// Decides, for one reading canvas, which prepared Markdown revision goes into the page and when it
// counts as published. A synchronous state machine: it does no work of its own and calls nothing.
// Every input returns the ordered actions the caller carries out — prepare a request, send a DOM
// command, report how a request ended, release a render payload — and the results of that work
// come back as later inputs, checked against the identities, epochs, tokens and freeze barrier the
// coordinator expects, so late or foreign results are dropped or turned into failures.
//
// One thread at a time (the reader's main thread); no locks, no callbacks.

#include "LirvexCore/reading/MarkdownReadingModel.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace lirvex {

class MarkdownCommitCoordinator final {
public:
    struct PreparingState {
        MarkdownPreparationRequest running;
        std::optional<MarkdownPreparationRequest> latestPending;  // the newest request waiting
        std::optional<PublishedReadingState> previousPublished;    // what the page showed when `running` began
        friend bool operator==(const PreparingState&, const PreparingState&) = default;
    };
    struct ReadyState {
        PreparedMarkdownRevision prepared;
        MarkdownPreparationRequest request;
        std::optional<PublishedReadingState> previousPublished;
        friend bool operator==(const ReadyState&, const ReadyState&) = default;
    };
    struct Application {
        MarkdownPreparationRequest request;
        PreparedMarkdownRevision prepared;
        MarkdownDOMCommand command;  // the command sent for it
        std::optional<PublishedReadingState> previousPublished;
        std::uint64_t freezeBarrier = 0;  // the coordinator's barrier when the command was issued
        friend bool operator==(const Application&, const Application&) = default;
    };
    struct ApplyingState {
        Application application;
        std::optional<MarkdownPreparationRequest> latestPending;
        friend bool operator==(const ApplyingState&, const ApplyingState&) = default;
    };
    struct FrozenState {
        std::optional<CommittedMarkdownRevision> frozenRevision;  // what the page showed when the freeze began
        std::optional<MarkdownExternalCandidate> latestExternal;  // the newest live reload handed back
        bool domDirty = false;  // a command or a recovery was in progress: the page may not show frozenRevision
        friend bool operator==(const FrozenState&, const FrozenState&) = default;
    };
    // The web-content process was replaced; this was the last published revision.
    struct RecoveringState {
        CommittedMarkdownRevision revision;
        friend bool operator==(const RecoveringState&, const RecoveringState&) = default;
    };
    struct EmptyState {
        friend bool operator==(const EmptyState&, const EmptyState&) = default;
    };
    // Final; every input is refused.
    struct TerminatedState {
        friend bool operator==(const TerminatedState&, const TerminatedState&) = default;
    };

    // `ready` exists only inside one preparationCompleted call; the caller never sees it.
    using State = std::variant<PreparingState, ReadyState, ApplyingState, PublishedReadingState, FrozenState,
                               RecoveringState, EmptyState, TerminatedState>;

    struct Action {
        struct Prepare {
            MarkdownPreparationRequest request;
            friend bool operator==(const Prepare&, const Prepare&) = default;
        };
        struct ApplyDOM {
            MarkdownDOMCommand command;
            friend bool operator==(const ApplyDOM&, const ApplyDOM&) = default;
        };
        struct Finish {
            std::uint64_t requestID = 0;
            MarkdownCommitResult result;
            friend bool operator==(const Finish&, const Finish&) = default;
        };
        // The coordinator will never refer to this payload again.
        struct Release {
            MarkdownRenderArtifactHandle handle;
            friend bool operator==(const Release&, const Release&) = default;
        };

        std::variant<Prepare, ApplyDOM, Finish, Release> value;

        static Action prepare(MarkdownPreparationRequest request) { return {Prepare{std::move(request)}}; }
        static Action applyDOM(MarkdownDOMCommand command) { return {ApplyDOM{std::move(command)}}; }
        static Action finish(std::uint64_t requestID, MarkdownCommitResult result) {
            return {Finish{requestID, std::move(result)}};
        }
        static Action release(MarkdownRenderArtifactHandle handle) { return {Release{handle}}; }

        friend bool operator==(const Action&, const Action&) = default;
    };
    using Actions = std::vector<Action>;

    struct FreezeOutcome {
        std::optional<CommittedMarkdownRevision> revision;
        Actions actions;
        friend bool operator==(const FreezeOutcome&, const FreezeOutcome&) = default;
    };

    MarkdownCommitCoordinator(std::optional<MarkdownDocumentEpoch> documentEpoch, std::uint64_t webContentEpoch);
    MarkdownCommitCoordinator(const MarkdownCommitCoordinator&) = delete;
    MarkdownCommitCoordinator& operator=(const MarkdownCommitCoordinator&) = delete;

    Actions submit(const MarkdownPreparationRequest& request);
    Actions preparationCompleted(std::uint64_t requestID, const PreparedMarkdownRevision& prepared);
    // `command` is the value of the applyDOM action the acknowledgement answers.
    Actions receive(const MarkdownDOMAck& ack, const MarkdownDOMCommand& command);
    FreezeOutcome freeze();
    Actions beginRecovery(std::uint64_t webContentEpoch);
    Actions switchDocument(const MarkdownDocumentEpoch& epoch);
    // The file on disk has a new identity but the same content: the published revision follows it.
    bool updateSameDigestFileBaseline(const MarkdownContentVersion& version);
    Actions terminate();

    const State& state() const { return state_; }
    std::uint64_t webContentEpoch() const { return webContentEpoch_; }
    const std::optional<MarkdownDocumentEpoch>& documentEpoch() const { return documentEpoch_; }
    std::uint64_t freezeBarrier() const { return freezeBarrier_; }

    // What the page last confirmed to show, as the base of the next command; none in `frozen`,
    // `recovering`, `empty` and `terminated`.
    static std::optional<PublishedReadingState> lastPublished(const State& state);

private:
    Actions failPreparation(PreparingState preparing, MarkdownCommitResult result, MarkdownRenderArtifactHandle handle);
    Actions beginApplication(ReadyState ready);
    Actions finishApplication(const Application& application, std::optional<MarkdownPreparationRequest> pending,
                              MarkdownCommitResult result, std::optional<PublishedReadingState> after);
    Actions cancelInFlight(MarkdownLifecycleCancellation reason) const;
    void settle(std::optional<MarkdownPreparationRequest> pending, std::optional<PublishedReadingState> base,
                Actions& actions);

    State state_ = EmptyState{};
    std::uint64_t webContentEpoch_ = 0;
    std::optional<MarkdownDocumentEpoch> documentEpoch_;
    std::uint64_t freezeBarrier_ = 0;
    std::uint64_t nextRenderToken_ = 0;  // the last render token issued
};

}  // namespace lirvex
