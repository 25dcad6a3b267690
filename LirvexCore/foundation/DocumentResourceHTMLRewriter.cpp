#include "LirvexCore/foundation/DocumentResourceHTMLRewriter.h"

#include "LirvexCore/platform/PlatformLog.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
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

// Replaces the value of every text src="…" and href="…" (wherever it occurs, also inside a longer
// attribute name) whose value has a replacement, in one pass over the HTML rather than one pass
// per candidate and attribute. An escaped value holds no double quote, so a match runs from
// the opening quote to the next quote.
std::string replaceAttributeValues(const std::string& html, const std::unordered_map<std::string, std::string>& replacements) {
    std::size_t longest = 0;
    for (const auto& [value, asset] : replacements) longest = std::max(longest, value.size());
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    std::size_t nextQuote = 0;  // the first quote at or after the last opening seen
    bool quoteKnown = false;
    for (std::size_t at = 0; at < html.size();) {
        std::size_t opening = std::string::npos;
        if (html.compare(at, 5, "src=\"") == 0) opening = at + 5;
        else if (html.compare(at, 6, "href=\"") == 0) opening = at + 6;
        if (opening == std::string::npos) {
            ++at;
            continue;
        }
        if (!quoteKnown || nextQuote < opening) {
            nextQuote = html.find('"', opening);
            quoteKnown = true;
        }
        if (nextQuote == std::string::npos) break;
        const std::size_t length = nextQuote - opening;
        auto found = length <= longest ? replacements.find(html.substr(opening, length)) : replacements.end();
        if (found == replacements.end()) {
            at = opening;  // another attribute text may begin inside this value
            continue;
        }
        out.append(html, copied, opening - copied).append(found->second);
        copied = nextQuote;
        at = nextQuote + 1;
    }
    out.append(html, copied, std::string::npos);
    return out;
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

    // Escaped value → asset URL of every candidate that names a local file.
    std::unordered_map<std::string, std::string> replacements;
    for (const auto& candidate : candidates) {
        if (auto asset = registry.registerResource(candidate, *documentURL)) {
            replacements.emplace(escapeForAttribute(candidate), asset->string());
        }
    }
    if (replacements.empty()) return result;
    result = replaceAttributeValues(result, replacements);
    return result;
}

}  // namespace lirvex::DocumentResourceHTMLRewriter
