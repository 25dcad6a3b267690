#pragma once

// A Markdown document as the reading page shows it: a flat list of top-level blocks, each with its
// final HTML (carrying its block key) and its index entry, plus the outline and semantic snapshot
// of the whole text. A structural patch compares an old block index with a new plan and sends HTML
// only for the blocks the page cannot reuse.
//
// Everything here is a pure function of its arguments and may run on any thread.

#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/FileRevisionIdentity.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/markdown/MarkdownBlockDocument.h"
#include "LirvexCore/reading/MarkdownReadingModel.h"
#include "LirvexCore/reading/RenderedBlockEntry.h"
#include "LirvexCore/reading/SharedValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

struct RenderedBlockPlan {
    using Entry = RenderedBlockPlanEntry;

    struct Block {
        std::string html;  // the final HTML, key attribute included
        Entry entry;

        friend bool operator==(const Block&, const Block&) = default;
    };

    struct Prefix;

    std::vector<Block> blocks;                // in document order
    std::vector<OutlineItem> outline;         // empty in a prefix
    std::optional<SharedValue<EditorSemanticSnapshot>> semanticSnapshot;  // absent in a prefix
    bool supportsStructuralPatch = true;     // every block took its key attribute

    std::vector<std::string> htmlBlocks() const;
    std::vector<Entry> index() const;
    std::string fullHTML() const;

    // Every top-level block, with the outline and the semantic snapshot built for (document
    // identifier, load epoch, logical revision). Without a document URL the one parsed from the
    // epoch's document identifier resolves document resources.
    static RenderedBlockPlan render(std::string_view markdown, const std::optional<URL>& documentURL,
                                    const MarkdownDocumentEpoch& documentEpoch, std::uint64_t logicalRevision);
    // The first blocks, up to the first block that reaches one of the three limits (each at least
    // 1); no outline, no snapshot.
    static Prefix renderPrefix(std::string_view markdown, const std::optional<URL>& documentURL,
                               const MarkdownDocumentEpoch& documentEpoch, std::uint64_t logicalRevision,
                               std::int64_t minimumSourceLines, std::int64_t maximumBlocks,
                               std::int64_t maximumHTMLUTF8Bytes);
    // Turns a rendered block document into a plan: resources rewritten, keys computed and inserted.
    static RenderedBlockPlan build(MarkdownBlockDocument document, const std::optional<URL>& documentURL);

    // The revision this plan shows for the given text; the digest is taken as given, not checked.
    CommittedMarkdownRevision committedRevision(SharedValue<std::string> text, const TextEncodingMetadata& metadata,
                                                const ContentDigest& digest,
                                                std::optional<FileRevisionIdentity> fileRevision,
                                                const MarkdownDocumentEpoch& documentEpoch,
                                                std::uint64_t logicalRevision) const;

    friend bool operator==(const RenderedBlockPlan&, const RenderedBlockPlan&) = default;
};

struct RenderedBlockPlan::Prefix {
    RenderedBlockPlan plan;
    bool hasMoreBlocks = false;  // the document has top-level blocks after the prefix
    std::uint64_t parseNanoseconds = 0;
    std::uint64_t blockGenerationNanoseconds = 0;

    friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The smallest page update from an old block index to a new plan.
struct RenderedBlockPatch {
    std::string payload;  // {"blocks":[{"key","lines"[,"html"]}, ...]}
    std::int64_t transmittedHTMLBlockCount = 0;  // blocks whose HTML travels
    std::int64_t totalBlockCount = 0;            // blocks in the new plan

    // None when the new plan cannot be patched (a block without its key attribute) or the payload
    // cannot be written, for want of memory among others. A block travels without HTML only when
    // its signature occurs exactly once in both lists and its key is one of the old keys.
    static std::optional<RenderedBlockPatch> make(const std::vector<RenderedBlockPlan::Entry>& old,
                                                  const RenderedBlockPlan& next);

    friend bool operator==(const RenderedBlockPatch&, const RenderedBlockPatch&) = default;
};

}  // namespace lirvex
