/*
 * Records annotation rounds and thread replies in the collaboration store and routes them to an
 * agent session through a delivery transport, one piece of work at a time. submit and
 * recoverPending place work on a serial queue, where State::pump takes one item. prepare stores
 * the round or reply and builds a Prepared envelope with a read grant token, and dispatch asks
 * RoutingDecision for a route, updates the task's assignment and hands the envelope to
 * DeliveryAttempts. report then calls the host's didSubmit and the caller's completion. The next
 * item starts only after finishWork, so two pieces of work never overlap even when a delivery
 * finishes later on. The Host callbacks are copied under a mutex on each use, so setHost may
 * replace them while work runs.
 */
#include "LirvexCore/collaboration/CollabDispatcher.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/collaboration/DeliveryAttempts.h"
#include "LirvexCore/collaboration/RoutingContext.h"
#include "LirvexCore/foundation/SerialQueue.h"
#include "LirvexCore/foundation/ULID.h"
#include "LirvexCore/foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>

namespace lirvex {
namespace {

using Assignment = CollabDispatcher::Assignment;
using Outcome = CollabDispatcher::Outcome;

// The most thread context items rendered into a reply's envelope.
constexpr int threadContextLimit = 8;

// A non-UUID identifier is used unchanged as its thread key.
std::string threadIDOf(const Annotation& annotation) {
    return UUID::canonical(annotation.id).value_or(annotation.id);
}

// Seconds since the Unix epoch as a double, the clock used when the constructor is given no `now`.
double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The context is all or nothing: on any rendering failure the reply goes out with no context
// rather than a partial one.
std::vector<nlohmann::json> threadContext(CollabStore& store, const std::string& threadID,
                                          const CollabDataFence& fence) {
    std::vector<nlohmann::json> items;
    try {
        auto rendered = CollabProtocol::renderThreadContext(threadID, store, fence, threadContextLimit);
        for (auto& item : rendered) items.push_back(std::move(item));
    } catch (const std::exception&) {
        // Drops any items already copied before the failure.
        items.clear();
    }
    return items;
}

}  // namespace

CollabDispatcher::Host::Host(std::function<std::set<std::string>()> armedSessionIDs,
                             std::function<bool(const CollabSessionRow&)> isAlive,
                             std::function<std::set<std::string>()> pushableClients,
                             std::map<CollabDeliveryTransport, std::shared_ptr<const DeliveryTransport>> transports,
                             decltype(authorize) authorize, decltype(displayName) displayName,
                             decltype(didSubmit) didSubmit, decltype(log) log)
    : armedSessionIDs(std::move(armedSessionIDs)),
      isAlive(std::move(isAlive)),
      pushableClients(std::move(pushableClients)),
      transports(std::move(transports)),
      authorize(std::move(authorize)),
      displayName(std::move(displayName)),
      didSubmit(std::move(didSubmit)),
      log(std::move(log)) {}

// Shared between the dispatcher and every queued or pending callback through shared_from_this, so
// it outlives the dispatcher while work still refers to it.
struct CollabDispatcher::State : std::enable_shared_from_this<State> {
    // A round or thread reply ready to be routed.
    struct Prepared {
        DeliveryEnvelope envelope;
        std::string docPath;
        // A session the submitter asked for; routing takes it into account and, when it is set, an
        // explicit assignment is written back as a reassignment.
        std::optional<std::string> pinnedSessionID;
        // The agent of the first annotation, passed to routing and remembered as the last picked
        // client.
        std::optional<std::string> pinnedClient;
        // True only for freshly submitted rounds: replies and recovered rounds never write
        // delivery-problem notices.
        bool writeNotice = false;
    };
    struct SubmissionWork {
        Submission submission;
        std::function<void(Outcome)> completion;
    };
    struct RecoveryWork {
        std::int64_t limit = 0;
        std::function<void(std::vector<Outcome>)> completion;
    };
    using Work = std::variant<SubmissionWork, RecoveryWork>;

    std::shared_ptr<AnnotationStore> annotations;
    std::shared_ptr<CollabStore> collab;
    std::function<double()> now;
    // A weak reference, so once the dispatcher drops its queue, enqueue, finishWork and the
    // recovery chain do nothing and their completions are never called.
    std::weak_ptr<SerialQueue> queue;
    mutable std::mutex hostMutex;
    Host host;
    // Only touched on the queue.
    std::deque<Work> pendingWork;
    // Set while one piece of work is in flight; pump refuses to start another until finishWork
    // clears it.
    bool isWorking = false;

    State(std::shared_ptr<AnnotationStore> annotations, std::shared_ptr<CollabStore> collab, Host host,
          std::function<double()> now)
        : annotations(std::move(annotations)), collab(std::move(collab)), now(std::move(now)), host(std::move(host)) {}

    // Returns a copy, so callbacks run outside the lock and a concurrent setHost cannot change
    // them mid-call.
    Host currentHost() const {
        std::lock_guard lock(hostMutex);
        return host;
    }
    void log(const std::string& line) const {
        if (auto h = currentHost(); h.log) h.log(line);
    }

    void enqueue(Work work) {
        auto q = queue.lock();
        if (!q) return;
        // The work is appended on the queue itself, which is why pendingWork needs no lock.
        q->async([self = shared_from_this(), work = std::move(work)]() mutable {
            self->pendingWork.push_back(std::move(work));
            self->pump();
        });
    }

    // Goes on with the next piece of work once the current one has finished, from a fresh turn of
    // the queue so that long runs of immediate outcomes do not nest.
    void finishWork() {
        isWorking = false;
        if (auto q = queue.lock()) q->async([self = shared_from_this()] { self->pump(); });
    }

    void pump() {
        // Called both on every enqueue and after each finish; the guard makes extra calls
        // harmless.
        if (isWorking || pendingWork.empty()) return;
        isWorking = true;
        Work work = std::move(pendingWork.front());
        pendingWork.pop_front();
        auto self = shared_from_this();
        if (auto* submission = std::get_if<SubmissionWork>(&work)) {
            auto completion = std::move(submission->completion);
            // Completion runs before finishWork, so a caller sees its outcome before the next
            // piece of work begins.
            auto finish = [self, completion](const Outcome& outcome) {
                if (completion) completion(outcome);
                self->finishWork();
            };
            // Picks prepare(Round) or prepare(ThreadReply) by the submission's alternative.
            auto prepared = std::visit([&](const auto& s) { return prepare(s); }, submission->submission);
            // A refused or empty submission finishes right away without routing.
            if (auto* outcome = std::get_if<Outcome>(&prepared)) return finish(*outcome);
            return dispatch(std::get<Prepared>(std::move(prepared)), finish);
        }
        auto& recovery = std::get<RecoveryWork>(work);
        recover(recovery.limit, [self, completion = std::move(recovery.completion)](std::vector<Outcome> outcomes) {
            if (completion) completion(std::move(outcomes));
            self->finishWork();
        });
    }

    // --- Preparing

    std::string taskForDocument(const std::string& docPath) {
        // Falls back in order: the document's default round target, then a task created for the
        // document, and, if both throw, a synthetic identifier such as "doc:/a/b.md" that has no
        // row in the store.
        try {
            if (auto target = collab->defaultRoundTarget(docPath)) return *target;
        } catch (const std::exception&) {
        }
        try {
            return collab->ensureDocumentTask(docPath, now());
        } catch (const std::exception&) {
            return "doc:" + docPath;
        }
    }

    // The store refused the submission: nothing is routed.
    Outcome refused(const std::string& taskID, const std::string& docPath, const std::exception& error) {
        // Only taskID and recordError are set; didSubmit is told here because report is never
        // reached for a refused submission.
        log(std::string("[Lirvex] 送出未记账，不派发：") + error.what());
        Outcome outcome;
        outcome.taskID = taskID;
        outcome.recordError = error.what();
        if (auto h = currentHost(); h.didSubmit) h.didSubmit(docPath, outcome);
        return outcome;
    }

    std::string grant(const std::string& roundID, const std::string& docPath, const std::set<std::string>& threads) {
        // The token is a fresh ULID at the current time and is returned even when no authorize
        // callback is set.
        std::string token = ULID(now()).string();
        if (auto h = currentHost(); h.authorize) h.authorize(roundID, docPath, threads, token);
        return token;
    }

    std::variant<Prepared, Outcome> prepare(const Round& round) {
        // An empty round returns an error outcome without calling didSubmit, unlike a refusal by
        // the store.
        if (round.annotations.empty()) {
            Outcome outcome;
            outcome.recordError = "空轮";
            return outcome;
        }
        // Every message of the round is recorded under the first annotation's document path.
        const std::string docPath = round.annotations.front().document.path;
        const std::string taskID = taskForDocument(docPath);
        std::vector<CollabNewMessage> messages;
        std::set<std::string> threads;
        for (const auto& annotation : round.annotations) {
            messages.push_back({ULID(now()), docPath, threadIDOf(annotation),
                                std::string(rawValue(CollabAuthorKind::human)), std::nullopt, std::nullopt,
                                annotation.displayText(), std::nullopt, std::nullopt});
            // The set collapses annotations that share a thread, so the grant lists each thread
            // once.
            threads.insert(threadIDOf(annotation));
        }
        CollabSubmittedRound submitted;
        try {
            // On any exception nothing has been granted yet, and refused reports the store's
            // message.
            submitted = collab->submitRound(taskID, messages, std::nullopt, std::nullopt, now());
        } catch (const std::exception& error) {
            return refused(taskID, docPath, error);
        }
        Prepared prepared;
        prepared.envelope.annotations = round.annotations;
        prepared.envelope.taskID = taskID;
        prepared.envelope.roundID = submitted.roundID;
        prepared.envelope.roundSeq = submitted.roundSeq;
        prepared.envelope.readGrantToken = grant(submitted.roundID, docPath, threads);
        prepared.docPath = docPath;
        prepared.pinnedSessionID = round.pinnedSessionID;
        prepared.pinnedClient = round.annotations.front().agent;
        prepared.writeNotice = true;
        return prepared;
    }

    std::variant<Prepared, Outcome> prepare(const ThreadReply& reply) {
        const std::string docPath = reply.annotation.document.path;
        const std::string threadID = threadIDOf(reply.annotation);
        std::optional<std::string> taskID;
        // A reply joins the task of the thread's first stored message; a lookup failure or an
        // empty thread falls back to the document's task.
        try {
            auto messages = collab->dumpMessagesByThread(threadID);
            if (!messages.empty()) taskID = messages.front().taskID;
        } catch (const std::exception&) {
        }
        if (!taskID) taskID = taskForDocument(docPath);
        CollabSubmittedRound submitted;
        try {
            submitted = collab->replyInThread(*taskID, threadID, docPath, reply.body, reply.replyTo, now());
        } catch (const std::exception& error) {
            return refused(*taskID, docPath, error);
        }
        Prepared prepared;
        prepared.envelope.kind = DeliveryEnvelope::ThreadReply{reply.body};
        prepared.envelope.annotations = {reply.annotation};
        prepared.envelope.taskID = *taskID;
        prepared.envelope.roundID = submitted.roundID;
        prepared.envelope.roundSeq = submitted.roundSeq;
        prepared.envelope.readGrantToken = grant(submitted.roundID, docPath, {threadID});
        CollabDataFence fence;
        prepared.envelope.context = threadContext(*collab, threadID, fence);
        prepared.envelope.fence = fence;
        prepared.docPath = docPath;
        prepared.pinnedSessionID = reply.pinnedSessionID;
        prepared.pinnedClient = reply.annotation.agent;
        prepared.writeNotice = false;
        return prepared;
    }

    // --- Dispatching

    void notice(const Prepared& prepared, const RoutingDecision& decision, CollabProtocol::DeliveryProblem kind) {
        const auto& envelope = prepared.envelope;
        // Without a round or an annotation there is nothing to attach the notice to, so nothing is
        // written.
        if (!envelope.roundID || envelope.annotations.empty()) return;
        nlohmann::json facts = {
            {"round_id", *envelope.roundID},
            {"transport", rawValue(decision.route.transport)},
            {"notice_kind", rawValue(kind)},
            {"assignment", assignmentText(decision.assignment)},
        };
        if (decision.route.provider) facts["target_provider"] = *decision.route.provider;
        if (decision.route.sessionID) facts["target_session"] = *decision.route.sessionID;
        try {
            // The notice goes on the thread of the last annotation; a failure to write it is
            // ignored.
            collab->appendSystemNotice(envelope.taskID, prepared.docPath, threadIDOf(envelope.annotations.back()), "",
                                       true, facts, now());
        } catch (const std::exception&) {
        }
    }

    void dispatch(Prepared prepared, std::function<void(const Outcome&)> completion) {
        Host h = currentHost();
        auto facts = RoutingContext::facts(*collab, prepared.envelope.taskID, now());
        // A host that cannot tell liveness counts no session as alive.
        auto isAlive = [&h](const CollabSessionRow& row) { return h.isAlive ? h.isAlive(row) : false; };
        auto input = RoutingContext::input(prepared.docPath, prepared.pinnedSessionID, prepared.pinnedClient, facts,
                                           h.armedSessionIDs ? h.armedSessionIDs() : std::set<std::string>{}, isAlive);
        auto decision = RoutingDecision::decide(
            input, h.pushableClients ? h.pushableClients() : std::set<std::string>{});

        if (const auto* chosen = std::get_if<Assignment::Explicit>(&decision.assignment.value)) {
            // The store is told only when a holder is being replaced or the submitter pinned a
            // session; a failure to reassign does not stop the delivery.
            if (chosen->replacing || prepared.pinnedSessionID) {
                try {
                    collab->reassignTask(prepared.envelope.taskID, chosen->replacing, chosen->candidate.sessionID,
                                         now());
                } catch (const std::exception&) {
                }
            }
        }
        if (prepared.pinnedClient) {
            try {
                collab->setRuntimeMeta(std::string(CollabStore::lastPickedClientKey), prepared.pinnedClient, now());
            } catch (const std::exception&) {
            }
        }
        // Set after the decision so the envelope tells the transport whether the agent must claim
        // the task.
        prepared.envelope.requiresClaim = decision.assignment.requiresClaim();

        Outcome outcome;
        outcome.taskID = prepared.envelope.taskID;
        outcome.roundID = prepared.envelope.roundID;
        outcome.transport = decision.route.transport;
        outcome.provider = decision.route.provider;
        outcome.sessionID = decision.route.sessionID;
        outcome.assignment = decision.assignment;

        std::optional<CollabDeliveryTransport> tier;
        // Maps the routing transport to the delivery tier; Transport::none leaves no tier.
        switch (decision.route.transport) {
            case Transport::arm: tier = CollabDeliveryTransport::arm; break;
            case Transport::push: tier = CollabDeliveryTransport::push; break;
            case Transport::hook: tier = CollabDeliveryTransport::hookInject; break;
            case Transport::none: break;
        }
        // With no route there is no attempt: a fresh round gets a noTarget notice when a provider
        // was chosen and a notConnected one otherwise, and the outcome is reported at once.
        if (!tier) {
            if (prepared.writeNotice) {
                notice(prepared, decision,
                       decision.route.provider ? CollabProtocol::DeliveryProblem::noTarget
                                               : CollabProtocol::DeliveryProblem::notConnected);
            }
            report(prepared.docPath, outcome, completion);
            return;
        }
        DeliveryTarget target{decision.route.sessionID, decision.route.provider};
        auto self = shared_from_this();
        // Everything the final callback needs is captured by value, since it may run on a later
        // turn of the queue.
        DeliveryAttempts::start(
            attemptContext(), prepared.envelope, target, *tier,
            [self, prepared, decision, outcome, completion](DeliveryAttemptOutcome final) mutable {
                // A confirmed or receipt-awaiting delivery counts as success; any other final case
                // of a fresh round writes an allFailed notice.
                if (prepared.writeNotice && final.kase != DeliveryAttemptOutcome::Case::confirmed &&
                    final.kase != DeliveryAttemptOutcome::Case::awaitingReceipt) {
                    self->notice(prepared, decision, CollabProtocol::DeliveryProblem::allFailed);
                }
                outcome.attempt = final;
                self->report(prepared.docPath, outcome, completion);
            });
    }

    void report(const std::string& docPath, const Outcome& outcome, const std::function<void(const Outcome&)>& completion) {
        // didSubmit always runs before the caller's completion.
        if (auto h = currentHost(); h.didSubmit) h.didSubmit(docPath, outcome);
        completion(outcome);
    }

    DeliveryAttempts::Context attemptContext() {
        DeliveryAttempts::Context context;
        context.queue = queue;
        context.store = collab;
        context.now = now;
        std::weak_ptr<State> weak = shared_from_this();
        // Looks the transport up in the host current at call time, so a later setHost changes the
        // transports of attempts already under way; returns null when the tier is missing or the
        // state is gone.
        context.transport = [weak](CollabDeliveryTransport tier) -> std::shared_ptr<const DeliveryTransport> {
            auto self = weak.lock();
            if (!self) return nullptr;
            Host h = self->currentHost();
            auto found = h.transports.find(tier);
            return found == h.transports.end() ? nullptr : found->second;
        };
        context.log = [weak](const std::string& line) {
            if (auto self = weak.lock()) self->log(line);
        };
        // Retries are scheduled only through the host's scheduleRetry, and are dropped when it is
        // not set.
        context.scheduleRetry = [weak](double at) {
            auto self = weak.lock();
            if (!self) return;
            if (auto h = self->currentHost(); h.scheduleRetry) h.scheduleRetry(at);
        };
        return context;
    }

    // --- Recovery

    void recover(std::int64_t limit, std::function<void(std::vector<Outcome>)> completion) {
        std::vector<CollabStore::UndispatchedRound> rounds;
        try {
            // A failed query is treated as no rounds, so the completion runs at once with no
            // outcomes.
            rounds = collab->undispatchedRounds(limit, now());
        } catch (const std::exception&) {
            rounds.clear();
        }
        auto outcomes = std::make_shared<std::vector<Outcome>>();
        recoverNext(std::make_shared<std::vector<CollabStore::UndispatchedRound>>(std::move(rounds)), 0, outcomes,
                    std::move(completion));
    }

    void recoverNext(std::shared_ptr<std::vector<CollabStore::UndispatchedRound>> rounds, std::size_t index,
                     std::shared_ptr<std::vector<Outcome>> outcomes,
                     std::function<void(std::vector<Outcome>)> completion) {
        // Rounds whose threads resolve to no stored annotation are skipped without an outcome, as
        // are non-UUID thread identifiers and failed lookups.
        for (; index < rounds->size(); ++index) {
            const auto& round = (*rounds)[index];
            std::vector<Annotation> found;
            for (const auto& threadID : round.threadIDs) {
                auto id = UUID::canonical(threadID);
                if (!id) continue;
                auto annotation = annotations->annotationSync(*id);
                if (annotation.ok()) found.push_back(std::move(annotation.value()));
            }
            if (found.empty()) continue;

            std::set<std::string> threads;
            for (const auto& annotation : found) threads.insert(threadIDOf(annotation));
            Prepared prepared;
            prepared.envelope.readGrantToken = grant(round.roundID, round.docPath, threads);
            // A recovered reply keeps only its first annotation; a reply without a stored body is
            // sent as an ordinary round.
            if (round.isThreadReply && round.replyBody) {
                CollabDataFence fence;
                prepared.envelope.kind = DeliveryEnvelope::ThreadReply{*round.replyBody};
                prepared.envelope.context = threadContext(*collab, threadIDOf(found.front()), fence);
                prepared.envelope.fence = fence;
                found.erase(found.begin() + 1, found.end());
            }
            log("[Lirvex] 回收未派发的轮 " + round.roundID + "（" + std::to_string(found.size()) + " 条）");
            prepared.envelope.taskID = round.taskID;
            prepared.envelope.roundID = round.roundID;
            prepared.envelope.roundSeq = round.roundSeq;
            prepared.envelope.annotations = found;
            prepared.docPath = round.docPath;
            prepared.pinnedClient = found.front().agent;
            prepared.writeNotice = false;
            auto self = shared_from_this();
            // Only one recovered round is in flight at a time; the next starts from its
            // completion, and the loop is left by the return below.
            dispatch(std::move(prepared), [self, rounds, index, outcomes, completion](const Outcome& outcome) {
                outcomes->push_back(outcome);
                // The next round starts from a fresh turn of the queue.
                if (auto q = self->queue.lock()) {
                    // The next round runs on a fresh turn of the queue, so a long run of rounds
                    // does not nest.
                    q->async([self, rounds, index, outcomes, completion] {
                        self->recoverNext(rounds, index + 1, outcomes, completion);
                    });
                }
            });
            return;
        }
        // Reached when every remaining round was skipped or when the list is exhausted.
        completion(std::move(*outcomes));
    }
};

// The State learns of its queue only after both exist; until then enqueue would drop work.
CollabDispatcher::CollabDispatcher(std::shared_ptr<AnnotationStore> annotations, std::shared_ptr<CollabStore> collab,
                                   Host host, std::shared_ptr<MonotonicClock> clock, std::function<double()> now)
    : state_(std::make_shared<State>(std::move(annotations), std::move(collab), std::move(host),
                                     now ? std::move(now) : std::function<double()>(systemNow))),
      queue_(std::make_shared<SerialQueue>("lirvex.collab-dispatcher", std::move(clock))) {
    state_->queue = queue_;
}

CollabDispatcher::~CollabDispatcher() {
    // Work already queued finishes; deadlines not yet due are dropped with the queue.
    queue_.reset();
}

CollabDispatcher::Host CollabDispatcher::host() const { return state_->currentHost(); }

void CollabDispatcher::setHost(Host host) {
    // Work already running keeps the copy it took; only later reads see the new host.
    std::lock_guard lock(state_->hostMutex);
    state_->host = std::move(host);
}

void CollabDispatcher::submit(Submission submission, std::function<void(Outcome)> completion) {
    // The completion runs later on the dispatcher's queue, not inside submit.
    state_->enqueue(State::SubmissionWork{std::move(submission), std::move(completion)});
}

void CollabDispatcher::recoverPending(std::int64_t limit, std::function<void(std::vector<Outcome>)> completion) {
    state_->enqueue(State::RecoveryWork{limit, std::move(completion)});
}

// Returns the text written into notices, for example "recommended:" followed by the reason's raw
// value; an unknown alternative gives "none".
std::string CollabDispatcher::assignmentText(const Assignment& assignment) {
    const auto& value = assignment.value;
    if (std::holds_alternative<Assignment::Holder>(value)) return "holder";
    if (std::holds_alternative<Assignment::Explicit>(value)) return "reassigned";
    if (std::holds_alternative<Assignment::Waiting>(value)) return "waiting";
    if (const auto* recommended = std::get_if<Assignment::Recommended>(&value)) {
        return "recommended:" + std::string(rawValue(recommended->reason));
    }
    return "none";
}

}  // namespace lirvex
