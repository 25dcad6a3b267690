/*
 * Tests the ThemeColor value type: parsing strict 6- or 8-digit hex text, formatting as uppercase
 * hex and as CSS, clamped linear mixing, and WCAG 2 luminance and contrast. It also checks that
 * the built-in variants keep body text contrast above 7:1, and that SemanticToken raw names,
 * lookup and syntax-slot mapping hold.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// Only exactly six or eight hex digits parse, with at most one leading '#'. Surrounding spaces,
// "0x", signs and other lengths are all rejected, and alpha defaults to 255 when absent.
TEST(ThemeColor, ReadsSixAndEightDigitHexInEitherCaseWithOrWithoutTheSign) {
    struct Case {
        const char* text;
        // nullopt marks input that must be rejected.
        std::optional<std::array<int, 4>> bytes;  // red, green, blue, alpha
    };
    const Case cases[] = {
        {"#FCFBFA", std::array{252, 251, 250, 255}},
        {"FCFBFA", std::array{252, 251, 250, 255}},
        {"#fcfbfa", std::array{252, 251, 250, 255}},
        {"#FFC70073", std::array{255, 199, 0, 0x73}},
        {"#000000ff", std::array{0, 0, 0, 255}},
        {"#FCF", std::nullopt},
        {"#FCFBFA8", std::nullopt},
        {"##FCFBFA", std::nullopt},
        {" #FCFBFA", std::nullopt},
        {"#FCFBFA ", std::nullopt},
        {"#0xFCFB", std::nullopt},
        {"#GGGGGG", std::nullopt},
        {"#+CFBFA", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"#FCFBFA0000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto color = ThemeColor::fromHexString(c.text);
        // ASSERT rather than EXPECT, so *c.bytes is never dereferenced for a case whose
        // expectation disagrees.
        ASSERT_EQ(color.has_value(), c.bytes.has_value());
        if (!color) continue;
        EXPECT_DOUBLE_EQ(color->red, (*c.bytes)[0] / 255.0);
        EXPECT_DOUBLE_EQ(color->green, (*c.bytes)[1] / 255.0);
        EXPECT_DOUBLE_EQ(color->blue, (*c.bytes)[2] / 255.0);
        EXPECT_DOUBLE_EQ(color->alpha, (*c.bytes)[3] / 255.0);
    }
    EXPECT_EQ(ThemeColor::fromHexString("#fcfbfa"), ThemeColor::fromHexString("#FCFBFA"));
}

// hexString is uppercase and omits alpha when it is full; cssValue is lowercase hex when opaque,
// otherwise rgb() with three-decimal alpha. Colour channels clamp to [0, 1] first: 1.5 gives FF,
// -0.2 gives 00, and 0.5 × 255 = 127.5 rounds to 128 (80).
TEST(ThemeColor, TextFormsClampAndRoundEveryChannel) {
    struct Case {
        ThemeColor color;
        const char* hex;
        const char* css;
    };
    const Case cases[] = {
        {ThemeColor("#FCFBFA80"), "#FCFBFA80", "rgb(252 251 250 / 0.502)"},
        {ThemeColor("#FCFBFAFF"), "#FCFBFA", "#fcfbfa"},
        {ThemeColor("#FFC70073"), "#FFC70073", "rgb(255 199 0 / 0.451)"},
        {ThemeColor("#0b6ccb"), "#0B6CCB", "#0b6ccb"},
        {ThemeColor(1.5, -0.2, 0.5, 1), "#FF0080", "#ff0080"},  // 127.5 rounds away from zero
        {ThemeColor(0, 0, 0, 1.5), "#000000", "#000000"},
        {ThemeColor(0, 0, 0, -0.25), "#00000000", "rgb(0 0 0 / -0.250)"},
        {ThemeColor(0.2, 0.4, 0.6, 0), "#33669900", "rgb(51 102 153 / 0.000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.color.hexString(), c.hex);
        EXPECT_EQ(c.color.cssValue(), c.css);
    }
}

// The amount is clamped to [0, 1] and every channel, alpha included, is interpolated: red is 0.2 +
// 0.5 × (1 − 0.2) = 0.6, and alpha is 1 + 0.5 × (0.5 − 1) = 0.75.
TEST(ThemeColor, MixingClampsTheAmountAndMixesAlphaToo) {
    const ThemeColor a(0.2, 0.4, 0.6, 1);
    const ThemeColor b(1, 0, 0.5, 0.5);
    EXPECT_EQ(a.mixed(b, -1), a);
    EXPECT_EQ(a.mixed(b, 0), a);
    EXPECT_EQ(a.mixed(b, 2), b);
    EXPECT_EQ(a.mixed(b, 1), b);
    const auto half = a.mixed(b, 0.5);
    EXPECT_DOUBLE_EQ(half.red, 0.6);
    EXPECT_DOUBLE_EQ(half.green, 0.2);
    EXPECT_DOUBLE_EQ(half.blue, 0.55);
    EXPECT_DOUBLE_EQ(half.alpha, 0.75);
}

TEST(ThemeColor, LuminanceAndContrastFollowWCAG2) {
    const ThemeColor black("#000000");
    const ThemeColor white("#FFFFFF");
    EXPECT_DOUBLE_EQ(white.relativeLuminance(), 1.0);
    EXPECT_DOUBLE_EQ(black.relativeLuminance(), 0.0);
    // Contrast puts the lighter colour on top, so (1 + 0.05) / (0 + 0.05) = 21 in either argument
    // order.
    EXPECT_DOUBLE_EQ(black.contrastRatio(white), 21.0);
    EXPECT_DOUBLE_EQ(white.contrastRatio(black), 21.0);
    EXPECT_DOUBLE_EQ(ThemeColor("#BA4747").contrastRatio(ThemeColor("#BA4747")), 1.0);
    // Alpha takes no part; the low branch of the curve divides by 12.92.
    EXPECT_DOUBLE_EQ(ThemeColor(0.04, 0.04, 0.04, 0).relativeLuminance(), 0.04 / 12.92);
    // Body ink on paper in both built-in variants reads well above the WCAG AA threshold.
    const auto& theme = Theme::defaultTheme();
    for (const auto* variant : {&theme.light, &theme.dark}) {
        EXPECT_GT(variant->resolved(SemanticToken::fg).contrastRatio(variant->resolved(SemanticToken::bgCanvas)), 7.0);
    }
}

// allCases lists the 24 tokens in declaration order; raw values are kebab-case, and camelCase
// spellings do not parse.
TEST(SemanticToken, RawValuesOrderAndSyntaxSlots) {
    const auto all = allCases<SemanticToken>();
    ASSERT_EQ(all.size(), 24u);
    EXPECT_EQ(rawValue(all.front()), "bg-canvas");
    EXPECT_EQ(rawValue(all.back()), "syntax-identifier");
    EXPECT_EQ(cssVar(SemanticToken::searchHit), "--lirvex-search-hit");
    EXPECT_EQ(fromRawValue<SemanticToken>("marker-faint"), SemanticToken::markerFaint);
    EXPECT_EQ(fromRawValue<SemanticToken>("markerFaint"), std::nullopt);
    const std::pair<SyntaxSlot, SemanticToken> slots[] = {
        {SyntaxSlot::plain, SemanticToken::syntaxPlain},     {SyntaxSlot::comment, SemanticToken::syntaxComment},
        {SyntaxSlot::string, SemanticToken::syntaxString},   {SyntaxSlot::number, SemanticToken::syntaxNumber},
        {SyntaxSlot::keyword, SemanticToken::syntaxKeyword}, {SyntaxSlot::identifier, SemanticToken::syntaxIdentifier},
    };
    for (const auto& [slot, token] : slots) EXPECT_EQ(syntaxToken(slot), token);
}

}  // namespace
}  // namespace lirvex
