/*
 * Checks the bundled font tables and the CSS and specimen page built from them. FontLibrary
 * supplies a fixed list of faces, from which the family lists and resource locations are derived.
 * TypeTokens turns those faces into @font-face rules and its roles into a :root token block, and
 * preludeCSS joins the two. TypeSpecimenHTML::page embeds that prelude and the default theme's
 * tokens ahead of tables drawn from the same data. Every test compares exact text, so any change
 * to order, spacing or values in those tables must be matched here.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace lirvex {
namespace {

TEST(FontLibrary, FacesAndDerivedFamilyLists) {
    const auto& faces = FontLibrary::faces();
    // The face order is fixed and later checks index by position: faces[4] is Space Grotesk,
    // faces[6] a Source Serif 4 italic and faces[7] a Fragment Mono face.
    ASSERT_EQ(faces.size(), 9u);
    // Face compares field by field: file name, family, PostScript name, a flag that is false here,
    // the weight range 300–700, and no optical size range.
    EXPECT_EQ(faces[4], (FontLibrary::Face{"SpaceGrotesk-VF.woff2", "Space Grotesk", "SpaceGrotesk-Light", false,
                                           {300, 700}, std::nullopt}));
    EXPECT_EQ(faces[6].postScriptName, "SourceSerif4Italic-Italic");
    EXPECT_EQ(faces[6].opticalSizes, (FontLibrary::IntRange{8, 60}));
    EXPECT_EQ(FontLibrary::families(), (std::vector<std::string>{"Instrument Sans", "Schibsted Grotesk", "Space Grotesk",
                                                                 "Source Serif 4", "Fragment Mono"}));
    EXPECT_EQ(FontLibrary::familiesWithoutItalic(), std::vector<std::string>{"Space Grotesk"});
    EXPECT_EQ(FontLibrary::familiesWithOpticalSizes(), std::vector<std::string>{"Source Serif 4"});
    // All five bundled families count as unused, matching the family layer checked below, which
    // names only system fonts and generic keywords.
    EXPECT_EQ(TypeTokens::unusedBundledFamiliesDuringSFTransition(),
              (std::set<std::string>{"Instrument Sans", "Schibsted Grotesk", "Space Grotesk", "Source Serif 4",
                                     "Fragment Mono"}));
}

TEST(FontLibrary, LocationsInsideABundleResourcesFolder) {
    // Without a resources folder neither a directory nor a URL is produced, rather than a relative
    // path.
    EXPECT_EQ(FontLibrary::directory(std::nullopt), std::nullopt);
    EXPECT_EQ(FontLibrary::url(FontLibrary::faces()[0], std::nullopt), std::nullopt);
    // The directory appends "Fonts/" with a trailing slash, and url joins the face's file name to
    // it, so "/r" gives "/r/Fonts/FragmentMono-Regular.woff2".
    EXPECT_EQ(FontLibrary::directory("/Applications/Lirvex.app/Contents/Resources")->string(),
              "/Applications/Lirvex.app/Contents/Resources/Fonts/");
    EXPECT_EQ(FontLibrary::url(FontLibrary::faces()[7], "/r")->string(), "/r/Fonts/FragmentMono-Regular.woff2");
}

TEST(TypeTokens, FontFaceRules) {
    const std::string css = TypeTokens::fontFaceCSS();
    const std::string spaceGrotesk =
        "@font-face {\n"
        "  font-family: \"Space Grotesk\";\n"
        "  src: url(\"lirvex-asset://font/SpaceGrotesk-VF.woff2\") format(\"woff2\");\n"
        "  font-weight: 300 700;\n"
        "  font-style: normal;\n"
        "  font-display: block;\n"
        "}";
    const std::string monoItalic =
        "@font-face {\n"
        "  font-family: \"Fragment Mono\";\n"
        "  src: url(\"lirvex-asset://font/FragmentMono-Italic.woff2\") format(\"woff2\");\n"
        "  font-weight: 400;\n"
        "  font-style: italic;\n"
        "  font-display: block;\n"
        "}";
    // The Space Grotesk rule must sit between two other rules, separated from each by a single
    // newline. Its weight is written as the range "300 700".
    EXPECT_NE(css.find("}\n" + spaceGrotesk + "\n@font-face {"), std::string::npos);
    // The Fragment Mono italic rule comes last, with its single weight 400 printed alone and no
    // newline after the closing brace.
    EXPECT_TRUE(css.ends_with("}\n" + monoItalic)) << css;
    EXPECT_TRUE(css.starts_with("@font-face {\n  font-family: \"Instrument Sans\";\n"));
    std::size_t rules = 0, italic = 0;
    // Each search restarts one character past the previous hit, so every occurrence is counted
    // once: nine rules, one per face, and four of them italic.
    for (auto at = css.find("@font-face {"); at != std::string::npos; at = css.find("@font-face {", at + 1)) ++rules;
    for (auto at = css.find("font-style: italic;"); at != std::string::npos; at = css.find("font-style: italic;", at + 1)) ++italic;
    EXPECT_EQ(rules, 9u);
    EXPECT_EQ(italic, 4u);
}

TEST(TypeTokens, RoleAndFamilyLayers) {
    const std::string expected =
        ":root {\n"
        "  /* 家族层——换字体只改这里 */\n"
        "  --lirvex-face-brand-latin: system-ui;\n"
        "  --lirvex-face-brand-cjk: \"PingFang SC\";\n"
        "  --lirvex-face-ui-latin: system-ui;\n"
        "  --lirvex-face-ui-cjk: \"PingFang SC\";\n"
        "  --lirvex-face-canvas-latin: system-ui;\n"
        "  --lirvex-face-canvas-cjk: \"PingFang SC\";\n"
        "  --lirvex-face-canvas-serif-latin: ui-serif;\n"
        "  --lirvex-face-canvas-serif-cjk: \"Songti SC\";\n"
        "  --lirvex-face-mono-latin: ui-monospace;\n"
        "  --lirvex-face-mono-cjk: \"PingFang SC\";\n"
        "\n"
        "  /* 角色层——界面 CSS 只准引用这一层 */\n"
        "  --lirvex-font-brand: var(--lirvex-face-brand-latin), var(--lirvex-face-brand-cjk), sans-serif;\n"
        "  --lirvex-font-ui: var(--lirvex-face-ui-latin), var(--lirvex-face-ui-cjk), sans-serif;\n"
        "  --lirvex-font-canvas: var(--lirvex-face-canvas-latin), var(--lirvex-face-canvas-cjk), sans-serif;\n"
        "  --lirvex-font-canvas-serif: var(--lirvex-face-canvas-serif-latin), var(--lirvex-face-canvas-serif-cjk), serif;\n"
        "  --lirvex-font-mono: var(--lirvex-face-mono-latin), var(--lirvex-face-mono-cjk), monospace;\n"
        "\n"
        "  /* 文档画布排版（第一版待验证） */\n"
        "  --lirvex-canvas-size: 16.0px;\n"
        "  --lirvex-canvas-leading: 1.8125;\n"
        "  --lirvex-canvas-weight: 350;\n"
        "  --lirvex-canvas-tracking: 0.03em;\n"
        "  --lirvex-canvas-heading-weight: 700;\n"
        "}";
    // The token text has three parts: the family layer, then role variables that each chain their
    // latin and CJK var() references with a generic keyword, then the canvas typesetting values.
    // Note that the size prints as "16.0px".
    EXPECT_EQ(TypeTokens::tokenCSS(), expected);
    // The prelude is the font-face rules, one blank line, then the token block.
    EXPECT_EQ(TypeTokens::preludeCSS(), TypeTokens::fontFaceCSS() + "\n\n" + expected);
}

TEST(TypeTokens, GenericsRefsAndFallbacks) {
    using TypeTokens::Generic;
    // Matching is exact: a different case, a shortened name or an empty string all give nullopt.
    EXPECT_EQ(TypeTokens::genericFromRawValue("sans-serif"), Generic::sans);
    EXPECT_EQ(TypeTokens::genericFromRawValue("monospace"), Generic::mono);
    for (const char* text : {"Sans-Serif", "SERIF", "sans", "mono", ""}) {
        EXPECT_EQ(TypeTokens::genericFromRawValue(text), std::nullopt) << text;
    }
    // Each role's only fallback family is the CJK family from its family-layer entry: Songti SC
    // for canvas-serif and PingFang SC for every other role.
    for (const auto& role : TypeTokens::roles()) {
        EXPECT_EQ(role.fallbackFamilies(),
                  std::vector<std::string>{role.name == "canvas-serif" ? "Songti SC" : "PingFang SC"})
            << role.name;
    }
    const TypeTokens::Role keywordOnly{"x", TypeTokens::FontRef::keyword("system-ui"),
                                       TypeTokens::FontRef::keyword("sans-serif"), Generic::sans, ""};
    // Keyword references carry no family name, so a role built only from keywords has no fallback
    // families.
    EXPECT_TRUE(keywordOnly.fallbackFamilies().empty());
    EXPECT_EQ(TypeTokens::FontRef::family("A \"B\"").cssValue(), "\"A \"B\"\"");  // names are not escaped
    EXPECT_EQ(TypeTokens::FontRef::keyword("ui-serif").familyName(), std::nullopt);
    // roles()[3] and roles()[4] are canvas-serif and mono, matching their order in the role layer.
    // Each chain ends with that role's generic keyword.
    EXPECT_TRUE(TypeTokens::fallbackChain(TypeTokens::roles()[3]).ends_with(", serif"));
    EXPECT_TRUE(TypeTokens::fallbackChain(TypeTokens::roles()[4]).ends_with(", monospace"));
}

TEST(TypeSpecimenHTML, BuiltFromTheProductTables) {
    const std::string page = TypeSpecimenHTML::page();
    // Building the page twice gives identical text, so nothing in it varies between calls.
    EXPECT_EQ(page, TypeSpecimenHTML::page());
    const std::string start = "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                              "<title>Lirvex 字体样张</title>\n<style>\n";
    ASSERT_TRUE(page.starts_with(start));
    // The first style text is the prelude, then the theme's token half, each followed by a blank line.
    const std::string styles = start + TypeTokens::preludeCSS() + "\n\n" +
                               ThemeCSS::tokensCSS(Theme::defaultTheme()) + "\n\n/*";
    EXPECT_TRUE(page.starts_with(styles));
    EXPECT_NE(page.find("\n</style>\n</head>\n<body>\n<div class=\"wrap\">\n"), std::string::npos);
    EXPECT_TRUE(page.ends_with("})();\n</script>\n</body>\n</html>\n"));

    // These fragments come from the same tables. NO_ITALIC and HAS_OPSZ mirror
    // familiesWithoutItalic and familiesWithOpticalSizes, and the slider defaults 16.0 and 1.8125
    // match the canvas size and leading tokens.
    const char* const fragments[] = {
        "var NO_ITALIC = [\"Space Grotesk\"];",
        "var HAS_OPSZ = [\"Source Serif 4\"];",
        "<option value=\"Space Grotesk\" selected>Space Grotesk — 第一版候选 · 几何感 grotesque · 无斜体</option>\n"
        "        <option value=\"Source Serif 4\">Source Serif 4 — 衬线备选 · 带 opsz 光学尺寸轴</option>",
        "<option value=\"PingFang SC\" selected>苹方 PingFang SC — 系统 UI 母语，字重齐全，小字号最清晰</option>\n"
        "        <option value=\"Hiragino Sans GB\">冬青黑简 Hiragino Sans GB — 字面略小、更「排印」，长文更耐读，但只有两档字重</option>",
        "id=\"cv-size\" type=\"range\" min=\"15\" max=\"19\" step=\"0.25\" value=\"16.0\"",
        "id=\"cv-lh\" type=\"range\" min=\"1.4\" max=\"1.9\" step=\"0.02\" value=\"1.8125\"",
        "0O o0 · 1lI| · rn m · {} [] () &lt;&gt; · 5S 8B 2Z",
        "Lirvex.app/Contents/Resources/Fonts/LICENSES/",
        "<th>家族</th><th>wght</th><th>其他轴</th><th>斜体</th>",
    };
    for (const char* fragment : fragments) EXPECT_NE(page.find(fragment), std::string::npos) << fragment;
    std::size_t selected = 0;
    for (auto at = page.find(" selected>"); at != std::string::npos; at = page.find(" selected>", at + 1)) ++selected;
    EXPECT_EQ(selected, 2u);  // the first option of each select alone

    // There is one row per family, in families() order. Weight shows as a range with an en dash,
    // or a single value when the face has only one, as Fragment Mono's 400. Only Source Serif 4
    // shows an opsz range, and only Space Grotesk is marked as lacking italics.
    const std::string rows =
        "<tr><td style=\"font-family: 'Instrument Sans'; font-weight: 500; font-size: 15px\">Instrument Sans</td>"
        "<td class=\"n\">400–700</td><td class=\"n\">—</td><td class=\"n\">有</td></tr>\n"
        "<tr><td style=\"font-family: 'Schibsted Grotesk'; font-weight: 500; font-size: 15px\">Schibsted Grotesk</td>"
        "<td class=\"n\">400–900</td><td class=\"n\">—</td><td class=\"n\">有</td></tr>\n"
        "<tr><td style=\"font-family: 'Space Grotesk'; font-weight: 500; font-size: 15px\">Space Grotesk</td>"
        "<td class=\"n\">300–700</td><td class=\"n\">—</td><td class=\"n\">无 ⚠</td></tr>\n"
        "<tr><td style=\"font-family: 'Source Serif 4'; font-weight: 500; font-size: 15px\">Source Serif 4</td>"
        "<td class=\"n\">200–900</td><td class=\"n\">opsz 8–60</td><td class=\"n\">有</td></tr>\n"
        "<tr><td style=\"font-family: 'Fragment Mono'; font-weight: 500; font-size: 15px\">Fragment Mono</td>"
        "<td class=\"n\">400</td><td class=\"n\">—</td><td class=\"n\">有</td></tr>\n";
    // The rows must be the entire tbody content, with nothing before the first row or after the
    // last.
    EXPECT_NE(page.find("<tbody>\n" + rows + "</tbody>"), std::string::npos);
}

}  // namespace
}  // namespace lirvex
