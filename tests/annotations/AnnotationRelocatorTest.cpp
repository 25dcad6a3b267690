#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

// The anchor of the first occurrence of `quote` (after `from`) in `text`.
AnnotationAnchor anchorOn(const std::u16string& text, const std::u16string& quote, std::size_t from = 0) {
    auto location = text.find(quote, from);
    EXPECT_NE(location, std::u16string::npos);
    auto anchor = AnnotationAnchor::make(text, static_cast<std::int64_t>(location), static_cast<std::int64_t>(quote.size()));
    EXPECT_TRUE(anchor);
    return *anchor;
}

TEST(AnnotationRelocatorTest, Verdicts) {
    const std::u16string original = u"Intro line.\nThe quick brown fox jumps over the lazy dog.\nClosing words here.\n";
    const AnnotationAnchor fox = anchorOn(original, u"brown fox");

    // A bridge fixture: the passage's words changed, the context on both sides survived.
    const std::u16string bridgeOld = u"Some lead-in text. Before the change: old words, then the rest follows on.\n";
    const std::u16string bridgeNew = u"Some lead-in text. Before the change: entirely new phrasing, then the rest follows on.\n";
    const AnnotationAnchor oldWords = anchorOn(bridgeOld, u"old words");
    AnnotationAnchor bridgedAnchor = oldWords;
    {
        const auto head = bridgeNew.find(u"change: ") + 8;
        const auto tail = bridgeNew.find(u", then the rest");
        auto fresh = AnnotationAnchor::make(bridgeNew, static_cast<std::int64_t>(head),
                                            static_cast<std::int64_t>(tail - head));
        ASSERT_TRUE(fresh);
        bridgedAnchor.location = fresh->location;
        bridgedAnchor.length = fresh->length;
        bridgedAnchor.prefix = fresh->prefix;
        bridgedAnchor.suffix = fresh->suffix;
        bridgedAnchor.line = fresh->line;
    }

    AnnotationAnchor outdatedLine = fox;
    outdatedLine.line = 7;
    const std::u16string shiftedText = u"A new first line.\n" + original;

    // Two occurrences: the one whose neighbourhood matches the stored context wins over a nearer one.
    const std::u16string twiceText = u"far brown fox away\nThe quick brown fox jumps over the lazy dog.\n";
    AnnotationAnchor foxNearFirst = fox;
    foxNearFirst.location = 2;

    // Two occurrences with no shared context: the nearer wins; at equal distance the first.
    const std::u16string plainTwice = u"0123 fox 901234 fox 89";
    AnnotationAnchor noContext{"fox", 0, 3, "###", "@@@", 1, std::nullopt, std::nullopt};
    AnnotationAnchor nearSecond = noContext;
    nearSecond.location = 14;
    AnnotationAnchor halfway = noContext;
    halfway.location = 10;  // occurrences at 5 and 15

    AnnotationAnchor noPrefix = oldWords;
    noPrefix.prefix = "";
    AnnotationAnchor outside = fox;
    outside.location = -4;
    AnnotationAnchor beyond = fox;
    beyond.location = 10'000;

    struct Case {
        const char* name;
        AnnotationAnchor anchor;
        std::u16string text;
        ReanchorOutcome outcome;
    };
    const Case cases[] = {
        {"exact match is unchanged", fox, original, ReanchorOutcome::unchanged()},
        {"outdated line is corrected", outdatedLine, original, ReanchorOutcome::relocated(fox)},
        {"page and container are dropped", fox.onPage(2).inContainer("c"), original, ReanchorOutcome::relocated(fox)},
        {"moved passage is found", fox, shiftedText,
         ReanchorOutcome::relocated(anchorOn(shiftedText, u"brown fox"))},
        {"context beats distance", foxNearFirst, twiceText,
         ReanchorOutcome::relocated(anchorOn(twiceText, u"brown fox", 10))},
        {"nearer on equal context", nearSecond, plainTwice,
         ReanchorOutcome::relocated(*AnnotationAnchor::make(plainTwice, 16, 3))},
        {"first on a full tie", halfway, plainTwice,
         ReanchorOutcome::relocated(*AnnotationAnchor::make(plainTwice, 5, 3))},
        {"context bridge", oldWords, bridgeNew, ReanchorOutcome::relocated(bridgedAnchor)},
        {"passage and context gone", fox, u"Nothing of the sort remains.\n", ReanchorOutcome::stale()},
        {"no prefix, no bridge", noPrefix, bridgeNew, ReanchorOutcome::stale()},
        {"negative location still searches", outside, original, ReanchorOutcome::relocated(fox)},
        {"location beyond the end still searches", beyond, original, ReanchorOutcome::relocated(fox)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnotationRelocator::relocate(c.anchor, c.text), c.outcome) << c.name;
    }
    // A bridged anchor keeps the person's quote, so the next pass searches anew and bridges again.
    auto again = AnnotationRelocator::relocate(bridgedAnchor, bridgeNew);
    ASSERT_TRUE(again.relocatedAnchor());
    EXPECT_EQ(*again.relocatedAnchor(), bridgedAnchor);
}

TEST(ElementFingerprintTest, NormalisesWhiteSpaceAndHashes) {
    EXPECT_EQ(ElementFingerprint::make(""), "811c9dc5");
    EXPECT_EQ(ElementFingerprint::make(" \t\r\n\u00A0\u2028"), "811c9dc5");
    EXPECT_EQ(ElementFingerprint::make("a"), "e40c292c");  // FNV-1a 32 of one byte 0x61
    EXPECT_EQ(ElementFingerprint::normalize("  Total\t\tsales \n\n 2025\u3000Q1 "), "Total sales 2025 Q1");
    EXPECT_EQ(ElementFingerprint::normalize("a\u0085b\u2029c\u000Bd"), "a b c d");
    EXPECT_EQ(ElementFingerprint::make("Total sales"), ElementFingerprint::make("\n  Total \t sales  "));
    EXPECT_NE(ElementFingerprint::make("Total sales"), ElementFingerprint::make("total sales"));
    EXPECT_EQ(ElementFingerprint::make("x").size(), 8u);
}

TEST(ElementAnchorVerifierTest, Judge) {
    const AnnotationElementAnchor withPrint{AnnotationElementAnchor::Host::html, "main/p[2]", "Paragraph",
                                            std::nullopt, std::nullopt, std::nullopt, "0badf00d"};
    AnnotationElementAnchor withoutPrint = withPrint;
    withoutPrint.fingerprint.reset();
    const AnnotationElementAnchor found = withPrint.relocated("main/p[5]", "Paragraph 5");

    struct Case {
        const char* name;
        AnnotationElementAnchor anchor;
        bool present;
        std::optional<std::string> current;
        std::optional<AnnotationElementAnchor> relocateAnswer;
        ElementAnchorOutcome outcome;
        int expectedCalls;
    };
    const Case cases[] = {
        {"no fingerprint, present", withoutPrint, true, "ffffffff", found, ElementAnchorOutcome::unchanged(), 0},
        {"no fingerprint, absent", withoutPrint, false, "0badf00d", found, ElementAnchorOutcome::stale(), 0},
        {"same fingerprint", withPrint, true, "0badf00d", found, ElementAnchorOutcome::unchanged(), 0},
        {"changed content, found elsewhere", withPrint, true, "ffffffff", found,
         ElementAnchorOutcome::relocated(found), 1},
        {"changed content, found nowhere", withPrint, true, "ffffffff", std::nullopt, ElementAnchorOutcome::stale(), 1},
        {"present without fingerprint", withPrint, true, std::nullopt, found, ElementAnchorOutcome::relocated(found), 1},
        {"absent, found elsewhere", withPrint, false, "0badf00d", found, ElementAnchorOutcome::relocated(found), 1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::string askedFor;
        auto outcome = ElementAnchorVerifier::judge(c.anchor, c.present, c.current, [&](const std::string& print) {
            ++calls;
            askedFor = print;
            return c.relocateAnswer;
        });
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(calls, c.expectedCalls) << c.name;
        if (calls) {
            EXPECT_EQ(askedFor, "0badf00d") << c.name;
        }
    }
}

}  // namespace
}  // namespace lirvex
