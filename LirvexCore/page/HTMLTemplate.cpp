/*
 * Builds the reading page from compiled-in text resources by filling each "@{key}" placeholder of
 * the shell template. The first-frame paper colours come from the default theme and are resolved
 * once. The patcher script is normalised once. The loader script is filled from the rich-content
 * parameters and then spliced into the shell beside the runtime script.
 */
#include "LirvexCore/page/HTMLTemplate.h"

#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/page/PageAssets.h"
#include "LirvexCore/page/Theme.h"

#include <cassert>
#include <cstdlib>

namespace lirvex {

namespace {

// The default theme must map the token in both variants; a theme without it is a build fault.
HTMLTemplate::PaperColors defaultPaper(SemanticToken token) {
    const auto& theme = Theme::defaultTheme();
    // Looks the token up in one variant's semantic map and turns the matched entry into CSS text
    // against that variant's own palette.
    auto resolve = [token](const Theme::Variant& variant) {
        const auto found = variant.semantic.find(token);
        if (found == variant.semantic.end()) {
            assert(false && "the default theme does not map a first-frame token");
            // Aborts even when assertions are compiled out, so a missing token never produces an
            // empty colour.
            std::abort();
        }
        return found->second.color(variant.palette).cssValue();
    };
    // Light first, dark second: shell reads .first as the light values and .second as the dark
    // ones.
    return {resolve(theme.light), resolve(theme.dark)};
}

}  // namespace

const HTMLTemplate::PaperColors& HTMLTemplate::paperBackground() {
    // A function-local static, so the theme is read on the first call only; the language runs this
    // initialisation once even when several threads make the first call together.
    static const PaperColors colors = defaultPaper(SemanticToken::bgCanvas);
    return colors;
}

const HTMLTemplate::PaperColors& HTMLTemplate::paperInk() {
    static const PaperColors colors = defaultPaper(SemanticToken::fg);
    return colors;
}

std::string_view HTMLTemplate::morphdomScript() {
    // The package's build may lack a final line feed; the page needs one before the closing tag.
    static const std::string script = [] {
        std::string text(PageAssets::text("morphdom-umd.min.js"));
        // An empty resource becomes a single line feed; text that already ends in one is left
        // unchanged.
        if (text.empty() || text.back() != '\n') text += '\n';
        return text;
    }();
    return script;
}

std::string HTMLTemplate::richContentLoader(const RichContentParameters& richContent) {
    // maximumSVGBytes goes in as decimal text, for example 8388608 becomes "8388608"; the three
    // URLs are spliced in unchanged.
    return fillPlaceholders(PageAssets::text("rich-content-loader.js"),
                            {{"mermaidScriptURL", richContent.mermaidScriptURL},
                             {"maximumSVGBytes", std::to_string(richContent.maximumSVGBytes)},
                             {"katexStyleURL", richContent.katexStyleURL},
                             {"katexScriptURL", richContent.katexScriptURL}});
}

std::string HTMLTemplate::shell(std::uint64_t webContentEpoch, std::string_view assetScheme,
                                std::string_view fontPreludeCSS, std::string_view themeCSS,
                                const RichContentParameters& richContent) {
    // Drawn anew on every call; the same value fills every "@{nonce}" in the template, so all
    // nonce-carrying elements of one page agree.
    const auto nonce = UUID::random();
    // Every placeholder in the template must appear in this list or the fill aborts; list entries
    // the template does not use are ignored.
    return fillPlaceholders(PageAssets::text("reading-page.html"),
                            {{"nonce", nonce},
                             {"scheme", std::string(assetScheme)},
                             {"fontPreludeCSS", std::string(fontPreludeCSS)},
                             {"lightBackground", paperBackground().first},
                             {"lightInk", paperInk().first},
                             {"darkBackground", paperBackground().second},
                             {"darkInk", paperInk().second},
                             {"themeCSS", std::string(themeCSS)},
                             {"webContentEpoch", std::to_string(webContentEpoch)},
                             {"morphdom", std::string(morphdomScript())},
                             {"richContentLoader", richContentLoader(richContent)},
                             {"pageRuntime", std::string(PageAssets::text("reading-page-runtime.js"))}});
}

}  // namespace lirvex
