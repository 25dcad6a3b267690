// The commit coordinator as a table: sequences of inputs, each with the exact list of actions it
// must answer, and the state it leaves. Expected commands, receipts and results are written from
// the test's own requests and prepared revisions, never taken from the coordinator's answers.

#include "CoordinatorScript.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using namespace readingtest;
using Action = Coordinator::Action;
using Origin = MarkdownRevisionOrigin;
using Reason = MarkdownLifecycleCancellation;

// Message expected in a preparation failure when a prepared revision does not answer its request;
// it is compared verbatim.
const std::string identityMismatch = "准备产物身份与请求不一致";
// Message expected in a domApply failure when the acknowledged phase differs from the command's.
const std::string phaseMismatch = "DOM 回执 phase 与命令不一致";

using Expected = std::function<Action(const CoordinatorScript&)>;
using ResultOf = std::function<MarkdownCommitResult(const CoordinatorScript&)>;
using Check = std::function<void(const CoordinatorScript&)>;

// One input of a case with the exact actions it must answer; the expected actions are built from
// the script only after the input ran, so they can refer to a revision prepared in that very step.
struct Step {
    std::string input;  // what the step does, for failure messages
    std::function<Actions(CoordinatorScript&)> run;
    std::vector<Expected> expected;
    // Optional check of the state after the actions matched.
    Check then = {};
};

struct CoordinatorCase {
    std::string name;
    std::vector<Step> steps;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const CoordinatorCase& c, std::ostream* out) { *out << c.name; }

// --- Inputs.

Step submit(std::uint64_t id, std::vector<Expected> expected, Origin origin = Origin::initial,
            MarkdownDocumentEpoch documentEpoch = epoch(), Check then = {}) {
    // Submits request id with the given origin and document epoch; the script records the request
    // so the expected actions can look it up.
    return {"submit " + std::to_string(id),
            [=](CoordinatorScript& s) { return s.submit(id, origin, documentEpoch); }, std::move(expected),
            std::move(then)};
}

Step complete(std::uint64_t id, std::vector<Expected> expected, PreparedFault fault = PreparedFault::none,
              Check then = {}) {
    // Hands in request id's prepared revision, spoiled by fault when one is given.
    return {"prepared " + std::to_string(id), [=](CoordinatorScript& s) { return s.complete(id, fault); },
            std::move(expected), std::move(then)};
}

Step acknowledge(std::vector<Expected> expected, MarkdownDOMAckStatus status = MarkdownDOMAckStatus::accepted(),
                 AckFault fault = AckFault::none, Check then = {}) {
    // Delivers an acknowledgement with the given status and fault, built by the script.
    return {"acknowledgement", [=](CoordinatorScript& s) { return s.acknowledge(status, fault); },
            std::move(expected), std::move(then)};
}

// Freezes and checks the revision the freeze answers: that of `revisionOf` (a request), or none.
Step freeze(std::vector<Expected> expected, std::optional<std::uint64_t> revisionOf, Check then = {}) {
    return {"freeze",
            [=](CoordinatorScript& s) {
                // The revision handed back by the freeze is checked here, apart from the actions
                // the step compares.
                auto outcome = s.coordinator.freeze();
                if (revisionOf) {
                    EXPECT_EQ(outcome.revision, s.prepared.at(*revisionOf).committedRevision) << "frozen revision";
                } else {
                    EXPECT_FALSE(outcome.revision.has_value()) << "frozen revision";
                }
                return outcome.actions;
            },
            std::move(expected), std::move(then)};
}

Step recover(std::uint64_t webContentEpoch, std::vector<Expected> expected, Check then = {}) {
    // Starts a recovery under the given web-content epoch.
    return {"recovery", [=](CoordinatorScript& s) { return s.coordinator.beginRecovery(webContentEpoch); },
            std::move(expected), std::move(then)};
}

Step switchTo(MarkdownDocumentEpoch documentEpoch, std::vector<Expected> expected, Check then = {}) {
    // Switches the coordinator to the given document epoch.
    return {"document switch", [=](CoordinatorScript& s) { return s.coordinator.switchDocument(documentEpoch); },
            std::move(expected), std::move(then)};
}

Step terminate(std::vector<Expected> expected, Check then = {}) {
    return {"terminate", [](CoordinatorScript& s) { return s.coordinator.terminate(); }, std::move(expected),
            std::move(then)};
}

// Refreshes the file baseline with the content of revision `revision` read from file `inode`.
Step baseline(std::uint64_t revision, std::uint64_t inode, bool updated, Check then = {}) {
    return {"baseline refresh",
            [=](CoordinatorScript& s) {
                // The text depends only on revision, so the same revision always yields the same
                // content identity and only the inode varies the file revision.
                auto text = "# Revision " + std::to_string(revision) + "\n";
                EXPECT_EQ(s.coordinator.updateSameDigestFileBaseline(contentVersion(text, revision, fileRevision(inode))),
                          updated);
                // A refresh answers no actions; the step checks only the returned flag and its
                // then.
                return Actions{};
            },
            {}, std::move(then)};
}

// A command the coordinator did not send (another batch of the outstanding one) and its answer.
Step foreignAcknowledgement() {
    return {"acknowledgement of another command",
            [](CoordinatorScript& s) {
                // A copy of the last command sent with the batch ordinal raised by one, so it
                // matches no command the coordinator sent. The step expects no actions.
                auto command = *s.lastCommand;
                command.batchOrdinal += 1;
                return s.coordinator.receive(
                    CoordinatorScript::acknowledgement(command, MarkdownDOMAckStatus::accepted(), AckFault::none),
                    command);
            },
            {}};
}

// --- Expected actions.

Expected prepare(std::uint64_t id) {
    // Resolved when the step is checked, so the request recorded by the script at that time is
    // used.
    return [=](const CoordinatorScript& s) { return Action::prepare(s.requests.at(id)); };
}

Expected release(std::uint64_t id) {
    // The payload handle of request id, as payloadOf derives it.
    return [=](const CoordinatorScript&) { return Action::release(payloadOf(id)); };
}

// The first command of request `id`'s revision.
MarkdownDOMCommand commandFor(const CoordinatorScript& s, std::uint64_t id, std::uint64_t token,
                              std::optional<std::uint64_t> base, std::uint64_t webContentEpoch) {
    // The command is written from the test's own prepared revision: its semantic identity, first
    // batch ordinal and first phase, plus the request's command kind. Token, base and web-content
    // epoch come from the case.
    const auto& prepared = s.prepared.at(id);
    return {id,
            prepared.committedRevision.semanticIdentity,
            webContentEpoch,
            token,
            base,
            s.requests.at(id).commandKind,
            prepared.initialBatchOrdinal,
            prepared.initialPhase,
            payloadOf(id)};
}

Expected apply(std::uint64_t id, std::uint64_t token, std::optional<std::uint64_t> base,
               std::uint64_t webContentEpoch = initialWebContentEpoch) {
    // Expects the first command of request id under token, with base as the expected base token.
    return [=](const CoordinatorScript& s) { return Action::applyDOM(commandFor(s, id, token, base, webContentEpoch)); };
}

// What the page shows once the first command of request `id` was accepted under `token`.
PublishedReadingState shown(const CoordinatorScript& s, std::uint64_t id, std::uint64_t token,
                            std::uint64_t webContentEpoch = initialWebContentEpoch) {
    // The receipt repeats the fields of the accepted command, so the published state is what
    // commandFor sent.
    const auto& prepared = s.prepared.at(id);
    return {prepared.committedRevision,
            {MarkdownDOMReceipt{prepared.committedRevision.semanticIdentity, webContentEpoch, token,
                                prepared.initialPhase, prepared.initialBatchOrdinal}}};
}

Expected finish(std::uint64_t id, ResultOf result) {
    // Expects a Finish of request id whose result is built from the script at check time.
    return [=](const CoordinatorScript& s) { return Action::finish(id, result(s)); };
}

ResultOf superseded() {
    return [](const CoordinatorScript&) { return MarkdownCommitResult::superseded(); };
}
ResultOf cancelled(Reason reason) {
    return [=](const CoordinatorScript&) { return MarkdownCommitResult::cancelled(reason); };
}
ResultOf failed(MarkdownRenderFailureStage stage, std::string message) {
    return [=](const CoordinatorScript&) { return MarkdownCommitResult::failed({stage, message}); };
}
ResultOf committed(std::uint64_t id, std::uint64_t token, std::uint64_t webContentEpoch = initialWebContentEpoch) {
    // The committed result is the state shown after request id's first command was accepted under
    // token.
    return [=](const CoordinatorScript& s) { return MarkdownCommitResult::committed(shown(s, id, token, webContentEpoch)); };
}
ResultOf externalized(std::uint64_t id) {
    return [=](const CoordinatorScript& s) {
        // An externalized result hands back the request id together with the request's own source
        // candidate.
        return MarkdownCommitResult::externalized({id, s.requests.at(id).sourceCandidate});
    };
}

// --- Expected states.

Check isEmpty() {
    return [](const CoordinatorScript& s) {
        // Empty means no published revision and nothing in flight.
        EXPECT_TRUE(std::holds_alternative<Coordinator::EmptyState>(s.coordinator.state()));
    };
}
Check isPublished(std::uint64_t id, std::uint64_t token, std::uint64_t webContentEpoch = initialWebContentEpoch) {
    return [=](const CoordinatorScript& s) {
        // The whole state must equal the published state of request id under token, compared field
        // by field.
        EXPECT_EQ(s.coordinator.state(), Coordinator::State(shown(s, id, token, webContentEpoch)));
    };
}
Check isPreparing(std::uint64_t running, std::optional<std::uint64_t> pending,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> previousShown) {
    return [=](const CoordinatorScript& s) {
        // Running request first, then the waiting request and the previous publication, both left
        // empty unless given.
        Coordinator::PreparingState expected{s.requests.at(running), std::nullopt, std::nullopt};
        if (pending) expected.latestPending = s.requests.at(*pending);
        // previousShown pairs a request id with its token; the receipt always uses the initial
        // web-content epoch.
        if (previousShown) expected.previousPublished = shown(s, previousShown->first, previousShown->second);
        EXPECT_EQ(s.coordinator.state(), Coordinator::State(expected));
    };
}
Check isFrozen(std::optional<std::uint64_t> revisionOf, std::optional<std::uint64_t> external, bool dirty) {
    return [=](const CoordinatorScript& s) {
        // The dirty flag comes from the case: true when a frozen revision or a handed-back live
        // reload is expected.
        Coordinator::FrozenState expected{std::nullopt, std::nullopt, dirty};
        if (revisionOf) expected.frozenRevision = s.prepared.at(*revisionOf).committedRevision;
        // The latest external candidate is the request's source candidate under its id, as
        // externalized results carry it.
        if (external) expected.latestExternal = MarkdownExternalCandidate{*external, s.requests.at(*external).sourceCandidate};
        EXPECT_EQ(s.coordinator.state(), Coordinator::State(expected));
    };
}
Check isRecovering(std::uint64_t revisionOf) {
    return [=](const CoordinatorScript& s) {
        // Recovery keeps only the committed revision of request revisionOf.
        EXPECT_EQ(s.coordinator.state(),
                  Coordinator::State(Coordinator::RecoveringState{s.prepared.at(revisionOf).committedRevision}));
    };
}
Check isTerminated() {
    return [](const CoordinatorScript& s) {
        // The state must be Terminated, with no further detail compared.
        EXPECT_TRUE(std::holds_alternative<Coordinator::TerminatedState>(s.coordinator.state()));
    };
}
Check isApplying(std::uint64_t id, std::optional<std::uint64_t> pending) {
    return [=](const CoordinatorScript& s) {
        // The assertion returns from this lambda when the state is not Applying, so the
        // dereferences below never see a null pointer.
        const auto* applying = std::get_if<Coordinator::ApplyingState>(&s.coordinator.state());
        ASSERT_NE(applying, nullptr);
        EXPECT_EQ(applying->application.request, s.requests.at(id));
        // Only the request and the waiting request are compared; the command itself is checked by
        // the apply action.
        EXPECT_EQ(applying->latestPending.has_value(), pending.has_value());
        if (pending && applying->latestPending) {
            EXPECT_EQ(*applying->latestPending, s.requests.at(*pending));
        }
    };
}
Check barrier(std::uint64_t value, Check also = {}) {
    return [=](const CoordinatorScript& s) {
        // The cases expect the barrier to rise with the first freeze, a recovery, a document
        // switch and each terminate (1 then 2), not with a second freeze of a frozen canvas, and
        // to stay 0 through commits and baseline refreshes.
        EXPECT_EQ(s.coordinator.freezeBarrier(), value) << "freeze barrier";
        if (also) also(s);
    };
}

// Submission, preparation and acceptance of request `id` on a page that shows `base`.
std::vector<Step> commit(std::uint64_t id, std::uint64_t token, std::optional<std::uint64_t> base,
                         std::uint64_t webContentEpoch = initialWebContentEpoch,
                         MarkdownDocumentEpoch documentEpoch = epoch()) {
    // The three steps of one commit: the prepare, the command under token with base, then on
    // acceptance the release of the payload before the committed finish.
    return {submit(id, {prepare(id)}, Origin::initial, documentEpoch),
            complete(id, {apply(id, token, base, webContentEpoch)}),
            acknowledge({release(id), finish(id, committed(id, token, webContentEpoch))})};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    // Concatenates step lists, so cases can be written as commit(...) + commit(...) + further
    // steps.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<CoordinatorCase> coordinatorCases() {
    // A second document with load epoch 1, used for switches and foreign submissions.
    const auto otherDocument = epoch("file:///notes/other.md", 1);
    std::vector<CoordinatorCase> cases = {
        {"the first command carries no base token, the next the committed receipt's token",
         commit(1, 1, std::nullopt) + commit(2, 2, 1) +
             std::vector<Step>{{"nothing", [](CoordinatorScript&) { return Actions{}; }, {},
                                barrier(0, [](const CoordinatorScript& s) {
                                    // After two commits the state is request 2's publication under
                                    // token 2; the barrier is 0 and the document epoch is still
                                    // the initial one.
                                    isPublished(2, 2)(s);
                                    // The document epoch never moved, since no switch happened.
                                    EXPECT_EQ(s.coordinator.documentEpoch(), epoch());
                                })}}},
        {"of the requests that wait only the newest survives",
         {submit(1, {prepare(1)}), submit(2, {}), submit(3, {finish(2, superseded())}, Origin::initial, epoch(),
                                                          isPreparing(1, 3, std::nullopt)),
          complete(1, {release(1), finish(1, superseded()), prepare(3)}, PreparedFault::none,
                   isPreparing(3, std::nullopt, std::nullopt)),
          complete(3, {apply(3, 1, std::nullopt)}, PreparedFault::none, isApplying(3, std::nullopt))}},
        {"a request waiting on an outstanding command runs after the commit",
         {submit(1, {prepare(1)}), complete(1, {apply(1, 1, std::nullopt)}), submit(2, {}),
          submit(3, {finish(2, superseded())}, Origin::initial, epoch(), isApplying(1, 3)),
          acknowledge({release(1), finish(1, committed(1, 1)), prepare(3)}, MarkdownDOMAckStatus::accepted(),
                      AckFault::none, isPreparing(3, std::nullopt, std::pair<std::uint64_t, std::uint64_t>{1, 1})),
          complete(3, {apply(3, 2, 1)})}},
        {"a result for a request that is not running only releases its payload",
         {submit(1, {prepare(1)}), submit(2, {}), complete(2, {release(2)}, PreparedFault::none,
                                                         isPreparing(1, 2, std::nullopt))}},
        {"a submission for another document ends at once; the adopted epoch stays",
         {submit(1, {prepare(1)}),
          submit(2, {finish(2, cancelled(Reason::documentChanged))}, Origin::initial, epoch("file:///notes/plan.md", 2),
                 isPreparing(1, std::nullopt, std::nullopt))}},
        {"an invalid revision with a request waiting fails and the waiting request runs",
         {submit(1, {prepare(1)}), submit(2, {}),
          complete(1, {release(1), finish(1, failed(MarkdownRenderFailureStage::preparation, identityMismatch)),
                       prepare(2)},
                   PreparedFault::inconsistent, isPreparing(2, std::nullopt, std::nullopt))}},
        {"an invalid revision falls back to what the page shows",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{
                 submit(2, {prepare(2)}),
                 complete(2, {release(2), finish(2, failed(MarkdownRenderFailureStage::preparation, identityMismatch))},
                          PreparedFault::otherExtensions, isPublished(1, 1)),
                 // The token counter did not move: the next command carries token 2.
                 submit(3, {prepare(3)}), complete(3, {apply(3, 2, 1)})}},
        {"the same acknowledgement twice is answered once",
         commit(1, 1, std::nullopt) + std::vector<Step>{acknowledge({}, MarkdownDOMAckStatus::accepted(),
                                                                    AckFault::none, isPublished(1, 1))}},
        {"an acknowledgement of another command is ignored",
         {submit(1, {prepare(1)}), complete(1, {apply(1, 1, std::nullopt)}), foreignAcknowledgement(),
          acknowledge({release(1), finish(1, committed(1, 1))})}},
        {"a base mismatch supersedes and the waiting request runs on the previous base",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{submit(2, {prepare(2)}), complete(2, {apply(2, 2, 1)}), submit(3, {}),
                               acknowledge({release(2), finish(2, superseded()), prepare(3)},
                                           MarkdownDOMAckStatus::baseMismatch(), AckFault::none,
                                           isPreparing(3, std::nullopt, std::pair<std::uint64_t, std::uint64_t>{1, 1})),
                               complete(3, {apply(3, 3, 1)})}},
        {"a phase other than the command's fails the request",
         {submit(1, {prepare(1)}), complete(1, {apply(1, 1, std::nullopt)}),
          acknowledge({release(1), finish(1, failed(MarkdownRenderFailureStage::domApply, phaseMismatch))},
                      MarkdownDOMAckStatus::accepted(), AckFault::otherPhase, isEmpty())}},
        {"the page's own failure ends the request unchanged",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{submit(2, {prepare(2)}), complete(2, {apply(2, 2, 1)}),
                               acknowledge({release(2), finish(2, failed(MarkdownRenderFailureStage::payload,
                                                                         "载荷无法解析"))},
                                           MarkdownDOMAckStatus::failed({MarkdownRenderFailureStage::payload,
                                                                         "载荷无法解析"}),
                                           AckFault::none, isPublished(1, 1))}},
        {"a freeze while applying a live reload hands it back and cancels the waiting snapshot",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{
                 submit(2, {prepare(2)}, Origin::liveReload), complete(2, {apply(2, 2, 1)}),
                 submit(3, {}, Origin::editorSnapshot),
                 freeze({release(2), finish(2, externalized(2)), finish(3, cancelled(Reason::freeze))}, 1,
                        barrier(1, isFrozen(1, 2, true))),
                 acknowledge({}),
                 complete(3, {release(3)}),
                 freeze({}, 1, barrier(1, isFrozen(1, 2, true))),
                 submit(4, {finish(4, externalized(4))}, Origin::liveReload, epoch(), isFrozen(1, 4, true)),
                 submit(5, {finish(5, cancelled(Reason::freeze))}, Origin::initial),
                 submit(6, {finish(6, cancelled(Reason::freeze))}, Origin::taskWriteBack),
                 submit(7, {finish(7, cancelled(Reason::documentChanged))}, Origin::liveReload, otherDocument,
                        isFrozen(1, 4, true))}},
        {"a freeze while preparing keeps the newest live reload and a clean page",
         {submit(1, {prepare(1)}, Origin::liveReload), submit(2, {}, Origin::liveReload),
          freeze({finish(1, externalized(1)), finish(2, externalized(2))}, std::nullopt,
                 barrier(1, isFrozen(std::nullopt, 2, false))),
          complete(1, {release(1)})}},
        {"a freeze of an empty canvas",
         {freeze({}, std::nullopt, barrier(1, isFrozen(std::nullopt, std::nullopt, false)))}},
        {"recovery keeps the published revision until another document is opened; tokens start again",
         commit(1, 1, std::nullopt) + commit(2, 2, 1) +
             std::vector<Step>{
                 recover(8, {}, barrier(1, [](const CoordinatorScript& s) {
                             // Recovery keeps request 2's committed revision and adopts
                             // web-content epoch 8; the barrier is 1.
                             isRecovering(2)(s);
                             EXPECT_EQ(s.coordinator.webContentEpoch(), 8u);
                         })),
                 submit(3, {finish(3, cancelled(Reason::webContentChanged))}),
                 switchTo(otherDocument, {}, barrier(2, [=](const CoordinatorScript& s) {
                              // The switch leaves the state empty and adopts the other document;
                              // the barrier reaches 2, and the commit after it starts again at
                              // token 1 with no base under epoch 8.
                              isEmpty()(s);
                              EXPECT_EQ(s.coordinator.documentEpoch(), otherDocument);
                          }))} +
             commit(4, 1, std::nullopt, 8, otherDocument)},
        {"recovery while applying cancels the command and the waiting request",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{submit(2, {prepare(2)}), complete(2, {apply(2, 2, 1)}), submit(3, {}),
                               recover(9, {release(2), finish(2, cancelled(Reason::webContentChanged)),
                                           finish(3, cancelled(Reason::webContentChanged))},
                                       isRecovering(1)),
                               acknowledge({}, MarkdownDOMAckStatus::accepted(), AckFault::none, isRecovering(1)),
                               freeze({}, std::nullopt, barrier(2, isFrozen(std::nullopt, std::nullopt, true)))}},
        {"recovery from a freeze drops the frozen revision and candidate; the next command has no base",
         commit(1, 1, std::nullopt) +
             std::vector<Step>{freeze({}, 1), submit(2, {finish(2, externalized(2))}, Origin::liveReload),
                               recover(9, {}, barrier(2, isEmpty()))} +
             commit(3, 1, std::nullopt, 9)},
        {"recovery before anything was published",
         std::vector<Step>{submit(1, {prepare(1)}), recover(8, {finish(1, cancelled(Reason::webContentChanged))}, isEmpty()),
          complete(1, {release(1)})} +
             commit(2, 1, std::nullopt, 8)},
        {"a document switch while preparing cancels running and waiting, releasing nothing",
         std::vector<Step>{submit(1, {prepare(1)}), submit(2, {}),
          switchTo(otherDocument,
                   {finish(1, cancelled(Reason::documentChanged)), finish(2, cancelled(Reason::documentChanged))},
                   barrier(1, isEmpty())),
          complete(1, {release(1)}), submit(3, {finish(3, cancelled(Reason::documentChanged))})} +
             commit(4, 1, std::nullopt, initialWebContentEpoch, otherDocument)},
        {"a document switch after commits starts the tokens again",
         commit(1, 1, std::nullopt) + commit(2, 2, 1) + std::vector<Step>{switchTo(otherDocument, {})} +
             commit(3, 1, std::nullopt, initialWebContentEpoch, otherDocument)},
        {"a baseline refresh follows the file only for the published content",
         {baseline(1, 500, false), submit(1, {prepare(1)}), baseline(1, 500, false),
          complete(1, {apply(1, 1, std::nullopt)}), acknowledge({release(1), finish(1, committed(1, 1))}),
          baseline(2, 500, false, isPublished(1, 1)),
          baseline(1, 500, true, [](const CoordinatorScript& s) {
              // Only the third refresh succeeds: the first two come before any publication, and
              // revision 2's text differs from the published revision 1.
              auto expected = shown(s, 1, 1);
              expected.committedRevision = expected.committedRevision.updatingFileRevision(fileRevision(500));
              EXPECT_EQ(s.coordinator.state(), Coordinator::State(expected));
              // The refresh does not raise the barrier.
              EXPECT_EQ(s.coordinator.freezeBarrier(), 0u);
          }),
          // The refreshed revision is the base of the next command as before.
          submit(2, {prepare(2)}), complete(2, {apply(2, 2, 1)})}},
        {"termination ends everything in flight; afterwards every input is refused",
         {submit(1, {prepare(1)}), complete(1, {apply(1, 1, std::nullopt)}), submit(2, {}),
          terminate({release(1), finish(1, cancelled(Reason::terminated)), finish(2, cancelled(Reason::terminated))},
                    barrier(1, isTerminated())),
          terminate({}, barrier(2, isTerminated())),
          submit(3, {finish(3, cancelled(Reason::terminated))}, Origin::liveReload, otherDocument),
          acknowledge({}), freeze({}, std::nullopt), recover(9, {}), switchTo(otherDocument, {}),
          complete(3, {release(3)}), baseline(1, 500, false, barrier(2, [](const CoordinatorScript& s) {
              // The recovery and the switch sent after termination were refused, so both epochs
              // keep their initial values.
              isTerminated()(s);
              EXPECT_EQ(s.coordinator.documentEpoch(), epoch());
              EXPECT_EQ(s.coordinator.webContentEpoch(), initialWebContentEpoch);
          }))}},
    };

    // Every way a prepared revision can fail to answer its request.
    for (auto [fault, name] : {std::pair{PreparedFault::otherRequestID, "another request identifier"},
                               std::pair{PreparedFault::inconsistent, "an inconsistent revision"},
                               std::pair{PreparedFault::otherExtensions, "another extension list"},
                               std::pair{PreparedFault::otherText, "another text"},
                               std::pair{PreparedFault::otherDocument, "another load epoch"}}) {
        // Each fault releases the payload, fails the request at the preparation stage with the
        // identity message, and leaves the canvas empty.
        cases.push_back({std::string("a prepared revision with ") + name + " fails its request",
                         {submit(1, {prepare(1)}),
                          complete(1,
                                   {release(1),
                                    finish(1, failed(MarkdownRenderFailureStage::preparation, identityMismatch))},
                                   fault, isEmpty())}});
    }
    // Every way an acknowledgement can be stale.
    for (auto [fault, name] : {std::pair{AckFault::otherToken, "another target token"},
                               std::pair{AckFault::otherBatch, "another batch ordinal"},
                               std::pair{AckFault::otherWebContent, "another web-content epoch"},
                               std::pair{AckFault::otherIdentity, "another semantic identity"}}) {
        // Each stale acknowledgement releases the payload and cancels request 2 as web-content
        // changed, leaving request 1's publication in place.
        cases.push_back({std::string("an acknowledgement with ") + name + " falls back to the published state",
                         commit(1, 1, std::nullopt) +
                             std::vector<Step>{
                                 submit(2, {prepare(2)}), complete(2, {apply(2, 2, 1)}),
                                 acknowledge({release(2), finish(2, cancelled(Reason::webContentChanged))},
                                             MarkdownDOMAckStatus::accepted(), fault, isPublished(1, 1))}});
    }
    return cases;
}

class CommitCoordinatorTable : public ::testing::TestWithParam<CoordinatorCase> {};

// Replays each case on a fresh script and compares the whole action list, in order, with the
// expected one.
TEST_P(CommitCoordinatorTable, InputSequenceGivesExactActions) {
    CoordinatorScript script;
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.input);
        const Actions actual = step.run(script);
        Actions expected;
        // The expected actions are built only after the input ran, so they see the revisions and
        // commands this step created.
        for (const auto& e : step.expected) expected.push_back(e(script));
        // An assertion here returns from the test at the first mismatching step.
        ASSERT_EQ(actual, expected);
        if (step.then) step.then(script);
        // Failures from the state check also stop the case, so later steps do not report follow-on
        // errors.
        if (HasFailure()) return;
    }
}

// Test names come from the case names in camel case with every non-alphanumeric character dropped;
// "the page's own failure" begins "ThePageSOwnFailure". Names must stay distinct after this.
INSTANTIATE_TEST_SUITE_P(Sequences, CommitCoordinatorTable, ::testing::ValuesIn(coordinatorCases()),
                         [](const ::testing::TestParamInfo<CoordinatorCase>& info) {
                             std::string name;
                             bool upper = true;
                             for (char c : info.param.name) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                                     upper = false;
                                 } else {
                                     upper = true;
                                 }
                             }
                             return name;
                         });

}  // namespace

// Actions and cases in failure messages.
void PrintTo(const MarkdownCommitCoordinator::Action& action, std::ostream* out) {
    // Lets gtest print the actual and expected action lists when the table's comparison fails.
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, MarkdownCommitCoordinator::Action::Prepare>) {
                *out << "prepare(" << a.request.id << ")";
            } else if constexpr (std::is_same_v<A, MarkdownCommitCoordinator::Action::ApplyDOM>) {
                *out << "applyDOM(request " << a.command.requestID << ", web content " << a.command.webContentEpoch
                     << ", token " << a.command.targetToken << ", base ";
                // A missing base token prints as "none", which is the case for a page that shows
                // nothing yet.
                if (a.command.expectedBaseToken) {
                    *out << *a.command.expectedBaseToken;
                } else {
                    *out << "none";
                }
                *out << ", payload " << a.command.renderArtifact.id << ")";
            } else if constexpr (std::is_same_v<A, MarkdownCommitCoordinator::Action::Finish>) {
                // The name is picked by the result variant's index, so this list follows the order
                // the code assumes for its alternatives.
                static const char* const results[] = {"committed", "externalized", "cancelled", "failed", "superseded"};
                *out << "finish(" << a.requestID << ", " << results[a.result.value.index()];
                // The cancellation reason is printed as its integral value.
                if (auto* c = std::get_if<MarkdownCommitResult::Cancelled>(&a.result.value)) {
                    *out << " " << static_cast<int>(c->reason);
                }
                if (auto* f = std::get_if<MarkdownCommitResult::Failed>(&a.result.value)) *out << " " << f->failure.message;
                if (auto* c = std::get_if<MarkdownCommitResult::Committed>(&a.result.value)) {
                    *out << " token " << c->state.domPresentation.receipt.renderToken;
                }
                *out << ")";
            } else {
                *out << "release(" << a.handle.id << ")";
            }
        },
        action.value);
}

}  // namespace lirvex
