/*
 * Keeps per-region lists of words refused in a client display name and finds the first one a name
 * contains by case-insensitive substring search; only the cn region has a list.
 */
#include "lirvex/commands/ProviderDisplayName.h"

#include "LirvexCore/foundation/Unicode.h"

namespace lirvex {

const std::vector<std::string_view>& displayNameBlockedWords(ProviderRegion region) {
    static const std::vector<std::string_view> cn{"Claude",  "Codex",  "Anthropic", "OpenAI",  "ChatGPT",
                                                  "GPT-",    "GPTBot", "Gemini",    "Copilot", "Perplexity"};
    static const std::vector<std::string_view> none;
    return region == ProviderRegion::cn ? cn : none;
}

std::optional<std::string> displayNameBlockedWord(std::string_view displayName, ProviderRegion region) {
    // Both sides are lowercased, so a word matches in any letter case and also when it sits inside
    // a longer word.
    const std::string name = Unicode::lowercased(displayName);
    for (std::string_view word : displayNameBlockedWords(region)) {
        if (name.find(Unicode::lowercased(word)) != std::string::npos) return std::string(word);
    }
    return std::nullopt;
}

}  // namespace lirvex
