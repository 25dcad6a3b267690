/*
 * Builds the CSS for the rendered page, along with the canvas metrics it needs. The token half
 * writes each semantic token of a theme as a custom property: light values in :root, and dark
 * values both under a prefers-color-scheme query, unless the root is marked light, and under an
 * explicit data-theme="dark" root. The element half fills element.css's placeholders with metric
 * numbers and one rule per syntax slot, and is built only once. css joins the two halves, and
 * printCSS declares the light tokens again inside a print media query.
 */
#include "LirvexCore/page/ThemeCSS.h"

#include "LirvexCore/page/CSSText.h"
#include "LirvexCore/page/CanvasMetrics.h"
#include "LirvexCore/page/ChromeMetrics.h"
#include "LirvexCore/page/PageAssets.h"

#include <algorithm>
#include <cmath>

namespace lirvex {

namespace {

// Levels out of range move to the nearest of 1…6, so headingScale is never indexed beyond its six
// entries.
int clampLevel(int level) { return std::clamp(level, 1, 6); }

// One line per token, two-space indentation, no line feed after the last.
std::string declarationBlock(const Theme::Variant& variant, const std::string& indent) {
    // Walks every SemanticToken in allCases order. resolved aborts on an unmapped token, so the
    // variant must be complete; each line reads like '  --lirvex-fg: <colour>;' with the extra
    // indent prepended.
    std::string out;
    bool first = true;
    for (const auto token : allCases<SemanticToken>()) {
        if (!first) out += '\n';
        first = false;
        out += indent + "  " + cssVar(token) + ": " + variant.resolved(token).cssValue() + ";";
    }
    return out;
}

std::string buildElementCSS() {
    // Each line colours one syntax class under pre code through its token's custom property, so
    // the colours follow the active theme without rebuilding this sheet.
    std::string syntaxRules;
    for (const auto slot : allCases<SyntaxSlot>()) {
        if (!syntaxRules.empty()) syntaxRules += '\n';
        syntaxRules += "#lirvex-content pre code ." + cssClass(slot) + " { color: var(" + cssVar(syntaxToken(slot)) +
                       "); }";
    }
    using M = CanvasMetrics;
    // Pairs placeholder names with their values; the names must match those written in
    // element.css.
    std::vector<std::pair<std::string_view, std::string>> values{
        {"measure", std::to_string(M::measure)},
        {"paragraphSpacing", cssNumber(M::paragraphSpacing)},
        {"blockSpacing", cssNumber(M::blockSpacing)},
        {"canvasPadding", M::canvasPadding()},
        {"top-h1", cssNumber(M::headingTopSpacing(1))},
        {"top-h2", cssNumber(M::headingTopSpacing(2))},
        {"annotationUnderlineWidth", cssNumber(ChromeMetrics::annotationUnderlineWidth)},
        {"annotationUnderlineOffset", cssNumber(ChromeMetrics::annotationUnderlineOffset)},
        {"smallScale", cssNumber(M::smallScale)},
        {"codeHorizontalInset", cssNumber(M::codeHorizontalInset)},
        {"codeLeading", cssNumber(M::codeLeading)},
        {"syntax-rules", syntaxRules},
        {"listIndent", cssNumber(M::listIndent)},
        {"halfColumnGap", cssNumber(M::tableColumnGap / 2)},
        {"resourceFlowGap", cssNumber(M::resourceFlowGap)},
        {"resourceFlowTopInset", cssNumber(M::resourceFlowTopInset)},
        {"resourceItemHeight", cssNumber(M::resourceItemHeight)},
        {"resourceAttachmentWidth", cssNumber(M::resourceAttachmentWidth)},
    };
    static constexpr std::string_view sizeKeys[] = {"size-h1", "size-h2", "size-h3", "size-h4", "size-h5", "size-h6"};
    static constexpr std::string_view leadingKeys[] = {"leading-h1", "leading-h2", "leading-h3",
                                                       "leading-h4", "leading-h5", "leading-h6"};
    // Adds size-hN and leading-hN for all six heading levels.
    for (int level = 1; level <= 6; ++level) {
        values.emplace_back(sizeKeys[level - 1], cssNumber(M::headingScale[static_cast<std::size_t>(level - 1)]));
        values.emplace_back(leadingKeys[level - 1], cssNumber(M::headingLineBox(level)));
    }
    std::string css = fillPlaceholders(PageAssets::text("element.css"), values);
    // The resource ends with a line feed like any text file; the sheet itself does not.
    while (!css.empty() && css.back() == '\n') css.pop_back();
    return css;
}

}  // namespace

// Three em lengths in top, horizontal, bottom order, the order of CSS's three-value padding
// shorthand.
std::string CanvasMetrics::canvasPadding() {
    return cssNumber(canvasTopInset) + "em " + cssNumber(canvasHorizontalInset) + "em " +
           cssNumber(canvasBottomInset) + "em";
}

double CanvasMetrics::lineBoxForScale(double scale) {
    constexpr double canvasSize = 16;
    constexpr double bodyLine = 29;  // 16 px × 1.8125
    return std::max(std::ceil(scale * canvasSize * cjkLeadingFloor), bodyLine);
}

// The level is clamped, so any int is accepted.
double CanvasMetrics::headingLineBox(int level) {
    return lineBoxForScale(headingScale[static_cast<std::size_t>(clampLevel(level) - 1)]);
}

// Divides the line box by the heading's size in pixels to give a unitless line-height; e.g. a 48
// px box on a 32 px heading gives 1.5.
double CanvasMetrics::headingLeading(int level) {
    return headingLineBox(level) / (headingScale[static_cast<std::size_t>(clampLevel(level) - 1)] * 16);
}

// Level 1 gets 1.2 and level 2 gets 1.8; every other level, out-of-range ones included, gets 1.5.
double CanvasMetrics::headingTopSpacing(int level) {
    if (level == 1) return 1.2;
    if (level == 2) return 1.8;
    return 1.5;
}

namespace ThemeCSS {

// Dark values appear twice: under the system preference unless data-theme is light, and under
// data-theme="dark". An explicit attribute therefore wins in either direction.
std::string tokensCSS(const Theme& theme) {
    // The bridge properties stand once, in the first rule, so they follow whichever scheme is active.
    return ":root {\n" + declarationBlock(theme.light, "") +
           "\n\n"
           "  /* 桥接骨架层（lirvex-base）：让 body 背景与兜底文字色跟随主题 */\n"
           "  --lirvex-bg: var(--lirvex-bg-canvas);\n"
           "  --lirvex-ink: var(--lirvex-fg);\n"
           "}\n"
           "@media (prefers-color-scheme: dark) {\n"
           "  :root:not([data-theme=\"light\"]) {\n" +
           declarationBlock(theme.dark, "  ") + "\n  }\n}\n:root[data-theme=\"dark\"] {\n" +
           declarationBlock(theme.dark, "") + "\n}";
}

// The sheet does not depend on the theme, so one copy built on first use serves every css() call.
const std::string& elementCSS() {
    static const std::string css = buildElementCSS();
    return css;
}

std::string css(const Theme& theme) { return tokensCSS(theme) + "\n\n" + elementCSS(); }

// Caches only the default theme; other themes are rebuilt through css() on each call.
const std::string& defaultCSS() {
    static const std::string text = css(Theme::defaultTheme());
    return text;
}

// The page margin stands outside the media query. When printing, the content loses its width limit
// and padding, headings avoid page breaks after them, and blocks avoid breaks inside them.
std::string printCSS(const Theme& theme) {
    // Print always uses the light colours on light paper, whatever the active scheme.
    return std::string("@page { margin: ") + CanvasMetrics::printPageMargin + "; }\n@media print {\n  :root {\n" +
           declarationBlock(theme.light, "") +
           "\n  }\n"
           "  html, body { background: var(--lirvex-bg-canvas); color: var(--lirvex-fg); }\n"
           "  #lirvex-content { max-width: none; padding: 0; }\n"
           "  #lirvex-content h1, #lirvex-content h2, #lirvex-content h3,\n"
           "  #lirvex-content h4, #lirvex-content h5, #lirvex-content h6 { break-after: avoid-page; }\n"
           "  #lirvex-content pre, #lirvex-content blockquote, #lirvex-content table,\n"
           "  #lirvex-content img, #lirvex-content figure { break-inside: avoid-page; }\n"
           "  #lirvex-content a { color: var(--lirvex-link); }\n"
           "}";
}

}  // namespace ThemeCSS

}  // namespace lirvex
