// Running out of memory anywhere inside an entry point that has a refusal gives that refusal: the
// value it gives a text past its allowance, never an exception that escapes, and the next call
// shows the text as before. Every allocation of a call is refused in turn (FailingAllocator.h).
#include "LirvexCore/LirvexCore.h"
#include "LirvexCore/markdown/MarkdownTree.h"
#include "tests/markdown-allocation/FailingAllocator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using test::Armed;

// A little of every construct the passes treat on their own: headings, inline marks, a highlight,
// a link and an image, a task list, a table, a quote, fenced code with a language, a footnote.
const std::string fixture =
    "# Title\n\nSome *prose* with **strong**, ==marked== words, a [link](https://example.com/a) and `code`.\n\n"
    "![image](picture.png)\n\n- one\n- [ ] a task\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n> quoted\n> lines\n\n"
    "```swift\nlet x = 1\n```\n\nA note[^1].\n\n[^1]: The note.\n";

// What an entry point shows for the fixture, as text to compare; none for exactly its refusal.
// Anything else (a half-refused value) is shown as something the text never gives.
using Shown = std::optional<std::string>;

Shown shownDocument(const MarkdownBlockDocument& document) {
    if (document.blocks.empty() && document.domProjections.empty() && document.outline.empty() &&
        !document.semanticSnapshot) {
        return std::nullopt;
    }
    std::string shown = document.semanticSnapshot ? "snapshot " : "no snapshot ";
    for (const auto& block : document.blocks) shown += block + "\n";
    for (const auto& item : document.outline) shown += item.title + "\n";
    shown += std::to_string(document.domProjections.size()) + " projections";
    if (document.semanticSnapshot) shown += " " + std::to_string(document.semanticSnapshot->ranges().size()) + " ranges";
    return shown;
}

Shown shownRanges(const std::vector<MarkdownSemanticRange>& ranges) {
    if (ranges.empty()) return std::nullopt;
    std::string shown;
    for (const auto& r : ranges) {
        shown += std::string(rawValue(r.element)) + " " + std::string(rawValue(r.role)) + " " +
                 std::to_string(r.range.location) + "+" + std::to_string(r.range.length) + "\n";
    }
    return shown;
}

Shown shownSnapshot(const std::optional<EditorSemanticSnapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    return "lines " + std::to_string(snapshot->lines().size()) + " blocks " + std::to_string(snapshot->blocks().size()) +
           " outline " + std::to_string(snapshot->outline().size()) + "\n" + *shownRanges(snapshot->ranges());
}

Shown shownPlan(const RenderedBlockPlan& plan) {
    if (plan.blocks.empty() && plan.outline.empty() && !plan.semanticSnapshot) return std::nullopt;
    std::string shown = plan.semanticSnapshot ? "snapshot\n" : "no snapshot\n";
    for (const auto& block : plan.blocks) shown += block.html + "\n";
    return shown;
}

const MarkdownDocumentEpoch epoch{"memory-doc", 1};

// The pipeline refuses a text before anything is shown: with an error about its source, or with a
// first screen that holds nothing (no block, no snapshot, an empty batch).
Shown shownFirstScreen() {
    // Made on the first call, which is not armed: the request is the caller's, not the pipeline's.
    static const MarkdownLoadPipeline::SourceRequest request{"memory.md", fixture, nullptr};
    std::optional<MarkdownLoadPipeline::PreparedDocument> document;
    try {
        document = MarkdownLoadPipeline::prepare(request, epoch, 1,
                                                 MarkdownTailBatchPolicy::firstBatchByteBudget, 3,
                                                 MarkdownTailBatchPolicy::maximumPrefixBlockCount);
        test::disarm();
    } catch (const DocumentPipelineBudgetError& error) {
        test::disarm();
        if (error.resource() != DocumentPipelineResource::source) return "budget error of another pool";
        return std::nullopt;
    }
    const auto& semantic = document->committedRevision.semanticArtifact;
    if (document->prefixBlockCount == 0 && semantic.blockIndex->empty() && !semantic.snapshot &&
        document->firstBatch.blockCount == 0) {
        return std::nullopt;
    }
    return document->firstBatch.payload + " " + std::to_string(document->prefixBlockCount);
}

// The tail after a first screen that was shown: refused whole, a revision with no block and no
// snapshot and nothing more to send.
Shown shownTail(const MarkdownLoadPipeline::PreparedDocument& first) {
    const auto tail = MarkdownLoadPipeline::prepareTail(first.committedRevision, first.prefixBlockCount);
    test::disarm();
    const auto& semantic = tail.committedRevision.semanticArtifact;
    if (semantic.blockIndex->empty() && !semantic.snapshot && !tail.renderSession) return std::nullopt;
    std::string shown = semantic.snapshot ? "snapshot\n" : "no snapshot\n";
    for (const auto& entry : *semantic.blockIndex) shown += entry.key + "\n";
    shown += tail.renderSession ? "session" : "no session";
    return shown;
}

// A page showing the fixture with one more paragraph after it, and the plan of the fixture with a
// new paragraph before it: the patch reuses most blocks and sends the new one's HTML.
struct PatchPlans {
    std::vector<RenderedBlockPlan::Entry> old =
        RenderedBlockPlan::render(fixture + "\nOne more paragraph.\n", std::nullopt, epoch, 1).index();
    RenderedBlockPlan next = RenderedBlockPlan::render("A new first paragraph.\n\n" + fixture, std::nullopt, epoch, 2);
};

struct EntryPoint {
    const char* name;
    std::function<Shown()> call;
};

void PrintTo(const EntryPoint& entry, std::ostream* os) { *os << entry.name; }

std::vector<EntryPoint> entryPoints() {
    return {
        {"ReadingPath",
         [] {
             const auto document = MarkdownBlockRendering::renderBlockDocument(fixture, "doc", 1, 1);
             test::disarm();
             return shownDocument(document);
         }},
        {"FirstBlocks",
         [] {
             const auto prefix = MarkdownBlockRendering::renderBlockPrefixDocument(fixture, "doc", 1, 1, 3, 100, 100000);
             test::disarm();
             Shown shown = shownDocument(prefix.document);
             if (shown) *shown += prefix.hasMoreBlocks ? " more" : " no more";
             return shown;
         }},
        {"SemanticSnapshot",
         [] {
             const auto snapshot = MarkdownBlockRendering::semanticSnapshot(fixture, "doc", 1, 1, nullptr);
             test::disarm();
             return shownSnapshot(snapshot);
         }},
        {"SemanticRanges",
         [] {
             const auto ranges = MarkdownBlockRendering::semanticRanges(fixture);
             test::disarm();
             return shownRanges(ranges);
         }},
        {"BlockPlan",
         [] {
             const auto plan = RenderedBlockPlan::render(fixture, std::nullopt, epoch, 1);
             test::disarm();
             return shownPlan(plan);
         }},
        {"BlockPatch",
         [plans = std::make_shared<PatchPlans>()] {
             const auto patch = RenderedBlockPatch::make(plans->old, plans->next);
             test::disarm();
             return patch ? Shown(patch->payload) : std::nullopt;
         }},
        {"PipelineFirstScreen", shownFirstScreen},
        {"PipelineTail",
         [first = std::make_shared<MarkdownLoadPipeline::PreparedDocument>(MarkdownLoadPipeline::prepare(
              {"memory.md", fixture, nullptr}, epoch, 1, MarkdownTailBatchPolicy::firstBatchByteBudget, 3,
              MarkdownTailBatchPolicy::maximumPrefixBlockCount))] { return shownTail(*first); }},
    };
}

class OutOfMemoryAtEveryAllocation : public ::testing::TestWithParam<EntryPoint> {};

TEST_P(OutOfMemoryAtEveryAllocation, GivesTheRefusalAndTheNextCallShowsTheText) {
    const EntryPoint& entry = GetParam();
    const Shown normal = entry.call();
    ASSERT_TRUE(normal.has_value()) << "the fixture is shown";
    std::size_t allocations = 0;
    {
        const Armed counting;
        entry.call();
        allocations = counting.allocations();
    }
    ASSERT_GT(allocations, 0u);
    std::size_t refusals = 0;
    for (std::size_t at = 0; at < allocations; ++at) {
        Shown shown;
        bool refused = false;
        try {
            const Armed failing(at);
            shown = entry.call();
            refused = failing.refused();
        } catch (const std::bad_alloc&) {
            test::disarm();
            ADD_FAILURE() << "std::bad_alloc escaped at allocation " << at << " of " << allocations;
            continue;
        }
        ASSERT_TRUE(refused) << "allocation " << at << " is made as before";
        // A failed allocation that a step could do without leaves the text shown as it is.
        if (shown) {
            EXPECT_EQ(shown, normal) << "allocation " << at;
        } else {
            ++refusals;
        }
        ASSERT_EQ(entry.call(), normal) << "the call after allocation " << at << " was refused";
    }
    EXPECT_GT(refusals, allocations / 2);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, OutOfMemoryAtEveryAllocation, ::testing::ValuesIn(entryPoints()),
                         [](const auto& info) { return std::string(info.param.name); });

// A notebook's Markdown cell the parse refuses is shown as written; running out of memory while
// the cell is rendered does the same. Only the allocations the notebook makes without rendering
// any cell (its copy, the prepared list) may let the failure out: the same notebook with a raw cell
// counts them.
TEST(OutOfMemoryInANotebookCell, ShowsTheCellAsWritten) {
    const auto notebookOf = [](const char* kind) {
        const nlohmann::json notebook = {
            {"nbformat", 4},
            {"nbformat_minor", 5},
            {"metadata", nlohmann::json::object()},
            {"cells", {{{"cell_type", kind}, {"metadata", nlohmann::json::object()}, {"source", fixture}}}}};
        return NotebookParser::parse(notebook.dump(), {}, [] { return false; });
    };
    const NotebookDocument markdown = notebookOf("markdown");
    const NotebookDocument raw = notebookOf("raw");
    const auto never = [] { return false; };
    const std::string rendered = PreparedNotebookBuilder::prepare(markdown, never).cells.at(0).displayedSource;
    ASSERT_NE(rendered, fixture);
    std::size_t allocations = 0;
    std::size_t withoutRendering = 0;
    {
        const Armed counting;
        PreparedNotebookBuilder::prepare(markdown, never);
        allocations = counting.allocations();
    }
    {
        const Armed counting;
        PreparedNotebookBuilder::prepare(raw, never);
        withoutRendering = counting.allocations();
    }
    ASSERT_GT(allocations, withoutRendering);
    std::size_t escaped = 0;
    std::size_t asWritten = 0;
    for (std::size_t at = 0; at < allocations; ++at) {
        try {
            const Armed failing(at);
            const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(markdown, never);
            test::disarm();
            const std::string shown = prepared.cells.at(0).displayedSource;
            if (shown == fixture) {
                ++asWritten;
            } else {
                EXPECT_EQ(shown, rendered) << "allocation " << at;
            }
        } catch (const std::bad_alloc&) {
            ++escaped;
        }
        ASSERT_EQ(PreparedNotebookBuilder::prepare(markdown, never).cells.at(0).displayedSource, rendered);
    }
    EXPECT_LE(escaped, withoutRendering);
    EXPECT_GE(asWritten, allocations - withoutRendering);
}

// The ranges are weighed one by one before they go in: a text whose ranges pass what is left is
// refused before their list is made, not after. 2,000 lines of four emphases each give at least
// 8,000 ranges (an emphasis gives at least one); what is left holds 500.
TEST(SemanticRangesWeighing, RefusesBeforeTheRangesAreMade) {
    std::string text;
    for (int line = 0; line < 2000; ++line) text += "*a* *b* *c* *d*\n";
    const std::size_t fewestRanges = 8000;
    const auto parsed = MarkdownRenderer::parse(text);
    ASSERT_TRUE(parsed);
    const std::u16string source = Unicode::toUTF16(text);
    const EditorSemanticSnapshotIdentity identity{"doc", 1, 1, MarkdownRenderer::parserConfiguration()};
    {
        const MarkdownSourceCoordinates coordinates(text);
        std::size_t left = 500 * sizeof(MarkdownSemanticRange);
        std::optional<EditorSemanticSnapshot> snapshot;
        std::size_t bytes = 0;
        {
            const Armed counting;
            snapshot = EditorSemanticSnapshot::build(parsed->root(), identity, source, coordinates,
                                                     MarkdownTree::Allowance(left));
            bytes = counting.bytes();
        }
        EXPECT_FALSE(snapshot.has_value());
        EXPECT_LT(bytes, fewestRanges * sizeof(MarkdownSemanticRange) / 2);
    }
    // With room for them, the same text has its ranges.
    const MarkdownSourceCoordinates coordinates(text);
    std::size_t left = SIZE_MAX;
    const auto snapshot =
        EditorSemanticSnapshot::build(parsed->root(), identity, source, coordinates, MarkdownTree::Allowance(left));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_GE(snapshot->ranges().size(), fewestRanges);
}

}  // namespace
}  // namespace lirvex
