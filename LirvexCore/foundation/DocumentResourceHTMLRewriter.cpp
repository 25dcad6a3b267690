#include "LirvexCore/foundation/DocumentResourceHTMLRewriter.h"

#include "LirvexCore/platform/PlatformLog.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <unordered_set>

namespace lirvex::DocumentResourceHTMLRewriter {
namespace {

// A double-quoted src or href value. ICU's engine walks long inputs without deep recursion.
const icu::RegexPattern* attributePattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString(u"(?:src|href)=\\\"([^\\\"]+)\\\""), where, status));
        if (U_FAILURE(status)) {
            PlatformLog("resources").error("attribute pattern does not compile");
            compiled.reset();
        }
        return compiled;
    }();
    return pattern.get();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(from, start)) != std::string::npos; start = found + from.size()) {
        if (out.empty()) out.reserve(text.size());
        out.append(text, start, found - start).append(to);
    }
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

std::string decodeEntities(std::string text) {
    replaceAll(text, "&quot;", "\"");
    replaceAll(text, "&gt;", ">");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&amp;", "&");
    return text;
}

std::string escapeForAttribute(std::string text) {
    replaceAll(text, "&", "&amp;");
    replaceAll(text, "\"", "&quot;");
    replaceAll(text, "<", "&lt;");
    replaceAll(text, ">", "&gt;");
    return text;
}

}  // namespace

std::string rewrite(std::string_view html, const std::vector<MarkdownSemanticResourceGroup>* resourceGroups,
                    const std::optional<URL>& documentURL, DocumentResourceRegistry& registry) {
    std::string result(html);
    if (!documentURL) return result;

    std::vector<std::string> candidates;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string candidate) {
        if (seen.insert(candidate).second) candidates.push_back(std::move(candidate));
    };
    if (resourceGroups) {
        for (const auto& group : *resourceGroups) {
            for (const auto& item : group.items) add(item.destination());
        }
    }
    if (const auto* pattern = attributePattern()) {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(html.data(), static_cast<int32_t>(html.size())));
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
        while (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
            std::string value;
            matcher->group(1, status).toUTF8String(value);
            if (U_SUCCESS(status)) add(decodeEntities(std::move(value)));
        }
    }

    for (const auto& candidate : candidates) {
        auto asset = registry.registerResource(candidate, *documentURL);
        if (!asset) continue;
        std::string escaped = escapeForAttribute(candidate);
        std::string assetText = asset->string();
        for (std::string_view attribute : {"src", "href"}) {
            std::string from(attribute);
            from.append("=\"").append(escaped).append(1, '"');
            std::string to(attribute);
            to.append("=\"").append(assetText).append(1, '"');
            replaceAll(result, from, to);
        }
    }
    return result;
}

}  // namespace lirvex::DocumentResourceHTMLRewriter
