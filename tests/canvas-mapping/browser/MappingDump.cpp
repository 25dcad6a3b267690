// The reader's side of the source and page mapping for the browser test:
//
//   lirvex_canvas_mapping_dump plan FILE     renders the Markdown file as the reader does and prints
//       {"set": the DOM command that shows it, "probes": [...], "blocks": [...], "captures": [...]}:
//       for probe source positions their mapped location, page target and scroll call; for each
//       top-level block its start line, source range and scroll-to-source call; the topmost-line
//       script; capture calls for request 1, 2, …
//   lirvex_canvas_mapping_dump resolve FILE  reads a JSON array of {"answer": what the page's capture
//       returned, "renderToken": the token the page now shows (7 unless given)} on standard input;
//       each goes through a fresh request of the anchor ledger (identifiers 1, 2, … in order) and,
//       when observed, through the projection oracle; prints for each {"resolution", "location",
//       "target"} (the location's own page target, for measuring where it sits)
//
// The page shows the document in web-content epoch 1 under render token 7.

#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace lirvex;
namespace S = CanvasBridgeScript;
using nlohmann::json;
using Oracle = CanvasDOMProjectionOracle<RenderedBlockPlanEntry>;

// Epoch and token shared by the plan's set command and captures and by the receipts resolve
// builds, so a page answer is checked against the same pair the page was given.
constexpr std::uint64_t webContentEpoch = 1;
constexpr std::uint64_t renderToken = 7;
// The same layout is passed both when a request is issued and when it is resolved in resolve().
const CanvasLayoutContext pageLayout{.viewportWidth = 900, .scale = 1.0, .typographyVersion = 1};

// Turns bridge arguments into JSON by serializing them through CanvasBridgeValue and parsing the
// text again; the result of jsonText is dereferenced without a check.
json argumentsJSON(const CanvasBridgeValue::Object& arguments) {
    return json::parse(*CanvasBridgeValue::object(arguments).jsonText());
}

// An unmapped position prints as null; "exact" is true only for CanvasMappingPrecision::exact and
// false for every other precision.
json locationJSON(const std::optional<CanvasSourceLocation>& location) {
    if (!location) return nullptr;
    return {{"location", location->blockRange.location}, {"length", location->blockRange.length},
            {"offset", location->utf16OffsetInBlock}, {"line", location->line},
            {"index", location->characterIndex()},
            {"exact", location->precision == CanvasMappingPrecision::exact}};
}

// Null when the oracle found no page target; otherwise the block key, segment and DOM offset,
// length and digest a scroll call needs.
json targetJSON(const std::optional<CanvasDOMNavigationTarget>& target) {
    if (!target) return nullptr;
    return {{"blockKey", target->blockKey}, {"segmentID", target->segmentID}, {"domOffset", target->domUTF16Offset},
            {"length", target->domUTF16Length}, {"digest", target->domDigest}};
}

// Keeps together the raw Markdown, its rendering, the plan entries built from the rendered blocks
// and their DOM projections, and the UTF-16 source that every source offset below is measured in.
struct Document {
    std::string markdown;
    MarkdownBlockDocument rendered;
    std::vector<RenderedBlockPlanEntry> entries;
    std::u16string source;

    // Builds a new oracle on each call; it dereferences semanticSnapshot, which load has already
    // checked.
    Oracle oracle() const { return Oracle(*rendered.semanticSnapshot, source, entries); }
};

// Reads the file as raw bytes; a file that cannot be opened yields empty Markdown rather than an
// error here, and rendering can still succeed.
Document load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    Document document;
    document.markdown = bytes.str();
    // The name "fixture" and version 1 match the identity {"fixture", 1} that plan's set command
    // carries.
    document.rendered = MarkdownBlockRendering::renderBlockDocument(document.markdown, "fixture", 1, 1);
    if (!document.rendered.semanticSnapshot) throw std::runtime_error("the fixture did not parse");
    // plan reads blocks[i] next to entries[i], so it relies on entries coming out in block order
    // with no more entries than blocks.
    document.entries = RenderedBlockKey::entries(document.rendered.blocks, document.rendered.domProjections);
    // The probe loop compares segment source ranges against this string's size, so those ranges
    // count UTF-16 units, not Markdown bytes.
    document.source = Unicode::toUTF16(document.markdown);
    return document;
}

json plan(const Document& document) {
    const auto oracle = document.oracle();
    const CanvasSemanticMapper mapper(*document.rendered.semanticSnapshot);

    json payload = json::array();
    // One payload element per entry: the block with its key inserted. The set command is told this
    // count.
    for (std::size_t i = 0; i < document.entries.size(); ++i) {
        payload.push_back(*RenderedBlockKey::insertingKey(document.rendered.blocks[i], document.entries[i].key));
    }
    // Request 1 targets render token 7 with no expected base token, as batch ordinal 0 in the
    // complete phase, so the page ends up showing the document under the token resolve expects.
    const MarkdownDOMCommand set{
        .requestID = 1,
        .semanticIdentity = MarkdownSemanticIdentity(
            {"fixture", 1}, MarkdownContentVersion{{1, ContentDigest(document.markdown)}, std::nullopt},
            MarkdownRenderer::parserConfiguration()),
        .webContentEpoch = webContentEpoch,
        .targetToken = renderToken,
        .expectedBaseToken = std::nullopt,
        .commandKind = MarkdownDOMCommandKind::set,
        .batchOrdinal = 0,
        .targetPhase = MarkdownDOMPresentationPhase::complete(),
        .renderArtifact = {1}};
    json out;
    const auto command = MarkdownDOMBridge::arguments(set, static_cast<std::int64_t>(payload.size()), std::nullopt, false, 1);
    // The payload is passed as a JSON string (dump), not as a nested array, next to the command
    // object.
    out["set"] = {{"body", S::applyDOMCommandBody()},
                  {"arguments", {{"command", argumentsJSON(command)}, {"payload", payload.dump()}}}};

    // Each text segment's start and a position near its middle, on a character boundary.
    std::set<std::int64_t> indexes;
    for (const auto& entry : document.entries) {
        for (const auto& segment : entry.domProjection.segments) {
            indexes.insert(segment.sourceRange.location);
            // Starts at location + length / 2 (a segment at 10 of length 7 gives 13) and steps
            // forward until a grapheme boundary or the end of the source; the std::set merges
            // duplicates and keeps probes in ascending order.
            auto middle = static_cast<std::size_t>(segment.sourceRange.location + segment.sourceRange.length / 2);
            while (middle < document.source.size() && !Unicode::isGraphemeBoundary(document.source, middle)) ++middle;
            indexes.insert(static_cast<std::int64_t>(middle));
        }
    }
    json probes = json::array();
    for (auto index : indexes) {
        auto location = mapper.location(index);
        // A target is looked up only for a mapped location, and a script is emitted only when a
        // target exists, so unmapped probes carry null fields and no "script".
        auto target = location ? oracle.navigationTarget(*location) : std::nullopt;
        json probe{{"index", index}, {"location", locationJSON(location)}, {"target", targetJSON(target)}};
        if (target) {
            probe["script"] = *S::scrollToMappedPosition(target->blockKey, target->segmentID, target->domUTF16Offset,
                                                         target->domUTF16Length, target->domDigest, 0, 0);
        }
        probes.push_back(probe);
    }
    out["probes"] = probes;

    json blocks = json::array();
    for (const auto& entry : document.entries) {
        const auto& projection = entry.domProjection;
        // Each top-level block gets a scroll-to-source call built from its start line and the
        // length of its source range.
        blocks.push_back({{"key", entry.key}, {"line", projection.startLine},
                          {"location", projection.sourceRange.location}, {"length", projection.sourceRange.length},
                          {"script", S::scrollToSourcePosition(projection.startLine, 0, projection.sourceRange.length, 0, 0)}});
    }
    out["blocks"] = blocks;
    out["topmostLine"] = S::topmostLine();

    json captures = json::array();
    // Two capture calls per probe and per block plus 8 spare; for example 10 probes and 3 blocks
    // give ids 1 to 34. These ids line up with resolve, whose ledger issues 1, 2, … in input
    // order.
    for (std::uint64_t id = 1; id <= 2 * (probes.size() + blocks.size()) + 8; ++id) {
        captures.push_back({{"body", S::captureVisualAnchorBody()},
                            {"arguments", argumentsJSON(S::captureVisualAnchorArguments(webContentEpoch, renderToken, id))}});
    }
    out["captures"] = captures;
    return out;
}

// Builds the receipt the ledger checks. Epoch, identity and complete phase are fixed, and only the
// token differs between calls.
MarkdownDOMReceipt receiptFor(std::uint64_t token) {
    MarkdownSemanticIdentity identity({"fixture", 1}, {MarkdownContentIdentity{1, ContentDigest("")}, std::nullopt}, {});
    return {identity, webContentEpoch, token, MarkdownDOMPresentationPhase::complete(), 0};
}

json resolve(const Document& document, const json& inputs) {
    const auto oracle = document.oracle();
    DOMAnchorObservationLedger ledger;
    json out = json::array();
    for (const auto& input : inputs) {
        // A request is issued for every input before it is resolved, including inputs that end up
        // rejected or ignored, so the nth input always resolves against request id n.
        auto request = ledger.issue(receiptFor(renderToken), pageLayout);
        // The answer is serialized again and parsed into a bridge value; if parsing fails or the
        // payload does not decode, resolve receives nullopt.
        auto answer = CanvasBridgeValue::json(input.at("answer").dump());
        auto payload = answer ? CanvasAnchorObservationPayload::fromValue(*answer) : std::nullopt;
        // The current token defaults to 7; giving another value models a page that has rendered
        // something else since the capture.
        auto resolution = ledger.resolve(payload, request, receiptFor(input.value("renderToken", renderToken)), pageLayout);
        auto* observed = std::get_if<DOMAnchorObservationLedger::Observed>(&resolution);
        // Anything but Observed prints only its resolution, "rejected" for Rejected and "ignored"
        // otherwise, with no location or target keys.
        if (!observed) {
            out.push_back({{"resolution", std::holds_alternative<DOMAnchorObservationLedger::Rejected>(resolution)
                                              ? "rejected" : "ignored"}});
            continue;
        }
        const auto& seen = observed->observation;
        // The oracle maps the observed block line, anchor key, segment and offset back to a source
        // location, which may be absent.
        auto location = oracle.sourceLocation(seen.blockLine, seen.anchorKey, seen.segmentID, seen.domUTF16Offset,
                                              seen.segmentUTF16Length, seen.segmentDigest);
        // The target printed here comes from the resolved location, not from the observation, so a
        // test can measure where that location actually sits on the page.
        out.push_back({{"resolution", "observed"}, {"location", locationJSON(location)},
                       {"target", targetJSON(location ? oracle.navigationTarget(*location) : std::nullopt)}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Anything other than exactly two arguments leaves the mode empty, which gives the usage
    // message and exit code 2.
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "plan" && mode != "resolve") {
        std::cerr << "usage: lirvex_canvas_mapping_dump plan|resolve FILE\n";
        return 2;
    }
    // load throws when the fixture has no semantic snapshot; nothing catches it, so the program
    // ends abnormally.
    const auto document = load(argv[2]);
    if (mode == "plan") {
        std::cout << plan(document).dump() << "\n";
    } else {
        // Reads all of standard input; json::parse throws on malformed input.
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::cout << resolve(document, json::parse(input)).dump() << "\n";
    }
    return 0;
}
