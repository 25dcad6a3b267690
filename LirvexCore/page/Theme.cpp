/*
 * Parses, formats and mixes RGBA colours, resolves palette references into colours, builds the
 * built-in light and dark variants, and converts themes to and from JSON. A Variant holds a
 * palette of base colours. Every semantic token and editor slot is a PaletteRef that names one
 * entry, optionally mixed towards a second entry by an amount, and resolving one aborts on an
 * out-of-range index. Decoding a Variant or a Theme fills a local copy, checks every reference
 * against the decoded palette and requires every SemanticToken, and only then assigns it, so the
 * target is unchanged on failure. Decoding errors gain their JSON path as they pass outward
 * through within.
 */
#include "LirvexCore/page/Theme.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace lirvex {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character, which
// fromHexString treats as a rejection.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Maps a channel to a byte, with values at or below 0 giving 0 and values above 1 giving 255; e.g.
// 0.5 → round(127.5) = 128.
int channelByte(double c) {
    if (c <= 0) return 0;
    return static_cast<int>(std::round(std::min(c, 1.0) * 255));
}

// Writes the high nibble, then the low nibble, from the caller's digit table, so the caller
// chooses upper or lower case; byte must lie in 0…255.
void appendHexByte(std::string& out, int byte, const char* digits) {
    out.push_back(digits[(byte >> 4) & 0xF]);
    out.push_back(digits[byte & 0xF]);
}

// Decodes one sRGB channel to linear light for relativeLuminance; e.g. 0.5 → (0.555 / 1.055)^2.4 ≈
// 0.214.
double linearised(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

std::optional<ThemeColor> ThemeColor::fromHexString(std::string_view text) {
    // After an optional leading '#' is dropped, only 6 or 8 digits are accepted, so '#' alone or
    // '#abc' yields no colour.
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    // Eight digits fill at most 32 bits, so accumulating them in 64 bits cannot overflow.
    std::uint64_t v = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(digit);
    }
    double alpha = 1;
    // With eight digits the lowest byte is alpha; dividing by 256 shifts RGB down so that the
    // extraction below serves both lengths. E.g. 'FF000080' gives alpha 128/255 ≈ 0.502 and leaves
    // v = 0xFF0000.
    if (text.size() == 8) {
        alpha = static_cast<double>(v % 256) / 255;
        v /= 256;
    }
    // Red is the third byte from the low end, green the second and blue the lowest; each is
    // divided by 255, so 'FF' gives exactly 1.
    return ThemeColor(static_cast<double>((v / 65536) % 256) / 255, static_cast<double>((v / 256) % 256) / 255,
                      static_cast<double>(v % 256) / 255, alpha);
}

// Aborts instead of falling back to a default colour, even when assertions are compiled out, so an
// unparsable built-in text stops the process.
ThemeColor::ThemeColor(std::string_view hex) {
    const auto color = fromHexString(hex);
    if (!color) {
        assert(false && "invalid built-in hex colour");
        std::abort();
    }
    *this = *color;
}

// Each channel is clamped to a byte by channelByte, and the alpha pair appears only below 1, so
// any alpha of 1 or more gives six digits. Alpha 0.5 becomes byte 128, written '80'.
std::string ThemeColor::hexString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "#";
    appendHexByte(out, channelByte(red), digits);
    appendHexByte(out, channelByte(green), digits);
    appendHexByte(out, channelByte(blue), digits);
    if (alpha < 1) appendHexByte(out, channelByte(alpha), digits);
    return out;
}

std::string ThemeColor::cssValue() const {
    if (alpha >= 1) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out = "#";
        appendHexByte(out, channelByte(red), digits);
        appendHexByte(out, channelByte(green), digits);
        appendHexByte(out, channelByte(blue), digits);
        return out;
    }
    // Fixed three decimals through to_chars: independent of the process locale.
    char buffer[64];
    // Fixed three decimals, e.g. alpha 0.25 → '0.250'.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, alpha, std::chars_format::fixed, 3);
    // If to_chars fails, '0.000' is used rather than partial text.
    const std::string alphaText = written.ec == std::errc() ? std::string(buffer, written.ptr) : "0.000";
    // Space-separated rgb() with a slash before alpha; e.g. red 1, green 0.5, blue 0, alpha 0.25 →
    // 'rgb(255 128 0 / 0.250)'.
    return "rgb(" + std::to_string(channelByte(red)) + " " + std::to_string(channelByte(green)) + " " +
           std::to_string(channelByte(blue)) + " / " + alphaText + ")";
}

// Interpolates all four channels, alpha included, with the amount clamped to 0…1. An amount of 0
// returns this colour and 1 returns the other; black mixed towards white by 0.25 gives 0.25 on
// each colour channel.
ThemeColor ThemeColor::mixed(const ThemeColor& other, double amount) const {
    double t = amount;
    if (amount <= 0) t = 0;
    else if (amount > 1) t = 1;
    return ThemeColor(red + (other.red - red) * t, green + (other.green - green) * t, blue + (other.blue - blue) * t,
                      alpha + (other.alpha - alpha) * t);
}

// Weighted sum of the linearised channels; alpha plays no part, so white gives 1 and black gives
// 0.
double ThemeColor::relativeLuminance() const {
    return 0.2126 * linearised(red) + 0.7152 * linearised(green) + 0.0722 * linearised(blue);
}

double ThemeColor::contrastRatio(const ThemeColor& other) const {
    const double a = relativeLuminance();
    const double b = other.relativeLuminance();
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// E.g. bgCanvas becomes '--lirvex-bg-canvas'.
std::string cssVar(SemanticToken token) { return "--lirvex-" + std::string(rawValue(token)); }

// Maps by offset from syntaxPlain, so SyntaxSlot's case values must line up with the syntax tokens
// that follow syntaxPlain in SemanticToken.
SemanticToken syntaxToken(SyntaxSlot slot) {
    return static_cast<SemanticToken>(static_cast<int>(SemanticToken::syntaxPlain) + static_cast<int>(slot));
}

// Both the base index and any mix target must lie inside the palette, or the process aborts.
// Without towards, the amount is ignored and the base entry is returned unchanged.
ThemeColor Theme::PaletteRef::color(const std::vector<ThemeColor>& palette) const {
    const auto inRange = [&](std::int64_t i) { return i >= 0 && i < static_cast<std::int64_t>(palette.size()); };
    if (!inRange(index) || (towards && !inRange(*towards))) {
        assert(false && "palette reference outside the palette");
        std::abort();
    }
    const ThemeColor& base = palette[static_cast<std::size_t>(index)];
    if (!towards) return base;
    return base.mixed(palette[static_cast<std::size_t>(*towards)], amount);
}

// Decoding rejects variants that lack any token, so a miss here aborts instead of yielding a
// colour.
ThemeColor Theme::Variant::resolved(SemanticToken token) const {
    const auto found = semantic.find(token);
    if (found == semantic.end()) {
        assert(false && "unmapped semantic token");
        std::abort();
    }
    return found->second.color(palette);
}

ThemeColor Theme::Variant::resolved(const PaletteRef& ref) const { return ref.color(palette); }

// An unknown element and an empty slot both yield no colour. The key is copied to std::string
// because the map's comparator takes only strings.
std::optional<ThemeColor> Theme::Variant::editColor(std::string_view element, EditSlot slot) const {
    const auto found = edit.find(std::string(element));
    if (found == edit.end()) return std::nullopt;
    const auto& slots = found->second;
    const auto& ref = slot == EditSlot::mark ? slots.mark : slot == EditSlot::content ? slots.content
                                                                                      : slots.lineBackground;
    if (!ref) return std::nullopt;
    return ref->color(palette);
}

namespace {

// One built-in variant from its hex palette. Amounts that differ between light and dark are
// passed per variant; the tables share their shape.
Theme::Variant builtInVariant(bool dark) {
    using Ref = Theme::PaletteRef;
    using T = SemanticToken;
    // Picks the light or the dark amount of a pair, so one table describes both variants.
    const auto pick = [dark](double light, double darkValue) { return dark ? darkValue : light; };
    Theme::Variant v;
    const char* const lightPalette[] = {"#FCFBFA", "#232323", "#BA4747", "#F3E0AC", "#FFC70073",
                                        "#1F5238", "#194C86", "#5B3B83", "#0B6CCB", "#AFE3FF"};
    const char* const darkPalette[] = {"#151515", "#DADADA", "#D97A7A", "#4A3A1F", "#FFB02E59",
                                       "#9CCCA8", "#89B1DF", "#C89FDB", "#4C9AE6", "#05223E"};
    // Both palettes have ten entries, and their order is the index contract for every Ref below: 0
    // backs the canvas, 1 the text and 8 the accent. Each text goes through the aborting hex
    // constructor.
    for (const char* hex : dark ? darkPalette : lightPalette) v.palette.emplace_back(hex);

    // Every SemanticToken must appear here because resolved aborts on a missing one. Derived
    // shades mix the text colour towards the canvas (1 → 0) or the canvas towards the text (0 →
    // 1); e.g. fgFaint lies 55% of the way from ink to canvas.
    v.semantic = {
        {T::bgCanvas, Ref(0)},
        {T::bgSurface, Ref(0, 1, pick(0.03, 0.04))},
        {T::bgRaised, Ref(0, 1, pick(0.05, 0.07))},
        {T::fg, Ref(1)},
        {T::fgMuted, Ref(1, 0, pick(0.28, 0.26))},
        {T::fgSoft, Ref(1, 0, pick(0.35, 0.44))},
        {T::fgFaint, Ref(1, 0, 0.55)},
        {T::fgDim, Ref(1, 0, 0.62)},
        {T::markerFaint, Ref(1, 0, 0.9)},
        {T::accent, Ref(8)},
        {T::accentSoft, Ref(8, 0, 0.86)},
        {T::link, Ref(8)},
        {T::trace, Ref(2)},
        {T::selection, Ref(9)},
        {T::mark, Ref(3)},
        {T::border, Ref(1, 0, pick(0.88, 0.85))},
        {T::searchHit, Ref(4)},
        {T::annotation, Ref(2, 0, 0.86)},
        {T::syntaxPlain, Ref(1)},
        {T::syntaxComment, Ref(1, 0, pick(0.19, 0.38))},
        {T::syntaxString, Ref(5)},
        {T::syntaxNumber, Ref(6)},
        {T::syntaxKeyword, Ref(7)},
        {T::syntaxIdentifier, Ref(1)},
    };

    // These repeat the amounts of markerFaint, fgMuted and fgSoft, so editor marks share the
    // reading page's tones.
    const Ref faint(1, 0, 0.9);
    const Ref muted(1, 0, pick(0.28, 0.26));
    const Ref soft(1, 0, pick(0.35, 0.44));
    const Ref ink(1);
    const Ref accent(8);
    using S = Theme::EditSlots;
    // Keys are the element names that editColor looks up. Only highlight and codeBlock set a line
    // background, and codeBlock's equals bgRaised.
    v.edit = {
        {"heading", S{faint, ink, std::nullopt}},
        {"blockQuote", S{muted, muted, std::nullopt}},
        {"list", S{accent, ink, std::nullopt}},
        {"taskList", S{accent, ink, std::nullopt}},
        {"emphasis", S{soft, ink, std::nullopt}},
        {"strong", S{soft, ink, std::nullopt}},
        {"strikethrough", S{soft, muted, std::nullopt}},
        {"highlight", S{soft, ink, Ref(3)}},
        {"link", S{soft, accent, std::nullopt}},
        {"image", S{soft, accent, std::nullopt}},
        {"footnote", S{soft, muted, std::nullopt}},
        {"codeSpan", S{soft, ink, std::nullopt}},
        {"codeBlock", S{muted, ink, Ref(0, 1, pick(0.05, 0.07))}},
        {"table", S{muted, muted, std::nullopt}},
    };
    return v;
}

}  // namespace

// A function-local static, so both variants are built on the first call and the reference stays
// valid for the rest of the process.
const Theme& Theme::defaultTheme() {
    static const Theme theme{"Lirvex", builtInVariant(false), builtInVariant(true)};
    return theme;
}

namespace ThemeLibrary {

// Holds a copy of the default theme, made on the first call.
const std::vector<Theme>& builtIn() {
    static const std::vector<Theme> themes{Theme::defaultTheme()};
    return themes;
}

// Returns a copy, so callers may change it freely.
Theme fallback() { return Theme::defaultTheme(); }

// Duplicate names collapse in the set, which makes its size smaller than the list's.
bool hasUniqueNames() {
    std::set<std::string> names;
    for (const auto& theme : builtIn()) names.insert(theme.name);
    return names.size() == builtIn().size();
}

// Linear exact match; the first theme with the name wins.
std::optional<Theme> theme(std::string_view name) {
    for (const auto& candidate : builtIn()) {
        if (candidate.name == name) return candidate;
    }
    return std::nullopt;
}

// A missing name and an unknown name both give the fallback.
Theme themeOrFallback(const std::optional<std::string>& name) {
    if (name) {
        if (auto found = theme(*name)) return *std::move(found);
    }
    return fallback();
}

}  // namespace ThemeLibrary

// ---- JSON ----

void to_json(nlohmann::json& json, const ThemeColor& color) { json = color.hexString(); }

// get_ref throws the JSON library's own type error for a non-string, so only bad hex text becomes
// a ThemeDecodingError, with an empty path.
void from_json(const nlohmann::json& json, ThemeColor& color) {
    const auto& text = json.get_ref<const std::string&>();
    const auto parsed = ThemeColor::fromHexString(text);
    if (!parsed) throw ThemeDecodingError({}, "非法色值：" + text + "（期望 #RRGGBB 或 #RRGGBBAA）");
    color = *parsed;
}

// amount is always written, even when there is no towards to mix with.
void to_json(nlohmann::json& json, const Theme::PaletteRef& ref) {
    json = nlohmann::json::object();
    json["index"] = ref.index;
    if (ref.towards) json["towards"] = *ref.towards;
    json["amount"] = ref.amount;
}

namespace {

// The JSON library would truncate 1.5 to 1; a palette position is a whole number or an error.
std::int64_t paletteIndex(const nlohmann::json& value, const char* key) {
    // Rejects floats and non-numbers before conversion and gives the key as the path.
    if (!value.is_number_integer()) throw ThemeDecodingError({key}, std::string(key) + " 必须是整数");
    return value.get<std::int64_t>();
}

}  // namespace

// A missing index raises the library's error from at(). towards and amount are reset before
// reading, so absent keys mean no mix and amount 0 rather than earlier values. Range checks happen
// later in the Variant decoder, which knows the palette size.
void from_json(const nlohmann::json& json, Theme::PaletteRef& ref) {
    if (!json.is_object()) throw ThemeDecodingError({}, "调色板引用必须是对象");
    ref.index = paletteIndex(json.at("index"), "index");
    ref.towards.reset();
    if (const auto t = json.find("towards"); t != json.end()) ref.towards = paletteIndex(*t, "towards");
    ref.amount = 0;
    if (const auto a = json.find("amount"); a != json.end()) ref.amount = a->get<double>();
}

namespace {

// Pairs each JSON key with its EditSlots member pointer, so encoding and decoding walk the same
// three slots in the same order.
const std::array<std::pair<const char*, std::optional<Theme::PaletteRef> Theme::EditSlots::*>, 3> editSlotKeys{{
    {"mark", &Theme::EditSlots::mark},
    {"content", &Theme::EditSlots::content},
    {"lineBackground", &Theme::EditSlots::lineBackground},
}};

// The JSON library's own errors carry no path; ours name where in the document they arose.
template <class F>
void within(const std::string& key, F&& body) {
    // Prepends this level's key as the error passes outward, so nested calls build the path
    // outermost first, e.g. ['semantic', 'fg', 'towards']. Only ThemeDecodingError is annotated;
    // library exceptions pass through unchanged.
    try {
        body();
    } catch (ThemeDecodingError& error) {
        error.codingPath.insert(error.codingPath.begin(), key);
        throw;
    }
}

// Both index and towards must lie in 0…count-1, which resolution later relies on; with an empty
// palette every reference fails. key is the whole path of the thrown error.
void checkReference(const std::string& subject, const Theme::PaletteRef& ref, std::size_t count, const char* key) {
    const auto n = static_cast<std::int64_t>(count);
    const std::string total = "（共 " + std::to_string(count) + " 色）";
    if (ref.index < 0 || ref.index >= n) {
        throw ThemeDecodingError({key}, subject + " 的调色板索引越界：" + std::to_string(ref.index) + total);
    }
    if (ref.towards && (*ref.towards < 0 || *ref.towards >= n)) {
        throw ThemeDecodingError({key}, subject + " 的混合目标越界：" + std::to_string(*ref.towards) + total);
    }
}

}  // namespace

// Only present slots are written, so absent ones stay absent when decoded again.
void to_json(nlohmann::json& json, const Theme::EditSlots& slots) {
    json = nlohmann::json::object();
    for (const auto& [key, member] : editSlotKeys) {
        if (slots.*member) json[key] = *(slots.*member);
    }
}

// Resets every slot first, so keys missing from the JSON leave their slot empty; unknown keys are
// ignored.
void from_json(const nlohmann::json& json, Theme::EditSlots& slots) {
    if (!json.is_object()) throw ThemeDecodingError({}, "编辑态槽必须是对象");
    slots = {};
    for (const auto& [key, member] : editSlotKeys) {
        if (const auto found = json.find(key); found != json.end()) {
            // Lambdas capture named copies, not the structured bindings: clang 14 cannot capture those.
            auto& slot = slots.*member;
            within(key, [&] { slot = found->get<Theme::PaletteRef>(); });
        }
    }
}

// Semantic keys use each token's raw value, the same text that fromRawValue accepts when decoding.
void to_json(nlohmann::json& json, const Theme::Variant& variant) {
    json = nlohmann::json::object();
    json["palette"] = variant.palette;
    auto& semantic = json["semantic"] = nlohmann::json::object();
    for (const auto& [token, ref] : variant.semantic) semantic[std::string(rawValue(token))] = ref;
    auto& edit = json["edit"] = nlohmann::json::object();
    for (const auto& [element, slots] : variant.edit) edit[element] = slots;
}

void from_json(const nlohmann::json& json, Theme::Variant& variant) {
    if (!json.is_object()) throw ThemeDecodingError({}, "主题变体必须是对象");
    Theme::Variant decoded;
    // palette and semantic are required: at() throws the library's error when either is missing.
    const auto& palette = json.at("palette");
    if (!palette.is_array()) throw ThemeDecodingError({"palette"}, "palette 必须是数组");
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // A bad colour's error gets the path palette/<position>.
        within("palette", [&] { within(std::to_string(i), [&] { decoded.palette.push_back(palette[i].get<ThemeColor>()); }); });
    }
    const auto& semantic = json.at("semantic");
    if (!semantic.is_object()) throw ThemeDecodingError({"semantic"}, "semantic 必须是对象");
    for (const auto& [key, value] : semantic.items()) {
        // Unknown token names are rejected rather than skipped.
        const auto token = fromRawValue<SemanticToken>(key);
        if (!token) throw ThemeDecodingError({"semantic", key}, "未知的语义 token：" + key);
        const std::string& name = key;
        const nlohmann::json& item = value;
        within("semantic", [&] { within(name, [&] { decoded.semantic[*token] = item.get<Theme::PaletteRef>(); }); });
    }
    // edit is optional; when it is absent the variant has no editor colours.
    if (const auto edit = json.find("edit"); edit != json.end()) {
        if (!edit->is_object()) throw ThemeDecodingError({"edit"}, "edit 必须是对象");
        for (const auto& [key, value] : edit->items()) {
            const std::string& name = key;
            const nlohmann::json& item = value;
            within("edit", [&] { within(name, [&] { decoded.edit[name] = item.get<Theme::EditSlots>(); }); });
        }
    }

    // References are checked only after the whole palette is read, since a reference may name any
    // entry.
    const std::size_t count = decoded.palette.size();
    for (const auto& [token, ref] : decoded.semantic) {
        checkReference("语义 token " + std::string(rawValue(token)), ref, count, "semantic");
    }
    for (const auto& [element, slots] : decoded.edit) {
        for (const auto& [key, member] : editSlotKeys) {
            if (slots.*member) checkReference("编辑态槽 " + element, *(slots.*member), count, "edit");
        }
    }
    // Every token must be mapped, which is what lets resolved abort on a miss.
    for (const auto token : allCases<SemanticToken>()) {
        if (!decoded.semantic.contains(token)) {
            throw ThemeDecodingError({"semantic"}, "缺少语义 token 映射：" + std::string(rawValue(token)));
        }
    }
    variant = std::move(decoded);
}

void to_json(nlohmann::json& json, const Theme& theme) {
    json = nlohmann::json::object();
    json["name"] = theme.name;
    json["light"] = theme.light;
    json["dark"] = theme.dark;
}

// name must be present and a string. Each variant decodes under its own key, and the theme is
// replaced only when both succeed.
void from_json(const nlohmann::json& json, Theme& theme) {
    if (!json.is_object()) throw ThemeDecodingError({}, "主题必须是对象");
    Theme decoded;
    decoded.name = json.at("name").get<std::string>();
    within("light", [&] { decoded.light = json.at("light").get<Theme::Variant>(); });
    within("dark", [&] { decoded.dark = json.at("dark").get<Theme::Variant>(); });
    theme = std::move(decoded);
}

}  // namespace lirvex
