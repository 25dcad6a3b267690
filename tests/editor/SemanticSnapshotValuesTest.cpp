/*
 * Tests equality and hashing of the semantic snapshot value types: block kinds, lines, mapping
 * diagnostics, table alignments, snapshot and mapping identities, resource items, Mermaid blocks
 * and tables. Most cases copy a value, change one member and expect inequality, and where hashes
 * are compared they expect a different hash too. Snapshot identities compare document IDs by
 * canonical equivalence but compare every other member exactly.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace lirvex {
namespace {

using Kind = MarkdownSemanticBlockKind;

// Hashes through std::hash so each test uses the same hashing as unordered containers do.
template <class T>
std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

TEST(SemanticSnapshotValuesTest, BlockKindsCompareByCaseAndLevel) {
    EXPECT_EQ(Kind::heading(2), Kind::heading(2));
    EXPECT_NE(Kind::heading(2), Kind::heading(3));
    EXPECT_NE(Kind::heading(2), Kind::of(Kind::Case::paragraph));
    EXPECT_EQ(Kind::of(Kind::Case::tableCell), Kind::of(Kind::Case::tableCell));
    // The set holds heading(1) twice and keeps 3 entries, so hashing and equality agree on
    // duplicates.
    std::unordered_set<Kind> kinds{Kind::heading(1), Kind::heading(2), Kind::of(Kind::Case::list),
                                   Kind::heading(1)};
    EXPECT_EQ(kinds.size(), 3u);
}

TEST(SemanticSnapshotValuesTest, AbsentAndEmptyMarkerRangesDiffer) {
    const MarkdownSemanticLine absent{3, {10, 5}, {Kind::of(Kind::Case::paragraph)}, std::nullopt, std::nullopt};
    MarkdownSemanticLine empty = absent;
    // An empty range at offset 10 is still present, so it differs from an absent marker in both
    // equality and hash.
    empty.leadingMarkerRange = NSRange{10, 0};
    EXPECT_NE(absent, empty);
    EXPECT_NE(hashOf(absent), hashOf(empty));

    MarkdownSemanticLine separated{4, {16, 0}, {}, std::nullopt,
                                   MarkdownSemanticLine::SeparatorContext{2, std::nullopt, {Kind::heading(2)}, {}, 1}};
    MarkdownSemanticLine other = separated;
    // separatorContext is optional; here it is engaged, and changing only its lineCount from 1 to
    // 2 makes the lines unequal.
    other.separatorContext->lineCount = 2;
    EXPECT_NE(separated, other);
}

TEST(SemanticSnapshotValuesTest, DiagnosticsAreCompleteOnlyWithoutRejections) {
    // Complete only while the first two counts are equal and rejectedPositions is empty;
    // rejectedNodeCount is the number of rejected entries.
    MarkdownMappingDiagnostics diagnostics{10, 10, {}};
    EXPECT_TRUE(diagnostics.isComplete());
    EXPECT_EQ(diagnostics.rejectedNodeCount(), 0);
    diagnostics.rejectedPositions.push_back({"softbreak", 0, 0, 0, 0});
    EXPECT_FALSE(diagnostics.isComplete());
    EXPECT_EQ(diagnostics.rejectedNodeCount(), 1);
    // With {10, 9} and no rejections, the unequal counts alone make the diagnostics incomplete.
    EXPECT_FALSE((MarkdownMappingDiagnostics{10, 9, {}}.isComplete()));
}

TEST(SemanticSnapshotValuesTest, TableAlignmentRawTexts) {
    const std::vector<std::pair<std::string, std::optional<MarkdownTableAlignment>>> cases = {
        {"none", MarkdownTableAlignment::none},     {"left", MarkdownTableAlignment::left},
        {"center", MarkdownTableAlignment::center}, {"right", MarkdownTableAlignment::right},
        {"Left", std::nullopt},                     {" left", std::nullopt},
        {"", std::nullopt},
    };
    // Raw texts must match exactly: capitals or a leading space give nullopt.
    for (const auto& [text, alignment] : cases) EXPECT_EQ(fromRawValue<MarkdownTableAlignment>(text), alignment) << text;
    EXPECT_EQ(tableAlignment('l'), MarkdownTableAlignment::left);
    EXPECT_EQ(tableAlignment('c'), MarkdownTableAlignment::center);
    EXPECT_EQ(tableAlignment('r'), MarkdownTableAlignment::right);
    // tableAlignment maps only 'l', 'c' and 'r'; any other character, including 0, gives none.
    EXPECT_EQ(tableAlignment(0), MarkdownTableAlignment::none);
    EXPECT_EQ(tableAlignment('x'), MarkdownTableAlignment::none);
    // An alignment hashes as its raw text.
    EXPECT_EQ(hashOf(MarkdownTableAlignment::left), std::hash<std::string_view>{}("left"));
}

TEST(SemanticSnapshotValuesTest, IdentitiesCompareTextsByCanonicalEquivalence) {
    const MarkdownParserConfiguration configuration{5, "0.29.0.gfm.6", {"table", "strikethrough"}};
    // "é" precomposed and decomposed name the same document.
    const EditorSemanticSnapshotIdentity composed{"caf\xC3\xA9", 2, 7, configuration};
    const EditorSemanticSnapshotIdentity decomposed{"cafe\xCC\x81", 2, 7, configuration};
    // Equal under canonical equivalence, and the hash agrees too, so both spellings work as the
    // same key in a hashed container.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(hashOf(composed), hashOf(decomposed));

    struct Change {
        const char* name;
        EditorSemanticSnapshotIdentity identity;
    };
    // Each entry changes one member of the identity; the extension list counts in order, so a
    // reordered list is a different configuration.
    const std::vector<Change> changes = {
        {"document", {"cafe", 2, 7, configuration}},
        {"generation", {"caf\xC3\xA9", 3, 7, configuration}},
        {"revision", {"caf\xC3\xA9", 2, 8, configuration}},
        {"library", {"caf\xC3\xA9", 2, 7, {5, "0.29.0.gfm.13", {"table", "strikethrough"}}}},
        {"extension order", {"caf\xC3\xA9", 2, 7, {5, "0.29.0.gfm.6", {"strikethrough", "table"}}}},
        {"schema", {"caf\xC3\xA9", 2, 7, {4, "0.29.0.gfm.6", {"table", "strikethrough"}}}},
    };
    for (const auto& change : changes) EXPECT_NE(composed, change.identity) << change.name;

    // The mapping identity embeds the snapshot identity, so the equivalence carries over, while
    // different diagnostics make it unequal.
    const EditorSemanticMappingIdentity mapping{composed, 120, 5, {4, 4, {}}};
    EXPECT_EQ(mapping, (EditorSemanticMappingIdentity{decomposed, 120, 5, {4, 4, {}}}));
    EXPECT_NE(mapping, (EditorSemanticMappingIdentity{composed, 120, 5, {4, 3, {{"text", 1, 2, 1, 3}}}}));
}

TEST(SemanticSnapshotValuesTest, ResourceItemsReachIntoEitherCase) {
    const auto image = MarkdownSemanticResourceItem::image({{0, 12}, "a.png", "alt", std::nullopt, "https://x"});
    const auto attachment = MarkdownSemanticResourceItem::attachment({{13, 9}, "doc.pdf", "doc", "T"});
    // range() and destination() read whichever case the variant holds, so callers need not check
    // image or attachment first.
    EXPECT_EQ(image.range(), (NSRange{0, 12}));
    EXPECT_EQ(image.destination(), "a.png");
    EXPECT_EQ(attachment.range(), (NSRange{13, 9}));
    EXPECT_EQ(attachment.destination(), "doc.pdf");

    // std::get takes the image out of the item's variant to build a group.
    const MarkdownSemanticImageGroup group{{0, 22}, {std::get<MarkdownSemanticImage>(image.value)}};
    EXPECT_EQ(group, group);
    EXPECT_NE(group, (MarkdownSemanticImageGroup{{0, 22}, {}}));
    EXPECT_EQ(hashOf(group), hashOf(MarkdownSemanticImageGroup{group}));
}

TEST(SemanticSnapshotValuesTest, MermaidAndTableValuesCompareMemberByMember) {
    const MarkdownMermaidSourceLineSeed seed{{0, 10}, {Kind::of(Kind::Case::blockQuote), Kind::of(Kind::Case::codeBlock)},
                                             "> "};
    MarkdownMermaidSourceLineSeed noMarker = seed;
    noMarker.leadingMarker.reset();
    // leadingMarker counts in equality, so removing it makes the seeds unequal.
    EXPECT_NE(seed, noMarker);

    const MarkdownSemanticMermaidBlock block{{0, 30}, {12, 8}, "graph\n", 1, 3,
                                             MarkdownMermaidSourceGeometrySeed{"> ```mermaid", {seed}}};
    MarkdownSemanticMermaidBlock withoutSeed = block;
    withoutSeed.sourceGeometrySeed.reset();
    // The optional geometry seed counts in equality: a block without one differs from the same
    // block with one.
    EXPECT_NE(block, withoutSeed);
    EXPECT_EQ(hashOf(block), hashOf(MarkdownSemanticMermaidBlock{block}));

    const MarkdownSemanticTable table{{0, 20},
                                      {6, 7},
                                      {MarkdownTableAlignment::left, MarkdownTableAlignment::none},
                                      {{{0, 5}, true, {{{2, 1}}, {{4, 0}}}}}};
    MarkdownSemanticTable realigned = table;
    // Changing one column's alignment from none to right changes both equality and hash.
    realigned.alignments[1] = MarkdownTableAlignment::right;
    EXPECT_NE(table, realigned);
    EXPECT_NE(hashOf(table), hashOf(realigned));
}

}  // namespace
}  // namespace lirvex
