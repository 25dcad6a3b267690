/*
 * Checks displayNameBlockedWord against a table of names. For the cn region, a blocked word
 * matches as a substring regardless of case, and the result is the list's own spelling of the
 * first listed word found. "GPT-" needs its hyphen, so "Gpt Agent" passes, and an empty name
 * blocks nothing. The global region blocks nothing and its word list is empty.
 */
#include "lirvex/commands/ProviderDisplayName.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

TEST(ProviderDisplayNameTest, TheFirstBlockedWordInListOrder) {
    struct Case {
        const char* name;
        ProviderRegion region;
        std::optional<std::string> blocked;
    };
    const Case cases[] = {
        {"My chatgpt-4 assistant", ProviderRegion::cn, "ChatGPT"},  // before "GPT-" in the list
        {"GPT-5 Agent", ProviderRegion::cn, "GPT-"},
        {"Gpt Agent", ProviderRegion::cn, std::nullopt},
        {"Claudette", ProviderRegion::cn, "Claude"},
        {"my CODEX helper", ProviderRegion::cn, "Codex"},
        {"gptbot", ProviderRegion::cn, "GPTBot"},
        {"Anthropic-OpenAI bridge", ProviderRegion::cn, "Anthropic"},
        {"OPENAI", ProviderRegion::cn, "OpenAI"},
        {"Gemini 助手", ProviderRegion::cn, "Gemini"},
        {"GitHub Copilot", ProviderRegion::cn, "Copilot"},
        {"perplexity", ProviderRegion::cn, "Perplexity"},
        {"月之暗面 Kimi", ProviderRegion::cn, std::nullopt},
        {"", ProviderRegion::cn, std::nullopt},
        {"Claude Code", ProviderRegion::global, std::nullopt},
        {"ChatGPT", ProviderRegion::global, std::nullopt},
    };
    // The name is streamed as the failure label so a failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(displayNameBlockedWord(c.name, c.region), c.blocked) << c.name;
    }
    EXPECT_TRUE(displayNameBlockedWords(ProviderRegion::global).empty());
}

}  // namespace
}  // namespace lirvex
