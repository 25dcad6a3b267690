/*
 * Tests the text-anchor relocator, the element fingerprint and the element-anchor verifier, using
 * tables of cases and whole-plan checks. Each relocator case runs twice: once through relocate for
 * the single verdict, and once through plan to confirm that verdict lands in the right part of a
 * ReanchorPlan. The change-script tests compare plans made with and without a
 * MarkdownChangeScript, which shows where the script narrows the search. The verifier is driven by
 * a recording callback, so the tests can count how often a lookup by fingerprint is requested and
 * with which fingerprint.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

// The anchor of the first occurrence of `quote` (after `from`) in `text`.
AnnotationAnchor anchorOn(const std::u16string& text, const std::u16string& quote, std::size_t from = 0) {
    // A plain substring search gives the offset, and make derives prefix, suffix and line from it.
    // A missing quote or a refused anchor is reported as a non-fatal failure.
    auto location = text.find(quote, from);
    EXPECT_NE(location, std::u16string::npos);
    auto anchor =
        AnnotationAnchor::make(text, static_cast<std::int64_t>(location), static_cast<std::int64_t>(quote.size()));
    EXPECT_TRUE(anchor);
    return *anchor;
}

// Each call draws a fresh random UUID, so annotations built here never share an identifier and
// plans keyed by id stay apart. Only the scope and the state vary between calls.
Annotation annotationOn(AnnotationScope scope, AnnotationState state = AnnotationState::delivered) {
    return Annotation(UUID::random(), {"/w/doc.md", std::nullopt}, std::move(scope), "", std::nullopt, std::nullopt, {},
                      1, std::nullopt, state);
}

// Every anchor variant is built first. One loop then checks each against both relocate and plan.
TEST(AnnotationRelocatorTest, Verdicts) {
    const std::u16string original = u"Intro line.\nThe quick brown fox jumps over the lazy dog.\nClosing words here.\n";
    const AnnotationAnchor fox = anchorOn(original, u"brown fox");

    // A bridge fixture: the passage's words changed, the context on both sides survived.
    const std::u16string bridgeOld = u"Some lead-in text. Before the change: old words, then the rest follows on.\n";
    const std::u16string bridgeNew =
        u"Some lead-in text. Before the change: entirely new phrasing, then the rest follows on.\n";
    const AnnotationAnchor oldWords = anchorOn(bridgeOld, u"old words");
    AnnotationAnchor bridgedAnchor = oldWords;
    {
        // Adding 8, the length of "change: ", puts head at the start of "entirely new phrasing".
        // Tail is where ", then the rest" begins, so the fresh anchor spans exactly the new
        // wording.
        const auto head = bridgeNew.find(u"change: ") + 8;
        const auto tail = bridgeNew.find(u", then the rest");
        auto fresh =
            AnnotationAnchor::make(bridgeNew, static_cast<std::int64_t>(head), static_cast<std::int64_t>(tail - head));
        ASSERT_TRUE(fresh);
        // Only position, length, context and line are copied. The quote stays "old words", which
        // is the shape a bridged result is expected to have.
        bridgedAnchor.location = fresh->location;
        bridgedAnchor.length = fresh->length;
        bridgedAnchor.prefix = fresh->prefix;
        bridgedAnchor.suffix = fresh->suffix;
        bridgedAnchor.line = fresh->line;
    }

    AnnotationAnchor outdatedLine = fox;
    outdatedLine.line = 7;
    // Prepending an 18-character line shifts every offset by 18 and every line number by one.
    const std::u16string shiftedText = u"A new first line.\n" + original;

    // Two occurrences: the one whose neighbourhood matches the stored context wins over a nearer one.
    const std::u16string twiceText = u"far brown fox away\nThe quick brown fox jumps over the lazy dog.\n";
    AnnotationAnchor foxNearFirst = fox;
    // Location 2 is close to the first "brown fox" at offset 4. The stored prefix and suffix,
    // however, match only the second occurrence's neighbourhood.
    foxNearFirst.location = 2;

    // Two occurrences with no shared context: the nearer wins; at equal distance the first.
    const std::u16string plainTwice = u"0123 fox 901234 fox 89";
    // The prefix "###" and suffix "@@@" occur nowhere in the text, so both occurrences score the
    // same on context and only distance can decide.
    AnnotationAnchor noContext{"fox", 0, 3, "###", "@@@", 1, std::nullopt, std::nullopt};
    AnnotationAnchor nearSecond = noContext;
    // The occurrences of "fox" start at 5 and 16. From 14 the second is 2 away against 9, so it
    // wins.
    nearSecond.location = 14;
    AnnotationAnchor halfway = noContext;
    halfway.location = 10;  // occurrences at 5 and 15

    // Clearing the prefix removes the left side of the context, and "old words" no longer appears
    // in bridgeNew. Nothing can be found or bridged, so the verdict is stale.
    AnnotationAnchor noPrefix = oldWords;
    noPrefix.prefix = "";
    AnnotationAnchor outside = fox;
    // Stored locations outside the text, whether negative or past the end, must not stop the
    // whole-text search.
    outside.location = -4;
    AnnotationAnchor beyond = fox;
    beyond.location = 10'000;

    struct Case {
        const char* name;
        AnnotationAnchor anchor;
        std::u16string text;
        ReanchorOutcome outcome;
    };
    // The page and the container are set only on the stored anchor, never on the expected result.
    // That is why an exact position still yields relocated rather than unchanged.
    const Case cases[] = {
        {"exact match is unchanged", fox, original, ReanchorOutcome::unchanged()},
        {"outdated line is corrected", outdatedLine, original, ReanchorOutcome::relocated(fox)},
        {"page and container are dropped", fox.onPage(2).inContainer("c"), original, ReanchorOutcome::relocated(fox)},
        {"moved passage is found", fox, shiftedText, ReanchorOutcome::relocated(anchorOn(shiftedText, u"brown fox"))},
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
        // The same verdict as it enters a plan.
        auto annotation = annotationOn(AnnotationScope::selection(c.anchor));
        ReanchorPlan expected;
        // An unchanged verdict adds nothing, so its expected plan stays empty. A relocated verdict
        // fills the relocated map under the annotation's id, and a stale verdict appends that id
        // to stale.
        if (const auto* moved = c.outcome.relocatedAnchor()) expected.relocated.emplace(annotation.id, *moved);
        if (c.outcome == ReanchorOutcome::stale()) expected.stale.push_back(annotation.id);
        EXPECT_EQ(AnnotationRelocator::plan({annotation}, c.text), expected) << c.name;
    }
    // A bridged anchor keeps the person's quote, so the next pass searches anew and bridges again.
    auto again = AnnotationRelocator::relocate(bridgedAnchor, bridgeNew);
    ASSERT_TRUE(again.relocatedAnchor());
    EXPECT_EQ(*again.relocatedAnchor(), bridgedAnchor);
}

// Runs of white space are collapsed to one space and the ends trimmed before hashing. This covers
// non-breaking, line and paragraph separators, NEL, vertical tab and ideographic space. As a
// result, white-space-only input hashes like the empty string, while letter case still changes the
// hash.
TEST(ElementFingerprintTest, NormalisesWhiteSpaceAndHashes) {
    EXPECT_EQ(ElementFingerprint::make(""), "811c9dc5");
    EXPECT_EQ(ElementFingerprint::make(" \t\r\n\u00A0\u2028"), "811c9dc5");
    EXPECT_EQ(ElementFingerprint::make("a"), "e40c292c");  // FNV-1a 32 of one byte 0x61
    EXPECT_EQ(ElementFingerprint::normalize("  Total\t\tsales \n\n 2025\u3000Q1 "), "Total sales 2025 Q1");
    EXPECT_EQ(ElementFingerprint::normalize("a\u0085b\u2029c\u000Bd"), "a b c d");
    EXPECT_EQ(ElementFingerprint::make("Total sales"), ElementFingerprint::make("\n  Total \t sales  "));
    EXPECT_NE(ElementFingerprint::make("Total sales"), ElementFingerprint::make("total sales"));
    // The fingerprint here is a fixed eight characters long.
    EXPECT_EQ(ElementFingerprint::make("x").size(), 8u);
}

// The cases spell out the verifier's rule. Without a stored fingerprint only presence decides, and
// the callback is never called. A current fingerprint equal to the stored one is unchanged without
// a call. In every other case the callback is asked once, and its answer makes the verdict
// relocated or stale.
TEST(ElementAnchorVerifierTest, Judge) {
    const AnnotationElementAnchor withPrint{AnnotationElementAnchor::Host::html,
                                            "main/p[2]",
                                            "Paragraph",
                                            std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            "0badf00d"};
    AnnotationElementAnchor withoutPrint = withPrint;
    withoutPrint.fingerprint.reset();
    // relocated gives a copy with a new path and label, and that copy serves as the callback's
    // answer.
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
        {"changed content, found elsewhere", withPrint, true, "ffffffff", found, ElementAnchorOutcome::relocated(found),
         1},
        {"changed content, found nowhere", withPrint, true, "ffffffff", std::nullopt, ElementAnchorOutcome::stale(), 1},
        {"present without fingerprint", withPrint, true, std::nullopt, found, ElementAnchorOutcome::relocated(found),
         1},
        {"absent, found elsewhere", withPrint, false, "0badf00d", found, ElementAnchorOutcome::relocated(found), 1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::string askedFor;
        // The callback counts its calls and records the fingerprint it was asked for. The test can
        // then check both how many lookups happened and that the stored fingerprint, not the
        // current one, was passed.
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

TEST(AnnotationRelocatorTest, PlansLedByAChangeScript) {
    const std::u16string before = u"intro line here\nThe brown fox jumps\nmiddle\nclosing words\n";
    const AnnotationAnchor fox = anchorOn(before, u"brown fox");
    const AnnotationAnchor closing = anchorOn(before, u"closing");
    const AnnotationAnchor middle = anchorOn(before, u"middle");

    // A line inserted at the top moves every passage; the script finds each at its shifted place.
    const std::u16string inserted = u"new first line\n" + before;
    auto script = MarkdownChangeScript::compute(before, inserted);
    ASSERT_TRUE(script);
    std::vector<Annotation> annotations = {annotationOn(AnnotationScope::selection(fox)),
                                           annotationOn(AnnotationScope::selection(closing))};
    auto plan = AnnotationRelocator::plan(annotations, inserted, script);
    EXPECT_EQ(plan.relocated.size(), 2u);
    EXPECT_EQ(plan.relocated.at(annotations[0].id), anchorOn(inserted, u"brown fox"));
    EXPECT_TRUE(plan.stale.empty());
    // For a pure insertion, the script yields exactly the plan that the whole-text search yields.
    EXPECT_EQ(plan, AnnotationRelocator::plan(annotations, inserted));

    // The passage's line was rewritten but still holds the quote: found inside the replacement.
    const std::u16string reworded = u"intro line here\nNow the brown fox walks\nmiddle\nclosing words\n";
    // The script is replaced without a check, and each compute starts from the same before text.
    script = MarkdownChangeScript::compute(before, reworded);
    plan = AnnotationRelocator::plan({annotations[0]}, reworded, script);
    EXPECT_EQ(plan.relocated.at(annotations[0].id), anchorOn(reworded, u"brown fox"));

    // The passage's line was rewritten and the quote now stands only elsewhere: a rewritten anchor
    // is not searched for in the whole text but bridged across its surviving context.
    const std::u16string elsewhere = u"intro line here\nThe red cat jumps\nmiddle\nclosing words, brown fox\n";
    script = MarkdownChangeScript::compute(before, elsewhere);
    plan = AnnotationRelocator::plan({annotations[0]}, elsewhere, script);
    const auto& bridged = plan.relocated.at(annotations[0].id);
    EXPECT_EQ(bridged.quote, "brown fox");
    // With the script, the rewritten line is not searched. Instead the span between the surviving
    // context "The " and " jumps" is taken, which is the seven characters of "red cat". The quote
    // is kept as "brown fox".
    EXPECT_EQ(bridged.location, static_cast<std::int64_t>(elsewhere.find(u"red cat")));
    EXPECT_EQ(bridged.length, 7);
    // Without the script the whole-text search finds the quote in its new place instead.
    plan = AnnotationRelocator::plan({annotations[0]}, elsewhere);
    EXPECT_EQ(plan.relocated.at(annotations[0].id), anchorOn(elsewhere, u"brown fox"));

    // Gone with its context: stale. An unchanged passage appears nowhere.
    const std::u16string gone = u"intro line here\nmiddle\nclosing words\n";
    std::vector<Annotation> two = {annotationOn(AnnotationScope::selection(fox)),
                                   annotationOn(AnnotationScope::selection(middle))};
    script = MarkdownChangeScript::compute(before, gone);
    plan = AnnotationRelocator::plan(two, gone, script);
    // Deleting the fox's line removes both its quote and its context, so only that id is stale.
    // The middle annotation is found one line earlier.
    EXPECT_EQ(plan.stale, std::vector<std::string>{two[0].id});
    EXPECT_EQ(plan.relocated.count(two[1].id), 1u);  // moved up one line
    // Only selection annotations were planned, so no element relocation appears.
    EXPECT_TRUE(plan.relocatedElements.empty());
}

// Only selection annotations that are not already stale are judged. A stale selection, an element,
// a region and a document scope therefore all give an empty plan, as does an empty list.
TEST(AnnotationRelocatorTest, PlansJudgeOnlyLiveSelections) {
    const std::u16string text = u"nothing matches here\n";
    // The quote "vanished" is absent and the context is empty, so once judged this anchor can only
    // come out stale.
    const AnnotationAnchor lost{"vanished", 0, 8, "", "", 1, std::nullopt, std::nullopt};
    std::vector<Annotation> skipped = {
        annotationOn(AnnotationScope::selection(lost), AnnotationState::stale),
        annotationOn(AnnotationScope::element({AnnotationElementAnchor::Host::html, "p", "P", {}, {}, {}, "1"})),
        annotationOn(AnnotationScope::region({"s.png", 0, 0, 1, 1, std::nullopt, std::nullopt})),
        annotationOn(AnnotationScope::document()),
    };
    EXPECT_TRUE(AnnotationRelocator::plan(skipped, text).isEmpty());
    EXPECT_TRUE(AnnotationRelocator::plan({}, text).isEmpty());
    // A draft is judged like a delivered annotation.
    auto draft = annotationOn(AnnotationScope::selection(lost), AnnotationState::draft);
    EXPECT_EQ(AnnotationRelocator::plan({draft}, text).stale, std::vector<std::string>{draft.id});
}

TEST(ElementAnchorVerifierTest, MergeIntoPlan) {
    // Every element shares fingerprint "0a" and label "L". Outcomes can therefore be told apart
    // only by path, which is what merge matches them on.
    auto element = [](std::string path) {
        return AnnotationElementAnchor{AnnotationElementAnchor::Host::html, std::move(path), "L", {}, {}, {}, "0a"};
    };
    const auto moved = element("p[9]");
    auto a = annotationOn(AnnotationScope::element(element("p[1]")));
    auto b = annotationOn(AnnotationScope::element(element("p[1]")));
    auto c = annotationOn(AnnotationScope::element(element("p[2]")));
    auto d = annotationOn(AnnotationScope::element(element("p[3]")));
    auto e = annotationOn(AnnotationScope::element(element("p[4]")));
    // This annotation shares p[2] with c, but it is already stale and must not be added again.
    auto staleOne = annotationOn(AnnotationScope::element(element("p[2]")), AnnotationState::stale);
    // This selection's quote is "p[2]", which checks that merge ignores text annotations even when
    // their text equals an element path.
    auto text = annotationOn(AnnotationScope::selection(*AnnotationAnchor::make(u"p[2]", 0, 4)));
    std::vector<Annotation> annotations = {a, b, c, d, e, staleOne, text};

    ReanchorPlan plan;
    plan.stale = {"earlier"};
    // An empty outcome map, and an outcome for a path no annotation uses, both leave the plan and
    // its earlier stale entry untouched.
    ElementAnchorVerifier::merge({}, annotations, plan);
    EXPECT_EQ(plan.stale, std::vector<std::string>{"earlier"});
    ElementAnchorVerifier::merge({{"p[77]", ElementAnchorOutcome::stale()}}, annotations, plan);
    EXPECT_EQ(plan.stale, std::vector<std::string>{"earlier"});

    // Both annotations on p[1] take the relocated anchor. The live annotation on p[2] is appended
    // after the existing stale entry, while the already stale one is skipped. Unchanged and
    // unknown outcomes add nothing.
    ElementAnchorVerifier::merge({{"p[1]", ElementAnchorOutcome::relocated(moved)},
                                  {"p[2]", ElementAnchorOutcome::stale()},
                                  {"p[3]", ElementAnchorOutcome::unchanged()},
                                  {"p[4]", ElementAnchorOutcome::unknown()}},
                                 annotations, plan);
    EXPECT_EQ(plan.stale, (std::vector<std::string>{"earlier", c.id}));
    EXPECT_EQ(plan.relocatedElements, (std::map<std::string, AnnotationElementAnchor>{{a.id, moved}, {b.id, moved}}));
    // merge writes only to relocatedElements and never touches the text relocation map.
    EXPECT_TRUE(plan.relocated.empty());
}

}  // namespace
}  // namespace lirvex
