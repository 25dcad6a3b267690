/*
 * Names the closed set of files the rich-content folder may serve, builds their asset-scheme URLs
 * and locates that folder inside a resources directory. All three work with the same
 * folder-relative path form.
 */
#include "LirvexCore/page/RichContentAssets.h"

#include "LirvexCore/page/TypeTokens.h"

namespace lirvex {

const std::set<std::string, std::less<>>& RichContentAssets::allowedPaths() {
    // Built on the first call and shared after that; std::less<> lets callers test membership with
    // a string_view without building a std::string.
    static const std::set<std::string, std::less<>> paths{
        "mermaid/mermaid.min.js",
        "mermaid/LICENSE",
        "katex/katex.min.js",
        "katex/katex.min.css",
        "katex/LICENSE",
        "THIRD_PARTY_NOTICES.md",
        "katex/fonts/KaTeX_AMS-Regular.woff2",
        "katex/fonts/KaTeX_Caligraphic-Bold.woff2",
        "katex/fonts/KaTeX_Caligraphic-Regular.woff2",
        "katex/fonts/KaTeX_Fraktur-Bold.woff2",
        "katex/fonts/KaTeX_Fraktur-Regular.woff2",
        "katex/fonts/KaTeX_Main-Bold.woff2",
        "katex/fonts/KaTeX_Main-BoldItalic.woff2",
        "katex/fonts/KaTeX_Main-Italic.woff2",
        "katex/fonts/KaTeX_Main-Regular.woff2",
        "katex/fonts/KaTeX_Math-BoldItalic.woff2",
        "katex/fonts/KaTeX_Math-Italic.woff2",
        "katex/fonts/KaTeX_SansSerif-Bold.woff2",
        "katex/fonts/KaTeX_SansSerif-Italic.woff2",
        "katex/fonts/KaTeX_SansSerif-Regular.woff2",
        "katex/fonts/KaTeX_Script-Regular.woff2",
        "katex/fonts/KaTeX_Size1-Regular.woff2",
        "katex/fonts/KaTeX_Size2-Regular.woff2",
        "katex/fonts/KaTeX_Size3-Regular.woff2",
        "katex/fonts/KaTeX_Size4-Regular.woff2",
        "katex/fonts/KaTeX_Typewriter-Regular.woff2",
    };
    return paths;
}

std::string RichContentAssets::url(std::string_view path) {
    // For example, url("katex/katex.min.css") gives the asset scheme, then "://rich/", then the
    // path exactly as passed.
    std::string out(AssetScheme::scheme);
    out += "://";
    out += host;
    out += '/';
    out += path;
    return out;
}

std::optional<std::filesystem::path> RichContentAssets::directory(
    const std::optional<std::filesystem::path>& resources) {
    if (!resources) return std::nullopt;
    // Appending an empty component adds a trailing separator, so a resources folder "/res" yields
    // "/res/RichContent/".
    return *resources / directoryName / "";
}

}  // namespace lirvex
