// The commit coordinator under random input sequences (fixed seeds): a driver plays the reader —
// it carries out every action, answers preparations and commands late, twice, wrongly or never,
// and interleaves freezes, recoveries, document switches and baseline refreshes — and checks the
// coordinator's promises after every input and at the end.

#include "CoordinatorScript.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace lirvex {
namespace {

using namespace readingtest;
using Action = Coordinator::Action;

// Plays the reader against one Coordinator with seeded random inputs, and keeps its own model of
// requests, payloads, commands and tokens so that every action list coming back can be checked
// against it.
class CoordinatorModelDriver {
public:
    // The seed fixes the whole input sequence, so a failing seed replays exactly the same steps.
    explicit CoordinatorModelDriver(std::uint64_t seed) : random_(seed) {}

    void run(int steps) {
        // Stops early once a fatal failure is recorded in the current test, so later steps do not
        // pile errors on a broken model.
        for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            randomInput();
        }
        // The reader reports every preparation it was asked for, then closes the canvas.
        while (!pendingPreparations_.empty()) completeOne(0, PreparedFault::none);
        // Terminate must finish whatever is still in flight, so its actions go through observe
        // before checkEnd demands one finish per request and one release per payload.
        observe(coordinator_.terminate());
        checkEnd();
    }

private:
    // Uniform value in [0, n-1]; n must be positive, which is why each caller checks its container
    // for emptiness first.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }

    void randomInput() {
        // The bands over 0..99 are 28 submit, 27 preparation answers, 27 acknowledgements, 4
        // repeated results, 3 freezes, 3 recoveries, 4 document switches and 4 baseline refreshes.
        const auto roll = below(100);
        if (roll < 28) {
            submit();
        } else if (roll < 55) {
            // A random index rather than the oldest, so preparations complete out of order.
            if (!pendingPreparations_.empty()) completeOne(below(pendingPreparations_.size()), randomFault());
        } else if (roll < 82) {
            if (!sentCommands_.empty()) acknowledgeOne();
        } else if (roll < 86) {
            // A result for a request that was already answered, or was never asked for.
            if (!answered_.empty()) handIn(answered_[below(answered_.size())], PreparedFault::none);
        } else if (roll < 89) {
            auto outcome = coordinator_.freeze();
            observe(std::move(outcome.actions));
        } else if (roll < 92) {
            // Commands sent after a recovery must carry this new epoch (checked in observe), and
            // their tokens may start low again.
            webContentEpoch_ += 1;
            startTokenSegment();
            observe(coordinator_.beginRecovery(webContentEpoch_));
        } else if (roll < 96) {
            // Only the load epoch moves, so the driver's document differs from everything
            // submitted earlier.
            documentEpoch_.loadEpoch += 1;
            startTokenSegment();
            observe(coordinator_.switchDocument(documentEpoch_));
        } else {
            refreshBaseline();
        }
        checkState();
    }

    PreparedFault randomFault() {
        // Three rolls in twenty give a faulty revision, one per fault kind; the rest are answered
        // correctly.
        const auto roll = below(20);
        if (roll == 0) return PreparedFault::inconsistent;
        if (roll == 1) return PreparedFault::otherExtensions;
        if (roll == 2) return PreparedFault::otherRequestID;
        return PreparedFault::none;
    }

    void submit() {
        // Identifiers start at 1 and only grow, so each request is recorded once in requests_
        // before the coordinator can ask to prepare it.
        const std::uint64_t id = nextRequest_++;
        // Picks an origin by its integral value 0 to 3.
        auto origin = static_cast<MarkdownRevisionOrigin>(below(4));
        // About one submission in ten names another document, which the coordinator must finish
        // without preparing it.
        auto documentEpoch = below(10) == 0 ? epoch("file:///notes/elsewhere.md", 1) : documentEpoch_;
        MarkdownPreparationRequest request{id, documentEpoch, origin, source(1 + below(4)), parserConfiguration(),
                                           MarkdownDOMCommandKind::set};
        requests_.insert_or_assign(id, request);
        observe(coordinator_.submit(request));
    }

    void completeOne(std::size_t index, PreparedFault fault) {
        auto request = pendingPreparations_[index];
        // The request moves from pending to answered_, where it can later be handed in a second
        // time.
        pendingPreparations_.erase(pendingPreparations_.begin() + static_cast<std::ptrdiff_t>(index));
        answered_.push_back(request);
        handIn(request, fault);
    }

    void handIn(const MarkdownPreparationRequest& request, PreparedFault fault) {
        auto prepared = CoordinatorScript::answer(request, fault);
        // Every hand-in, duplicates included, gets a fresh payload id in handedIn_, and checkEnd
        // requires each id to be released exactly once.
        prepared.renderArtifact = {nextPayload_++};
        // Half the answers start complete, half as prefix(1, 4), so both initial phases reach the
        // commands.
        prepared.initialPhase = below(2) ? MarkdownDOMPresentationPhase::complete()
                                         : MarkdownDOMPresentationPhase::prefix(1, 4);
        handedIn_.insert(prepared.renderArtifact.id);
        observe(coordinator_.preparationCompleted(request.id, prepared));
    }

    void acknowledgeOne() {
        const auto index = below(sentCommands_.size());
        // Any command ever sent may be acknowledged, not only the outstanding one, so stale and
        // repeated answers are exercised.
        const auto command = sentCommands_[index];
        // Most answers arrive once; some are delivered again later.
        if (below(5) != 0) sentCommands_.erase(sentCommands_.begin() + static_cast<std::ptrdiff_t>(index));

        auto status = MarkdownDOMAckStatus::accepted();
        // Roll 0 gives a base mismatch and roll 1 a page failure; any other roll leaves the status
        // accepted. Independently, one answer in ten carries one of AckFault's values 1 to 5.
        const auto roll = below(10);
        if (roll == 0) status = MarkdownDOMAckStatus::baseMismatch();
        if (roll == 1) status = MarkdownDOMAckStatus::failed({MarkdownRenderFailureStage::domApply, "页面失败"});
        const auto fault = below(10) == 0 ? static_cast<AckFault>(1 + below(5)) : AckFault::none;

        // Only an accepted, unfaulted answer to the command the coordinator is applying must
        // publish. expectCommit_ is armed before receive and observe clears it on the Committed
        // finish, so a value left afterwards means nothing was published.
        const bool outstanding = std::holds_alternative<Coordinator::ApplyingState>(coordinator_.state()) &&
                                 std::get<Coordinator::ApplyingState>(coordinator_.state()).application.command == command;
        expectCommit_ = outstanding && fault == AckFault::none && roll > 1 ? std::optional(command.requestID)
                                                                           : std::nullopt;
        observe(coordinator_.receive(CoordinatorScript::acknowledgement(command, status, fault), command));
        EXPECT_FALSE(expectCommit_.has_value()) << "an accepted acknowledgement of the outstanding command of request "
                                                << *expectCommit_ << " published nothing";
        expectCommit_.reset();
    }

    void refreshBaseline() {
        // Content of one of four sources, read with a random file revision from 1000 to 1999, so
        // the identity sometimes matches the published content and sometimes not.
        auto version = source(1 + below(4)).contentVersion.updatingFileRevision(fileRevision(1000 + below(1000)));
        const auto before = coordinator_.state();
        const bool updated = coordinator_.updateSameDigestFileBaseline(version);
        const auto* published = std::get_if<PublishedReadingState>(&before);
        // The refresh must succeed only when the state before was Published and its content
        // identity equals the new version's.
        const bool expected =
            published && published->committedRevision.sourceArtifact.contentVersion.identity == version.identity;
        EXPECT_EQ(updated, expected);
        if (updated) {
            // On success only the committed file revision changes; on failure the state must stay
            // exactly as it was.
            auto after = *published;
            after.committedRevision.sourceArtifact.contentVersion.fileRevision = version.fileRevision;
            EXPECT_EQ(coordinator_.state(), Coordinator::State(after));
        } else {
            EXPECT_EQ(coordinator_.state(), before);
        }
    }

    // Tokens restart after a recovery or a document switch; in between they only grow.
    void startTokenSegment() {
        // The next command and receipt tokens then only have to exceed zero.
        lastCommandToken_ = 0;
        lastReceiptToken_ = 0;
    }

    void observe(Coordinator::Actions actions) {
        for (const auto& action : actions) {
            if (auto* prepare = std::get_if<Action::Prepare>(&action.value)) {
                const auto id = prepare->request.id;
                // A Prepare must carry the submitted request unchanged, must never come for a
                // finished request, and must come at most once per id.
                EXPECT_EQ(prepare->request, requests_.at(id));
                EXPECT_EQ(finishes_[id], 0) << "prepare of finished request " << id;
                EXPECT_TRUE(prepared_.insert(id).second) << "request " << id << " prepared twice";
                pendingPreparations_.push_back(prepare->request);
            } else if (auto* apply = std::get_if<Action::ApplyDOM>(&action.value)) {
                const auto& command = apply->command;
                // A command may only use a payload that was handed in and is not yet released,
                // with no other command outstanding.
                EXPECT_TRUE(handedIn_.count(command.renderArtifact.id)) << "command of an unknown payload";
                EXPECT_FALSE(released_.count(command.renderArtifact.id)) << "command of a released payload";
                EXPECT_FALSE(outstandingCommand_.has_value()) << "two commands outstanding";
                // Tokens strictly increase within a segment: after commands with tokens 1 and 2, a
                // command with token 2 fails here.
                EXPECT_GT(command.targetToken, lastCommandToken_) << "render token went back";
                EXPECT_EQ(command.webContentEpoch, webContentEpoch_);
                lastCommandToken_ = command.targetToken;
                outstandingCommand_ = command.requestID;
                sentCommands_.push_back(command);
            } else if (auto* finish = std::get_if<Action::Finish>(&action.value)) {
                const auto id = finish->requestID;
                EXPECT_TRUE(requests_.count(id)) << "finish of unknown request " << id;
                EXPECT_EQ(++finishes_[id], 1) << "request " << id << " finished twice";
                // Finishing the request whose command is outstanding frees the slot for the next
                // ApplyDOM.
                if (outstandingCommand_ == id) outstandingCommand_.reset();
                if (auto* committed = std::get_if<MarkdownCommitResult::Committed>(&finish->result.value)) {
                    // A publication is valid only while acknowledgeOne has armed expectCommit_ for
                    // this very request.
                    EXPECT_EQ(expectCommit_, std::optional(id)) << "publication without an accepted acknowledgement";
                    expectCommit_.reset();
                    EXPECT_TRUE(committed->state.isInternallyConsistent());
                    const auto token = committed->state.domPresentation.receipt.renderToken;
                    // Published receipt tokens also strictly increase within a segment.
                    EXPECT_GT(token, lastReceiptToken_) << "published render token went back";
                    lastReceiptToken_ = token;
                }
            } else {
                // Any other action is taken to be a Release; std::get throws bad_variant_access if
                // it is not.
                const auto handle = std::get<Action::Release>(action.value).handle.id;
                EXPECT_TRUE(handedIn_.count(handle)) << "release of unknown payload " << handle;
                EXPECT_TRUE(released_.insert(handle).second) << "payload " << handle << " released twice";
            }
        }
    }

    void checkState() {
        const auto& state = coordinator_.state();
        // Ready is treated as a state the coordinator only passes through inside a call, so it
        // must never be visible between inputs.
        EXPECT_FALSE(std::holds_alternative<Coordinator::ReadyState>(state)) << "ready seen between calls";
        if (auto* applying = std::get_if<Coordinator::ApplyingState>(&state)) {
            EXPECT_FALSE(released_.count(applying->application.prepared.renderArtifact.id))
                << "state holds a released payload";
        }
        // The last published state, in whatever state it sits, must be internally consistent.
        if (auto published = Coordinator::lastPublished(state)) {
            EXPECT_TRUE(published->isInternallyConsistent());
        }
    }

    void checkEnd() {
        EXPECT_TRUE(std::holds_alternative<Coordinator::TerminatedState>(coordinator_.state()));
        for (const auto& [id, request] : requests_) {
            // finishes_[id] reads zero for a request that never finished, so the message reports 0
            // finishes.
            EXPECT_EQ(finishes_[id], 1) << "request " << id << " finished " << finishes_[id] << " times";
        }
        // The equality of the two sets means no payload leaked and, together with observe, none
        // was released twice.
        EXPECT_EQ(released_, handedIn_) << "every payload handed in is released exactly once";
    }

    std::mt19937_64 random_;
    Coordinator coordinator_{std::nullopt, initialWebContentEpoch};
    MarkdownDocumentEpoch documentEpoch_ = epoch();
    std::uint64_t webContentEpoch_ = initialWebContentEpoch;
    std::uint64_t nextRequest_ = 1;
    std::uint64_t nextPayload_ = 1;

    // Every request ever submitted, keyed by id, used to compare Prepare actions and to check that
    // each one finished.
    std::map<std::uint64_t, MarkdownPreparationRequest> requests_;
    // Preparations the coordinator asked for that the reader has not answered yet.
    std::vector<MarkdownPreparationRequest> pendingPreparations_;
    // Requests already answered once, kept so their results can be handed in again.
    std::vector<MarkdownPreparationRequest> answered_;
    // Commands sent so far; most leave after their first acknowledgement, some stay to be answered
    // again.
    std::vector<MarkdownDOMCommand> sentCommands_;
    std::set<std::uint64_t> prepared_;
    // Number of Finish actions per request id; it must end at exactly 1 for every submitted
    // request.
    std::map<std::uint64_t, int> finishes_;
    std::set<std::uint64_t> handedIn_;
    std::set<std::uint64_t> released_;
    // The request whose ApplyDOM has not yet been finished; at most one at a time.
    std::optional<std::uint64_t> outstandingCommand_;
    std::optional<std::uint64_t> expectCommit_;
    std::uint64_t lastCommandToken_ = 0;
    std::uint64_t lastReceiptToken_ = 0;
};

// Forty seeds of 250 steps each; the loop stops at the first seed with a failure, so the trace
// names that seed.
TEST(CommitCoordinatorModel, RandomSequencesKeepTheCoordinatorsPromises) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        CoordinatorModelDriver(seed).run(250);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace lirvex
