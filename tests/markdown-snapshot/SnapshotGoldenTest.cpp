// Snapshots of small documents against dumps written out by hand: data/golden/NAME.text is the
// Markdown, NAME.json what its snapshot must hold.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace lirvex {
namespace {

using nlohmann::json;

// Turns a block kind into the name the golden files use. A heading carries its level, so level 2
// becomes "heading2".
std::string kindName(const MarkdownSemanticBlockKind& kind) {
    using C = MarkdownSemanticBlockKind::Case;
    switch (kind.kind) {
        case C::heading: return "heading" + std::to_string(kind.headingLevel);
        case C::paragraph: return "paragraph";
        case C::blockQuote: return "blockQuote";
        case C::list: return "list";
        case C::listItem: return "listItem";
        case C::codeBlock: return "codeBlock";
        case C::htmlBlock: return "htmlBlock";
        case C::thematicBreak: return "thematicBreak";
        case C::table: return "table";
        case C::tableHeader: return "tableHeader";
        case C::tableRow: return "tableRow";
        case C::tableCell: return "tableCell";
        case C::footnoteDefinition: return "footnoteDefinition";
    }
    // Reached only by a kind value outside the listed cases.
    return "?";
}

json kinds(const std::vector<MarkdownSemanticBlockKind>& values) {
    json out = json::array();
    for (const auto& k : values) out.push_back(kindName(k));
    return out;
}

// Each block is written as a positional array: kind name, location, length, start line, end line.
// Golden files must list them in that order.
json blocks(const std::vector<MarkdownSemanticBlock>& values) {
    json out = json::array();
    for (const auto& b : values) out.push_back({kindName(b.kind), b.range.location, b.range.length, b.startLine, b.endLine});
    return out;
}

// An absent value becomes JSON null, so its key is still written and can be compared.
json optionalNumber(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// Collects the snapshot's fields under fixed key names. Only these keys can be checked by a golden
// file.
json dump(const EditorSemanticSnapshot& s) {
    json out;
    out["utf16Length"] = s.utf16Length();
    out["ranges"] = json::array();
    for (const auto& r : s.ranges()) {
        json entry = {std::string(rawValue(r.element)), std::string(rawValue(r.role)), r.range.location, r.range.length};
        // The slot is appended as a fifth element only when the range has one. Ranges without it
        // stay four long.
        if (r.slot) entry.push_back(std::string(rawValue(*r.slot)));
        out["ranges"].push_back(entry);
    }
    out["blocks"] = blocks(s.blocks());
    out["navigationBlocks"] = blocks(s.navigationBlocks());
    out["navigationPrefixMaxEnds"] = s.navigationPrefixMaxEnds();
    out["lines"] = json::array();
    for (const auto& l : s.lines()) {
        json line = {{"number", l.number}, {"content", {l.contentRange.location, l.contentRange.length}}, {"kinds", kinds(l.blockKinds)}};
        // The "marker" and "separator" keys appear only on lines that have them.
        if (l.leadingMarkerRange) line["marker"] = {l.leadingMarkerRange->location, l.leadingMarkerRange->length};
        if (l.separatorContext) {
            const auto& c = *l.separatorContext;
            line["separator"] = {{"previousHeadingLevel", optionalNumber(c.previousHeadingLevel)},
                                 {"nextHeadingLevel", optionalNumber(c.nextHeadingLevel)},
                                 {"previousKinds", kinds(c.previousBlockKinds)},
                                 {"nextKinds", kinds(c.nextBlockKinds)},
                                 {"lineCount", c.lineCount}};
        }
        out["lines"].push_back(line);
    }
    out["projectionPrefixMaxEnds"] = s.projectionPrefixMaxEnds();
    out["rejectedProjectionRangeCount"] = s.rejectedProjectionRangeCount();
    out["outline"] = json::array();
    for (const auto& o : s.outline()) out["outline"].push_back({o.level, o.title, o.line});
    out["mapping"] = {{"positioned", s.mapping().positionedNodeCount},
                      {"verified", s.mapping().verifiedNodeCount},
                      {"rejected", s.mapping().rejectedPositions.size()}};
    out["installable"] = s.isInstallable();
    return out;
}

// For every .text file in the golden folder, reads the .json file of the same name, builds a
// snapshot and compares it.
TEST(SnapshotGolden, MatchesTheHandWrittenDumps) {
    const std::filesystem::path folder = std::filesystem::path(LIRVEX_TEST_DATA_DIR) / "golden";
    std::size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".text") continue;
        auto expectedPath = entry.path();
        expectedPath.replace_extension(".json");
        const json expected = json::parse(test::TempDir::read(expectedPath));
        const auto snapshot = MarkdownBlockRendering::semanticSnapshot(test::TempDir::read(entry.path()), "g", 0, 0, nullptr);
        ASSERT_TRUE(snapshot);
        const json actual = dump(*snapshot);
        // Only the keys in the expected file are compared, so a golden file may check any subset
        // of the dump. Comparing serialised strings makes numbers, types and element order all
        // count.
        for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(actual[key].dump(), value.dump()) << entry.path().filename() << " " << key;
        }
        ++compared;
    }
    // Fails if the folder held no .text file, so an empty folder cannot pass silently.
    EXPECT_GE(compared, 1u);
}

}  // namespace
}  // namespace lirvex
