#pragma once

// The reading page: one HTML shell with its per-page content-security policy, the first-frame
// paper colours, the font, base and theme style elements, an empty content root and the two
// nonce-carrying scripts (the DOM patcher, then the rich-content loader and the page runtime).
// Content arrives later through DOM commands; the shell itself holds no document text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lirvex {

namespace HTMLTemplate {

struct RichContentParameters {
    // Asset-scheme URLs; they are written into script strings unescaped, so they must hold no
    // apostrophe, backslash or line break (URLs built from the asset table never do).
    std::string mermaidScriptURL;
    std::string katexStyleURL;
    std::string katexScriptURL;
    std::int64_t maximumSVGBytes = 0;  // UTF-8 bytes of the largest diagram the page accepts

    friend bool operator==(const RichContentParameters&, const RichContentParameters&) = default;
};

// A pair of CSS colour texts: the light and the dark variant.
using PaperColors = std::pair<std::string, std::string>;

// The default theme's canvas background and ink, derived once per process so the first frame and
// the theme CSS show the same paper.
const PaperColors& paperBackground();
const PaperColors& paperInk();

// The whole page. Apart from its fresh random nonce it depends only on the arguments and the
// default theme. The CSS texts are inserted as they are: the caller must not pass CSS that closes
// its style element.
std::string shell(std::uint64_t webContentEpoch, std::string_view assetScheme, std::string_view fontPreludeCSS,
                  std::string_view themeCSS, const RichContentParameters& richContent);

// The rich-content loader script with the parameters spliced in (the start of the second script).
std::string richContentLoader(const RichContentParameters& richContent);

// The DOM patcher library as the page inlines it, ending in a line feed.
std::string_view morphdomScript();

}  // namespace HTMLTemplate

}  // namespace lirvex
