/*
 * Builds a type-specimen HTML page for comparing Latin and CJK body fonts. page fills the
 * type-specimen.html resource with the type prelude, the default theme's token CSS, the page
 * stylesheet, two lists of font options, the canvas size and leading, one table row per upright
 * font face, and the script. The script is itself filled first with JSON lists of the families
 * that lack italics and of those with optical sizes.
 */
#include "LirvexCore/page/TypeSpecimenHTML.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/page/CSSText.h"
#include "LirvexCore/page/PageAssets.h"
#include "LirvexCore/page/ThemeCSS.h"
#include "LirvexCore/page/TypeTokens.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex {

namespace {

// A Latin choice: value is both the option value and the start of its label, and note follows it.
struct LatinChoice {
    const char* value;
    const char* note;
};
// A CJK choice: value is the option value, and name is shown before it in the label.
struct CJKChoice {
    const char* value;
    const char* name;
    const char* note;
};

// The first entry is the preselected option.
constexpr LatinChoice latinChoices[] = {
    {"Space Grotesk", "第一版候选 · 几何感 grotesque · 无斜体"},
    {"Source Serif 4", "衬线备选 · 带 opsz 光学尺寸轴"},
    {"Schibsted Grotesk", "对照：界面字体直接当正文"},
    {"Instrument Sans", "对照：品牌字体直接当正文"},
};
constexpr CJKChoice cjkChoices[] = {
    {"PingFang SC", "苹方", "系统 UI 母语，字重齐全，小字号最清晰"},
    {"Hiragino Sans GB", "冬青黑简", "字面略小、更「排印」，长文更耐读，但只有两档字重"},
    {"Songti SC", "宋体", "衬线，中文正文传统，配衬线西文才合分类"},
};

// All text placed into markup passes through the renderer's HTML escaping.
std::string escape(std::string_view text) { return MarkdownRenderer::escapeHTML(text); }

// Both value and label are escaped, and the selected attribute is added only when asked.
std::string option(std::string_view value, bool selected, const std::string& label) {
    return "<option value=\"" + escape(value) + "\"" + (selected ? " selected" : "") + ">" + escape(label) +
           "</option>";
}

// One option per choice; the first alone is selected.
template <class Choice, class Label>
std::string options(const Choice& choices, Label label) {
    // Options after the first are separated by a line feed and eight spaces, to sit indented in
    // the page template.
    std::string out;
    bool first = true;
    for (const auto& choice : choices) {
        if (!first) out += "\n        ";
        out += option(choice.value, first, label(choice));
        first = false;
    }
    return out;
}

// A single number when the range is one point, otherwise 'lower–upper' with an en dash, e.g.
// 100–900.
std::string rangeText(const FontLibrary::IntRange& range) {
    if (range.lower == range.upper) return std::to_string(range.lower);
    return std::to_string(range.lower) + "–" + std::to_string(range.upper);
}

// One row per upright face; italic faces only fill in their family's italic column. Each upright
// face scans the whole face list for an italic of the same family, so the work grows with the
// square of the face count.
std::string axisRows() {
    std::string out;
    for (const auto& face : FontLibrary::faces()) {
        if (face.isItalic) continue;
        const bool hasItalic = std::any_of(FontLibrary::faces().begin(), FontLibrary::faces().end(),
                                           [&](const auto& other) { return other.family == face.family && other.isItalic; });
        if (!out.empty()) out += '\n';
        out += "<tr><td style=\"font-family: '" + escape(face.family) + "'; font-weight: 500; font-size: 15px\">" +
               escape(face.family) + "</td>";
        out += "<td class=\"n\">" + rangeText(face.weights) + "</td>";
        // Faces without optical sizes show a dash in that column.
        out += "<td class=\"n\">" + (face.opticalSizes ? "opsz " + rangeText(*face.opticalSizes) : std::string("—")) +
               "</td>";
        out += std::string("<td class=\"n\">") + (hasItalic ? "有" : "无 ⚠") + "</td></tr>";
    }
    return out;
}

// A serialisation error yields an empty JSON array, so the script still receives valid JSON.
std::string jsonList(const std::vector<std::string>& names) {
    try {
        return JSONWriter::write(nlohmann::json(names));
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

// Strips trailing line feeds only, so embedded asset text leaves no blank line behind it.
std::string trimmed(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

namespace TypeSpecimenHTML {

std::string page() {
    const std::string script = fillPlaceholders(
        trimmed(PageAssets::text("type-specimen.js")),
        {{"NO_ITALIC", jsonList(FontLibrary::familiesWithoutItalic())},
         {"HAS_OPSZ", jsonList(FontLibrary::familiesWithOpticalSizes())}});
    // The HTML resource is filled as it is, while the CSS and JS resources are trimmed before they
    // are embedded.
    return fillPlaceholders(
        PageAssets::text("type-specimen.html"),
        {
            {"prelude", TypeTokens::preludeCSS()},
            {"theme-tokens", ThemeCSS::tokensCSS(Theme::defaultTheme())},
            {"page-css", trimmed(PageAssets::text("type-specimen.css"))},
            {"latin-options",
             options(latinChoices, [](const LatinChoice& c) { return std::string(c.value) + " — " + c.note; })},
            {"cjk-options", options(cjkChoices,
                                    [](const CJKChoice& c) {
                                        return std::string(c.name) + " " + c.value + " — " + c.note;
                                    })},
            {"canvas-size", cssNumber(TypeTokens::Canvas::fontSize)},
            {"canvas-leading", cssNumber(TypeTokens::Canvas::lineHeight)},
            {"axis-rows", axisRows()},
            {"script", script},
        });
}

}  // namespace TypeSpecimenHTML

}  // namespace lirvex
