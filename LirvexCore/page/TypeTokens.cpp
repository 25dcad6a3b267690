/*
 * Defines the shipped font faces and the typographic roles as tables and turns them into CSS.
 * faces() is the one source for the other font queries: families() takes the distinct family names
 * from it in table order, and familiesWhere filters those names by whether any face of the family
 * matches a test. fontFaceCSS emits one @font-face rule per face, pointing at the asset scheme's
 * font host. tokenCSS emits per-role family variables, role variables that chain them, and the
 * canvas metrics, and preludeCSS joins the two. Both tables are built on their first call and
 * shared by every later call.
 */
#include "LirvexCore/page/TypeTokens.h"

#include "LirvexCore/page/CSSText.h"

#include <algorithm>

namespace lirvex {

// Function-local static, so the list is built once and the returned reference stays valid for the
// program's life. Only the Source Serif 4 entries carry an optical-size range; every other face
// has nullopt there.
const std::vector<FontLibrary::Face>& FontLibrary::faces() {
    static const std::vector<Face> list{
        {"InstrumentSans-VF.woff2", "Instrument Sans", "InstrumentSans-Regular", false, {400, 700}, std::nullopt},
        {"InstrumentSans-Italic-VF.woff2", "Instrument Sans", "InstrumentSans-Italic", true, {400, 700}, std::nullopt},
        {"SchibstedGrotesk-VF.woff2", "Schibsted Grotesk", "SchibstedGrotesk-Regular", false, {400, 900}, std::nullopt},
        {"SchibstedGrotesk-Italic-VF.woff2", "Schibsted Grotesk", "SchibstedGrotesk-Italic", true, {400, 900},
         std::nullopt},
        {"SpaceGrotesk-VF.woff2", "Space Grotesk", "SpaceGrotesk-Light", false, {300, 700}, std::nullopt},
        {"SourceSerif4-VF.woff2", "Source Serif 4", "SourceSerif4Roman-Regular", false, {200, 900}, IntRange{8, 60}},
        {"SourceSerif4-Italic-VF.woff2", "Source Serif 4", "SourceSerif4Italic-Italic", true, {200, 900},
         IntRange{8, 60}},
        {"FragmentMono-Regular.woff2", "Fragment Mono", "FragmentMono-Regular", false, {400, 400}, std::nullopt},
        {"FragmentMono-Italic.woff2", "Fragment Mono", "FragmentMono-Italic", true, {400, 400}, std::nullopt},
    };
    return list;
}

// Keeps first-seen order and skips repeats with a linear search. With the table above this gives
// five families, from Instrument Sans to Fragment Mono.
std::vector<std::string> FontLibrary::families() {
    std::vector<std::string> out;
    for (const auto& face : faces()) {
        if (std::find(out.begin(), out.end(), face.family) == out.end()) out.push_back(face.family);
    }
    return out;
}

namespace {

// A family is kept when "some face of it passes anyFace" equals `wanted`, so passing false selects
// families none of whose faces pass. Results follow the order of families().
template <class Pred>
std::vector<std::string> familiesWhere(Pred anyFace, bool wanted) {
    std::vector<std::string> out;
    for (const auto& family : FontLibrary::families()) {
        const bool any = std::any_of(FontLibrary::faces().begin(), FontLibrary::faces().end(),
                                     [&](const FontLibrary::Face& face) { return face.family == family && anyFace(face); });
        if (any == wanted) out.push_back(family);
    }
    return out;
}

}  // namespace

// With the current table only Space Grotesk has no italic face, so this returns just that one
// name.
std::vector<std::string> FontLibrary::familiesWithoutItalic() {
    return familiesWhere([](const Face& face) { return face.isItalic; }, false);
}

// With the current table only the Source Serif 4 faces have optical sizes, so this returns just
// "Source Serif 4".
std::vector<std::string> FontLibrary::familiesWithOpticalSizes() {
    return familiesWhere([](const Face& face) { return face.opticalSizes.has_value(); }, true);
}

// Appending an empty component adds a trailing separator, so a resources folder "R" gives
// "R/Fonts/" rather than "R/Fonts".
std::optional<std::filesystem::path> FontLibrary::directory(const std::optional<std::filesystem::path>& resources) {
    if (!resources) return std::nullopt;
    return *resources / directoryName / "";
}

// Same folder as directory(), ending in the face's file name, e.g.
// "R/Fonts/FragmentMono-Regular.woff2".
std::optional<std::filesystem::path> FontLibrary::url(const Face& face,
                                                      const std::optional<std::filesystem::path>& resources) {
    if (!resources) return std::nullopt;
    return *resources / directoryName / face.fileName;
}

namespace TypeTokens {

// The views point at string literals and stay valid. The final empty return is reached only for a
// value outside the three enumerators.
std::string_view rawValue(Generic generic) {
    switch (generic) {
        case Generic::sans: return "sans-serif";
        case Generic::serif: return "serif";
        case Generic::mono: return "monospace";
    }
    return {};
}

// Inverse of rawValue, found by trying each enumerator: "monospace" gives mono, while "mono" or
// "sans" give nullopt.
std::optional<Generic> genericFromRawValue(std::string_view text) {
    for (const auto generic : {Generic::sans, Generic::serif, Generic::mono}) {
        if (rawValue(generic) == text) return generic;
    }
    return std::nullopt;
}

// Family "PingFang SC" becomes "\"PingFang SC\"" and keyword system-ui stays system-ui, which is
// what CSS needs to tell a family name from a keyword.
std::string FontRef::cssValue() const { return kind == Kind::family ? "\"" + text + "\"" : text; }

std::optional<std::string> FontRef::familyName() const {
    if (kind == Kind::family) return text;
    return std::nullopt;
}

// Only the CJK reference is looked at, and only when it names a family; a keyword there gives an
// empty list, and the Latin side is never included.
std::vector<std::string> Role::fallbackFamilies() const {
    if (auto name = cjk.familyName()) return {*name};
    return {};
}

// Each role name becomes the middle of the custom property names built by tokenCSS and
// fallbackChain, so renaming a role renames its variables.
const std::vector<Role>& roles() {
    static const std::vector<Role> list{
        {"brand", FontRef::keyword("system-ui"), FontRef::family("PingFang SC"), Generic::sans,
         "官网品牌 / Hero / CTA · app 的 onboarding、空状态、少量品牌表达"},
        {"ui", FontRef::keyword("system-ui"), FontRef::family("PingFang SC"), Generic::sans,
         "app 的 sidebar / menu / toolbar / settings / tabs · 官网正文与说明文字"},
        {"canvas", FontRef::keyword("system-ui"), FontRef::family("PingFang SC"), Generic::sans,
         "文档画布——用户真正在读的那片区域"},
        {"canvas-serif", FontRef::keyword("ui-serif"), FontRef::family("Songti SC"), Generic::serif,
         "文档画布的衬线备选，与 canvas 二选一"},
        {"mono", FontRef::keyword("ui-monospace"), FontRef::family("PingFang SC"), Generic::mono,
         "代码块 / 源码视图 / 路径 / 哈希等机器性内容"},
    };
    return list;
}

// A fixed list, not derived from faces(); a family added to the face table is absent here unless
// it is listed as well.
const std::set<std::string>& unusedBundledFamiliesDuringSFTransition() {
    static const std::set<std::string> names{"Instrument Sans", "Schibsted Grotesk", "Space Grotesk",
                                             "Source Serif 4", "Fragment Mono"};
    return names;
}

std::string fontFaceCSS() {
    std::string out;
    for (const auto& face : FontLibrary::faces()) {
        if (!out.empty()) out += '\n';
        const auto& w = face.weights;
        out += "@font-face {\n";
        out += "  font-family: \"" + face.family + "\";\n";
        out += "  src: url(\"" + std::string(AssetScheme::scheme) + "://" + std::string(AssetScheme::fontHost) + "/" +
               face.fileName + "\") format(\"woff2\");\n";
        out += "  font-weight: " +
               (w.lower == w.upper ? std::to_string(w.lower) : std::to_string(w.lower) + " " + std::to_string(w.upper)) +
               ";\n";
        out += std::string("  font-style: ") + (face.isItalic ? "italic" : "normal") + ";\n";
        out += "  font-display: block;\n";
        out += "}";
    }
    return out;
}

// For role "canvas" this gives var(--lirvex-face-canvas-latin), var(--lirvex-face-canvas-cjk),
// sans-serif. These names must match the variables tokenCSS declares.
std::string fallbackChain(const Role& role) {
    return "var(--lirvex-face-" + role.name + "-latin), var(--lirvex-face-" + role.name + "-cjk), " +
           std::string(rawValue(role.generic));
}

// Three blocks inside :root, with a blank line between them: face variables per role, font
// variables per role, then canvas metrics. `lines` is cleared between blocks so newlines fall only
// between roles. Weights go through to_string (350, 700); fractional values go through cssNumber.
std::string tokenCSS() {
    std::string out = ":root {\n  /* 家族层——换字体只改这里 */\n";
    std::string lines;
    for (const auto& role : roles()) {
        if (!lines.empty()) lines += '\n';
        lines += "  --lirvex-face-" + role.name + "-latin: " + role.latin.cssValue() + ";\n";
        lines += "  --lirvex-face-" + role.name + "-cjk: " + role.cjk.cssValue() + ";";
    }
    out += lines;
    out += "\n\n  /* 角色层——界面 CSS 只准引用这一层 */\n";
    lines.clear();
    for (const auto& role : roles()) {
        if (!lines.empty()) lines += '\n';
        lines += "  --lirvex-font-" + role.name + ": " + fallbackChain(role) + ";";
    }
    out += lines;
    out += "\n\n  /* 文档画布排版（第一版待验证） */\n  --lirvex-canvas-size: " + cssNumber(Canvas::fontSize) +
           "px;\n  --lirvex-canvas-leading: " + cssNumber(Canvas::lineHeight) +
           ";\n  --lirvex-canvas-weight: " + std::to_string(Canvas::bodyWeight) +
           ";\n  --lirvex-canvas-tracking: " + cssNumber(Canvas::trackingLatin) +
           "em;\n  --lirvex-canvas-heading-weight: " + std::to_string(Canvas::headingWeight) + ";\n}";
    return out;
}

std::string preludeCSS() { return fontFaceCSS() + "\n\n" + tokenCSS(); }

}  // namespace TypeTokens

}  // namespace lirvex
