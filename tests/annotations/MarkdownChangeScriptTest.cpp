#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <memory>

namespace lirvex {
namespace {

using Script = MarkdownChangeScript;
using Range = Script::Range;
using Edit = Script::Edit;

TEST(MarkdownChangeScriptTest, LineEdits) {
    struct Case {
        const char* name;
        std::u16string oldText, newText;
        std::vector<Edit> edits;
    };
    const Case cases[] = {
        {"equal", u"a\nb\n", u"a\nb\n", {}},
        {"replace", u"a\nb\nc\n", u"a\nB\nc\n", {{{2, 2}, {2, 2}}}},
        {"insert", u"a\nc\n", u"a\nb\nc\n", {{{2, 0}, {2, 2}}}},
        {"delete", u"a\nb\nc\n", u"a\nc\n", {{{2, 2}, {2, 0}}}},
        {"from empty", u"", u"abc", {{{0, 0}, {0, 3}}}},
        {"to empty", u"x\ny\n", u"", {{{0, 4}, {0, 0}}}},
        {"insert at start", u"b\n", u"a\nb\n", {{{0, 0}, {0, 2}}}},
        {"append", u"a\n", u"a\nb\n", {{{2, 0}, {2, 2}}}},
        {"final line feed", u"a\nb\n", u"a\nb", {{{2, 2}, {2, 1}}}},
        {"composed and decomposed accents", u"caf\u00E9\nx\n", u"cafe\u0301\nx\n", {}},
        // Ideographs alone never need composing; beside a decomposed accent the line still does.
        {"accent beside ideographs", u"\u6587 caf\u00E9\nx\n", u"\u6587 cafe\u0301\nx\n", {}},
        {"ideographs differ", u"\u6587\u5B57\nx\n", u"\u6587\u5B58\nx\n", {{{0, 3}, {0, 3}}}},
        // Lines longer than a few units hash partly in blocks; a composed key must still meet
        // its decomposed twin.
        {"long line matches its decomposed twin", u"r\u00E9sum\u00E9 of the day\nold\n",
         u"re\u0301sume\u0301 of the day\nnew\n", {{{18, 4}, {20, 4}}}},
        {"lone carriage return joins lines", u"a\rb\nc\n", u"a\rB\nc\n", {{{0, 4}, {0, 4}}}},
        {"CR LF ends a line", u"a\r\nb\r\n", u"a\r\nc\r\n", {{{3, 3}, {3, 3}}}},
        // Two separate changes around a unique line that anchors the matching.
        {"two edits", u"h\n1\nkeep\n2\nt\n", u"h\nA\nB\nkeep\nt\n", {{{2, 2}, {2, 4}}, {{9, 2}, {11, 0}}}},
        // A moved unique line: only the longest increasing run of unique lines is kept.
        {"moved line", u"a\nb\nc\nd\n", u"a\nc\nd\nb\n", {{{2, 2}, {2, 0}}, {{8, 0}, {6, 2}}}},
    };
    for (const auto& c : cases) {
        auto script = Script::compute(c.oldText, c.newText);
        ASSERT_TRUE(script) << c.name;
        EXPECT_EQ(script->edits, c.edits) << c.name;
    }
}

// Thousands of short lines: many more distinct lines than the text's size suggests, so the
// numbering outgrows its first table several times, with lookups still queued.
TEST(MarkdownChangeScriptTest, ManyShortLines) {
    std::vector<std::u16string> lines;
    for (int k = 0; k < 3000; ++k) lines.push_back(Unicode::toUTF16(std::to_string(k) + "\n"));
    auto joined = [](const std::vector<std::u16string>& parts, std::size_t count) {
        std::u16string text;
        for (std::size_t k = 0; k < count; ++k) text += parts[k];
        return text;
    };
    const std::u16string oldText = joined(lines, lines.size());
    auto at = [&](std::size_t line) { return static_cast<std::int64_t>(joined(lines, line).size()); };

    std::vector<std::u16string> changed = lines;
    changed[1000] = u"x\n";                                   // "1000\n" → "x\n"
    changed.insert(changed.begin() + 2500, u"inserted\n");    // before "2500\n"
    changed.erase(changed.begin() + 2901);                     // "2900\n", one place on after the insertion
    const std::int64_t shift = 2 - 5;                          // the replacement is three units shorter
    const std::int64_t inserted = 9;
    const std::vector<Edit> expected = {
        {{at(1000), 5}, {at(1000), 2}},
        {{at(2500), 0}, {at(2500) + shift, inserted}},
        {{at(2900), 5}, {at(2900) + shift + inserted, 0}},
    };
    auto script = Script::compute(oldText, joined(changed, changed.size()));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->edits, expected);
}

TEST(MarkdownChangeScriptTest, DeadlineAndRecursionGiveNoScript) {
    auto clock = std::make_shared<ManualClock>(1000);
    Deadline past{clock, 999};
    Deadline future{clock, 2000};
    EXPECT_FALSE(Script::compute(u"a\nb\n", u"a\nc\n", past));
    EXPECT_TRUE(Script::compute(u"a\nb\n", u"a\nc\n", future));
    EXPECT_TRUE(Script::compute(u"a\nb\n", u"a\nc\n"));
    // Equal texts need no matching, whatever the deadline.
    auto equal = Script::compute(u"cafe\u0301\n", u"caf\u00E9\n", past);
    ASSERT_TRUE(equal);
    EXPECT_TRUE(equal->edits.empty());

    // Each level of matching finds exactly one line unique on both sides and recurses into the
    // lines before it, where the next one becomes unique: one more level per line.
    auto nested = [](int levels) {
        std::u16string oldText = u"a\n", newText = u"b\n";
        for (int n = 1; n <= levels; ++n) {
            auto line = [](int k) { return Unicode::toUTF16("u" + std::to_string(k) + "\n"); };
            oldText += line(n);
            newText += line(n);
            if (n >= 2) newText += line(n - 1);
        }
        return std::pair(oldText, newText);
    };
    auto [shallowOld, shallowNew] = nested(60);
    EXPECT_TRUE(Script::compute(shallowOld, shallowNew));
    auto [deepOld, deepNew] = nested(70);
    EXPECT_FALSE(Script::compute(deepOld, deepNew));
}

TEST(MarkdownChangeScriptTest, TranslatesRangesAndOffsets) {
    // An insertion of 3 units at 10, a replacement of [20, 25) by 2 units, a deletion of [40, 44).
    Script script{{{{10, 0}, {10, 3}}, {{20, 5}, {23, 2}}, {{40, 4}, {40, 0}}}};
    struct RangeCase {
        Range range;
        Script::RangeTranslation translation;
        std::optional<Range> window;
    };
    const RangeCase ranges[] = {
        {{0, 5}, Script::Shifted{{0, 5}}, std::nullopt},
        {{10, 4}, Script::Shifted{{13, 4}}, std::nullopt},  // starts at the insertion: moved behind it
        {{6, 4}, Script::Shifted{{6, 4}}, std::nullopt},    // ends at the insertion: untouched
        {{8, 4}, Script::Rewritten{}, Range{10, 3}},        // spans the insertion point
        {{21, 0}, Script::Rewritten{}, Range{23, 2}},       // empty range inside a replaced run
        {{25, 5}, Script::Shifted{{25, 5}}, std::nullopt},
        {{15, 30}, Script::Rewritten{}, Range{23, 17}},  // two edits and the text between them
        {{50, 2}, Script::Shifted{{46, 2}}, std::nullopt},
        {{500, 2}, Script::Shifted{{496, 2}}, std::nullopt},  // beyond the text: after every edit
    };
    for (const auto& c : ranges) {
        EXPECT_EQ(script.translate(c.range), c.translation) << c.range.location << "+" << c.range.length;
        EXPECT_EQ(script.rewriteWindow(c.range), c.window) << c.range.location << "+" << c.range.length;
    }
    struct OffsetCase {
        std::int64_t offset, translated;
    };
    const OffsetCase offsets[] = {
        {5, 5}, {10, 10}, {11, 14}, {20, 23}, {22, 23}, {25, 25}, {41, 40}, {44, 40}, {60, 56},
    };
    for (const auto& c : offsets) EXPECT_EQ(script.translateOffset(c.offset), c.translated) << c.offset;
}

}  // namespace
}  // namespace lirvex
