// The reader's side of a Markdown document's road to the page, for the browser test: one JSON
// request per line on standard input, one JSON answer per line on standard output.
//
// Every revision reaches the page the way the reader sends it: a request to the commit coordinator,
// whose applyDOM action goes through the DOM command bridge, and the page's answer, decoded by the
// bridge for that command, back to the coordinator. The session prepares each revision before it
// submits it, because the kind of command that shows it (a patch or a whole "set") follows from
// the render; the coordinator's prepare action hands it in. The tail's "append" batches are
// numbered by the DOM command sequencer, whose base is the token the coordinator committed.
// Requests are numbered 1, 2, … in the order the session submits them, and each request's render
// payload handle carries its number.
//
//   lirvex_pipeline_session FILE
//   {"op":"open"}    reads FILE through the load pipeline and answers {"call": the "set" command of
//                    the first screen, "firstBatchBytes", "prefixBlocks", "totalBlocks"}
//   {"op":"ack","answer":A}  takes the page's answer to the command in flight; answers the next tail
//                    batch as {"call": an "append" command, "budget", "encodedBytes"} (the budget
//                    adapted to A's apply time), or {"done": true}. An answer to the first command of a
//                    revision also carries what the coordinator did with it: "finished" (a list of
//                    {"requestID", "result"}), "released" (render payload handles) and "state"
//   {"op":"oneShot"} answers {"html": the whole text rendered at once}
//   {"op":"reload"}  reads FILE again and answers {"call": a "patch" command, or a "set" when a
//                    patch would resend too much, "transmitted", "total"}
//   {"op":"task","message":M}  takes the page's lirvexTask message and answers {"admitted",
//                    "outcome": "written" | "conflict" | "ioError" | "notATaskLine" | "rejectedMapping",
//                    "message": the person's text or null, "call": the patch after a write}
//   {"op":"anchor"}  answers {"capture": the call that asks the page for its visual anchor}
//   {"op":"anchor","answer":A}  takes the page's answer to that call and answers the reading
//                    position in the revision shown: {"line", "exact", "baseline", "scroll": the
//                    call that shows it again}
//   {"op":"state"}   answers {"state": the coordinator's state}
//
// A result is "committed", "superseded", "externalized", {"failed": {"stage", "message"}} or
// {"cancelled": reason}; a state is {"case": its name}, and for "published" also "renderToken"
// (decimal text) and "logicalRevision" of what it publishes.
//
// The page is web-content epoch 1; the document is "pipeline-doc", load epoch 1.
#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <string>

namespace {

using namespace lirvex;
namespace S = CanvasBridgeScript;
using nlohmann::json;

const MarkdownDocumentEpoch documentEpoch{"pipeline-doc", 1};
constexpr std::uint64_t webContentEpoch = 1;
const CanvasLayoutContext pageLayout{.viewportWidth = 900, .scale = 1.0, .typographyVersion = 1};

json argumentsJSON(const CanvasBridgeValue::Object& arguments) {
    return json::parse(*CanvasBridgeValue::object(arguments).jsonText());
}

json callJSON(const MarkdownDOMCommand& command, const std::string& payload, std::int64_t blockCount) {
    auto arguments = MarkdownDOMBridge::arguments(command, blockCount, std::nullopt, false, 0);
    return {{"body", S::applyDOMCommandBody()},
            {"arguments", {{"command", argumentsJSON(arguments)}, {"payload", payload}}}};
}

json resultJSON(const MarkdownCommitResult& result) {
    static const char* stages[] = {"preparation", "payload", "domApply", "recovery"};
    static const char* reasons[] = {"freeze", "documentChanged", "webContentChanged", "terminated"};
    return std::visit(
        [](const auto& r) -> json {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, MarkdownCommitResult::Committed>) {
                return "committed";
            } else if constexpr (std::is_same_v<T, MarkdownCommitResult::Externalized>) {
                return "externalized";
            } else if constexpr (std::is_same_v<T, MarkdownCommitResult::Cancelled>) {
                return {{"cancelled", reasons[static_cast<int>(r.reason)]}};
            } else if constexpr (std::is_same_v<T, MarkdownCommitResult::Failed>) {
                return {{"failed", {{"stage", stages[static_cast<int>(r.failure.stage)]}, {"message", r.failure.message}}}};
            } else {
                return "superseded";
            }
        },
        result.value);
}

json stateJSON(const MarkdownCommitCoordinator::State& state) {
    static const char* names[] = {"preparing", "ready", "applyingDOM", "published",
                                  "frozen", "recovering", "empty", "terminated"};
    json out{{"case", names[state.index()]}};
    if (const auto* published = std::get_if<PublishedReadingState>(&state)) {
        out["renderToken"] = std::to_string(published->domPresentation.receipt.renderToken);
        out["logicalRevision"] = published->committedRevision.semanticIdentity.contentIdentity.logicalRevision;
    }
    return out;
}

class Session {
public:
    explicit Session(std::filesystem::path file) : file_(std::move(file)) {}

    json handle(const json& request) {
        const std::string op = request.at("op");
        if (op == "open") return open();
        if (op == "ack") return acknowledge(request.at("answer"));
        if (op == "oneShot") return {{"html", RenderedBlockPlan::render(*shown().sourceArtifact.text, std::nullopt,
                                                                        documentEpoch, revisionNumber_).fullHTML()}};
        if (op == "reload") return reload();
        if (op == "task") return task(request.at("message"));
        if (op == "anchor") return request.contains("answer") ? anchor(request.at("answer")) : captureCall();
        if (op == "state") return {{"state", stateJSON(coordinator_.state())}};
        throw std::runtime_error("unknown op " + op);
    }

private:
    const CommittedMarkdownRevision& shown() const { return published_->committedRevision; }

    // A new revision, prepared here and shown through the coordinator.
    json show(MarkdownRevisionOrigin origin, MarkdownDOMCommandKind kind, const MarkdownDOMPresentationPhase& phase,
              const CommittedMarkdownRevision& revision, const std::string& payload, std::int64_t blockCount) {
        const std::uint64_t id = ++lastRequestID_;
        const MarkdownPreparationRequest request{id, documentEpoch, origin, revision.sourceArtifact,
                                                 MarkdownRenderer::parserConfiguration(), kind};
        prepared_.insert_or_assign(id, Prepared{{id, revision, {id}, phase, 0}, payload, blockCount});
        json out{{"finished", json::array()}, {"released", json::array()}};
        carryOut(coordinator_.submit(request), out);
        return out;
    }

    // Does what the coordinator asks, in order.
    void carryOut(const MarkdownCommitCoordinator::Actions& actions, json& out) {
        for (const auto& action : actions) {
            if (const auto* prepare = std::get_if<MarkdownCommitCoordinator::Action::Prepare>(&action.value)) {
                auto ready = prepared_.extract(prepare->request.id);
                if (ready.empty()) throw std::runtime_error("nothing prepared for the request");
                payloads_.insert_or_assign(ready.mapped().revision.renderArtifact.id,
                                           std::pair(ready.mapped().payload, ready.mapped().blockCount));
                carryOut(coordinator_.preparationCompleted(prepare->request.id, ready.mapped().revision), out);
            } else if (const auto* apply = std::get_if<MarkdownCommitCoordinator::Action::ApplyDOM>(&action.value)) {
                const auto& [payload, blockCount] = payloads_.at(apply->command.renderArtifact.id);
                inFlight_ = apply->command;
                inFlightIsRevision_ = true;
                out["call"] = callJSON(apply->command, payload, blockCount);
            } else if (const auto* finish = std::get_if<MarkdownCommitCoordinator::Action::Finish>(&action.value)) {
                out["finished"].push_back({{"requestID", finish->requestID}, {"result", resultJSON(finish->result)}});
            } else if (const auto* release = std::get_if<MarkdownCommitCoordinator::Action::Release>(&action.value)) {
                payloads_.erase(release->handle.id);
                out["released"].push_back(release->handle.id);
            }
        }
    }

    // The next tail batch of the revision the page shows.
    json append(std::int64_t ordinal, const MarkdownDOMPresentationPhase& phase, const CommittedMarkdownRevision& revision,
                const std::string& payload, std::int64_t blockCount) {
        auto command = sequencer_.makeCommand(MarkdownDOMCommandKind::append, revision.semanticIdentity, webContentEpoch,
                                              ordinal, phase, inFlight_);
        if (!command) throw std::runtime_error(std::string(MarkdownReadingFailureMessage::outOfOrderDOMBatch));
        inFlight_ = command;
        inFlightIsRevision_ = false;
        pending_ = revision;
        return callJSON(*command, payload, blockCount);
    }

    json open() {
        document_ = MarkdownLoadPipeline::prepare({file_, std::nullopt, nullptr}, documentEpoch, revisionNumber_,
                                                  MarkdownTailBatchPolicy::firstBatchByteBudget, 80,
                                                  MarkdownTailBatchPolicy::maximumPrefixBlockCount);
        tail_ = MarkdownLoadPipeline::prepareTail(document_->committedRevision, document_->prefixBlockCount);
        total_ = static_cast<std::int64_t>(tail_->committedRevision.semanticArtifact.blockIndex->size());
        mounted_ = document_->firstBatch.blockCount;
        const auto& batch = document_->firstBatch;
        json answer = show(MarkdownRevisionOrigin::initial, MarkdownDOMCommandKind::set,
                           MarkdownTailBatchPolicy::phase(mounted_, total_, batch.isLast),
                           batch.isLast ? tail_->committedRevision : document_->committedRevision, batch.payload,
                           batch.blockCount);
        answer.update({{"firstBatchBytes", batch.encodedBytes}, {"prefixBlocks", document_->prefixBlockCount},
                       {"totalBlocks", total_}});
        return answer;
    }

    json acknowledge(const json& answer) {
        if (!inFlight_) throw std::runtime_error("no command in flight");
        const MarkdownDOMCommand command = *inFlight_;
        inFlight_.reset();
        const MarkdownDOMAck ack = MarkdownDOMBridge::decodeAck(CanvasBridgeValue::decode(answer), command);
        json out;
        if (inFlightIsRevision_) {
            // The coordinator judges the answer and says what the page now shows.
            out = {{"finished", json::array()}, {"released", json::array()}};
            const auto actions = coordinator_.receive(ack, command);
            std::optional<PublishedReadingState> committed;
            for (const auto& action : actions) {
                const auto* finish = std::get_if<MarkdownCommitCoordinator::Action::Finish>(&action.value);
                if (!finish || finish->requestID != command.requestID) continue;
                if (const auto* c = std::get_if<MarkdownCommitResult::Committed>(&finish->result.value)) committed = c->state;
            }
            carryOut(actions, out);
            out["state"] = stateJSON(coordinator_.state());
            if (!committed) {
                // The page shows what it showed before; this revision's tail is not sent.
                tail_.reset();
                out["done"] = true;
                return out;
            }
            published_ = *committed;
            sequencer_.acknowledge(ack);
        } else if (!MarkdownDOMCommandSequencer::matches(ack, command) ||
                   !std::holds_alternative<MarkdownDOMAckStatus::Accepted>(ack.status.value)) {
            // The rest of the tail would not fit what the page shows.
            tail_.reset();
            return {{"done", true}, {"tailStopped", true}};
        } else {
            sequencer_.acknowledge(ack);
            MarkdownDOMReceipt receipt{pending_->semanticIdentity, webContentEpoch, ack.targetToken, ack.phase,
                                       ack.batchOrdinal};
            published_ = PublishedReadingState{*pending_, MarkdownDOMPresentationState{receipt}};
        }

        if (!tail_ || !tail_->renderSession || ack.phase.isComplete()) {
            out["done"] = true;
            return out;
        }
        budget_ = ack.batchOrdinal == 0 ? MarkdownTailBatchPolicy::initialTailBatchByteBudget
                                        : MarkdownTailBatchPolicy::adjustedByteBudget(budget_, ack.applyDurationMilliseconds);
        auto batch = tail_->renderSession->nextBatch(budget_, MarkdownTailBatchPolicy::tailBatchMaximumBlockCount);
        if (!batch) {
            out["done"] = true;
            return out;
        }
        mounted_ += batch->blockCount;
        out.update({{"budget", budget_}, {"encodedBytes", batch->encodedBytes}, {"blockCount", batch->blockCount}});
        out["call"] = append(ack.batchOrdinal + 1, MarkdownTailBatchPolicy::phase(mounted_, total_, batch->isLast),
                             batch->isLast ? tail_->committedRevision : document_->committedRevision, batch->payload,
                             batch->blockCount);
        return out;
    }

    json reload() {
        tail_.reset();
        auto source = MarkdownLoadPipeline::prepareSource({file_, std::nullopt, nullptr});
        revisionNumber_ += 1;
        RenderedBlockPlan plan = RenderedBlockPlan::render(*source.text, std::nullopt, documentEpoch, revisionNumber_);
        auto revision = plan.committedRevision(source.text, source.metadata, ContentDigest(*source.text),
                                               source.fileRevision, documentEpoch, revisionNumber_);
        return present(MarkdownRevisionOrigin::liveReload, plan, revision);
    }

    // A patch against what the page shows, or the whole text when a patch would resend too much.
    json present(MarkdownRevisionOrigin origin, const RenderedBlockPlan& plan, const CommittedMarkdownRevision& revision) {
        auto patch = RenderedBlockPatch::make(*shown().semanticArtifact.blockIndex, plan);
        auto total = static_cast<std::int64_t>(plan.blocks.size());
        json out;
        if (patch && MarkdownTailBatchPolicy::prefersPatch(*patch)) {
            out = show(origin, MarkdownDOMCommandKind::patch, MarkdownDOMPresentationPhase::complete(), revision,
                       patch->payload, total);
            out["transmitted"] = patch->transmittedHTMLBlockCount;
        } else {
            out = show(origin, MarkdownDOMCommandKind::set, MarkdownDOMPresentationPhase::complete(), revision,
                       MarkdownDOMPayload::htmlArrayLiteral(plan.htmlBlocks()), total);
            out["transmitted"] = total;
        }
        out["total"] = total;
        return out;
    }

    json task(const json& body) {
        auto message = CanvasTaskMessage::fromPayload(CanvasBridgePayload::decode(body));
        if (!message) throw std::runtime_error("unreadable task message");
        TaskMutationIntent intent(*message);
        if (!ledger_.admits(intent, published_, documentEpoch, webContentEpoch, false)) return {{"admitted", false}};
        auto accepted = ledger_.accept(intent, documentEpoch, *shown().semanticArtifact.blockIndex);
        const auto& source = shown().sourceArtifact;
        auto prepared = TaskMutationPreparation::prepare(accepted, file_, source, *source.contentVersion.fileRevision,
                                                         *shown().semanticArtifact.blockIndex, revisionNumber_ + 1);
        json answer{{"admitted", true}, {"message", nullptr}};
        if (auto* written = std::get_if<PreparedTaskMutation::Written>(&prepared.value)) {
            revisionNumber_ += 1;
            answer.update(present(MarkdownRevisionOrigin::taskWriteBack, written->plan, written->revision));
            answer["outcome"] = "written";
        } else if (auto* failed = std::get_if<PreparedTaskMutation::Failed>(&prepared.value)) {
            static const char* names[] = {"written", "ioError", "conflict", "notATaskLine"};
            answer["outcome"] = names[failed->outcome.value.index()];
            if (auto text = TaskMutationFailureMessage::message(failed->outcome)) answer["message"] = *text;
        } else {
            answer["outcome"] = "rejectedMapping";
        }
        return answer;
    }

    // The reading position the page reports, carried into the revision now shown and turned back
    // into the call that scrolls there.
    json anchor(const json& answer) {
        auto payload = CanvasAnchorObservationPayload::fromValue(CanvasBridgeValue::decode(answer));
        if (!payload) throw std::runtime_error("no observation: " + answer.dump());
        DOMAnchorObservation observation(*payload, pageLayout);
        MarkdownReadingFreezeBarrier barrier;
        auto freeze = barrier.begin(published_);
        if (!freeze) throw std::runtime_error("the published state is inconsistent");
        CanvasVisualAnchor cached = CanvasVisualAnchor::documentStart();
        CanvasVisualAnchor anchor = MarkdownReadingAnchorResolver::freezeAnchor(*freeze, observation, true, cached, pageLayout);
        json result{{"line", anchor.source.line}, {"exact", anchor.source.precision == CanvasMappingPrecision::exact},
                    {"baseline", anchor.viewportBaseline}};
        auto target = MarkdownReadingAnchorResolver::navigationTarget(*published_, anchor.source);
        if (target) {
            result["scroll"] = *S::scrollToMappedPosition(target->blockKey, target->segmentID, target->domUTF16Offset,
                                                          target->domUTF16Length, target->domDigest,
                                                          anchor.viewportBaseline, 0);
        }
        return result;
    }

    json captureCall() {
        return {{"capture", {{"body", S::captureVisualAnchorBody()},
                             {"arguments", argumentsJSON(S::captureVisualAnchorArguments(
                                               webContentEpoch, published_->domPresentation.receipt.renderToken,
                                               ++observationRequestID_))}}}};
    }

    // A revision prepared for a request, until the coordinator asks for it.
    struct Prepared {
        PreparedMarkdownRevision revision;
        std::string payload;
        std::int64_t blockCount = 0;
    };

    std::filesystem::path file_;
    std::uint64_t revisionNumber_ = 1;
    MarkdownCommitCoordinator coordinator_{documentEpoch, webContentEpoch};
    std::uint64_t lastRequestID_ = 0;
    std::map<std::uint64_t, Prepared> prepared_;  // by request
    // The render payloads the coordinator holds, with their block counts, by handle.
    std::map<std::uint64_t, std::pair<std::string, std::int64_t>> payloads_;
    MarkdownDOMCommandSequencer sequencer_;
    std::optional<MarkdownDOMCommand> inFlight_;
    bool inFlightIsRevision_ = false;  // the coordinator's command, not a tail batch
    std::optional<CommittedMarkdownRevision> pending_;  // what the tail batch in flight shows
    std::optional<PublishedReadingState> published_;   // what the page shows, tail included
    std::optional<MarkdownLoadPipeline::PreparedDocument> document_;
    std::optional<MarkdownLoadPipeline::PreparedTail> tail_;
    std::int64_t total_ = 0;
    std::int64_t mounted_ = 0;
    std::int64_t budget_ = MarkdownTailBatchPolicy::initialTailBatchByteBudget;
    TaskMutationLedger ledger_;
    std::uint64_t observationRequestID_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: lirvex_pipeline_session FILE\n";
        return 2;
    }
    Session session(argv[1]);
    std::string line;
    while (std::getline(std::cin, line)) {
        json answer;
        try {
            answer = session.handle(json::parse(line));
        } catch (const std::exception& error) {
            answer = {{"error", error.what()}};
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
