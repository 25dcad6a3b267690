#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lirvex {
namespace {

// The browser test's fixture (headings, lists, a table, code, CJK, emoji, escapes) as the reader
// renders it.
struct RenderedFixture {
    MarkdownBlockDocument rendered;
    std::vector<RenderedBlockPlanEntry> entries;
    std::u16string source;

    RenderedFixture() {
        std::ifstream in(std::string(LIRVEX_TEST_DATA_DIR) + "/reading-positions.md", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        rendered = MarkdownBlockRendering::renderBlockDocument(text.str(), "fixture", 1, 1);
        entries = RenderedBlockKey::entries(rendered.blocks, rendered.domProjections);
        source = Unicode::toUTF16(text.str());
    }
};

// Every source position the page can show comes back from the page's report of it unchanged; a
// position inside a character never reaches the page.
TEST(RenderedMappingTest, PositionsRoundTripThroughThePageReport) {
    const RenderedFixture fixture;
    ASSERT_TRUE(fixture.rendered.semanticSnapshot);
    ASSERT_GT(fixture.source.size(), 500u);
    const CanvasSemanticMapper mapper(*fixture.rendered.semanticSnapshot);
    const CanvasDOMProjectionOracle<RenderedBlockPlanEntry> oracle(*fixture.rendered.semanticSnapshot, fixture.source,
                                                                   fixture.entries);
    std::size_t mapped = 0;
    std::size_t insideCharacters = 0;
    for (std::int64_t index = 0; index < static_cast<std::int64_t>(fixture.source.size()); ++index) {
        auto location = mapper.location(index);
        ASSERT_TRUE(location);
        if (location->precision != CanvasMappingPrecision::exact) continue;
        ASSERT_EQ(location->characterIndex(), index);
        auto target = oracle.navigationTarget(*location);
        if (!Unicode::isGraphemeBoundary(fixture.source, static_cast<std::size_t>(index))) {
            EXPECT_FALSE(target) << "inside a character at " << index;
            ++insideCharacters;
            continue;
        }
        if (!target) continue;
        ++mapped;
        const auto entry = std::ranges::find(fixture.entries, target->blockKey, &RenderedBlockPlanEntry::key);
        ASSERT_NE(entry, fixture.entries.end());
        auto back = oracle.sourceLocation(entry->domProjection.startLine, target->blockKey, target->segmentID,
                                          target->domUTF16Offset, target->domUTF16Length, target->domDigest);
        EXPECT_EQ(back, location) << "at " << index;
    }
    // The fixture's emoji and decomposed accent give positions inside characters; most text maps.
    EXPECT_GT(insideCharacters, 5u);
    EXPECT_GT(mapped, fixture.source.size() / 2);
}

}  // namespace
}  // namespace lirvex
