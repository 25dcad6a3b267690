// The reader's side of a Markdown document's road to the page, for the browser test: one JSON
// request per line on standard input, one JSON answer per line on standard output.
//
//   lirvex_pipeline_session FILE
//   {"op":"open"}    reads FILE through the load pipeline and answers {"call": the "set" command of
//                    the first screen, "firstBatchBytes", "prefixBlocks", "totalBlocks"}
//   {"op":"ack","answer":A}  takes the page's answer to the command in flight; answers the next tail
//                    batch as {"call": an "append" command, "budget", "encodedBytes"} (the budget
//                    adapted to A's apply time), or {"done": true}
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
//
// The page is web-content epoch 1; the document is "pipeline-doc", load epoch 1.
#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <iostream>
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

MarkdownDOMBridge::Phase bridgePhase(const MarkdownDOMPresentationPhase& phase) {
    if (const auto* prefix = std::get_if<MarkdownDOMPresentationPhase::Prefix>(&phase.value)) {
        return MarkdownDOMBridge::PrefixPhase{prefix->mounted, prefix->total};
    }
    return MarkdownDOMBridge::CompletePhase{};
}

MarkdownDOMPresentationPhase readingPhase(const MarkdownDOMBridge::Phase& phase) {
    if (const auto* prefix = std::get_if<MarkdownDOMBridge::PrefixPhase>(&phase)) {
        return MarkdownDOMPresentationPhase::prefix(prefix->mounted, prefix->total);
    }
    return MarkdownDOMPresentationPhase::complete();
}

json callJSON(const MarkdownDOMCommand& command, const std::string& payload, std::int64_t blockCount) {
    const auto& epoch = command.semanticIdentity.documentEpoch;
    MarkdownDOMBridge::Command bridge{.documentID = epoch.documentID, .documentLoadEpoch = epoch.loadEpoch,
                                      .webContentEpoch = command.webContentEpoch, .targetToken = command.targetToken,
                                      .expectedBaseToken = command.expectedBaseToken,
                                      .commandKind = std::string(rawValue(command.commandKind)),
                                      .batchOrdinal = command.batchOrdinal,
                                      .targetPhase = bridgePhase(command.targetPhase)};
    auto arguments = MarkdownDOMBridge::arguments(bridge, blockCount, std::nullopt, false, 0);
    return {{"body", S::applyDOMCommandBody()},
            {"arguments", {{"command", argumentsJSON(arguments)}, {"payload", payload}}}};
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
        throw std::runtime_error("unknown op " + op);
    }

private:
    const CommittedMarkdownRevision& shown() const { return published_->committedRevision; }

    json send(MarkdownDOMCommandKind kind, std::int64_t ordinal, const MarkdownDOMPresentationPhase& phase,
              const CommittedMarkdownRevision& revision, const std::string& payload, std::int64_t blockCount) {
        auto command = sequencer_.makeCommand(kind, revision.semanticIdentity, webContentEpoch, ordinal, phase, inFlight_);
        if (!command) throw std::runtime_error(std::string(MarkdownReadingFailureMessage::outOfOrderDOMBatch));
        inFlight_ = command;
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
        json answer{{"firstBatchBytes", batch.encodedBytes}, {"prefixBlocks", document_->prefixBlockCount},
                    {"totalBlocks", total_}};
        answer["call"] = send(MarkdownDOMCommandKind::set, 0, MarkdownTailBatchPolicy::phase(mounted_, total_, batch.isLast),
                              batch.isLast ? tail_->committedRevision : document_->committedRevision, batch.payload,
                              batch.blockCount);
        return answer;
    }

    json acknowledge(const json& answer) {
        auto decoded = MarkdownDOMBridge::decodeAck(CanvasBridgeValue::decode(answer));
        if (!inFlight_ || !std::holds_alternative<MarkdownDOMBridge::Accepted>(decoded.status)) {
            throw std::runtime_error("the page refused the command: " + answer.dump());
        }
        MarkdownDOMAck ack{MarkdownDOMAckStatus::accepted(), inFlight_->semanticIdentity, decoded.webContentEpoch,
                           decoded.targetToken, readingPhase(decoded.phase), decoded.batchOrdinal, decoded.blockCount,
                           decoded.applyDurationMilliseconds};
        if (!MarkdownDOMCommandSequencer::matches(ack, *inFlight_)) throw std::runtime_error("an answer to another command");
        sequencer_.acknowledge(ack);
        inFlight_.reset();
        MarkdownDOMReceipt receipt{pending_->semanticIdentity, webContentEpoch, ack.targetToken, ack.phase, ack.batchOrdinal};
        published_ = PublishedReadingState{*pending_, MarkdownDOMPresentationState{receipt}};

        if (!tail_ || !tail_->renderSession || ack.phase.isComplete()) return {{"done", true}};
        budget_ = ack.batchOrdinal == 0 ? MarkdownTailBatchPolicy::initialTailBatchByteBudget
                                        : MarkdownTailBatchPolicy::adjustedByteBudget(budget_, ack.applyDurationMilliseconds);
        auto batch = tail_->renderSession->nextBatch(budget_, MarkdownTailBatchPolicy::tailBatchMaximumBlockCount);
        if (!batch) return {{"done", true}};
        mounted_ += batch->blockCount;
        json next{{"budget", budget_}, {"encodedBytes", batch->encodedBytes}, {"blockCount", batch->blockCount}};
        next["call"] = send(MarkdownDOMCommandKind::append, ack.batchOrdinal + 1,
                            MarkdownTailBatchPolicy::phase(mounted_, total_, batch->isLast),
                            batch->isLast ? tail_->committedRevision : document_->committedRevision, batch->payload,
                            batch->blockCount);
        return next;
    }

    json reload() {
        tail_.reset();
        auto source = MarkdownLoadPipeline::prepareSource({file_, std::nullopt, nullptr});
        revisionNumber_ += 1;
        RenderedBlockPlan plan = RenderedBlockPlan::render(*source.text, std::nullopt, documentEpoch, revisionNumber_);
        auto revision = plan.committedRevision(source.text, source.metadata, ContentDigest(*source.text),
                                               source.fileRevision, documentEpoch, revisionNumber_);
        return present(plan, revision);
    }

    // A patch against what the page shows, or the whole text when a patch would resend too much.
    json present(const RenderedBlockPlan& plan, const CommittedMarkdownRevision& revision) {
        auto patch = RenderedBlockPatch::make(*shown().semanticArtifact.blockIndex, plan);
        auto total = static_cast<std::int64_t>(plan.blocks.size());
        if (patch && MarkdownTailBatchPolicy::prefersPatch(*patch)) {
            return {{"transmitted", patch->transmittedHTMLBlockCount}, {"total", total},
                    {"call", send(MarkdownDOMCommandKind::patch, 0, MarkdownDOMPresentationPhase::complete(), revision,
                                  patch->payload, total)}};
        }
        return {{"transmitted", total}, {"total", total},
                {"call", send(MarkdownDOMCommandKind::set, 0, MarkdownDOMPresentationPhase::complete(), revision,
                              MarkdownDOMPayload::htmlArrayLiteral(plan.htmlBlocks()), total)}};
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
            answer.update(present(written->plan, written->revision));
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

    std::filesystem::path file_;
    std::uint64_t revisionNumber_ = 1;
    MarkdownDOMCommandSequencer sequencer_;
    std::optional<MarkdownDOMCommand> inFlight_;
    std::optional<CommittedMarkdownRevision> pending_;
    std::optional<PublishedReadingState> published_;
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
