/*
 * Tests how RenderedBlockPlan turns Markdown into HTML blocks that each carry a key in their first
 * tag, and how RenderedBlockPatch compares the block index a page already has with a new plan.
 * Every Markdown render goes through renderPlan with one fixed epoch. The tests then check keys,
 * line numbers, which patch blocks carry HTML, the exact payload bytes, the limits on a rendered
 * prefix, the texts whose render is refused, and the committed revision built from a plan.
 * patchRows reduces a payload to rows, so most cases compare its structure rather than its bytes.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/MarkdownTexts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// Every render here uses this epoch; the first test reads its document ID and generation back from
// the plan's semantic snapshot.
const MarkdownDocumentEpoch planEpoch{"plan-doc", 3};

// The patch test renders its "after" texts at revision 2 and still expects unchanged blocks to
// keep their keys, so the revision passed here does not change a block's key.
RenderedBlockPlan renderPlan(const std::string& markdown, std::uint64_t revision = 1) {
    return RenderedBlockPlan::render(markdown, std::nullopt, planEpoch, revision);
}

// Keys in index order; the patch test counts a reused key in this list to check that it appears
// exactly once.
std::vector<std::string> keysOf(const std::vector<RenderedBlockPlan::Entry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.key);
    return keys;
}

// The patch payload as (key, lines, html or "<none>") per block.
struct PatchRow {
    std::string key;
    std::vector<std::int64_t> lines;
    // Only whether an "html" member is present, not its text, so that cases can list their
    // expected rows without writing HTML.
    bool carriesHTML = false;
    // The defaulted equality lets a whole vector of rows be compared in one EXPECT_EQ.
    friend bool operator==(const PatchRow&, const PatchRow&) = default;
};

std::vector<PatchRow> patchRows(const RenderedBlockPatch& patch) {
    nlohmann::json payload = nlohmann::json::parse(patch.payload);
    // The payload must have exactly one top-level member. EXPECT_EQ does not stop the test, so the
    // rows are still collected; at() throws if "blocks", "key" or "lines" is missing.
    EXPECT_EQ(payload.size(), 1u);
    std::vector<PatchRow> rows;
    for (const auto& block : payload.at("blocks")) {
        rows.push_back({block.at("key").get<std::string>(), block.at("lines").get<std::vector<std::int64_t>>(),
                        block.contains("html")});
    }
    return rows;
}

TEST(RenderedBlockPlanTest, EveryBlockCarriesItsKeyInItsFirstTag) {
    // Four blocks in order: a heading, a paragraph, a task list and a fenced code block.
    RenderedBlockPlan plan = renderPlan("# Title\n\nSome *text*.\n\n- [ ] task\n- [x] done\n\n```\ncode\n```\n");
    ASSERT_EQ(plan.blocks.size(), 4u);
    EXPECT_TRUE(plan.supportsStructuralPatch);
    // A key is lowercase hex, a dash, then a decimal occurrence number.
    const std::regex keyForm("[0-9a-f]+-[0-9]+");
    std::string concatenated;
    for (const auto& block : plan.blocks) {
        EXPECT_TRUE(std::regex_match(block.entry.key, keyForm)) << block.entry.key;
        std::string attribute = " data-lirvex-key=\"" + block.entry.key + "\"";
        // The first '>' ends the opening tag, and the key attribute must come before it, so that
        // it sits on the block's outermost element.
        std::size_t firstTagEnd = block.html.find('>');
        EXPECT_NE(block.html.find(attribute), std::string::npos) << block.html;
        EXPECT_LT(block.html.find(attribute), firstTagEnd) << block.html;
        concatenated += block.html;
    }
    // fullHTML is exactly the block HTML joined in order, and it has no separators.
    EXPECT_EQ(plan.fullHTML(), concatenated);
    EXPECT_EQ(plan.htmlBlocks().size(), 4u);
    EXPECT_EQ(plan.index()[0].lineNumbers.front(), 1);
    EXPECT_EQ(plan.index()[2].lineNumbers.front(), 5);
    // Only the heading enters the outline.
    ASSERT_EQ(plan.outline.size(), 1u);
    EXPECT_EQ(plan.outline[0].title, "Title");
    ASSERT_TRUE(plan.semanticSnapshot.has_value());
    EXPECT_EQ((*plan.semanticSnapshot)->identity().documentID, "plan-doc");
    EXPECT_EQ((*plan.semanticSnapshot)->identity().generation, 3u);
}

TEST(RenderedBlockPlanTest, AnEmptyDocumentPatchesToNoBlocks) {
    RenderedBlockPlan plan = renderPlan("");
    EXPECT_TRUE(plan.blocks.empty());
    EXPECT_TRUE(plan.supportsStructuralPatch);
    // Patching against an empty index is enough here, because the plan has no blocks to compare.
    auto patch = RenderedBlockPatch::make({}, plan);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->payload, R"({"blocks":[]})");
    EXPECT_EQ(patch->transmittedHTMLBlockCount, 0);
    EXPECT_EQ(patch->totalBlockCount, 0);
}

TEST(RenderedBlockPlanTest, IdenticalBlocksTakeOccurrenceNumbersAndAlwaysTravel) {
    RenderedBlockPlan plan = renderPlan("Same\n\nSame\n");
    ASSERT_EQ(plan.blocks.size(), 2u);
    const auto& first = plan.blocks[0].entry;
    const auto& second = plan.blocks[1].entry;
    EXPECT_EQ(first.signature, second.signature);
    // The two blocks share one hex part, and their dash suffixes 0 and 1 number them by
    // occurrence.
    std::string hex = first.key.substr(0, first.key.find('-'));
    EXPECT_EQ(first.key, hex + "-0");
    EXPECT_EQ(second.key, hex + "-1");
    EXPECT_EQ(first.lineNumbers, std::vector<std::int64_t>{1});
    EXPECT_EQ(second.lineNumbers, std::vector<std::int64_t>{3});

    // The patch is made against this plan's own index, and both blocks still carry HTML, so a
    // block whose signature repeats is always resent.
    auto patch = RenderedBlockPatch::make(plan.index(), plan);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->transmittedHTMLBlockCount, 2);
    EXPECT_EQ(patchRows(*patch), (std::vector<PatchRow>{{first.key, {1}, true}, {second.key, {3}, true}}));
}

TEST(RenderedBlockPlanTest, APatchKeepsUntouchedBlocksAndSendsOnlyChangedOnes) {
    RenderedBlockPlan before = renderPlan("# Title\n\nFirst paragraph.\n\nSecond paragraph.\n\nLast one.\n");
    struct Case {
        const char* name;
        std::string after;
        std::vector<bool> carriesHTML;
        std::vector<std::vector<std::int64_t>> lines;
    };
    const std::vector<Case> cases = {
        {"unchanged", "# Title\n\nFirst paragraph.\n\nSecond paragraph.\n\nLast one.\n", {false, false, false, false},
         {{1}, {3}, {5}, {7}}},
        // Lines moved down by two: same keys, new lines, no HTML.
        {"shifted", "\n\n# Title\n\nFirst paragraph.\n\nSecond paragraph.\n\nLast one.\n",
         {false, false, false, false}, {{3}, {5}, {7}, {9}}},
        {"one edited", "# Title\n\nFirst paragraph.\n\nSecond paragraph, edited.\n\nLast one.\n",
         {false, false, true, false}, {{1}, {3}, {5}, {7}}},
        {"one inserted", "# Title\n\nFirst paragraph.\n\nNew.\n\nSecond paragraph.\n\nLast one.\n",
         {false, false, true, false, false}, {{1}, {3}, {5}, {7}, {9}}},
        {"one removed", "# Title\n\nSecond paragraph.\n\nLast one.\n", {false, false, false}, {{1}, {3}, {5}}},
    };
    const std::vector<std::string> beforeKeys = keysOf(before.index());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At revision 2, to show that reuse depends on content and not on the revision number.
        RenderedBlockPlan after = renderPlan(c.after, 2);
        auto patch = RenderedBlockPatch::make(before.index(), after);
        ASSERT_TRUE(patch.has_value());
        auto rows = patchRows(*patch);
        ASSERT_EQ(rows.size(), c.carriesHTML.size());
        std::int64_t transmitted = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Rows follow the new plan's block order. In "one inserted" the new paragraph is row
            // 2, and the later blocks move down two lines but keep their keys.
            EXPECT_EQ(rows[i].key, after.blocks[i].entry.key);
            EXPECT_EQ(rows[i].carriesHTML, c.carriesHTML[i]) << "block " << i;
            EXPECT_EQ(rows[i].lines, c.lines[i]) << "block " << i;
            transmitted += c.carriesHTML[i] ? 1 : 0;
            // A reused block keeps the key the page already has.
            if (!c.carriesHTML[i]) {
                // A block sent without HTML must use a key the old index had, and exactly once, or
                // the page could not find it.
                EXPECT_EQ(std::ranges::count(beforeKeys, rows[i].key), 1) << rows[i].key;
            }
        }
        // The patch's counts are the rows carrying HTML and all the rows.
        EXPECT_EQ(patch->transmittedHTMLBlockCount, transmitted);
        EXPECT_EQ(patch->totalBlockCount, static_cast<std::int64_t>(rows.size()));
    }
}

TEST(RenderedBlockPlanTest, APatchCarriesTheBlockHTMLWithSlashesEscaped) {
    RenderedBlockPlan before = renderPlan("Old\n");
    RenderedBlockPlan after = renderPlan("a/b\n");
    auto patch = RenderedBlockPatch::make(before.index(), after);
    ASSERT_TRUE(patch.has_value());
    // '/' is written as "\/", so "</p>" shows up as "<\/p>" in the raw text. Parsing the JSON
    // still gives back the block's HTML unchanged.
    EXPECT_NE(patch->payload.find("<\\/p>"), std::string::npos) << patch->payload;
    nlohmann::json payload = nlohmann::json::parse(patch->payload);
    EXPECT_EQ(payload["blocks"][0]["html"], after.blocks[0].html);
}

// The payload's bytes: compact, the members of a block in sorted order, HTML only where it travels.
TEST(RenderedBlockPlanTest, APatchIsWrittenCompactWithItsMembersSorted) {
    RenderedBlockPlan before = renderPlan("Old\n");
    RenderedBlockPlan after = renderPlan("Old\n\n\"New\"\n");
    ASSERT_EQ(after.blocks.size(), 2u);
    auto patch = RenderedBlockPatch::make(before.index(), after);
    ASSERT_TRUE(patch.has_value());
    std::string html;
    // Rebuilds the JSON string escaping the payload uses for this HTML: quote, slash and newline.
    for (char c : after.blocks[1].html) {
        if (c == '"' || c == '/') html += c == '"' ? "\\\"" : "\\/";
        else if (c == '\n') html += "\\n";
        else html += c;
    }
    // The payload is compact, and each block's members are sorted (html, key, lines). The reused
    // first block has no html member.
    EXPECT_EQ(patch->payload, R"({"blocks":[{"key":")" + after.blocks[0].entry.key + R"(","lines":[1]},{"html":")" +
                                  html + R"(","key":")" + after.blocks[1].entry.key + R"(","lines":[3]}]})");
    EXPECT_EQ(patch->transmittedHTMLBlockCount, 1);
    EXPECT_EQ(patch->totalBlockCount, 2);
}

TEST(RenderedBlockPlanTest, ABlockWhoseFirstTagCannotTakeAKeyMakesThePlanUnpatchable) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        bool patchable;
    };
    const std::vector<Case> cases = {
        {"no tag", {"<p>fine</p>", "plain text"}, false},
        {"comment first", {"<!-- note -->"}, false},
        {"tag never ends", {"<p"}, false},
        {"white space ends the name", {"<p\tclass=\"x\">y</p>"}, true},
        {"no blocks", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkdownBlockDocument document;
        document.blocks = c.blocks;
        // build works straight from block HTML strings, so each case can set a first tag that
        // Markdown would not produce.
        RenderedBlockPlan plan = RenderedBlockPlan::build(document, std::nullopt);
        EXPECT_EQ(plan.supportsStructuralPatch, c.patchable);
        // make returns nothing exactly when the plan says it cannot be patched. In "no tag", one
        // bad block among good ones is enough to make the plan unpatchable.
        EXPECT_EQ(RenderedBlockPatch::make({}, plan).has_value(), c.patchable);
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            bool keyed = plan.blocks[i].html.find("data-lirvex-key") != std::string::npos;
            if (!keyed) {
                // A block that got no key keeps its HTML byte for byte.
                EXPECT_EQ(plan.blocks[i].html, c.blocks[i]);
            }
            // Without projections each block gets a block-only one at its first line.
            EXPECT_TRUE(plan.blocks[i].entry.domProjection.isBlockOnly);
        }
    }
    RenderedBlockPlan tabbed = RenderedBlockPlan::build({{"<p\tclass=\"x\">y</p>"}, {}, {}, std::nullopt}, std::nullopt);
    // The key goes right after the tag name, before the tab that ended it.
    EXPECT_EQ(tabbed.blocks[0].html, "<p data-lirvex-key=\"" + tabbed.blocks[0].entry.key + "\"\tclass=\"x\">y</p>");
    // The same from Markdown: a raw HTML comment block.
    EXPECT_FALSE(RenderedBlockPatch::make({}, renderPlan("<!-- hidden -->\n\nText\n")).has_value());
}

TEST(RenderedBlockPlanTest, ThePrefixStopsAfterTheFirstBlockThatReachesALimit) {
    // Five paragraphs on lines 1, 3, 5, 7 and 9.
    const std::string text = "P1\n\nP2\n\nP3\n\nP4\n\nP5\n";
    // The same block renderer the plan uses, called directly to learn each block's HTML size for
    // the byte limits.
    MarkdownBlockDocument whole = MarkdownBlockRendering::renderBlockDocument(text, "plan-doc", 3, 1);
    ASSERT_EQ(whole.blocks.size(), 5u);
    const auto firstBytes = static_cast<std::int64_t>(whole.blocks[0].size());
    const auto twoBytes = firstBytes + static_cast<std::int64_t>(whole.blocks[1].size());
    // 2^30, far above any count or size in this text, so only the limit a case sets can stop the
    // prefix.
    constexpr std::int64_t big = 1 << 30;
    struct Case {
        const char* name;
        std::int64_t minimumSourceLines, maximumBlocks, maximumBytes;
        std::size_t blocks;
        bool hasMore;
    };
    const std::vector<Case> cases = {
        {"all limits zero", 0, 0, 0, 1, true},
        {"negative limits", -5, -5, -5, 1, true},
        {"one block", big, 1, big, 1, true},
        {"three blocks", big, 3, big, 3, true},
        {"line 3 reached by the second block", 3, big, big, 2, true},
        {"line 4 reached by the third block", 4, big, big, 3, true},
        {"first block reaches the byte limit", big, big, firstBytes, 1, true},
        {"byte limit one above the first block", big, big, firstBytes + 1, 2, true},
        {"byte limit reached by the second block", big, big, twoBytes, 2, true},
        {"nothing reached", big, big, big, 5, false},
        {"exactly the block count", big, 5, big, 5, false},
    };
    RenderedBlockPlan full = renderPlan(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefix = RenderedBlockPlan::renderPrefix(text, std::nullopt, planEpoch, 1, c.minimumSourceLines,
                                                      c.maximumBlocks, c.maximumBytes);
        ASSERT_EQ(prefix.plan.blocks.size(), c.blocks);
        EXPECT_EQ(prefix.hasMoreBlocks, c.hasMore);
        // A prefix carries no snapshot and no outline, only blocks.
        EXPECT_FALSE(prefix.plan.semanticSnapshot.has_value());
        EXPECT_TRUE(prefix.plan.outline.empty());
        for (std::size_t i = 0; i < c.blocks; ++i) {
            // Prefix blocks match the whole render's blocks, key and HTML, so the tail can carry
            // on from them.
            EXPECT_EQ(prefix.plan.blocks[i].entry.key, full.blocks[i].entry.key);
            EXPECT_EQ(prefix.plan.blocks[i].html, full.blocks[i].html);
        }
    }
}

TEST(RenderedBlockPlanTest, AHugeFirstBlockIsRenderedWhole) {
    std::string paragraph(100000, 'w');
    // A 10-byte limit is far below this 100,000-byte paragraph, yet the paragraph is rendered in
    // full.
    auto prefix = RenderedBlockPlan::renderPrefix(paragraph + "\n\nnext\n", std::nullopt, planEpoch, 1, 1000, 1000, 10);
    ASSERT_EQ(prefix.plan.blocks.size(), 1u);
    EXPECT_TRUE(prefix.hasMoreBlocks);
    EXPECT_NE(prefix.plan.blocks[0].html.find(paragraph), std::string::npos);
}

// The parser holds these texts; what the whole document's render refuses them for is its snapshot's
// lines, each block's kind on every line of the block and the kinds around a run of empty lines
// copied to each of its lines. A prefix weighs them on the whole text before its first block, with
// source coordinates (a short text) and without (a long one), for every kind of line break.
TEST(RenderedBlockPlanTest, APrefixIsRefusedWhereTheWholeDocumentIsForItsSnapshotLines) {
    const std::string quotes(1'000, '>');
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a paragraph inside a thousand quotes on 4,167 lines", quotes + " x\n" + test::repeated("a\n", 4'166), true},
        {"the same past the size where blocks get no coordinates",
         quotes + " x\n" + test::repeated("a\n", 300'000), true},
        {"a line inside a thousand quotes, then 20,000 empty lines", quotes + " x\n" + std::string(20'000, '\n'), true},
        {"the same with CR LF line breaks", quotes + " x\r\n" + test::repeated("\r\n", 20'000), true},
        {"the same with CR line breaks", quotes + " x\r" + std::string(20'000, '\r'), true},
        {"a paragraph inside a thousand quotes on 11 lines", quotes + " x\n" + test::repeated("a\n", 10), false},
        {"a line inside a thousand quotes, then 20 empty CR LF lines",
         quotes + " x\r\n" + test::repeated("\r\n", 20) + "b\r\n", false},
        {"a paragraph inside ten quotes on 4,167 lines", std::string(10, '>') + " x\n" + test::repeated("a\n", 4'166),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser accepts every text. The refusals below come from the snapshot, and the full
        // render and the prefix (every limit 1) follow the snapshot's answer.
        EXPECT_TRUE(MarkdownRenderer::parse(c.text).has_value());
        EXPECT_EQ(MarkdownBlockRendering::semanticSnapshot(c.text, planEpoch.documentID, 3, 1, nullptr).has_value(),
                  !c.refused);
        EXPECT_EQ(renderPlan(c.text).blocks.empty(), c.refused);
        const auto prefix = RenderedBlockPlan::renderPrefix(c.text, std::nullopt, planEpoch, 1, 1, 1, 1);
        EXPECT_EQ(prefix.plan.blocks.empty(), c.refused);
    }
}

TEST(RenderedBlockPlanTest, TheCommittedRevisionIsConsistentAndKeepsTheIndex) {
    const std::string text = "# Heading\n\nBody.\n";
    // Revision 7, so that the logical revision can be told apart from the default 1.
    RenderedBlockPlan plan = renderPlan(text, 7);
    FileRevisionIdentity file;
    // Any distinctive inode, to check that the file identity is carried into the content version.
    file.inode = 99;
    CommittedMarkdownRevision revision =
        plan.committedRevision(text, TextEncodingMetadata{}, ContentDigest(text), file, planEpoch, 7);
    EXPECT_TRUE(revision.isInternallyConsistent());
    EXPECT_EQ(revision.semanticIdentity.documentEpoch, planEpoch);
    EXPECT_EQ(revision.semanticIdentity.contentIdentity.logicalRevision, 7u);
    EXPECT_EQ(revision.semanticIdentity.parserConfiguration, MarkdownRenderer::parserConfiguration());
    EXPECT_EQ(*revision.sourceArtifact.text, text);
    // The byte count is the std::string size, that is, the UTF-8 bytes of the text.
    EXPECT_EQ(revision.sourceArtifact.utf8ByteCount, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(revision.sourceArtifact.contentVersion.fileRevision, file);
    // The revision keeps the plan's own index and outline, which later patches are made against.
    EXPECT_EQ(*revision.semanticArtifact.blockIndex, plan.index());
    EXPECT_EQ(*revision.semanticArtifact.outline, plan.outline);
    EXPECT_TRUE(revision.semanticArtifact.snapshot.has_value());
}

}  // namespace
}  // namespace lirvex
