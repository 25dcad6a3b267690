#pragma once

// The colour theme: one source for the reading page, the preview, print and the editor's Markdown
// colours. Derived colours are mixes of the palette's base colours, never written by hand, so a
// theme stays coherent when its base colours change.

#include "LirvexCore/editor/SyntaxVocabulary.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// An RGBA colour with channels nominally in 0…1. Storage never clamps; every text form does.
struct ThemeColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // "#RRGGBB" or "#RRGGBBAA" in either case, the "#" optional; none for anything else.
    static std::optional<ThemeColor> fromHexString(std::string_view text);
    // A hex text known to be valid (the built-in palettes); anything else is a programming error.
    explicit ThemeColor(std::string_view hex);
    ThemeColor() = default;
    ThemeColor(double red, double green, double blue, double alpha = 1)
        : red(red), green(green), blue(blue), alpha(alpha) {}

    // Upper case, the alpha pair only when not opaque.
    std::string hexString() const;
    // "#rrggbb" when opaque, else "rgb(R G B / A)" with A to three decimals.
    std::string cssValue() const;
    ThemeColor mixed(const ThemeColor& other, double amount) const;
    double relativeLuminance() const;
    double contrastRatio(const ThemeColor& other) const;

    friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

enum class SemanticToken {
    bgCanvas, bgSurface, bgRaised, fg, fgMuted, fgSoft, fgFaint, fgDim, markerFaint, accent,
    accentSoft, link, trace, selection, mark, border, searchHit, annotation, syntaxPlain,
    syntaxComment, syntaxString, syntaxNumber, syntaxKeyword, syntaxIdentifier,
};

template <>
struct RawValueTable<SemanticToken> {
    static constexpr std::array<std::pair<SemanticToken, std::string_view>, 24> cases{{
        {SemanticToken::bgCanvas, "bg-canvas"},
        {SemanticToken::bgSurface, "bg-surface"},
        {SemanticToken::bgRaised, "bg-raised"},
        {SemanticToken::fg, "fg"},
        {SemanticToken::fgMuted, "fg-muted"},
        {SemanticToken::fgSoft, "fg-soft"},
        {SemanticToken::fgFaint, "fg-faint"},
        {SemanticToken::fgDim, "fg-dim"},
        {SemanticToken::markerFaint, "marker-faint"},
        {SemanticToken::accent, "accent"},
        {SemanticToken::accentSoft, "accent-soft"},
        {SemanticToken::link, "link"},
        {SemanticToken::trace, "trace"},
        {SemanticToken::selection, "selection"},
        {SemanticToken::mark, "mark"},
        {SemanticToken::border, "border"},
        {SemanticToken::searchHit, "search-hit"},
        {SemanticToken::annotation, "annotation"},
        {SemanticToken::syntaxPlain, "syntax-plain"},
        {SemanticToken::syntaxComment, "syntax-comment"},
        {SemanticToken::syntaxString, "syntax-string"},
        {SemanticToken::syntaxNumber, "syntax-number"},
        {SemanticToken::syntaxKeyword, "syntax-keyword"},
        {SemanticToken::syntaxIdentifier, "syntax-identifier"},
    }};
};

// "--lirvex-" and the token's raw value: the page's custom property for the token.
std::string cssVar(SemanticToken token);
// The code-token class's colour token.
SemanticToken syntaxToken(SyntaxSlot slot);

// A theme's JSON was rejected. `codingPath` names where (keys and array positions from the top).
class ThemeDecodingError : public std::runtime_error {
public:
    ThemeDecodingError(std::vector<std::string> codingPath, const std::string& description)
        : std::runtime_error(description), codingPath(std::move(codingPath)) {}
    std::string userMessage() const { return what(); }
    std::vector<std::string> codingPath;
};

struct Theme {
    static constexpr int paletteLimit = 12;

    // A palette entry, optionally mixed towards a second one.
    struct PaletteRef {
        std::int64_t index = 0;
        std::optional<std::int64_t> towards;
        double amount = 0;

        // Written out rather than defaulted: clang 14 cannot tell a defaulted constructor of a nested
        // struct with member initialisers apart from a missing one inside the enclosing struct.
        PaletteRef() {}
        PaletteRef(std::int64_t index, std::optional<std::int64_t> towards = std::nullopt, double amount = 0)
            : index(index), towards(towards), amount(amount) {}

        // Out-of-range references are programming errors: decoding validates every reference.
        ThemeColor color(const std::vector<ThemeColor>& palette) const;
        friend bool operator==(const PaletteRef&, const PaletteRef&) = default;
    };

    // The editor colours of one Markdown element kind.
    struct EditSlots {
        std::optional<PaletteRef> mark;
        std::optional<PaletteRef> content;
        std::optional<PaletteRef> lineBackground;
        friend bool operator==(const EditSlots&, const EditSlots&) = default;
    };
    enum class EditSlot { mark, content, lineBackground };

    struct Variant {
        std::vector<ThemeColor> palette;
        std::map<SemanticToken, PaletteRef> semantic;
        std::map<std::string, EditSlots> edit;

        ThemeColor resolved(SemanticToken token) const;
        ThemeColor resolved(const PaletteRef& ref) const;
        std::optional<ThemeColor> editColor(std::string_view element, EditSlot slot) const;

        friend bool operator==(const Variant&, const Variant&) = default;
    };

    std::string name;
    Variant light;
    Variant dark;

    // The built-in theme "Lirvex"; built once.
    static const Theme& defaultTheme();

    friend bool operator==(const Theme&, const Theme&) = default;
};

namespace ThemeLibrary {
const std::vector<Theme>& builtIn();
Theme fallback();
bool hasUniqueNames();
std::optional<Theme> theme(std::string_view name);
Theme themeOrFallback(const std::optional<std::string>& name);
}  // namespace ThemeLibrary

// JSON forms. Decoding a variant validates it; failures throw ThemeDecodingError, except the JSON
// library's own errors for a missing required key or a value of the wrong type.
void to_json(nlohmann::json& json, const ThemeColor& color);
void from_json(const nlohmann::json& json, ThemeColor& color);
void to_json(nlohmann::json& json, const Theme::PaletteRef& ref);
void from_json(const nlohmann::json& json, Theme::PaletteRef& ref);
void to_json(nlohmann::json& json, const Theme::EditSlots& slots);
void from_json(const nlohmann::json& json, Theme::EditSlots& slots);
void to_json(nlohmann::json& json, const Theme::Variant& variant);
void from_json(const nlohmann::json& json, Theme::Variant& variant);
void to_json(nlohmann::json& json, const Theme& theme);
void from_json(const nlohmann::json& json, Theme& theme);

}  // namespace lirvex
