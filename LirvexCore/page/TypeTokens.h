#pragma once

// The product's typefaces in one place: the shipped font files, the URL they are served under to
// web pages, the typographic roles and the families each resolves to, and the CSS that carries
// these decisions into every page. Page style sheets name roles, never families.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

struct AssetScheme {
    static constexpr std::string_view scheme = "lirvex-asset";
    static constexpr std::string_view fontHost = "font";
};

struct FontLibrary {
    static constexpr std::string_view directoryName = "Fonts";

    struct IntRange {
        int lower = 0;
        int upper = 0;
        friend bool operator==(const IntRange&, const IntRange&) = default;
    };

    // The files are WOFF2 (what the font packages ship); the rules carry the matching format hint.
    struct Face {
        std::string fileName;
        std::string family;
        std::string postScriptName;
        bool isItalic = false;
        IntRange weights;
        std::optional<IntRange> opticalSizes;
        friend bool operator==(const Face&, const Face&) = default;
    };

    static const std::vector<Face>& faces();
    static std::vector<std::string> families();
    static std::vector<std::string> familiesWithoutItalic();
    static std::vector<std::string> familiesWithOpticalSizes();

    // A bundle is given by its resources folder; none when the bundle has none. The file need not
    // exist.
    static std::optional<std::filesystem::path> directory(const std::optional<std::filesystem::path>& resources);
    static std::optional<std::filesystem::path> url(const Face& face,
                                                    const std::optional<std::filesystem::path>& resources);
};

namespace TypeTokens {

enum class Generic { sans, serif, mono };
std::string_view rawValue(Generic generic);
std::optional<Generic> genericFromRawValue(std::string_view text);

// A named family (written in double quotes) or a CSS font keyword (written as is).
struct FontRef {
    enum class Kind { family, keyword };
    Kind kind = Kind::keyword;
    std::string text;

    static FontRef family(std::string name) { return {Kind::family, std::move(name)}; }
    static FontRef keyword(std::string word) { return {Kind::keyword, std::move(word)}; }
    std::string cssValue() const;
    std::optional<std::string> familyName() const;
    friend bool operator==(const FontRef&, const FontRef&) = default;
};

struct Role {
    std::string name;
    FontRef latin;
    FontRef cjk;
    Generic generic = Generic::sans;
    std::string usage;

    std::vector<std::string> fallbackFamilies() const;
    friend bool operator==(const Role&, const Role&) = default;
};

const std::vector<Role>& roles();
const std::set<std::string>& unusedBundledFamiliesDuringSFTransition();

struct Canvas {
    static constexpr double fontSize = 16.0;
    static constexpr double lineHeight = 1.8125;
    static constexpr int bodyWeight = 350;
    static constexpr int trackingExemptionLength = 262144;
    static constexpr double trackingLatin = 0.03;
    static constexpr double trackingCJK = 0.015;
    static constexpr int headingWeight = 700;
};
struct Chrome {
    static constexpr double bodySize = 13.0;
    static constexpr double quoteSize = 13.0;
    static constexpr double labelSize = 12.0;
    static constexpr double metaSize = 12.0;
    static constexpr int labelWeight = 500;
    static constexpr double tracking = 0.015;
};
struct Brand {
    static constexpr double titleSize = 24.0;
    static constexpr double subtitleSize = 15.0;
};

std::string fontFaceCSS();
std::string tokenCSS();
// fontFaceCSS(), a blank line, tokenCSS(): the page shell's font prelude.
std::string preludeCSS();
// The role's font-family value: Latin first, Chinese second, the generic last.
std::string fallbackChain(const Role& role);

}  // namespace TypeTokens

}  // namespace lirvex
