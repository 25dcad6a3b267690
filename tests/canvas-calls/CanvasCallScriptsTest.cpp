/*
 * Checks CanvasBridgeScript, which builds the JavaScript text and argument maps the native side
 * sends into the web view, and CanvasBridgeEntry, the list of page functions those scripts call.
 * Fixed scripts and bodies are stored strings returned by reference; scripts that carry values
 * write numbers as decimal text and strings through stringLiteral, and return an empty optional
 * when a value cannot be written. The Body scripts refer to free names such as request,
 * resolution, id and html, and the matching argument maps supply those names as object members.
 * Argument maps are compared as CanvasBridgeValue objects against hand-written JSON.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace S = CanvasBridgeScript;

// The argument map as the object the web view receives, against the JSON text written by hand.
void expectArguments(const S::Arguments& arguments, const std::string& expectedJSON) {
    // ASSERT_TRUE inside this void helper leaves only the helper, not the calling test.
    auto expected = CanvasBridgeValue::json(expectedJSON);
    ASSERT_TRUE(expected.has_value()) << "fixture is not JSON: " << expectedJSON;
    // The map is compared as an object value, so member order in the fixture text is free, but
    // kinds must match: "1" and 1 differ.
    auto actual = CanvasBridgeValue::object(arguments);
    EXPECT_EQ(actual, *expected) << "got " << actual.jsonText().value_or("?") << "\nwanted " << expectedJSON;
}

// allCases returns the twenty-six entries in declaration order, which here is alphabetical;
// rawValue is the bare name, globalName adds "window.", and the JSON form of an entry is its bare
// name string in both directions.
TEST(CanvasBridgeEntryTest, TheTwentySixEntriesInOrderWithTheirNames) {
    const std::vector<std::string> names = {
        "lirvexApplyDOMCommand", "lirvexApplyRichResult", "lirvexBeginNativeManualScroll",
        "lirvexCaptureVisualAnchor", "lirvexClearAnnotationMarks", "lirvexDiscardDeferredTail",
        "lirvexDiscoverRichContent", "lirvexEndNativeManualScroll", "lirvexFailRichResult",
        "lirvexFlushContent", "lirvexInvalidateProgrammaticScrolls", "lirvexRectsForLines",
        "lirvexRejectTaskMutation", "lirvexRenderRich", "lirvexRequestPaint", "lirvexResetRichContent",
        "lirvexResolveTaskMutation", "lirvexRevealHeading", "lirvexScrollToLine",
        "lirvexScrollToMappedPosition", "lirvexScrollToSourcePosition", "lirvexSelectionReference",
        "lirvexSetAnnotationMarks", "lirvexSetTheme", "lirvexTopmostLine", "lirvexVisibleContext",
    };
    auto entries = allCases<CanvasBridgeEntry>();
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(rawValue(entries[i]), names[i]);
        EXPECT_EQ(globalName(entries[i]), "window." + names[i]);
        EXPECT_EQ(fromRawValue<CanvasBridgeEntry>(names[i]), entries[i]);
        nlohmann::json coded = entries[i];
        EXPECT_EQ(coded, nlohmann::json(names[i]));
        EXPECT_EQ(coded.get<CanvasBridgeEntry>(), entries[i]);
    }
    // fromRawValue matches names exactly: no prefix stripping, no case folding, and the "window."
    // form is not a raw value.
    for (const char* other : {"setTheme", "LirvexSetTheme", "lirvexsettheme", "window.lirvexSetTheme", ""}) {
        EXPECT_FALSE(fromRawValue<CanvasBridgeEntry>(other).has_value()) << other;
    }
    // Decoding an unknown name throws rather than giving a default entry.
    EXPECT_THROW(nlohmann::json("lirvexNothing").get<CanvasBridgeEntry>(), CanvasBridgeDecodingError);
}

TEST(CanvasBridgeScriptTest, FixedScriptsAndBodies) {
    struct Row {
        // A reference fits because the fixed scripts return const std::string&, and the rows live
        // only within this test.
        const std::string& text;
        const char* expected;
    };
    // The begin script skips the call when the function is missing, the end script evaluates to
    // true or false by whether the function exists, and the remaining scripts call it directly;
    // renderRich is the only body that awaits its call.
    const Row rows[] = {
        {S::beginNativeManualScroll(), "window.lirvexBeginNativeManualScroll && window.lirvexBeginNativeManualScroll();"},
        {S::endNativeManualScroll(),
         "window.lirvexEndNativeManualScroll ? (window.lirvexEndNativeManualScroll(), true) : false;"},
        {S::clearAnnotationMarks(), "window.lirvexClearAnnotationMarks();"},
        {S::selectionReference(), "window.lirvexSelectionReference();"},
        {S::visibleContext(), "window.lirvexVisibleContext();"},
        {S::topmostLine(), "window.lirvexTopmostLine();"},
        {S::captureVisualAnchorBody(), "return window.lirvexCaptureVisualAnchor(request);"},
        {S::resolveTaskMutationBody(), "return window.lirvexResolveTaskMutation(resolution);"},
        {S::rejectTaskMutationBody(), "return window.lirvexRejectTaskMutation(rejection);"},
        {S::renderRichBody(), "return await window.lirvexRenderRich(request);"},
        {S::applyRichResultBody(), "return window.lirvexApplyRichResult(id, html);"},
        {S::failRichResultBody(), "return window.lirvexFailRichResult(id, message);"},
        {S::applyDOMCommandBody(), "return window.lirvexApplyDOMCommand(command, payload);"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.text, row.expected);
    // Built once: the same text object every time.
    EXPECT_EQ(&S::applyDOMCommandBody(), &S::applyDOMCommandBody());
}

// Unsigned values print as full decimal digits, doubles keep their point (8.0, 120.0), and the two
// key strings of scrollToMappedPosition go into single quotes as given, while revealHeading writes
// its title through stringLiteral, so "/" becomes "\/".
TEST(CanvasBridgeScriptTest, ScriptsWithValuesWrittenIn) {
    struct Row {
        std::string actual;
        const char* expected;
    };
    // setTheme guards its call with a typeof check; the CSS text keeps its own quotes and
    // backslash escaped, and its newline becomes \n.
    const Row rows[] = {
        {S::requestPaint(std::numeric_limits<std::uint64_t>::max()), "window.lirvexRequestPaint(18446744073709551615);"},
        {S::requestPaint(0), "window.lirvexRequestPaint(0);"},
        {S::invalidateProgrammaticScrolls(0, 7), "window.lirvexInvalidateProgrammaticScrolls(0, 7);"},
        {S::rectsForLines(-1, 3), "window.lirvexRectsForLines(-1, 3);"},
        {S::rectsForLines(std::numeric_limits<std::int64_t>::min(), 0),
         "window.lirvexRectsForLines(-9223372036854775808, 0);"},
        {S::scrollToSourcePosition(12, 0, 40, 8.0, 3), "window.lirvexScrollToSourcePosition(12, 0, 40, 8.0, 3);"},
        {S::scrollToSourcePosition(-2, 5, 0, -0.25, 18446744073709551615u),
         "window.lirvexScrollToSourcePosition(-2, 5, 0, -0.25, 18446744073709551615);"},
        {S::scrollToMappedPosition("k1", "s2", 5, 9, 4294967295u, 0.5, 2).value_or("absent"),
         "window.lirvexScrollToMappedPosition('k1', 's2', 5, 9, 4294967295, 0.5, 2);"},
        {S::scrollToMappedPosition("9f3a-12", "s_0", 0, 0, 0, 120.0, 0).value_or("absent"),
         "window.lirvexScrollToMappedPosition('9f3a-12', 's_0', 0, 0, 0, 120.0, 0);"},
        {S::revealHeading("A/B", true), R"(window.lirvexRevealHeading("A\/B", true);)"},
        {S::revealHeading("", false), R"(window.lirvexRevealHeading("", false);)"},
        {S::setTheme("body { color: red; }"),
         R"(if (typeof window.lirvexSetTheme === 'function') { window.lirvexSetTheme("body { color: red; }"); })"},
        {S::setTheme("a[href=\"x\"]::after { content: '\\2014' }\n"),
         R"(if (typeof window.lirvexSetTheme === 'function') { window.lirvexSetTheme("a[href=\"x\"]::after { content: '\\2014' }\n"); })"},
        {S::setAnnotationMarks({}).value_or("absent"), "window.lirvexSetAnnotationMarks([]);"},
        {S::setAnnotationMarks({{.id = "n1", .line = 4, .quote = "a/b"}, {.id = "n0", .line = -1, .quote = "引用"}})
             .value_or("absent"),
         R"(window.lirvexSetAnnotationMarks([{"id":"n1","line":4,"quote":"a\/b"},{"id":"n0","line":-1,"quote":"引用"}]);)"},
        {S::scrollToLineBody(""), "const landed = window.lirvexScrollToLine(line, verticalOffset);\n\nreturn landed;"},
        {S::scrollToLineBody("await barrier();"),
         "const landed = window.lirvexScrollToLine(line, verticalOffset);\nawait barrier();\nreturn landed;"},
    };
    // scrollToLineBody places its extra text on its own line between the call and the return, so
    // an empty extra leaves a blank line there.
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected);
}

TEST(CanvasBridgeScriptTest, StringLiteralsCannotEndOrChangeTheScript) {
    struct Row {
        std::string text;
        const char* expected;
    };
    // The explicit length 9 keeps the embedded NUL byte in the text.
    const Row rows[] = {
        {"plain", R"("plain")"},
        {"line\nfeed", R"("line\nfeed")"},
        {"中文标题", R"("中文标题")"},
        {R"("); alert(1); (")", R"("\"); alert(1); (\"")"},
        {"</script><script>alert(1)</script>", R"("<\/script><script>alert(1)<\/script>")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {std::string("nul\0tab\t\x1f", 9), R"("nul\u0000tab\t\u001f")"},
        {"\b\f\r", R"("\b\f\r")"},
        {"bad \xff byte", R"("")"},
    };
    for (const auto& row : rows) EXPECT_EQ(S::stringLiteral(row.text), row.expected);

    // Annotation quotes and the theme go through the same escaping.
    EXPECT_EQ(S::setAnnotationMarks({{.id = "x", .line = 1, .quote = "</script>\u2028"}}).value_or("absent"),
              R"(window.lirvexSetAnnotationMarks([{"id":"x","line":1,"quote":"<\/script>\u2028"}]);)");
    // Invalid UTF-8 in one quote makes the whole annotation script absent, where stringLiteral
    // alone would have written an empty string.
    EXPECT_FALSE(S::setAnnotationMarks({{.id = "ok", .line = 1, .quote = "\xc3"}}).has_value());
}

// The block key and segment go into single quotes without escaping, so any key that is empty or
// holds a quote, backslash, whitespace, line separator, angle bracket or non-ASCII letter refuses
// the whole script; the accepted keys above use only ASCII letters, digits, "-" and "_".
TEST(CanvasBridgeScriptTest, UnquotedIdentifiersAreRefusedUnlessPlain) {
    const char* hostile[] = {"", "k'1", "k\"1", "'); alert(1); ('", "k\\", "k\n", "k\u2028", "k 1", "</script>", "ключ"};
    for (const char* key : hostile) {
        EXPECT_FALSE(S::scrollToMappedPosition(key, "s0", 0, 1, 2, 0.0, 1).has_value()) << "block key " << key;
        EXPECT_FALSE(S::scrollToMappedPosition("k0", key, 0, 1, 2, 0.0, 1).has_value()) << "segment " << key;
    }
}

// doubleText keeps a ".0" on integral values and the sign of -0.0, and writes 0.0001 in fixed form
// but 0.00001 as 1e-05 with a two-digit exponent; 9007199254740992.0, which is 2^53, stays fixed
// while 1e20 takes an exponent.
TEST(CanvasBridgeScriptTest, DoublesKeepTheirPointOrTakeAnExponent) {
    struct Row {
        double value;
        const char* expected;
    };
    const Row rows[] = {
        {12.0, "12.0"}, {0.5, "0.5"}, {-3.0, "-3.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"},
        {1234.5678, "1234.5678"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
        {9007199254740992.0, "9007199254740992.0"}, {1e20, "1e+20"}, {-2.5e300, "-2.5e+300"},
    };
    for (const auto& row : rows) EXPECT_EQ(S::doubleText(row.value), row.expected) << row.value;
}

TEST(CanvasBridgeScriptTest, ArgumentMaps) {
    // Gate tokens are written as decimal strings: 9007199254740993 is 2^53 + 1, which a JavaScript
    // number cannot hold exactly, and the string keeps every digit; loadEpoch appears under the
    // key documentLoadEpoch.
    const CanvasBridgeVersionGate gate{.mutationToken = 18446744073709551615u,
                                       .document = {.documentID = "doc/1", .loadEpoch = 3},
                                       .webContentEpoch = 9007199254740993u,
                                       .baseRenderToken = 0};
    const std::string gateMembers =
        R"("mutationToken":"18446744073709551615","documentID":"doc/1","documentLoadEpoch":"3",)"
        R"("webContentEpoch":"9007199254740993","baseRenderToken":"0")";

    // The line is raised to at least 1 (0 and -5 both give 1) while the vertical offset passes
    // through, negative values included.
    expectArguments(S::scrollToLineArguments(0, 24.0), R"({"line":1,"verticalOffset":24.0})");
    expectArguments(S::scrollToLineArguments(-5, -3.5), R"({"line":1,"verticalOffset":-3.5})");
    expectArguments(S::scrollToLineArguments(42, 0), R"({"line":42,"verticalOffset":0})");
    // The three numbers fill webContentEpoch, renderToken and observationRequestID in that order,
    // each written as a decimal string.
    expectArguments(S::captureVisualAnchorArguments(1, 18446744073709551615u, 0),
                    R"({"request":{"webContentEpoch":"1","renderToken":"18446744073709551615","observationRequestID":"0"}})");
    // With the fourth argument true, checked comes out opposite to rollback in both calls: true
    // with rollback true gives checked false, true with rollback false gives checked true.
    expectArguments(S::resolveTaskMutationArguments(gate, "b7-0", 12, true, 44, true),
                    R"({"resolution":{)" + gateMembers +
                        R"(,"renderToken":"44","anchorKey":"b7-0","line":12,"checked":false,"rollback":true}})");
    expectArguments(S::resolveTaskMutationArguments(gate, "b7-0", 12, true, 44, false),
                    R"({"resolution":{)" + gateMembers +
                        R"(,"renderToken":"44","anchorKey":"b7-0","line":12,"checked":true,"rollback":false}})");
    // Here checked is the negation of the last argument: true gives false and false gives true.
    expectArguments(S::rejectTaskMutationArguments(gate, "b7-0", 3, true),
                    R"({"rejection":{)" + gateMembers + R"(,"anchorKey":"b7-0","line":3,"checked":false}})");
    expectArguments(S::rejectTaskMutationArguments(gate, "b7-0", 3, false),
                    R"({"rejection":{)" + gateMembers + R"(,"anchorKey":"b7-0","line":3,"checked":true}})");
    // The rich content kind is written as its lowercase name, "katex".
    expectArguments(S::renderRichArguments({.id = "lirvex-rich-1", .kind = CanvasRichContentKind::katex,
                                            .source = "x^2", .displayMode = false}),
                    R"({"request":{"id":"lirvex-rich-1","kind":"katex","source":"x^2","displayMode":false}})");
    expectArguments(S::applyRichResultArguments("lirvex-rich-1", "<svg/>"), R"({"id":"lirvex-rich-1","html":"<svg/>"})");
    expectArguments(S::failRichResultArguments("lirvex-rich-1", "语法错误"),
                    R"({"id":"lirvex-rich-1","message":"语法错误"})");

    // A hostile text stays a value: the map holds it byte for byte.
    const std::string hostile = "\"); alert(1); (\"</script>\u2028";
    // The map keeps the text as a plain string value; escaping happens only where a value is
    // written into script text.
    auto arguments = S::rejectTaskMutationArguments(gate, hostile, 1, false);
    EXPECT_EQ(CanvasBridgePayload(*arguments.at("rejection").objectValue()).string("anchorKey"), hostile);
}

// The JSON form uses the keys id, line and quote; decoding refuses a line given as a string and a
// missing quote by throwing CanvasBridgeDecodingError.
TEST(CanvasAnnotationMarkTest, ValueAndKeyedForm) {
    CanvasAnnotationMark mark{.id = "n1", .line = 7, .quote = "quoted"};
    EXPECT_EQ(mark.value(), *CanvasBridgeValue::json(R"({"id":"n1","line":7,"quote":"quoted"})"));
    nlohmann::json coded = mark;
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"id":"n1","line":7,"quote":"quoted"})"));
    EXPECT_EQ(coded.get<CanvasAnnotationMark>(), mark);
    EXPECT_THROW(nlohmann::json::parse(R"({"id":"n1","line":"7","quote":"q"})").get<CanvasAnnotationMark>(),
                 CanvasBridgeDecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"id":"n1","line":7})").get<CanvasAnnotationMark>(), CanvasBridgeDecodingError);
    // Canonically equivalent texts are the same mark and hash alike.
    CanvasAnnotationMark composed{.id = "n1", .line = 7, .quote = "caf\u00e9"};
    CanvasAnnotationMark decomposed{.id = "n1", .line = 7, .quote = "cafe\u0301"};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<CanvasAnnotationMark>{}(composed), std::hash<CanvasAnnotationMark>{}(decomposed));
}

}  // namespace
}  // namespace lirvex
