#pragma once

// Drives a commit coordinator the way the reader does: it submits requests, hands in prepared
// revisions for them and answers the DOM commands the coordinator sends, and remembers what it made
// so that tests can write the actions they expect from the same values.

#include "ReadingTestValues.h"

#include <cstdint>
#include <map>
#include <optional>

namespace lirvex::readingtest {

using Coordinator = MarkdownCommitCoordinator;
using Actions = Coordinator::Actions;

inline constexpr std::uint64_t initialWebContentEpoch = 7;

// How a prepared revision differs from the one that answers its request.
enum class PreparedFault { none, otherRequestID, inconsistent, otherExtensions, otherText, otherDocument };

// How an acknowledgement differs from the one that answers its command.
enum class AckFault { none, otherToken, otherBatch, otherWebContent, otherIdentity, otherPhase };

// Every request's render payload is named 100 + its identifier.
inline MarkdownRenderArtifactHandle payloadOf(std::uint64_t requestID) { return {100 + requestID}; }

struct CoordinatorScript {
    Coordinator coordinator{std::nullopt, initialWebContentEpoch};
    std::map<std::uint64_t, MarkdownPreparationRequest> requests;
    std::map<std::uint64_t, PreparedMarkdownRevision> prepared;  // the last one handed in, by request
    std::optional<MarkdownDOMCommand> lastCommand;               // of the last applyDOM action

    MarkdownPreparationRequest request(std::uint64_t id, MarkdownRevisionOrigin origin,
                                       const MarkdownDocumentEpoch& documentEpoch) const {
        return {id, documentEpoch, origin, source(id), parserConfiguration(),
                id % 2 ? MarkdownDOMCommandKind::set : MarkdownDOMCommandKind::patch};
    }

    // The revision that answers a request: its text, its document, the request's configuration;
    // the first three of five blocks are mounted by the first command.
    static PreparedMarkdownRevision answer(const MarkdownPreparationRequest& request, PreparedFault fault) {
        PreparedMarkdownRevision result{request.id,
                                        revision(request.documentEpoch, request.sourceCandidate),
                                        payloadOf(request.id), MarkdownDOMPresentationPhase::prefix(3, 5), 0};
        switch (fault) {
            case PreparedFault::none: break;
            case PreparedFault::otherRequestID: result.requestID += 1000; break;
            case PreparedFault::inconsistent:
                result.committedRevision.semanticArtifact.identity.contentIdentity.logicalRevision += 1;
                break;
            case PreparedFault::otherExtensions: {
                auto configuration = request.parserConfiguration;
                configuration.extensions.push_back("autolink");
                result.committedRevision = revision(request.documentEpoch, request.sourceCandidate, configuration);
                break;
            }
            case PreparedFault::otherText:
                result.committedRevision = revision(request.documentEpoch, source(request.id + 50));
                break;
            case PreparedFault::otherDocument: {
                auto other = request.documentEpoch;
                other.loadEpoch += 1;
                result.committedRevision = revision(other, request.sourceCandidate);
                break;
            }
        }
        return result;
    }

    static MarkdownDOMAck acknowledgement(const MarkdownDOMCommand& command, MarkdownDOMAckStatus status,
                                          AckFault fault) {
        MarkdownDOMAck ack{std::move(status),       command.semanticIdentity, command.webContentEpoch,
                           command.targetToken,     command.targetPhase,      command.batchOrdinal,
                           3,                       12.5};
        switch (fault) {
            case AckFault::none: break;
            case AckFault::otherToken: ack.targetToken += 1; break;
            case AckFault::otherBatch: ack.batchOrdinal += 1; break;
            case AckFault::otherWebContent: ack.webContentEpoch += 1; break;
            case AckFault::otherIdentity: ack.semanticIdentity.documentEpoch.loadEpoch += 1; break;
            case AckFault::otherPhase:
                ack.phase = ack.phase.isComplete() ? MarkdownDOMPresentationPhase::prefix(1, 1)
                                                   : MarkdownDOMPresentationPhase::complete();
                break;
        }
        return ack;
    }

    Actions seen(Actions actions) {
        for (const auto& action : actions) {
            if (auto* apply = std::get_if<Coordinator::Action::ApplyDOM>(&action.value)) lastCommand = apply->command;
        }
        return actions;
    }

    Actions submit(std::uint64_t id, MarkdownRevisionOrigin origin = MarkdownRevisionOrigin::initial,
                   const MarkdownDocumentEpoch& documentEpoch = epoch()) {
        auto made = request(id, origin, documentEpoch);
        requests.insert_or_assign(id, made);
        return seen(coordinator.submit(made));
    }

    // The request's preparation ends with the revision that answers it, or one with `fault`.
    Actions complete(std::uint64_t id, PreparedFault fault = PreparedFault::none) {
        auto result = answer(requests.at(id), fault);
        prepared.insert_or_assign(id, result);
        return seen(coordinator.preparationCompleted(id, result));
    }

    Actions acknowledge(MarkdownDOMAckStatus status = MarkdownDOMAckStatus::accepted(),
                        AckFault fault = AckFault::none) {
        return seen(coordinator.receive(acknowledgement(*lastCommand, std::move(status), fault), *lastCommand));
    }
};

}  // namespace lirvex::readingtest
