#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using Precision = CanvasMappingPrecision;

MarkdownSemanticBlock mapperBlock(MarkdownSemanticBlockKind::Case kind, std::int64_t location, std::int64_t length,
                                  std::int64_t startLine, std::int64_t endLine) {
    return {MarkdownSemanticBlockKind::of(kind), {location, length}, startLine, endLine};
}

// A snapshot of a text of `length` units with the given navigation blocks (in location order)
// and line starts; the rest of the snapshot is empty.
EditorSemanticSnapshot mapperSnapshot(std::int64_t length, std::vector<MarkdownSemanticBlock> navigation,
                                      const std::vector<std::int64_t>& lineStarts) {
    std::vector<MarkdownSemanticLine> lines;
    for (std::size_t i = 0; i < lineStarts.size(); ++i) {
        MarkdownSemanticLine line;
        line.number = static_cast<std::int64_t>(i) + 1;
        line.contentRange = {lineStarts[i], 0};
        lines.push_back(line);
    }
    return EditorSemanticSnapshot({"doc", 1, 1, {}}, length, navigation, std::move(lines), {}, {}, {}, {}, {}, {}, {},
                                  {}, navigation);
}

// "# Title\n\n- one\n- two\n\npara a\npara b" (35 units, no final newline):
//   line 1 "# Title" at 0, line 2 "" at 8, line 3 "- one" at 9, line 4 "- two" at 15,
//   line 5 "" at 21, line 6 "para a" at 22, line 7 "para b" at 29.
// The list and its first item both start at 9; the item is the shorter block.
CanvasSemanticMapper documentMapper() {
    using Kind = MarkdownSemanticBlockKind::Case;
    return CanvasSemanticMapper(mapperSnapshot(35,
                                               {
                                                   mapperBlock(Kind::heading, 0, 7, 1, 1),
                                                   mapperBlock(Kind::listItem, 9, 5, 3, 3),
                                                   mapperBlock(Kind::list, 9, 11, 3, 4),
                                                   mapperBlock(Kind::listItem, 15, 5, 4, 4),
                                                   mapperBlock(Kind::paragraph, 22, 13, 6, 7),
                                               },
                                               {0, 8, 9, 15, 21, 22, 29}));
}

CanvasSourceLocation at(NSRange range, std::int64_t offset, std::int64_t line, Precision precision) {
    return {range, offset, line, precision};
}

TEST(CanvasSemanticMapperTest, NearestLocationTakesTheShortestBlockOnTheLineElseTheOneBefore) {
    const auto mapper = documentMapper();
    struct Row {
        std::int64_t line;
        std::optional<CanvasSourceLocation> expected;
    };
    const Row rows[] = {
        {0, std::nullopt},                                                  // before the first block
        {1, at({0, 7}, 0, 1, Precision::nearestPrecedingBlock)},            // a block starts here: still "nearest"
        {2, at({0, 7}, 0, 1, Precision::nearestPrecedingBlock)},            // blank line after the heading
        {3, at({9, 5}, 0, 3, Precision::nearestPrecedingBlock)},            // list and item: the item
        {5, at({15, 5}, 0, 4, Precision::nearestPrecedingBlock)},
        {7, at({22, 13}, 0, 6, Precision::nearestPrecedingBlock)},          // inside a long block: its start
        {400, at({22, 13}, 0, 6, Precision::nearestPrecedingBlock)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(mapper.nearestLocation(row.line), row.expected) << "line " << row.line;
    }
}

TEST(CanvasSemanticMapperTest, CharacterIndexMapsIntoTheInnermostBlockOrTheStartOfThePrecedingOne) {
    const auto mapper = documentMapper();
    struct Row {
        std::int64_t index;
        CanvasSourceLocation expected;
    };
    const Row rows[] = {
        {-5, at({0, 7}, 0, 1, Precision::exact)},                    // clamped to the first unit
        {3, at({0, 7}, 3, 1, Precision::exact)},
        {7, at({0, 7}, 0, 1, Precision::nearestPrecedingBlock)},     // the heading's line break
        {8, at({0, 7}, 0, 1, Precision::nearestPrecedingBlock)},     // blank line
        {10, at({9, 5}, 1, 3, Precision::exact)},                    // in the item, not the list
        {14, at({9, 11}, 5, 3, Precision::exact)},                   // between the items: the list
        {17, at({15, 5}, 2, 4, Precision::exact)},
        {21, at({15, 5}, 0, 4, Precision::nearestPrecedingBlock)},   // blank line after the list
        {30, at({22, 13}, 8, 7, Precision::exact)},
        {1000, at({22, 13}, 12, 7, Precision::exact)},               // clamped to the last unit
    };
    for (const auto& row : rows) {
        EXPECT_EQ(mapper.location(row.index), row.expected) << "index " << row.index;
    }
}

TEST(CanvasSemanticMapperTest, NothingMapsInAnEmptyTextOrWithoutBlocks) {
    EXPECT_EQ(CanvasSemanticMapper(mapperSnapshot(0, {}, {})).location(0), std::nullopt);
    EXPECT_EQ(CanvasSemanticMapper(mapperSnapshot(12, {}, {0})).location(3), std::nullopt);
    EXPECT_EQ(CanvasSemanticMapper(mapperSnapshot(12, {}, {0})).nearestLocation(1), std::nullopt);
    // Without line records every position is on line 1.
    using Kind = MarkdownSemanticBlockKind::Case;
    EXPECT_EQ(CanvasSemanticMapper(mapperSnapshot(12, {mapperBlock(Kind::paragraph, 0, 12, 1, 1)}, {})).location(5),
              at({0, 12}, 5, 1, Precision::exact));
}

TEST(CanvasSemanticMapperTest, ExactLocationNeedsABlockWithThatVeryRange) {
    const auto mapper = documentMapper();
    struct Row {
        NSRange range;
        std::int64_t offset;
        std::optional<CanvasSourceLocation> expected;
    };
    const Row rows[] = {
        {{9, 11}, 3, at({9, 11}, 3, 3, Precision::exact)},   // the list, though the item starts there too
        {{9, 11}, 8, at({9, 11}, 8, 4, Precision::exact)},   // the line follows the offset
        {{9, 5}, 99, at({9, 5}, 5, 3, Precision::exact)},    // offset held inside the block
        {{9, 5}, -2, at({9, 5}, 0, 3, Precision::exact)},
        {{9, 7}, 0, std::nullopt},
        {{10, 5}, 0, std::nullopt},
        {{40, 1}, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(mapper.exactLocation(row.range, row.offset), row.expected)
            << row.range.location << "/" << row.range.length << " +" << row.offset;
    }
    EXPECT_EQ(mapper.blockStartLine({15, 5}), 4);
    EXPECT_EQ(mapper.blockStartLine({15, 6}), std::nullopt);
}

TEST(CanvasSourceValuesTest, CharacterIndexHoldsTheOffsetInsideTheBlock) {
    EXPECT_EQ(at({22, 13}, 4, 6, Precision::exact).characterIndex(), 26);
    EXPECT_EQ(at({22, 13}, 20, 7, Precision::exact).characterIndex(), 35);
    EXPECT_EQ(at({22, 13}, -1, 6, Precision::exact).characterIndex(), 22);
}

TEST(CanvasSourceValuesTest, LayoutsAreCompatibleWithinHalfAPointAndAThousandthOfScale) {
    const CanvasLayoutContext base{.viewportWidth = 800, .scale = 1.0, .typographyVersion = 1};
    struct Row {
        CanvasLayoutContext other;
        bool compatible;
    };
    const Row rows[] = {
        {{800.4, 1.0, 1}, true},
        {{799.5, 1.0, 1}, true},
        {{800.6, 1.0, 1}, false},
        {{800, 1.0009, 1}, true},
        {{800, 0.998, 1}, false},
        {{800, 1.0, 2}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base.isCompatible(row.other), row.compatible) << row.other.viewportWidth << " " << row.other.scale;
        EXPECT_EQ(row.other.isCompatible(base), row.compatible);
    }
}

TEST(CanvasSourceValuesTest, VisualAnchorsForALineAndForTheDocumentStart) {
    const CanvasVisualAnchor line(7, 12, 30.5);
    EXPECT_EQ(line, CanvasVisualAnchor("", 7, at({0, 0}, 0, 12, Precision::nearestPrecedingBlock), 30.5,
                                       CanvasLayoutContext{0, 1.0, 1}));
    EXPECT_EQ(CanvasVisualAnchor::documentStart(),
              CanvasVisualAnchor("", 0, at({0, 0}, 0, 1, Precision::nearestPrecedingBlock), 0, CanvasLayoutContext{0, 1.0, 1}));
    auto moved = line.atRevision(8);
    EXPECT_EQ(moved.revision, 8u);
    EXPECT_EQ(moved.atRevision(7), line);
    EXPECT_NE(moved, line);
}

}  // namespace
}  // namespace lirvex
