// The snapshot value's derived fields and consistency check, and snapshots built from texts.

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using Kind = MarkdownSemanticBlockKind;
using C = MarkdownSemanticBlockKind::Case;

// The identity every value test installs against. Tests change one field of a copy at a time, so
// the numbers and the extension order here are the reference each changed copy must fail against.
EditorSemanticSnapshotIdentity identityA() {
    return {"doc", 3, 7, MarkdownParserConfiguration{5, "0.29.0.gfm.13", {"table", "strikethrough"}}};
}

// Builds a line with only a number, a content range and block kinds. Every other field keeps its
// default, so no leading marker and no separator context.
MarkdownSemanticLine line(std::int64_t number, NSRange content, std::vector<Kind> kinds = {}) {
    MarkdownSemanticLine l;
    l.number = number;
    l.contentRange = content;
    l.blockKinds = std::move(kinds);
    return l;
}

// Fills the eight remaining collections with empty values. The default length of 20 is the length
// the canInstall checks use.
EditorSemanticSnapshot snapshotWith(std::vector<MarkdownSemanticBlock> blocks, std::vector<MarkdownSemanticLine> lines,
                                    std::int64_t length = 20) {
    return EditorSemanticSnapshot(identityA(), length, std::move(blocks), std::move(lines), {}, {}, {}, {}, {}, {}, {}, {});
}

TEST(SemanticSnapshotValue, NavigationBlocksAreDerivedSortedAndMaximised) {
    const auto s = snapshotWith({{Kind::of(C::list), {0, 20}, 1, 2},
                                 {Kind::of(C::listItem), {0, 10}, 1, 1},
                                 {Kind::of(C::paragraph), {2, 8}, 1, 1},
                                 {Kind::of(C::listItem), {10, 10}, 2, 2}},
                                {line(1, {0, 9}), line(2, {10, 10})});
    // Of the four blocks, the list is not kept. The remaining three come out sorted by location.
    ASSERT_EQ(s.navigationBlocks().size(), 3u);
    EXPECT_EQ(s.navigationBlocks()[0].kind, Kind::of(C::listItem));
    EXPECT_EQ(s.navigationBlocks()[1].kind, Kind::of(C::paragraph));
    EXPECT_EQ(s.navigationBlocks()[2].range, (NSRange{10, 10}));
    // The ends are 0+10=10, 2+8=10 and 10+10=20. Their running maximum gives 10, 10, 20.
    EXPECT_EQ(s.navigationPrefixMaxEnds(), (std::vector<std::int64_t>{10, 10, 20}));
    EXPECT_TRUE(s.isInstallable());

    // Shorter first at one location; equal ones keep their order.
    const auto t = snapshotWith({{Kind::of(C::paragraph), {0, 5}, 1, 1},
                                 {Kind::of(C::heading), {0, 3}, 1, 1},
                                 {Kind::of(C::codeBlock), {0, 3}, 1, 1}},
                                {line(1, {0, 9})});
    // All three start at 0. The heading and code block tie at length 3 and keep their input order,
    // and the paragraph's length 5 puts it last.
    EXPECT_EQ(t.navigationBlocks()[0].kind.kind, C::heading);
    EXPECT_EQ(t.navigationBlocks()[1].kind.kind, C::codeBlock);
    EXPECT_EQ(t.navigationBlocks()[2].kind.kind, C::paragraph);
}

TEST(SemanticSnapshotValue, InstallationNeedsTheSameIdentityAndLength) {
    const auto s = snapshotWith({}, {line(1, {0, 20})});
    ASSERT_TRUE(s.isInstallable());
    // Installation needs both the same identity and the same UTF-16 length. A length of 21 against
    // a 20-unit snapshot is refused below.
    EXPECT_TRUE(s.canInstall(identityA(), 20));
    EXPECT_FALSE(s.canInstall(identityA(), 21));
    auto reordered = identityA();
    std::swap(reordered.parserConfiguration.extensions[0], reordered.parserConfiguration.extensions[1]);
    // The extension list is compared in order, so the same two names swapped count as a different
    // identity.
    EXPECT_FALSE(s.canInstall(reordered, 20));
    auto later = identityA();
    later.generation += 1;
    EXPECT_FALSE(s.canInstall(later, 20));
    // reidentified gives a copy under the new identity. Afterwards only that identity installs it,
    // and the original s is left as it was.
    const auto moved = s.reidentified(later);
    EXPECT_TRUE(moved.canInstall(later, 20));
    EXPECT_FALSE(moved.canInstall(identityA(), 20));
    // The mapping identity reports the schema version from identityA's parser configuration.
    EXPECT_EQ(s.mappingIdentity().schemaVersion, 5);
}

TEST(SemanticSnapshotValue, EachInconsistencyAloneMakesItUninstallable) {
    const std::vector<MarkdownSemanticLine> lines{line(1, {0, 10}, {Kind::heading(1)}), line(2, {11, 9})};
    const std::vector<MarkdownSemanticBlock> blocks{{Kind::heading(1), {0, 10}, 1, 1}};
    struct Case {
        const char* name;
        EditorSemanticSnapshot snapshot;
    };
    // A one-row table whose only row is marked not a header.
    MarkdownSemanticTable table{{0, 10}, {0, 3}, {MarkdownTableAlignment::none}, {{{0, 10}, false, {{{0, 1}}}}}};
    // A resource group with one image and an empty list of source lines.
    MarkdownSemanticResourceGroup group{{0, 5}, {MarkdownSemanticResourceItem::image({{0, 5}, "a.png", "", {}, {}})}, {}};
    const std::vector<Case> cases{
        {"prefix maximum one too small",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {}, {}, {}, {}, {}, {}, std::nullopt,
                                std::vector<std::int64_t>{9})},
        {"outline level differs from the line's heading",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {}, {}, {}, {}, {OutlineItem{2, "T", 1}}, {})},
        {"first table row is not a header",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {table}, {}, {}, {}, {}, {}, {})},
        {"resource group without source lines",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {group}, {}, {}, {}, {}, {})},
        {"lines start at 2",
         EditorSemanticSnapshot(identityA(), 20, blocks, {line(2, {0, 10})}, {}, {}, {}, {}, {}, {}, {}, {})},
        {"zero-length projection range",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {}, {}, {},
                                {{MarkdownSemanticElement::strong, MarkdownSemanticRole::content, {2, 0}, std::nullopt}},
                                {}, {})},
        {"rejected position",
         EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {}, {}, {}, {}, {},
                                {1, 0, {{"text", 1, 1, 1, 2}}})},
    };
    // The same parts with an outline level matching the line's heading are installable. This shows
    // each failing case is broken only by its own difference.
    EXPECT_TRUE(EditorSemanticSnapshot(identityA(), 20, blocks, lines, {}, {}, {}, {}, {}, {}, {OutlineItem{1, "T", 1}}, {})
                    .isInstallable());
    for (const auto& c : cases) {
        EXPECT_FALSE(c.snapshot.isInstallable()) << c.name;
        // canInstall also refuses an inconsistent snapshot, even when identity and length match
        // exactly.
        EXPECT_FALSE(c.snapshot.reidentified(identityA()).canInstall(identityA(), 20)) << c.name;
    }
}

// Builds with no cancellation callback. The test fails if the builder returns nothing.
EditorSemanticSnapshot built(const std::string& markdown) {
    auto snapshot = MarkdownBlockRendering::semanticSnapshot(markdown, "doc", 1, 1, nullptr);
    EXPECT_TRUE(snapshot);
    return *snapshot;
}

TEST(SemanticSnapshotBuilder, EmptyText) {
    const auto s = built("");
    EXPECT_TRUE(s.blocks().empty());
    EXPECT_TRUE(s.ranges().empty());
    // Empty text still has one line, and that empty line gets a separator context counting one
    // line.
    ASSERT_EQ(s.lines().size(), 1u);
    const auto& l = s.lines()[0];
    EXPECT_EQ(l.number, 1);
    EXPECT_EQ(l.contentRange, (NSRange{0, 0}));
    EXPECT_FALSE(l.leadingMarkerRange);
    ASSERT_TRUE(l.separatorContext);
    EXPECT_EQ(l.separatorContext->lineCount, 1);
    EXPECT_FALSE(l.separatorContext->previousHeadingLevel);
    EXPECT_TRUE(l.separatorContext->nextBlockKinds.empty());
    // An empty text's snapshot installs at length 0.
    EXPECT_TRUE(s.canInstall(s.identity(), 0));
}

TEST(SemanticSnapshotBuilder, HeadingGapParagraph) {
    const auto s = built("# T\n\nword");
    ASSERT_EQ(s.lines().size(), 3u);
    EXPECT_EQ(s.lines()[0].blockKinds, (std::vector<Kind>{Kind::heading(1)}));
    // The heading's marker {0,2} covers "# ", the hash and its following space.
    EXPECT_EQ(s.lines()[0].leadingMarkerRange, (NSRange{0, 2}));
    const auto& gap = s.lines()[1].separatorContext;
    ASSERT_TRUE(gap);
    // The blank line between the blocks records the heading level before it. It records no level
    // after it, because a paragraph follows.
    EXPECT_EQ(gap->previousHeadingLevel, 1);
    EXPECT_FALSE(gap->nextHeadingLevel);
    EXPECT_EQ(gap->previousBlockKinds, (std::vector<Kind>{Kind::heading(1)}));
    EXPECT_EQ(gap->nextBlockKinds, (std::vector<Kind>{Kind::of(C::paragraph)}));
    EXPECT_EQ(gap->lineCount, 1);
    EXPECT_EQ(s.lines()[2].blockKinds, (std::vector<Kind>{Kind::of(C::paragraph)}));
    EXPECT_FALSE(s.lines()[2].leadingMarkerRange);
    // One navigation block for the heading and one for the paragraph.
    ASSERT_EQ(s.navigationBlocks().size(), 2u);
    EXPECT_EQ(s.outline(), (std::vector<OutlineItem>{{1, "T", 1}}));
    EXPECT_TRUE(s.isInstallable());
}

TEST(SemanticSnapshotBuilder, LeadingMarkersOfTaskAndQuoteLines) {
    // The marker of a task line runs over the list bullet, the box and the following space: "- [ ]
    // " is 6 units.
    EXPECT_EQ(built("- [ ] text\n").lines()[0].leadingMarkerRange, (NSRange{0, 6}));
    // The three spaces of indentation, the ">" and one space form a 5-unit marker.
    EXPECT_EQ(built("   > quote\n").lines()[0].leadingMarkerRange, (NSRange{0, 5}));
    // Block kinds are listed from the outermost container inward.
    EXPECT_EQ(built("> - a\n").lines()[0].blockKinds,
              (std::vector<Kind>{Kind::of(C::blockQuote), Kind::of(C::list), Kind::of(C::listItem), Kind::of(C::paragraph)}));
}

TEST(SemanticSnapshotBuilder, MermaidBlocks) {
    const auto s = built("```mermaid\ngraph TD\n```\n");
    ASSERT_EQ(s.mermaidBlocks().size(), 1u);
    const auto& m = s.mermaidBlocks()[0];
    EXPECT_EQ(m.startLine, 1);
    EXPECT_EQ(m.endLine, 3);
    // "```mermaid\n" takes units 0 to 10, so the content starts at 11. "graph TD\n" is 9 units
    // long.
    EXPECT_EQ(m.contentRange, (NSRange{11, 9}));
    EXPECT_EQ(m.literal, "graph TD\n");
    ASSERT_TRUE(m.sourceGeometrySeed);
    // The display source keeps both fences but drops the text's final line break.
    EXPECT_EQ(m.sourceGeometrySeed->displaySource, "```mermaid\ngraph TD\n```");
    ASSERT_EQ(m.sourceGeometrySeed->lines.size(), 3u);
    // Relative ranges count from the block's start, so the opening fence "```mermaid" is {0,10}.
    EXPECT_EQ(m.sourceGeometrySeed->lines[0].relativeContentRange, (NSRange{0, 10}));

    // The language word matches regardless of case, and a trailing tab after it is ignored.
    EXPECT_EQ(built("```Mermaid\t\ngraph\n```\n").mermaidBlocks().size(), 1u);
    // A second word after "mermaid" disqualifies the block.
    EXPECT_EQ(built("```mermaid two\ngraph\n```\n").mermaidBlocks().size(), 0u);
    // A block with no closing fence is not taken as a Mermaid block.
    EXPECT_EQ(built("```mermaid\ngraph\n").mermaidBlocks().size(), 0u);
    // A fence indented four spaces does not close the block, so it counts as unclosed.
    EXPECT_EQ(built("```mermaid\ngraph\n    ```\n").mermaidBlocks().size(), 0u);
}

TEST(SemanticSnapshotBuilder, RangeCuttingASurrogatePairIsNotProjected) {
    // A full emoji inside the markers cuts nothing; a combining mark right after the closing
    // marker joins its last asterisk, so that marker ends inside a composed character.
    const auto whole = built("**a😀**");
    EXPECT_EQ(whole.rejectedProjectionRangeCount(), 0);
    // In UTF-16, "**e**" takes units 0 to 4 and the combining mark is unit 5. The closing marker's
    // range ending at 5 is the one rejected.
    const auto cut = built("**e**\u0301");
    EXPECT_EQ(cut.rejectedProjectionRangeCount(), 1);
    // No surviving projection range ends at 5, the boundary between the last asterisk and the
    // mark.
    for (const auto& r : cut.projectionRanges()) EXPECT_NE(r.range.upperBound(), 5);
    // A rejected projection range is only counted. Unlike a rejected mapping position, it does not
    // make the snapshot uninstallable.
    EXPECT_TRUE(cut.isInstallable());
}

TEST(SemanticSnapshotBuilder, MappingCountsInlineTextOnlyInsideMappedInlines) {
    const auto plain = built("word");
    const auto linked = built("[word](u)");
    // paragraph; paragraph + link + its text
    EXPECT_EQ(plain.mapping().positionedNodeCount, 1);
    EXPECT_EQ(linked.mapping().positionedNodeCount, 3);
    // All three positioned nodes of the link paragraph were verified.
    EXPECT_EQ(linked.mapping().verifiedNodeCount, 3);
    // Building the same text again gives an equal snapshot.
    EXPECT_EQ(built("word") , plain);
}

TEST(SemanticSnapshotBuilder, TablesAndResources) {
    const auto s = built("| a | b | c |\n|:--|:-:|--:|\n| x |  | 1 |\n| y | 2 |\n");
    ASSERT_EQ(s.tables().size(), 1u);
    const auto& t = s.tables()[0];
    EXPECT_EQ(t.alignments, (std::vector<MarkdownTableAlignment>{MarkdownTableAlignment::left, MarkdownTableAlignment::center,
                                                                 MarkdownTableAlignment::right}));
    // The header row "| a | b | c |\n" takes units 0 to 13. The delimiter row "|:--|:-:|--:|"
    // therefore starts at 14 and is 13 units long.
    EXPECT_EQ(t.delimiterRange, (NSRange{14, 13}));
    ASSERT_GE(t.rows.size(), 2u);
    EXPECT_TRUE(t.rows[0].isHeader);
    // Cell ranges here cover just the content, so "a" sits at unit 2, not the padded " a ".
    EXPECT_EQ(t.rows[0].cells[0].range, (NSRange{2, 1}));
    // The blank second cell of the "| x |  | 1 |" row gets a zero-length range.
    EXPECT_EQ(t.rows[1].cells[1].range.length, 0);

    const auto mixed = built("words\n![i](a.png)\n[f](docs/f.md)\n");
    ASSERT_EQ(mixed.resourceGroups().size(), 1u);
    // The three lines form one paragraph, but only the image line and the link line join the
    // resource group. The plain "words" line does not.
    EXPECT_EQ(mixed.resourceGroups()[0].sourceLines, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(mixed.imageGroups().size(), 1u);
    ASSERT_EQ(mixed.attachments().size(), 1u);
    EXPECT_EQ(mixed.attachments()[0].destination, "docs/f.md");
    EXPECT_EQ(mixed.attachments()[0].label, "f");

    const auto split = built("![i](a.png)\nwords\n[f](f.md)\n[g](g.md)\n");
    ASSERT_EQ(split.resourceGroups().size(), 2u);
    EXPECT_EQ(split.resourceGroups()[0].sourceLines, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(split.resourceGroups()[1].sourceLines, (std::vector<std::int64_t>{3, 4}));

    const auto lone = built("![alt *x*](a.png \"T\")\n");
    ASSERT_EQ(lone.resourceGroups().size(), 1u);
    ASSERT_EQ(lone.imageGroups().size(), 1u);
    // Emphasis inside the alt text is reduced to its text, so "alt *x*" becomes "alt x".
    EXPECT_EQ(lone.imageGroups()[0].images[0].alternativeText, "alt x");
    EXPECT_EQ(lone.imageGroups()[0].images[0].title, "T");
    // An image alone produces no attachment, since only links become attachments.
    EXPECT_TRUE(lone.attachments().empty());
}

TEST(SemanticSnapshotBuilder, CancelledBeforeBuildingAsksOnce) {
    int asked = 0;
    // The callback returns true, meaning cancel. The build then returns nothing and asks only
    // once.
    EXPECT_FALSE(MarkdownBlockRendering::semanticSnapshot("# a", "d", 0, 0, [&] {
        ++asked;
        return true;
    }));
    EXPECT_EQ(asked, 1);
}

// The editor's layout authority answers from the lines of a snapshot built from real text.
TEST(SemanticSnapshotValue, AnEditorLayoutAuthorityIsBuiltFromASnapshot) {
    // "# Title" 0–7, blank 8, fence 9–12, "code" 13–17, fence 18–21.
    const auto snapshot = MarkdownBlockRendering::semanticSnapshot("# Title\n\n```\ncode\n```\n", "doc", 1, 9, nullptr);
    ASSERT_TRUE(snapshot);
    // The authority takes its revision from the snapshot, which came from the fourth builder
    // argument, 9.
    const EditorProvisionalLayoutAuthority authority(*snapshot);
    using State = EditorProvisionalLayoutPredictor::EnteringState;
    EXPECT_EQ(authority.revision(), 9u);
    EXPECT_EQ(authority.lines().size(), snapshot->lines().size());
    // Offset 3 is in "# Title", offset 15 in "code" inside the fence, and offset 8 on the blank
    // line. The second field is true only inside the fence, and the third field is 1 only on the
    // heading line.
    EXPECT_EQ(authority.enteringState(3), (State{9, false, 1}));
    EXPECT_EQ(authority.enteringState(15), (State{9, true, 0}));
    EXPECT_EQ(authority.enteringState(8), (State{9, false, 0}));
}

}  // namespace
}  // namespace lirvex
