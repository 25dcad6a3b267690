/*
 * Checks layout-generation bookkeeping and provisional line prediction.
 * EditorGeometryMutationGateway numbers geometry commits for a bound document, advancing a layout
 * or projection counter by commit kind. EditorLayoutSignature names line forms as strings, and
 * EditorProvisionalLayoutPredictor reads a line's markdown form and decides whether an edit needs
 * a fresh reading. EditorProvisionalLayoutAuthority answers the same questions from a snapshot of
 * parsed semantic lines, producing the EnteringState the predictor takes.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex {
namespace {

using Kind = EditorLayoutCommitKind;
using Form = EditorProvisionalLineForm;
using FormCase = EditorProvisionalLineForm::Case;
using Predictor = EditorProvisionalLayoutPredictor;

// A fresh gateway is bound to the placeholder ID "unbound", with both generations, the document
// generation and every counter at zero.
TEST(EditorGeometryMutationGatewayTest, StartsUnboundAtGenerationZero) {
    EditorGeometryMutationGateway gateway;
    EXPECT_EQ(gateway.layoutGeneration(), 0u);
    EXPECT_EQ(gateway.projectionGeneration(), 0u);
    EXPECT_EQ(gateway.documentID(), "unbound");
    EXPECT_EQ(gateway.documentGeneration(), 0u);
    EXPECT_EQ(gateway.diagnostics(), EditorGeometryMutationGateway::Diagnostics{});
    EXPECT_EQ(gateway.lastCommit(), std::nullopt);
}

// Content, semantic and carrier-metric commits advance the layout generation, viewport commits
// advance only the projection generation, and an unchanged commit advances neither. Each record
// carries the previous and new layout generation, so the first viewport step reports 2 to 2. The
// diagnostics count only changed commits: of seven steps two are unchanged, leaving five, two of
// them carrierMetrics.
TEST(EditorGeometryMutationGatewayTest, AdvancesGenerationsByKind) {
    struct Step {
        Kind kind;
        bool changed;
        std::uint64_t layout;      // after the commit
        std::uint64_t projection;  // after the commit
    };
    const std::vector<Step> steps = {
        {Kind::contentEdit, false, 0, 0},  // unchanged geometry: nothing advances
        {Kind::contentEdit, true, 1, 0},
        {Kind::semanticReconcile, true, 2, 0},
        {Kind::viewportProjection, true, 2, 1},
        {Kind::carrierMetrics, true, 3, 1},
        {Kind::viewportProjection, false, 3, 1},
        {Kind::carrierMetrics, true, 4, 1},
    };
    EditorGeometryMutationGateway gateway;
    // Binds the ID and document generation that every later record repeats.
    gateway.configure("doc-7", 3);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        // The second argument, 40 + i, and the range list appear in the record as passed.
        const auto record = gateway.commit(s.kind, 40 + i, {{static_cast<std::int64_t>(i), 2}}, std::nullopt, s.changed);
        const EditorLayoutCommit expected{s.kind, "doc-7", 3, 40 + i, previous, s.layout, {{static_cast<std::int64_t>(i), 2}},
                                          std::nullopt, s.changed};
        EXPECT_EQ(record, expected) << "step " << i;
        EXPECT_EQ(gateway.lastCommit(), expected);
        EXPECT_EQ(gateway.layoutGeneration(), s.layout);
        EXPECT_EQ(gateway.projectionGeneration(), s.projection);
        previous = s.layout;
    }
    EditorGeometryMutationGateway::Diagnostics counts;
    counts.commits = 5;
    counts.unchangedCommits = 2;
    counts.contentCommits = 1;
    counts.semanticCommits = 1;
    counts.carrierMetricCommits = 2;
    counts.viewportCommits = 1;
    EXPECT_EQ(gateway.diagnostics(), counts);

    // The optional edited range becomes the record's characterEditedRange; this commit comes after
    // the diagnostics check.
    const auto edit = gateway.commit(Kind::contentEdit, 50, {}, NSRange{3, 4}, true);
    EXPECT_EQ(edit.characterEditedRange, (NSRange{3, 4}));
}

// resetForDocument clears the diagnostics and the last commit but keeps both generations and the
// bound ID. configure replaces only the document ID and generation, so the next record counts on
// from layout generation 2 to 3.
TEST(EditorGeometryMutationGatewayTest, ResetKeepsGenerationsAndDocument) {
    EditorGeometryMutationGateway gateway;
    gateway.configure("first", 1);
    gateway.commit(Kind::contentEdit, 1, {}, std::nullopt, true);
    gateway.commit(Kind::viewportProjection, 1, {}, std::nullopt, true);
    gateway.commit(Kind::semanticReconcile, 2, {}, std::nullopt, true);
    gateway.resetForDocument();
    EXPECT_EQ(gateway.layoutGeneration(), 2u);
    EXPECT_EQ(gateway.projectionGeneration(), 1u);
    EXPECT_EQ(gateway.diagnostics(), EditorGeometryMutationGateway::Diagnostics{});
    EXPECT_EQ(gateway.lastCommit(), std::nullopt);
    EXPECT_EQ(gateway.documentID(), "first");

    gateway.configure("second", 9);  // rebinding keeps the generations counting
    const auto record = gateway.commit(Kind::carrierMetrics, 1, {}, std::nullopt, true);
    EXPECT_EQ(record.documentID, "second");
    EXPECT_EQ(record.documentGeneration, 9u);
    EXPECT_EQ(record.previousLayoutGeneration, 2u);
    EXPECT_EQ(record.layoutGeneration, 3u);
}

// Committed blocks are named "block:<n>:0" and provisional lines "provisional:<first
// argument>:<tag>". The tag is the heading level, "quote" plus the depth, 0 for body, or a word
// for lists and fences. headingLevel gives the level for a heading and 0 for a quote.
TEST(EditorLayoutSignatureTest, NamesLineForms) {
    EXPECT_EQ(EditorLayoutSignature::initialBody, "body:0");
    EXPECT_EQ(EditorLayoutSignature::editableBlank, "editable-blank:v1");
    EXPECT_EQ(EditorLayoutSignature::committed(0), "block:0:0");
    EXPECT_EQ(EditorLayoutSignature::committed(2), "block:2:0");
    const std::vector<std::pair<Form, std::string>> cases = {
        {Form::heading(2), "provisional:42:2"},
        {Form::blockQuote(2), "provisional:42:quote2"},
        {Form::of(FormCase::body), "provisional:42:0"},
        {Form::of(FormCase::bulletList), "provisional:42:list"},
        {Form::of(FormCase::orderedList), "provisional:42:ordered"},
        {Form::of(FormCase::fencedCodeOpen), "provisional:42:fence"},
    };
    for (const auto& [form, signature] : cases) EXPECT_EQ(EditorLayoutSignature::provisional(42, form), signature);
    EXPECT_EQ(EditorLayoutSignature::provisional(7, Form::of(FormCase::bulletList)), "provisional:7:list");
    EXPECT_EQ(Form::heading(4).headingLevel(), 4);
    EXPECT_EQ(Form::blockQuote(2).headingLevel(), 0);
}

// A bullet marker allows up to three leading spaces and needs a following space or tab. An ordered
// marker is one digit with '.' or ')' and a space or tab, so "12." and a bare "1." are body.
// Quotes count up to three '>' with or without spaces, and four fall back to body. Headings take
// one to six '#' followed by a space or the line end, while four-space indents and thematic breaks
// read as body.
TEST(EditorProvisionalLayoutPredictorTest, ReadsTheFormOfALine) {
    const std::vector<std::pair<std::u16string, Form>> cases = {
        {u"- item", Form::of(FormCase::bulletList)},
        {u"* item", Form::of(FormCase::bulletList)},
        {u"+\titem", Form::of(FormCase::bulletList)},
        {u"   - item", Form::of(FormCase::bulletList)},
        {u"-item", Form::of(FormCase::body)},
        {u"---", Form::of(FormCase::body)},
        {u" - - -  ", Form::of(FormCase::body)},
        {u"1. one", Form::of(FormCase::orderedList)},
        {u"3)\tthree", Form::of(FormCase::orderedList)},
        {u"12. twelve", Form::of(FormCase::body)},
        {u"1.", Form::of(FormCase::body)},
        {u">", Form::blockQuote(1)},
        {u"> > x", Form::blockQuote(2)},
        {u">>>", Form::blockQuote(3)},
        {u">>>>", Form::of(FormCase::body)},
        {u"#", Form::heading(1)},
        {u"## title", Form::heading(2)},
        {u"###### six", Form::heading(6)},
        {u"####### seven", Form::of(FormCase::body)},
        {u"#hash", Form::of(FormCase::body)},
        {u"    # four spaces", Form::of(FormCase::body)},
        {u"   ", Form::of(FormCase::body)},
        {u"", Form::of(FormCase::body)},
        {u"plain words", Form::of(FormCase::body)},
    };
    for (const auto& [line, form] : cases) {
        std::int64_t inspected = 0;
        const std::u16string text = u"x\n" + line + u"\ny";  // the range picks the line out of a longer text
        // The range starts after "x\n" and spans only the line. The inspected count must be
        // positive for any non-empty line.
        EXPECT_EQ(Predictor::lineForm(text, {2, static_cast<std::int64_t>(line.size())}, inspected), form)
            << Unicode::toUTF8(line);
        if (!line.empty()) {
            EXPECT_GT(inspected, 0);
        }
    }
    std::int64_t inspected = 0;
    EXPECT_EQ(Predictor::lineForm(u"## a", {-5, 100}, inspected), Form::heading(2));  // cut to the text
}

// evaluate returns nothing when the edit cannot change a line's form; otherwise it returns the
// whole line, terminator included, with its form. Evaluation is skipped inside a code block, for
// edits outside the text, and for long lines. A line of 511 units plus a line feed or CR LF, or
// 512 unterminated, is read; 512 plus a line feed, 513 unterminated, or a line start 600 units
// back is not. With continuation or an entering heading, edits far into a line are still evaluated
// here.
TEST(EditorProvisionalLayoutPredictorTest, PredictsOnlyWhereAFormCanChange) {
    // The three states differ only in the open-code flag and the heading level.
    const Predictor::EnteringState plain{3, false, 0};
    const Predictor::EnteringState heading{3, false, 2};
    const Predictor::EnteringState code{3, true, 0};
    // A line starting with '#' that is no heading: an edit covering offset 10 is evaluated, but an
    // empty edit at offset 11 without continuation is not.
    const std::u16string hashLine = u"#plain words here\nnext";
    struct Case {
        const char* name;
        std::u16string text;
        NSRange edit;
        Predictor::EnteringState state;
        bool continuation;
        std::optional<NSRange> paragraph;  // none: no evaluation
        Form form;
    };
    const std::vector<Case> cases = {
        {"offset 11 without context", hashLine, {11, 0}, plain, false, std::nullopt, {}},
        {"offset 10 of a hash line", hashLine, {10, 1}, plain, false, NSRange{0, 18}, Form::of(FormCase::body)},
        {"plain words", u"plain words\n", {2, 0}, plain, false, std::nullopt, {}},
        {"plain words in a heading", u"plain words and more\n", {15, 0}, heading, false, NSRange{0, 21}, Form::of(FormCase::body)},
        {"continuation far into a list line", u"- item text and more", {15, 0}, plain, true, NSRange{0, 20}, Form::of(FormCase::bulletList)},
        {"second line", u"one\n- two\nthree", {5, 1}, plain, false, NSRange{4, 6}, Form::of(FormCase::bulletList)},
        {"CR LF lines", u"a\r\n- b\r\nc", {3, 0}, plain, false, NSRange{3, 5}, Form::of(FormCase::bulletList)},
        {"quote", u"> q", {1, 0}, plain, false, NSRange{0, 3}, Form::blockQuote(1)},
        {"digit start that is no list", u"12. x", {0, 1}, plain, false, NSRange{0, 5}, Form::of(FormCase::body)},
        {"inside a code block", u"# x", {0, 0}, code, true, std::nullopt, {}},
        {"negative location", u"# x", {-1, 0}, heading, true, std::nullopt, {}},
        {"edit past the text", u"# x", {2, 5}, heading, true, std::nullopt, {}},
        {"511 units and a line feed", std::u16string(511, u'#') + u"\n", {0, 0}, plain, true, NSRange{0, 512}, Form::of(FormCase::body)},
        {"511 units and CR LF", std::u16string(511, u'a') + u"\r\n", {0, 0}, plain, true, NSRange{0, 513}, Form::of(FormCase::body)},
        {"512 units and a line feed", std::u16string(512, u'a') + u"\n", {0, 0}, plain, true, std::nullopt, {}},
        {"last line of 512 units", std::u16string(512, u'a'), {512, 0}, plain, true, NSRange{0, 512}, Form::of(FormCase::body)},
        {"last line of 513 units", std::u16string(513, u'a'), {0, 0}, plain, true, std::nullopt, {}},
        {"too far back to the line start", u"\n" + std::u16string(600, u'a'), {601, 0}, plain, true, std::nullopt, {}},
        {"Unicode line separator", u"x\x2028- y", {2, 0}, plain, false, NSRange{2, 3}, Form::of(FormCase::bulletList)},
    };
    // Rows with no paragraph expect no evaluation. The others also check that the state is echoed
    // back and that at least the paragraph's units were inspected.
    for (const auto& c : cases) {
        const auto evaluation = Predictor::evaluate(c.text, c.edit, c.state, c.continuation);
        SCOPED_TRACE(c.name);
        if (!c.paragraph) {
            EXPECT_EQ(evaluation, std::nullopt);
            continue;
        }
        ASSERT_NE(evaluation, std::nullopt);
        EXPECT_EQ(evaluation->paragraphRange, *c.paragraph);
        EXPECT_EQ(evaluation->form, c.form);
        EXPECT_EQ(evaluation->enteringState, c.state);
        EXPECT_EQ(evaluation->headingLevel(), c.form.headingLevel());
        EXPECT_GE(evaluation->inspectedUTF16Count, c.paragraph->length);
    }
}

class EditorProvisionalLayoutAuthorityTest : public ::testing::Test {
protected:
    using BlockKind = MarkdownSemanticBlockKind;
    using K = MarkdownSemanticBlockKind::Case;

    // # Title / (blank) / - item / ``` / code / ``` / > quote / ---
    const std::u16string text = u"# Title\n\n- item\n```\ncode\n```\n> quote\n---\n";

    // Builds a semantic line with only its number, content range and block kinds set.
    static MarkdownSemanticLine line(std::int64_t number, NSRange content, std::vector<BlockKind> kinds) {
        MarkdownSemanticLine result;
        result.number = number;
        result.contentRange = content;
        result.blockKinds = std::move(kinds);
        return result;
    }

    EditorProvisionalLayoutAuthority authority{
        11,
        {line(1, {0, 7}, {BlockKind::heading(1)}), line(2, {8, 0}, {}),
         line(3, {9, 6}, {BlockKind::of(K::list), BlockKind::of(K::listItem), BlockKind::of(K::paragraph)}),
         line(4, {16, 3}, {BlockKind::of(K::codeBlock)}), line(5, {20, 4}, {BlockKind::of(K::codeBlock)}),
         line(6, {25, 3}, {BlockKind::of(K::codeBlock)}),
         line(7, {29, 7}, {BlockKind::of(K::blockQuote), BlockKind::of(K::paragraph)}),
         line(8, {37, 3}, {BlockKind::of(K::thematicBreak)})}};
};

// enteringState reports the heading level and open-code state of the line holding a location, with
// 11 as the first field. Location 7, the end of "# Title", still counts as inside the heading,
// while 8, -1 and 100 give defaults. Forms come from the snapshot's block kinds: code lines and
// the thematic break read as body, as does a range starting in the last line and running past the
// text.
TEST_F(EditorProvisionalLayoutAuthorityTest, AnswersFromTheSnapshotsLines) {
    using State = Predictor::EnteringState;
    const std::vector<std::pair<std::int64_t, State>> states = {
        {2, {11, false, 1}},
        {7, {11, false, 1}},  // a line's content end counts as inside it
        {8, {11, false, 0}},
        {21, {11, true, 0}},
        {-1, {11, false, 0}},
        {100, {11, false, 0}},
    };
    for (const auto& [location, state] : states) EXPECT_EQ(authority.enteringState(location), state) << location;
    // {3, 2} lies in the heading line and {10, 1} in the list item.
    EXPECT_EQ(authority.authoritativeHeadingLevel({3, 2}), 1);
    EXPECT_EQ(authority.authoritativeHeadingLevel({10, 1}), 0);

    const std::vector<std::pair<NSRange, Form>> forms = {
        {{0, 7}, Form::heading(1)},
        {{8, 0}, Form::of(FormCase::body)},  // an empty line outside every block
        {{9, 6}, Form::of(FormCase::bulletList)},
        {{20, 4}, Form::of(FormCase::body)},  // code
        {{29, 7}, Form::blockQuote(1)},
        {{37, 3}, Form::of(FormCase::body)},  // thematic break
        {{39, 100}, Form::of(FormCase::body)},
    };
    for (const auto& [range, form] : forms) EXPECT_EQ(authority.authoritativeLineForm(range, text), form) << range.location;
}

// When the current text of a list item no longer shows a marker, the snapshot's list kind keeps it
// a bullet line. When the text shows a marker, that marker decides, so "1. " reads as ordered and
// ">>" as a depth-two quote.
TEST_F(EditorProvisionalLayoutAuthorityTest, KeepsAListItemALineWhileItsMarkerIsRetyped) {
    std::u16string retyped = text;
    retyped.replace(9, 2, u"xx");  // the item line no longer has its marker
    EXPECT_EQ(authority.authoritativeLineForm({9, 6}, retyped), Form::of(FormCase::bulletList));
    // Offsets 9 to 11 now hold "xxi", and this replacement makes the line "1. tem".
    retyped.replace(9, 3, u"1. ");
    EXPECT_EQ(authority.authoritativeLineForm({9, 6}, retyped), Form::of(FormCase::orderedList));
    retyped.replace(29, 2, u">>");
    EXPECT_EQ(authority.authoritativeLineForm({29, 7}, retyped), Form::blockQuote(2));
}

}  // namespace
}  // namespace lirvex
