#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <memory>

namespace lirvex {
namespace {

using Merge = MarkdownThreeWayMerge;
using Range = Merge::Range;

TEST(MarkdownThreeWayMergeTest, MergesAppliesAndDefers) {
    const std::u16string base = u"one\ntwo\nthree\nfour\nfive\nsix\n";
    struct Case {
        const char* name;
        std::u16string base, mine, theirs;
        Merge::Outcome outcome;
    };
    const Case cases[] = {
        {"theirs emptied", base, base, u"", Merge::RefusedEmptyTheirs{}},
        {"both empty", base, u"", u"", Merge::Merged{u"", {}, {}}},
        {"mine equals theirs", u"anything\n", u"same\n", u"same\n", Merge::Merged{u"same\n", {}, {}}},
        {"separate lines", base, u"one\nTWO\nthree\nfour\nfive\nsix\n", u"one\ntwo\nthree\nfour\nFIVE!\nsix\n",
         Merge::Merged{u"one\nTWO\nthree\nfour\nFIVE!\nsix\n", {{19, 6}}, {}}},
        {"same line differently", base, u"one\ntwo\nTHREE\nfour\nfive\nsix\n", u"one\ntwo\n3\nfour\nfive\nsix\n",
         Merge::Merged{u"one\ntwo\nTHREE\nfour\nfive\nsix\n", {}, {{{8, 6}, u"3\n"}}}},
        {"theirs deletes what mine changed", base, u"one\ntwo\nTHREE\nfour\nfive\nsix\n",
         u"one\ntwo\nfour\nfive\nsix\n", Merge::Merged{u"one\ntwo\nTHREE\nfour\nfive\nsix\n", {}, {{{8, 6}, u""}}}},
        // Mine deleted the block; theirs inserted one line before it and one after it: both
        // land on the same point of mine and go in as one text, the first one first.
        {"coalesced insertions", u"a\nX\nY\nb\n", u"a\nb\n", u"a\ni1\nX\nY\ni2\nb\n",
         Merge::Merged{u"a\ni1\ni2\nb\n", {{2, 6}}, {}}},
        // An applied change before a pending one moves the pending range.
        {"applied before pending", base, u"one\ntwo\nthree\nfour\nFive\nsix\n", u"ONE ONE\ntwo\nthree\nfour\n5\nsix\n",
         Merge::Merged{u"ONE ONE\ntwo\nthree\nfour\nFive\nsix\n", {{0, 8}}, {{{23, 5}, u"5\n"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Merge::merge(c.base, c.mine, c.theirs), c.outcome) << c.name;
    }
}

TEST(MarkdownThreeWayMergeTest, SimilarityGateAtItsBoundary) {
    // A base of two lines, the first replaced whole by theirs; mine changes the second.
    auto baseOf = [](std::size_t firstLine, std::size_t secondLine) {
        return std::u16string(firstLine - 1, u'a') + u"\n" + std::u16string(secondLine - 1, u'b') + u"\n";
    };
    auto outcomeFor = [&](std::size_t firstLine, std::size_t secondLine) {
        std::u16string base = baseOf(firstLine, secondLine);
        std::u16string mine = std::u16string(firstLine - 1, u'a') + u"\n" + u"mine\n";
        std::u16string theirs = u"theirs\n" + std::u16string(secondLine - 1, u'b') + u"\n";
        return Merge::merge(base, mine, theirs);
    };
    EXPECT_EQ(outcomeFor(701, 299), Merge::Outcome(Merge::LowSimilarity{}));   // 29.9 % untouched
    EXPECT_TRUE(std::holds_alternative<Merge::Merged>(outcomeFor(700, 300)));  // exactly 30 %

    // Below 500 units a base is never refused, even when theirs replaced all of it.
    auto whole = [](std::size_t length) {
        std::u16string base = std::u16string(length - 1, u'x') + u"\n";
        return Merge::merge(base, base, u"new\n");
    };
    EXPECT_EQ(whole(499), Merge::Outcome(Merge::Merged{u"new\n", {{0, 4}}, {}}));
    EXPECT_EQ(whole(500), Merge::Outcome(Merge::LowSimilarity{}));
}

TEST(MarkdownThreeWayMergeTest, DeadlinePassedIsBudgetExceeded) {
    auto clock = std::make_shared<ManualClock>(10);
    Deadline past{clock, 5};
    EXPECT_EQ(Merge::merge(u"a\nb\n", u"a\nB\n", u"A\nb\n", past), Merge::Outcome(Merge::BudgetExceeded{}));
    // Mine equal to theirs needs no difference at all.
    EXPECT_EQ(Merge::merge(u"a\nb\n", u"a\nB\n", u"a\nB\n", past), Merge::Outcome(Merge::Merged{u"a\nB\n", {}, {}}));
}

}  // namespace
}  // namespace lirvex
