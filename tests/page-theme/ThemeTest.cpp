/*
 * Tests the Theme model and its JSON form. It covers the resolved colours of the built-in
 * variants, edit-slot lookups, and palette references that mix toward a second entry. It also
 * checks decoding with defaults and validation errors carrying a coding path, and name lookup in
 * ThemeLibrary. The decoding tests start from minimalVariant, a valid one-colour variant, and
 * mutate a single part so each failure isolates one rule.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

using T = SemanticToken;

// The CSS value of every token of the built-in theme, light then dark.
const std::tuple<T, const char*, const char*> builtInValues[] = {
    {T::bgCanvas, "#fcfbfa", "#151515"},
    {T::bgSurface, "#f5f5f4", "#1d1d1d"},
    {T::bgRaised, "#f1f0ef", "#232323"},
    {T::fg, "#232323", "#dadada"},
    {T::fgMuted, "#605f5f", "#a7a7a7"},
    {T::fgSoft, "#6f6f6e", "#838383"},
    {T::fgFaint, "#9a9a99", "#6e6e6e"},
    {T::fgDim, "#aaa9a8", "#606060"},
    {T::markerFaint, "#e6e5e4", "#292929"},
    {T::accent, "#0b6ccb", "#4c9ae6"},
    {T::accentSoft, "#dae7f3", "#1d2832"},
    {T::link, "#0b6ccb", "#4c9ae6"},
    {T::trace, "#ba4747", "#d97a7a"},
    {T::selection, "#afe3ff", "#05223e"},
    {T::mark, "#f3e0ac", "#4a3a1f"},
    {T::border, "#e2e1e0", "#333333"},
    {T::searchHit, "rgb(255 199 0 / 0.451)", "rgb(255 176 46 / 0.349)"},
    {T::annotation, "#f3e2e1", "#302323"},
    {T::syntaxPlain, "#232323", "#dadada"},
    {T::syntaxComment, "#4c4c4c", "#8f8f8f"},
    {T::syntaxString, "#1f5238", "#9ccca8"},
    {T::syntaxNumber, "#194c86", "#89b1df"},
    {T::syntaxKeyword, "#5b3b83", "#c89fdb"},
    {T::syntaxIdentifier, "#232323", "#dadada"},
};

// Each token's resolved colour is compared through cssValue, so the alpha-bearing search-hit
// entries appear in rgb() form.
TEST(Theme, BuiltInTokensResolveToTheirPublishedColours) {
    const auto& theme = Theme::defaultTheme();
    EXPECT_EQ(theme.name, "Lirvex");
    ASSERT_EQ(std::size(builtInValues), 24u);
    for (const auto& [token, light, dark] : builtInValues) {
        SCOPED_TRACE(std::string(rawValue(token)));
        EXPECT_EQ(theme.light.resolved(token).cssValue(), light);
        EXPECT_EQ(theme.dark.resolved(token).cssValue(), dark);
    }
    EXPECT_EQ(theme.light.palette.size(), 10u);
    // This palette entry carries alpha, so hexString keeps all eight digits.
    EXPECT_EQ(theme.dark.palette[4].hexString(), "#FFB02E59");
    EXPECT_EQ(Theme::paletteLimit, 12);
}

// editColor returns nullopt both when an element leaves a slot unset and when the element name is
// unknown; names match case-sensitively, so "Heading" is not found.
TEST(Theme, EditColoursComeFromTheSlotsAndAreAbsentWhereTheSlotIs) {
    const auto& light = Theme::defaultTheme().light;
    const auto& dark = Theme::defaultTheme().dark;
    using S = Theme::EditSlot;
    EXPECT_EQ(light.edit.size(), 14u);
    EXPECT_EQ(light.editColor("heading", S::mark)->cssValue(), "#e6e5e4");
    EXPECT_EQ(light.editColor("heading", S::content)->cssValue(), "#232323");
    EXPECT_EQ(light.editColor("heading", S::lineBackground), std::nullopt);
    EXPECT_EQ(light.editColor("highlight", S::lineBackground)->cssValue(), "#f3e0ac");
    EXPECT_EQ(light.editColor("codeBlock", S::lineBackground)->cssValue(), "#f1f0ef");
    EXPECT_EQ(dark.editColor("codeBlock", S::lineBackground)->cssValue(), "#232323");
    EXPECT_EQ(light.editColor("link", S::content)->cssValue(), "#0b6ccb");
    EXPECT_EQ(dark.editColor("strikethrough", S::mark)->cssValue(), "#838383");
    EXPECT_EQ(dark.editColor("table", S::content)->cssValue(), "#a7a7a7");
    EXPECT_EQ(light.editColor("syntax", S::mark), std::nullopt);
    EXPECT_EQ(light.editColor("Heading", S::mark), std::nullopt);
}

// PaletteRef(index, towards, amount) mixes palette[index] toward palette[towards]. An amount of 2
// clamps to 1 and yields palette[1]. Mixing black toward white by 0.5 gives 127.5 per channel,
// which rounds to #808080.
TEST(Theme, ReferencesMixTowardsASecondEntry) {
    const std::vector<ThemeColor> palette{ThemeColor("#000000"), ThemeColor("#FFFFFF")};
    EXPECT_EQ(Theme::PaletteRef(0).color(palette), palette[0]);
    EXPECT_EQ(Theme::PaletteRef(0, 0, 0.5).color(palette), palette[0]);
    EXPECT_EQ(Theme::PaletteRef(0, 1, 2).color(palette), palette[1]);
    EXPECT_EQ(Theme::PaletteRef(0, 1, 0.5).color(palette).cssValue(), "#808080");
}

// The round trip is checked both on the json value and through JSONWriter text. Palette entries
// are written as uppercase hex, references always carry index and amount, and "towards" appears
// only when set.
TEST(ThemeJSON, DefaultThemeRoundTripsAndWritesTheDocumentedShape) {
    const nlohmann::json json = Theme::defaultTheme();
    EXPECT_EQ(json.get<Theme>(), Theme::defaultTheme());
    // Through text as well, the way a theme file is read.
    EXPECT_EQ(nlohmann::json::parse(JSONWriter::write(json)).get<Theme>(), Theme::defaultTheme());
    EXPECT_EQ(json["light"]["palette"][0], "#FCFBFA");
    EXPECT_EQ(json["light"]["palette"][4], "#FFC70073");
    EXPECT_EQ(json["light"]["semantic"]["bg-canvas"], nlohmann::json::parse(R"({"index":0,"amount":0})"));
    EXPECT_EQ(json["dark"]["semantic"]["fg-muted"], nlohmann::json::parse(R"({"index":1,"towards":0,"amount":0.26})"));
    EXPECT_EQ(json["light"]["edit"]["heading"],
              nlohmann::json::parse(R"({"mark":{"index":1,"towards":0,"amount":0.9},"content":{"index":1,"amount":0}})"));
    EXPECT_EQ(json["dark"]["semantic"].size(), 24u);
}

// A valid variant's JSON with every token mapped to entry 0 of a one-colour palette.
nlohmann::json minimalVariant() {
    // With one palette entry, index 0 is the only valid index; the error cases below rely on that
    // for their colour count of 1.
    nlohmann::json variant = {{"palette", {"#FFFFFF"}}, {"semantic", nlohmann::json::object()}};
    // Every token gets only an index, so "towards" and "amount" fall back to their defaults.
    for (const auto token : allCases<SemanticToken>()) variant["semantic"][std::string(rawValue(token))] = {{"index", 0}};
    return variant;
}

TEST(ThemeJSON, OptionalKeysTakeTheirDefaults) {
    auto json = minimalVariant();
    json["semantic"]["fg"] = {{"index", 0}, {"towards", 0}, {"amount", 0.5}};
    // A missing edit map decodes as empty, a missing amount as 0, and a missing towards as
    // nullopt.
    const auto variant = json.get<Theme::Variant>();
    EXPECT_TRUE(variant.edit.empty());
    EXPECT_EQ(variant.semantic.at(T::bgCanvas), Theme::PaletteRef(0, std::nullopt, 0));
    EXPECT_EQ(variant.semantic.at(T::fg), Theme::PaletteRef(0, 0, 0.5));
    // Encoding writes the empty edit map as {}, omits an unset towards, and writes amount 0
    // explicitly.
    const nlohmann::json back = variant;
    EXPECT_EQ(back["edit"], nlohmann::json::object());
    EXPECT_FALSE(back["semantic"]["bg-canvas"].contains("towards"));
    EXPECT_EQ(back["semantic"]["bg-canvas"]["amount"], 0);
    // JSONWriter emits keys in alphabetical order, as the expected text shows.
    EXPECT_EQ(JSONWriter::write(back["semantic"]["fg"]), R"({"amount":0.5,"index":0,"towards":0})");
    // Only slots that are set are written, so an EditSlots with only content produces a single
    // key.
    EXPECT_EQ(JSONWriter::write(nlohmann::json(Theme::EditSlots{std::nullopt, Theme::PaletteRef(2), std::nullopt})),
              R"({"content":{"amount":0,"index":2}})");

    // A palette longer than the published limit works.
    auto longPalette = minimalVariant();
    // Thirteen appended entries make fourteen, so index 13 is the last one; decoding does not
    // enforce paletteLimit.
    for (int i = 0; i < 13; ++i) longPalette["palette"].push_back("#000000");
    longPalette["semantic"]["fg"] = {{"index", 13}};
    EXPECT_EQ(longPalette.get<Theme::Variant>().resolved(T::fg).cssValue(), "#000000");
}

// Each case mutates one part of a valid variant. A bad colour points its path at the palette
// element, while index and towards range errors point at the map that holds them. Missing tokens
// are reported by the first one absent in token order, so fg-soft comes before trace.
TEST(ThemeJSON, InvalidVariantsFailWithTheirMessageWhereTheyArise) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::vector<std::string> path;
        std::string message;
    };
    const Case cases[] = {
        {"bad colour", [](auto& j) { j["palette"].push_back("#12345"); }, {"palette", "1"},
         "非法色值：#12345（期望 #RRGGBB 或 #RRGGBBAA）"},
        {"index out of range", [](auto& j) { j["semantic"]["accent"] = {{"index", 1}}; }, {"semantic"},
         "语义 token accent 的调色板索引越界：1（共 1 色）"},
        {"negative index", [](auto& j) { j["semantic"]["link"] = {{"index", -1}}; }, {"semantic"},
         "语义 token link 的调色板索引越界：-1（共 1 色）"},
        {"towards out of range", [](auto& j) { j["semantic"]["fg"] = {{"index", 0}, {"towards", 3}, {"amount", 1}}; },
         {"semantic"}, "语义 token fg 的混合目标越界：3（共 1 色）"},
        {"edit slot out of range",
         [](auto& j) { j["edit"] = {{"heading", {{"content", {{"index", 0}}}, {"lineBackground", {{"index", 2}}}}}}; },
         {"edit"}, "编辑态槽 heading 的调色板索引越界：2（共 1 色）"},
        {"edit towards out of range", [](auto& j) { j["edit"] = {{"list", {{"mark", {{"index", 0}, {"towards", 7}}}}}}; },
         {"edit"}, "编辑态槽 list 的混合目标越界：7（共 1 色）"},
        {"23 tokens", [](auto& j) { j["semantic"].erase("fg-soft"); j["semantic"].erase("trace"); }, {"semantic"},
         "缺少语义 token 映射：fg-soft"},
        {"empty semantic", [](auto& j) { j["semantic"] = nlohmann::json::object(); }, {"semantic"},
         "缺少语义 token 映射：bg-canvas"},
        // Semantic entries are checked before edit slots.
        {"both maps fail",
         [](auto& j) {
             // Both maps are broken here, and the expected error names the semantic entry.
             j["semantic"]["mark"] = {{"index", 5}};
             j["edit"] = {{"list", {{"mark", {{"index", 9}}}}}};
         },
         {"semantic"}, "语义 token mark 的调色板索引越界：5（共 1 色）"},
        {"empty palette", [](auto& j) { j["palette"] = nlohmann::json::array(); }, {"semantic"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = minimalVariant();
        c.edit(json);
        try {
            (void)json.get<Theme::Variant>();
            ADD_FAILURE() << "decoded";
        } catch (const ThemeDecodingError& error) {
            EXPECT_EQ(error.codingPath, c.path);
            // When no exact message is pinned, as for the empty palette where the reported token
            // is not fixed, only the range-error phrase in what() is checked.
            if (!c.message.empty()) EXPECT_EQ(error.userMessage(), c.message);
            else EXPECT_NE(std::string(error.what()).find("调色板索引越界"), std::string::npos) << error.what();
        }
    }
}

// A variant error raised inside a theme gains the variant key at the front of its path. Structural
// problems, such as a missing name, a missing index or a non-string colour, surface as nlohmann
// exceptions. Value problems, such as an unknown token or a fractional index, surface as
// ThemeDecodingError.
TEST(ThemeJSON, OneFailingVariantFailsTheThemeAndStructuralErrorsComeFromTheParser) {
    nlohmann::json theme = {{"name", "X"}, {"light", minimalVariant()}, {"dark", minimalVariant()}};
    EXPECT_EQ(theme.get<Theme>().name, "X");
    theme["dark"]["palette"][0] = "white";
    try {
        (void)theme.get<Theme>();
        ADD_FAILURE() << "decoded";
    } catch (const ThemeDecodingError& error) {
        EXPECT_EQ(error.codingPath, (std::vector<std::string>{"dark", "palette", "0"}));
        EXPECT_STREQ(error.what(), "非法色值：white（期望 #RRGGBB 或 #RRGGBBAA）");
    }
    auto unknownToken = minimalVariant();
    unknownToken["semantic"]["bg-paper"] = {{"index", 0}};
    EXPECT_THROW((void)unknownToken.get<Theme::Variant>(), ThemeDecodingError);
    EXPECT_THROW((void)nlohmann::json({{"light", minimalVariant()}, {"dark", minimalVariant()}}).get<Theme>(),
                 nlohmann::json::exception);
    auto noIndex = minimalVariant();
    noIndex["semantic"]["fg"] = {{"amount", 0.5}};
    EXPECT_THROW((void)noIndex.get<Theme::Variant>(), nlohmann::json::exception);
    auto fractionalIndex = minimalVariant();
    fractionalIndex["semantic"]["fg"] = {{"index", 0.5}};
    EXPECT_THROW((void)fractionalIndex.get<Theme::Variant>(), ThemeDecodingError);
    auto wrongType = minimalVariant();
    wrongType["palette"][0] = 16777215;
    EXPECT_THROW((void)wrongType.get<Theme::Variant>(), nlohmann::json::exception);
}

// theme() matches names exactly and case-sensitively. themeOrFallback returns the built-in theme
// for a missing, empty, miscased or unknown name, as well as for the exact one.
TEST(ThemeLibrary, FindsByExactNameAndFallsBackToTheBuiltIn) {
    EXPECT_EQ(ThemeLibrary::builtIn().size(), 1u);
    EXPECT_TRUE(ThemeLibrary::hasUniqueNames());
    EXPECT_EQ(ThemeLibrary::theme("Lirvex"), Theme::defaultTheme());
    EXPECT_EQ(ThemeLibrary::theme("lirvex"), std::nullopt);
    for (const auto& name : std::initializer_list<std::optional<std::string>>{std::nullopt, "", "lirvex", "Nord", "Lirvex"}) {
        EXPECT_EQ(ThemeLibrary::themeOrFallback(name), Theme::defaultTheme());
    }
}

}  // namespace
}  // namespace lirvex
