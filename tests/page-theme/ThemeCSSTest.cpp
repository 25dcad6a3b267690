/*
 * Checks the stylesheet text the theme layer generates against expectations rebuilt by hand,
 * mostly byte for byte. Two index-aligned local tables of token names and light/dark values feed
 * block(). block() rebuilds the custom-property lines that tokensCSS and printCSS must reproduce
 * exactly. The element half is compared rule by rule instead: rules() strips comments and splits
 * the flat sheet into collapsed selectors and declarations, and hasBareColour confirms no literal
 * colour appears in it. The last two tests pin the canvas and chrome metric constants, several of
 * which reappear verbatim in the generated sheets.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <cctype>

namespace lirvex {
namespace {

// Light and dark CSS values of the built-in theme, in token order.
const std::pair<const char*, const char*> builtInCSSValues[] = {
    {"#fcfbfa", "#151515"}, {"#f5f5f4", "#1d1d1d"}, {"#f1f0ef", "#232323"}, {"#232323", "#dadada"},
    {"#605f5f", "#a7a7a7"}, {"#6f6f6e", "#838383"}, {"#9a9a99", "#6e6e6e"}, {"#aaa9a8", "#606060"},
    {"#e6e5e4", "#292929"}, {"#0b6ccb", "#4c9ae6"}, {"#dae7f3", "#1d2832"}, {"#0b6ccb", "#4c9ae6"},
    {"#ba4747", "#d97a7a"}, {"#afe3ff", "#05223e"}, {"#f3e0ac", "#4a3a1f"}, {"#e2e1e0", "#333333"},
    {"rgb(255 199 0 / 0.451)", "rgb(255 176 46 / 0.349)"}, {"#f3e2e1", "#302323"}, {"#232323", "#dadada"},
    {"#4c4c4c", "#8f8f8f"}, {"#1f5238", "#9ccca8"}, {"#194c86", "#89b1df"}, {"#5b3b83", "#c89fdb"},
    {"#232323", "#dadada"},
};
// Must stay index-aligned with builtInCSSValues, because block() reads both tables with the same
// index; reordering one table alone would pair every later value with the wrong name.
const char* const tokenNames[] = {
    "bg-canvas", "bg-surface", "bg-raised", "fg", "fg-muted", "fg-soft", "fg-faint", "fg-dim",
    "marker-faint", "accent", "accent-soft", "link", "trace", "selection", "mark", "border",
    "search-hit", "annotation", "syntax-plain", "syntax-comment", "syntax-string", "syntax-number",
    "syntax-keyword", "syntax-identifier",
};

// Builds one "--lirvex-<name>: <value>;" line per token, each prefixed by indent. For example,
// block(false, "  ") starts with "  --lirvex-bg-canvas: #fcfbfa;". The result has no leading or
// trailing newline, so callers supply the braces and line breaks around it.
std::string block(bool dark, const std::string& indent) {
    std::string out;
    // The bound 24 is the length of both tables; growing either table needs this bound and the
    // other table to grow with it.
    for (std::size_t i = 0; i < 24; ++i) {
        // The newline goes before every line except the first, which keeps the block free of edge
        // newlines.
        if (i) out += "\n";
        out += indent + "--lirvex-" + tokenNames[i] + ": " + (dark ? builtInCSSValues[i].second : builtInCSSValues[i].first) + ";";
    }
    return out;
}

// The token half is expected to hold three blocks. The first is :root with the light values plus
// the two bridge properties. The second applies dark values under the dark colour-scheme query
// unless data-theme="light" overrides it; it sits one level deeper, hence the four-space indent.
// The third is a :root[data-theme="dark"] block that forces dark.
TEST(ThemeCSS, TokenHalfOfTheBuiltInThemeByteForByte) {
    const std::string expected =
        ":root {\n" + block(false, "  ") +
        "\n\n  /* 桥接骨架层（lirvex-base）：让 body 背景与兜底文字色跟随主题 */\n"
        "  --lirvex-bg: var(--lirvex-bg-canvas);\n"
        "  --lirvex-ink: var(--lirvex-fg);\n"
        "}\n"
        "@media (prefers-color-scheme: dark) {\n"
        "  :root:not([data-theme=\"light\"]) {\n" +
        block(true, "    ") +
        "\n  }\n}\n:root[data-theme=\"dark\"] {\n" + block(true, "  ") + "\n}";
    // Exact string equality, so indentation, blank lines and the CSS comment text all count.
    EXPECT_EQ(ThemeCSS::tokensCSS(Theme::defaultTheme()), expected);
}

// The element half may not begin or end with a newline, so joining the halves with "\n\n" leaves
// exactly one blank line between them.
TEST(ThemeCSS, WholeSheetJoinsTheHalvesWithOneBlankLine) {
    const auto& theme = Theme::defaultTheme();
    EXPECT_EQ(ThemeCSS::css(theme), ThemeCSS::defaultCSS());
    EXPECT_EQ(ThemeCSS::defaultCSS(), ThemeCSS::tokensCSS(theme) + "\n\n" + ThemeCSS::elementCSS());
    EXPECT_NE(ThemeCSS::elementCSS().front(), '\n');
    EXPECT_NE(ThemeCSS::elementCSS().back(), '\n');

    // Equal variants still produce all three blocks; the element half never changes.
    Theme twin = theme;
    // Copying light into dark makes both variants identical, which checks that tokensCSS still
    // emits its dark blocks instead of dropping them as redundant.
    twin.dark = twin.light;
    const auto tokens = ThemeCSS::tokensCSS(twin);
    std::size_t count = 0;
    // Each search restarts at at + 1 so the same match is never counted twice. The three hits are
    // the root block, the media-query block and the forced-dark block.
    for (auto at = tokens.find("--lirvex-bg-canvas: #fcfbfa;"); at != std::string::npos;
         at = tokens.find("--lirvex-bg-canvas: #fcfbfa;", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);
    // Skipping tokens.size() + 2 characters passes the token half and its two separating newlines,
    // leaving the element half identical to the default one.
    EXPECT_EQ(ThemeCSS::css(twin).substr(tokens.size() + 2), ThemeCSS::elementCSS());
}

// The print sheet sets page margins, then re-declares the light token values inside @media print.
// The nested :root properties use the same two-space indent as the top-level root rather than
// four. The print rules then drop the width limit and steer page breaks around headings and
// blocks.
TEST(ThemeCSS, PrintSheetUsesTheLightColoursUnderThePageMargins) {
    Theme theme = Theme::defaultTheme();
    const std::string expected =
        "@page { margin: 18mm 16mm 20mm; }\n@media print {\n  :root {\n" + block(false, "  ") +
        "\n  }\n"
        "  html, body { background: var(--lirvex-bg-canvas); color: var(--lirvex-fg); }\n"
        "  #lirvex-content { max-width: none; padding: 0; }\n"
        "  #lirvex-content h1, #lirvex-content h2, #lirvex-content h3,\n"
        "  #lirvex-content h4, #lirvex-content h5, #lirvex-content h6 { break-after: avoid-page; }\n"
        "  #lirvex-content pre, #lirvex-content blockquote, #lirvex-content table,\n"
        "  #lirvex-content img, #lirvex-content figure { break-inside: avoid-page; }\n"
        "  #lirvex-content a { color: var(--lirvex-link); }\n"
        "}";
    EXPECT_EQ(ThemeCSS::printCSS(theme), expected);
    // After dark is copied into light, the print root carries the dark canvas value, showing that
    // printCSS reads the light variant instead of fixed values.
    theme.light = theme.dark;  // whatever the light variant holds is what print uses
    EXPECT_NE(ThemeCSS::printCSS(theme).find(":root {\n  --lirvex-bg-canvas: #151515;"), std::string::npos);
}

// Turns every run of spaces, newlines and tabs into one space and trims both ends. For example, "
// h1,\n  h2 " gives "h1, h2": the leading spaces are skipped because out is still empty, the
// newline collapses against the preceding space, and the final space is popped.
std::string collapsed(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        // Whitespace is skipped while nothing has been written (leading) or when the last written
        // character is already a space (runs).
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    // At most one trailing space can exist, because runs were already collapsed.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Rules of a flat sheet (no nested blocks): selector list with whitespace collapsed, and the
// declarations in order.
std::vector<std::pair<std::string, std::vector<std::string>>> rules(std::string_view sheet) {
    std::string css;
    for (std::size_t at = 0; at < sheet.size();) {
        if (sheet.substr(at, 2) == "/*") {
            at = sheet.find("*/", at) + 2;
            continue;
        }
        css += sheet[at++];
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::size_t at = 0;
    // Each pass takes the text since the previous '}' as the selector list and the text up to the
    // next '}' as the body. A nested block would therefore be split at its inner brace.
    while (true) {
        const auto open = css.find('{', at);
        if (open == std::string::npos) break;
        const auto close = css.find('}', open);
        std::vector<std::string> declarations;
        const std::string body = css.substr(open + 1, close - open - 1);
        // Splits the body on ';'. The last piece is taken even without a terminating ';', and
        // empty pieces, such as the one after the final ';', are dropped.
        for (std::size_t start = 0; start < body.size();) {
            auto end = body.find(';', start);
            if (end == std::string::npos) end = body.size();
            if (auto d = collapsed(body.substr(start, end - start)); !d.empty()) declarations.push_back(d);
            start = end + 1;
        }
        // The selector text runs from just after the previous rule's '}' up to this '{'.
        out.emplace_back(collapsed(css.substr(at, open - at)), declarations);
        at = close + 1;
    }
    return out;
}

// Reports a literal colour: a '#' followed by three hex digits, or any "rgb(". The bound i + 3 <
// size keeps css[i + 3] in range. Selectors such as "#lirvex-content" do not match because 'l' is
// not a hex digit. The casts to unsigned char keep std::isxdigit defined for non-ASCII bytes.
bool hasBareColour(std::string_view css) {
    for (std::size_t i = 0; i + 3 < css.size(); ++i) {
        if (css[i] == '#' && std::isxdigit(static_cast<unsigned char>(css[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(css[i + 2])) && std::isxdigit(static_cast<unsigned char>(css[i + 3]))) {
            return true;
        }
    }
    return css.find("rgb(") != std::string_view::npos;
}

// Parses the element half with rules() and compares each rule's selector and declarations with the
// table below, in order.
TEST(ThemeCSS, ElementHalfHoldsEveryRuleInOrderWithItsValues) {
    // Selectors as written in the table, before the content root's prefix.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {":root",
         {"--lirvex-canvas-measure: 48em", "--lirvex-space-para: 1.8125em", "--lirvex-space-block: 1.5em",
          "--lirvex-size-h1: 1.35em", "--lirvex-size-h2: 1.35em", "--lirvex-size-h3: 1.35em", "--lirvex-size-h4: 1.35em",
          "--lirvex-size-h5: 1.125em", "--lirvex-size-h6: 1.125em", "--lirvex-leading-h1: 29.0px",
          "--lirvex-leading-h2: 29.0px", "--lirvex-leading-h3: 29.0px", "--lirvex-leading-h4: 29.0px",
          "--lirvex-leading-h5: 29.0px", "--lirvex-leading-h6: 29.0px"}},
        {"#lirvex-content",
         {"max-width: var(--lirvex-canvas-measure)", "margin: 0 auto", "padding: 5.0em 6.4em 7.0em",
          "font-family: var(--lirvex-font-canvas)", "font-size: var(--lirvex-canvas-size)",
          "font-weight: var(--lirvex-canvas-weight)", "letter-spacing: var(--lirvex-canvas-tracking)",
          "line-height: var(--lirvex-canvas-leading)", "color: var(--lirvex-fg)", "overflow-wrap: break-word"}},
        {"> :first-child", {"margin-top: 0"}},
        {"p", {"margin: 0 0 var(--lirvex-space-para)"}},
        {"h1, h2, h3, h4, h5, h6",
         {"font-weight: var(--lirvex-canvas-heading-weight)", "margin: var(--lirvex-space-block) 0 0.5em"}},
        {"h1", {"font-size: var(--lirvex-size-h1)", "line-height: var(--lirvex-leading-h1)", "letter-spacing: -0.01em",
                "margin-top: 1.2em"}},
        {"h2", {"font-size: var(--lirvex-size-h2)", "line-height: var(--lirvex-leading-h2)", "letter-spacing: -0.01em",
                "margin-top: 1.8em"}},
        {"h3", {"font-size: var(--lirvex-size-h3)", "line-height: var(--lirvex-leading-h3)"}},
        {"h4", {"font-size: var(--lirvex-size-h4)", "line-height: var(--lirvex-leading-h4)"}},
        {"h5", {"font-size: var(--lirvex-size-h5)", "line-height: var(--lirvex-leading-h5)"}},
        {"h6", {"font-size: var(--lirvex-size-h6)", "line-height: var(--lirvex-leading-h6)"}},
        {"strong", {"font-weight: 700"}},
        {"em", {"font-style: italic"}},
        {"em:lang(zh)", {"font-style: normal", "text-emphasis: filled circle", "text-emphasis-position: under right"}},
        {"em:lang(ja)", {"font-style: normal", "text-emphasis: filled sesame", "text-emphasis-position: under right"}},
        {"del", {"color: var(--lirvex-fg-muted)"}},
        {"mark", {"background: var(--lirvex-mark)", "color: var(--lirvex-fg)", "padding: 0 0.15em", "border-radius: 2px"}},
        {"::highlight(lirvex-annotation)",
         {"text-decoration: underline", "text-decoration-color: var(--lirvex-fg)", "text-decoration-thickness: 0.5px",
          "text-underline-offset: 0.28em", "text-decoration-skip-ink: auto"}},
        {"a", {"color: var(--lirvex-link)", "text-decoration: underline", "text-decoration-thickness: 1px",
               "text-underline-offset: 0.15em", "text-decoration-color: var(--lirvex-border)", "overflow-wrap: anywhere"}},
        {"code", {"font-family: var(--lirvex-font-mono)", "font-size: 0.85em"}},
        {"pre", {"background: var(--lirvex-bg-raised)", "border-radius: 8px", "padding: 0.9em 1.0em",
                 "margin: var(--lirvex-space-block) 0", "overflow-x: auto"}},
        {"pre code", {"background: none", "padding: 0", "line-height: 1.55", "color: var(--lirvex-syntax-plain)"}},
        {"pre code .tok-plain", {"color: var(--lirvex-syntax-plain)"}},
        {"pre code .tok-comment", {"color: var(--lirvex-syntax-comment)"}},
        {"pre code .tok-string", {"color: var(--lirvex-syntax-string)"}},
        {"pre code .tok-number", {"color: var(--lirvex-syntax-number)"}},
        {"pre code .tok-keyword", {"color: var(--lirvex-syntax-keyword)"}},
        {"pre code .tok-identifier", {"color: var(--lirvex-syntax-identifier)"}},
        {"blockquote", {"margin: var(--lirvex-space-block) 0", "padding: 0", "font-style: italic"}},
        {"blockquote blockquote", {"margin: 0.5em 0"}},
        {"ul, ol", {"margin: 0 0 var(--lirvex-space-para)", "padding-left: 1.6em"}},
        {"li", {"margin: 0.25em 0"}},
        {"li::marker", {"color: var(--lirvex-fg-faint)"}},
        {"ul ul, ol ol, ul ol, ol ul", {"margin-bottom: 0"}},
        {"input[type=\"checkbox\"]", {"accent-color: var(--lirvex-accent)", "margin-right: 0.4em", "cursor: pointer"}},
        {"table", {"display: table", "table-layout: auto", "width: 100%", "max-width: 100%", "border-collapse: collapse",
                   "margin: var(--lirvex-space-block) 0"}},
        {"th, td", {"padding: 0.45em 1.5ch", "border: none", "overflow-wrap: break-word"}},
        {"th:first-child, td:first-child", {"padding-left: 0"}},
        {"th:last-child, td:last-child", {"padding-right: 0"}},
        {"thead th", {"font-weight: var(--lirvex-canvas-heading-weight)", "color: var(--lirvex-fg-muted)",
                      "border-bottom: 1px solid var(--lirvex-border)"}},
        {"th:not([align])", {"text-align: left"}},
        {"hr", {"border: none", "border-top: 1px solid var(--lirvex-border)",
                "margin: calc(var(--lirvex-space-block) * 1.4) 0"}},
        {"img", {"display: block", "width: auto", "height: auto", "max-width: 100%", "object-fit: contain",
                 "box-sizing: border-box", "border: 0.5px solid var(--lirvex-border)", "border-radius: 6px",
                 "background: var(--lirvex-bg-raised)"}},
        {".lirvex-resource-flow", {"display: flex", "flex-wrap: wrap", "align-items: flex-start", "gap: 0.5em",
                                   "margin: var(--lirvex-space-block) 0", "padding-top: 0.75em",
                                   "border-top: 0.5px solid var(--lirvex-border)"}},
        {".lirvex-resource-flow > img", {"display: block", "flex: 0 0 auto", "height: 6.0em", "max-width: 100%"}},
        {".lirvex-resource-flow > a:has(img)", {"display: block", "flex: 0 0 auto", "height: 6.0em", "max-width: 100%"}},
        {".lirvex-resource-flow > a:has(img) > img, .lirvex-resource-flow > img",
         {"width: auto", "height: 100%", "max-width: 100%"}},
        {".lirvex-resource-flow > a:not(:has(img))",
         {"display: flex", "align-items: center", "flex: 0 1 15.0em", "width: min(15.0em, 100%)", "height: 6.0em",
          "box-sizing: border-box", "padding: 0.65em 0.8em", "overflow: hidden", "white-space: nowrap",
          "text-overflow: ellipsis", "border: 0.5px solid var(--lirvex-border)", "border-radius: 6px",
          "background: var(--lirvex-bg-raised)"}},
        {"figure", {"margin: var(--lirvex-space-block) 0"}},
        {"figcaption", {"margin-top: 0.45em", "font-size: 0.85em", "color: var(--lirvex-fg-muted)"}},
        {"sup.footnote-ref", {"font-size: 0.85em", "line-height: 1"}},
        {"a.footnote-backref", {"color: var(--lirvex-fg-muted)", "text-decoration: none"}},
        {"section.footnotes", {"margin-top: 3em", "padding-top: 1em", "border-top: 1px solid var(--lirvex-border)",
                               "font-size: 0.85em", "color: var(--lirvex-fg-muted)"}},
        {"::selection", {"background: var(--lirvex-selection)"}},
        {":focus-visible", {"outline: 2px solid var(--lirvex-accent)", "outline-offset: 2px"}},
        {"::highlight(lirvex-find)", {"background-color: var(--lirvex-search-hit)"}},
    };
    // Guards the table length, since the prefix exceptions below are chosen by 1-based rule
    // position.
    ASSERT_EQ(expected.size(), 56u);
    // Every selector but rules 1, 2, 18 and 56 sits under the content root.
    const auto prefixed = [](std::size_t rule, const std::string& selectors) {
        // Rules 1, 2, 18 and 56 are :root, #lirvex-content and the two ::highlight rules, which
        // stand at the top level.
        if (rule == 1 || rule == 2 || rule == 18 || rule == 56) return selectors;
        std::string out;
        std::size_t start = 0;
        while (true) {
            // Each comma-separated selector gets its own prefix, so "h1, h2" becomes
            // "#lirvex-content h1, #lirvex-content h2". When no comma remains, substr with npos
            // takes the rest of the list.
            const auto comma = selectors.find(", ", start);
            out += "#lirvex-content " + selectors.substr(start, comma - start);
            if (comma == std::string::npos) break;
            out += ", ";
            start = comma + 2;
        }
        return out;
    };
    const auto actual = rules(ThemeCSS::elementCSS());
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Reports the 1-based rule number, matching the numbering used by prefixed.
        SCOPED_TRACE("rule " + std::to_string(i + 1));
        EXPECT_EQ(actual[i].first, prefixed(i + 1, expected[i].first));
        EXPECT_EQ(actual[i].second, expected[i].second);
    }

    // The generated syntax rules stand on one line each, and no text reads as a bare colour.
    EXPECT_NE(ThemeCSS::elementCSS().find(
                  "\n#lirvex-content pre code .tok-keyword { color: var(--lirvex-syntax-keyword); }\n"),
              std::string::npos);
    // Every colour in the element half must reach it through a var() token, so a theme change
    // never has to regenerate this half.
    EXPECT_FALSE(hasBareColour(ThemeCSS::elementCSS()));
}

// headingLineBox is 29 for every level, including the out-of-range levels 0 and 9.
TEST(CanvasMetrics, HeadingLineBoxesAndSpacing) {
    for (int level : {0, 1, 2, 3, 4, 5, 6, 9}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(CanvasMetrics::headingLineBox(level), 29.0);
    }
    // headingLeading is 29 divided by a size. Level 0 behaves like level 1 (21.6), and level 9
    // like level 6 (18.0).
    EXPECT_NEAR(CanvasMetrics::headingLeading(1), 29 / 21.6, 1e-12);
    EXPECT_NEAR(CanvasMetrics::headingLeading(0), 29 / 21.6, 1e-12);
    EXPECT_NEAR(CanvasMetrics::headingLeading(6), 29 / 18.0, 1e-12);
    EXPECT_NEAR(CanvasMetrics::headingLeading(9), 29 / 18.0, 1e-12);
    // lineBoxForScale rounds its product up to a whole pixel, as the inline comment's example
    // shows.
    EXPECT_EQ(CanvasMetrics::lineBoxForScale(2), 42.0);  // 41.28 rounds up
    // These spacings match the h1 "margin-top: 1.2em", the h2 "margin-top: 1.8em" and the 1.5em
    // block space used for the other levels in the element sheet.
    EXPECT_EQ(CanvasMetrics::headingTopSpacing(1), 1.2);
    EXPECT_EQ(CanvasMetrics::headingTopSpacing(2), 1.8);
    for (int level : {0, 3, 6, 7}) EXPECT_EQ(CanvasMetrics::headingTopSpacing(level), 1.5);
    // Both strings appear verbatim in the sheets: the content padding in the element half and the
    // @page margin in the print sheet.
    EXPECT_EQ(CanvasMetrics::canvasPadding(), "5.0em 6.4em 7.0em");
    EXPECT_STREQ(CanvasMetrics::printPageMargin, "18mm 16mm 20mm");
    EXPECT_EQ(CanvasMetrics::paragraphSpacing, TypeTokens::Canvas::lineHeight);
}

// mark keeps the hue and switches saturation and brightness between the two appearances; deep
// keeps the hue too.
TEST(ChromeMetrics, IdentityColoursAndDerivedValues) {
    EXPECT_EQ(ChromeIdentity::mark(0.3, false), (ChromeIdentity::HSB{0.3, 0.78, 0.52}));
    EXPECT_EQ(ChromeIdentity::mark(0.3, true), (ChromeIdentity::HSB{0.3, 0.62, 0.92}));
    EXPECT_EQ(ChromeIdentity::deep(1.7), (ChromeIdentity::HSB{1.7, 0.72, 0.52}));
    // A hue outside [0, 1] is passed through as given, not wrapped.
    EXPECT_EQ(ChromeIdentity::deep(-0.2).hue, -0.2);
    // The named hues are stored as fractions of a turn, so multiplying by 360 gives whole degrees.
    EXPECT_NEAR(ChromeIdentity::Hue::claude * 360, 19, 1e-9);
    EXPECT_NEAR(ChromeIdentity::Hue::kimi * 360, 152, 1e-9);
    EXPECT_EQ(ChromeMetrics::contentInset, 36);
    EXPECT_EQ(ChromeMetrics::replyBarX, 14.5);
    EXPECT_EQ(ChromeMetrics::replyBarYOffset, 2.5);
    EXPECT_EQ(ChromeMetrics::attachmentChipRemoveOverhang, 6);
    // A zero duration makes the hover change immediate, while leaving hover still has a short
    // grace period.
    EXPECT_EQ(ChromeMotion::hover.duration, 0);
    EXPECT_EQ(ChromeMotion::hoverGrace.duration, 0.15);
    // The release animation starts from the pressed scale, so nothing jumps when the press ends.
    EXPECT_EQ(ChromeMotion::rubberRelease.front().value, ChromeMotion::pressScale);
    EXPECT_EQ(ChromeMotion::rubberRelease.back(), (ChromeMotion::Keyframe{1.0, 0.22, 0.16, 0.35}));
    EXPECT_EQ(ChromeMotion::beadIcon, (ChromeMotion::Spring{0.34, 0.38}));
}

}  // namespace
}  // namespace lirvex
