/*
 * Turns Markdown into a plan of keyed HTML blocks, and compares a block index with a plan to write
 * a structural patch. render and renderPrefix pass the block renderer's document to build. build
 * rewrites resource references in each block against a base URL, pairs each block with an index
 * entry and inserts that entry's key into its HTML. committedRevision packages a plan with its
 * source text as a revision. RenderedBlockPatch::make writes a JSON payload that leaves out the
 * HTML of blocks the page can reuse, and every entry point turns std::bad_alloc into an empty
 * result.
 */
#include "LirvexCore/loading/RenderedBlockPlan.h"

#include "LirvexCore/foundation/DocumentResourceHTMLRewriter.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"

#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace lirvex {
namespace {

// The given document URL wins; otherwise the epoch's document identifier is parsed as one, and
// when that yields none, build leaves every block's HTML unrewritten.
std::optional<URL> resourceBaseURL(const std::optional<URL>& documentURL, const MarkdownDocumentEpoch& epoch) {
    return documentURL ? documentURL : URL::parse(epoch.documentID);
}

}  // namespace

// One copy of each block's HTML, in document order, without keys stripped.
std::vector<std::string> RenderedBlockPlan::htmlBlocks() const {
    std::vector<std::string> result;
    result.reserve(blocks.size());
    for (const Block& block : blocks) result.push_back(block.html);
    return result;
}

std::vector<RenderedBlockPlan::Entry> RenderedBlockPlan::index() const {
    std::vector<Entry> result;
    result.reserve(blocks.size());
    for (const Block& block : blocks) result.push_back(block.entry);
    return result;
}

// Sums the block sizes first so the result is allocated once, then concatenates in document order.
std::string RenderedBlockPlan::fullHTML() const {
    std::size_t size = 0;
    for (const Block& block : blocks) size += block.html.size();
    std::string result;
    result.reserve(size);
    for (const Block& block : blocks) result += block.html;
    return result;
}

// Running out of memory while a plan is made refuses the text, as its render refuses one past its
// allowance: no block, no outline, no snapshot. What was made so far goes as the exception leaves.
RenderedBlockPlan RenderedBlockPlan::render(std::string_view markdown, const std::optional<URL>& documentURL,
                                            const MarkdownDocumentEpoch& documentEpoch,
                                            std::uint64_t logicalRevision) {
    try {
        return build(MarkdownBlockRendering::renderBlockDocument(markdown, documentEpoch.documentID,
                                                                 documentEpoch.loadEpoch, logicalRevision),
                     resourceBaseURL(documentURL, documentEpoch));
    } catch (const std::bad_alloc&) {
        // A default plan has no blocks, an empty outline and no snapshot, while
        // supportsStructuralPatch keeps its default of true.
        return {};
    }
}

RenderedBlockPlan::Prefix RenderedBlockPlan::renderPrefix(std::string_view markdown,
                                                          const std::optional<URL>& documentURL,
                                                          const MarkdownDocumentEpoch& documentEpoch,
                                                          std::uint64_t logicalRevision,
                                                          std::int64_t minimumSourceLines, std::int64_t maximumBlocks,
                                                          std::int64_t maximumHTMLUTF8Bytes) {
    try {
        MarkdownBlockDocumentPrefix prefix = MarkdownBlockRendering::renderBlockPrefixDocument(
            markdown, documentEpoch.documentID, documentEpoch.loadEpoch, logicalRevision, minimumSourceLines,
            maximumBlocks, maximumHTMLUTF8Bytes);
        // The limits go to the renderer unchanged; only the document is turned into a plan, and
        // the flag and both timings are copied as reported.
        return Prefix{build(std::move(prefix.document), resourceBaseURL(documentURL, documentEpoch)),
                      prefix.hasMoreBlocks, prefix.parseNanoseconds, prefix.blockGenerationNanoseconds};
    } catch (const std::bad_alloc&) {
        // A default Prefix: an empty plan, hasMoreBlocks false and zero timings.
        return {};
    }
}

RenderedBlockPlan RenderedBlockPlan::build(MarkdownBlockDocument document, const std::optional<URL>& documentURL) {
    // The pointer is taken before the snapshot is moved out at the end, and it is only read during
    // the rewrite loop.
    const std::vector<MarkdownSemanticResourceGroup>* resourceGroups =
        document.semanticSnapshot ? &document.semanticSnapshot->resourceGroups() : nullptr;
    std::vector<std::string> rewritten;
    rewritten.reserve(document.blocks.size());
    for (const std::string& html : document.blocks) {
        // Without a document URL nothing resolves, so the HTML is taken as it is.
        rewritten.push_back(documentURL ? DocumentResourceHTMLRewriter::rewrite(html, resourceGroups, documentURL)
                                        : html);
    }
    // Frees the renderer's HTML now that rewritten holds the version used from here on.
    document.blocks.clear();

    RenderedBlockPlan plan;
    // Entries come from the rewritten HTML and the DOM projections; the loop indexes rewritten by
    // entry position, so entries must not outnumber the rewritten blocks.
    std::vector<Entry> entries = RenderedBlockKey::entries(rewritten, document.domProjections);
    plan.blocks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::optional<std::string> keyed = RenderedBlockKey::insertingKey(rewritten[i], entries[i].key);
        // A single block whose key cannot be inserted clears the flag for the whole plan, yet that
        // block is still kept with its unkeyed HTML.
        if (!keyed) plan.supportsStructuralPatch = false;
        plan.blocks.push_back(Block{keyed ? std::move(*keyed) : std::move(rewritten[i]), std::move(entries[i])});
    }
    plan.outline = std::move(document.outline);
    if (document.semanticSnapshot) plan.semanticSnapshot = SharedValue(std::move(*document.semanticSnapshot));
    return plan;
}

CommittedMarkdownRevision RenderedBlockPlan::committedRevision(SharedValue<std::string> text,
                                                               const TextEncodingMetadata& metadata,
                                                               const ContentDigest& digest,
                                                               std::optional<FileRevisionIdentity> fileRevision,
                                                               const MarkdownDocumentEpoch& documentEpoch,
                                                               std::uint64_t logicalRevision) const {
    MarkdownContentVersion contentVersion{MarkdownContentIdentity{logicalRevision, digest}, std::move(fileRevision)};
    MarkdownSemanticIdentity identity(documentEpoch, contentVersion, MarkdownRenderer::parserConfiguration());
    // The byte count is read before the text is moved into the source artifact on the next line.
    auto byteCount = static_cast<std::int64_t>(text->size());
    MarkdownSourceArtifact source{std::move(text), byteCount, metadata, contentVersion};
    // The snapshot and outline are copied from this plan, and the index is rebuilt from its
    // blocks.
    MarkdownSemanticArtifact semantic{identity, semanticSnapshot, outline, index()};
    return CommittedMarkdownRevision{identity, std::move(source), std::move(semantic)};
}

std::optional<RenderedBlockPatch> RenderedBlockPatch::make(const std::vector<RenderedBlockPlan::Entry>& old,
                                                           const RenderedBlockPlan& next) {
    if (!next.supportsStructuralPatch) return std::nullopt;
    // Without memory for the patch the page is sent whole, as for a plan it cannot patch. The
    // payload is written as it goes rather than built as a JSON value first: such a value's
    // destructor allocates, which would end the process where memory ran out.
    try {
        // oldKeys holds views into the keys of old, which stays alive for the whole call.
        std::unordered_map<std::uint64_t, std::int64_t> oldCounts;
        std::unordered_map<std::uint64_t, std::int64_t> newCounts;
        std::unordered_map<std::string_view, bool> oldKeys;
        for (const auto& entry : old) {
            ++oldCounts[entry.signature];
            oldKeys.emplace(entry.key, true);
        }
        for (const auto& block : next.blocks) ++newCounts[block.entry.signature];

        RenderedBlockPatch patch;
        // The members of each block in the writer's order of keys: "html", "key", "lines".
        patch.payload = "{\"blocks\":[";
        bool firstBlock = true;
        for (const auto& block : next.blocks) {
            const RenderedBlockPlan::Entry& entry = block.entry;
            // Example: a signature seen once in old and once in next, with a key among the old
            // keys, is reusable. Two identical paragraphs give a count of 2, so both send their
            // HTML. The lookups through operator[] add zero counts for unseen signatures, which
            // only read as not reusable.
            const bool reusable =
                oldCounts[entry.signature] == 1 && newCounts[entry.signature] == 1 && oldKeys.contains(entry.key);
            if (!firstBlock) patch.payload += ',';
            firstBlock = false;
            patch.payload += '{';
            // "html" is written before "key" so each object keeps the writer's key order.
            if (!reusable) {
                patch.payload += "\"html\":";
                patch.payload += JSONWriter::quote(block.html);
                patch.payload += ',';
                ++patch.transmittedHTMLBlockCount;
            }
            patch.payload += "\"key\":";
            patch.payload += JSONWriter::quote(entry.key);
            patch.payload += ",\"lines\":[";
            for (std::size_t i = 0; i < entry.lineNumbers.size(); ++i) {
                if (i > 0) patch.payload += ',';
                patch.payload += std::to_string(entry.lineNumbers[i]);
            }
            patch.payload += "]}";
        }
        patch.payload += "]}";
        // The page receives text: a block that is not UTF-8 cannot travel in a patch.
        if (!Unicode::isValidUTF8(patch.payload)) return std::nullopt;
        // Set only on success; a refused patch returns before any count matters.
        patch.totalBlockCount = static_cast<std::int64_t>(next.blocks.size());
        return patch;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace lirvex
