// A client's registry file is read as the client's own JSON reader reads it: a lone surrogate
// escape, which that reader takes, reads as U+FFFD wherever it stands, also where it is cut by the
// end of a read chunk; a valid pair stays the character it names, and what is not JSON is refused.

#include "lirvex/install/ClientRegistryFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace lirvex::test {
namespace {

const std::string replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
const std::string grinningFace = "\xF0\x9F\x98\x80";      // U+1F600, "\ud83d\ude00"
// The reader's chunk: what one read of the file brings.
constexpr std::size_t registryChunk = 64 * 1024;

struct SurrogateCase {
    const char* name;
    std::string literal;  // a JSON string as the file holds it, quotes included
    std::string text;     // the text it reads as
    std::size_t escapeAt; // where in `literal` the escape of interest starts
};

const std::vector<SurrogateCase> surrogateCases{
    {"a lone high half", R"("a\ud83db")", "a" + replacementCharacter + "b", 2},
    {"a lone low half", R"("\udc00x")", replacementCharacter + "x", 1},
    {"a high half ending the string", R"("ab\uD83D")", "ab" + replacementCharacter, 3},
    {"a high half before another escape", R"("\ud83d\n")", replacementCharacter + "\n", 1},
    {"a low half before a high half", R"("\ude00\ud83d")", replacementCharacter + replacementCharacter, 7},
    {"a high half before a pair", R"("\ud83d\ud83d\ude00")", replacementCharacter + grinningFace, 7},
    {"a valid pair", R"("\ud83d\ude00")", grinningFace, 1},
    {"a valid pair in capitals", R"("\uD83D\uDE00")", grinningFace, 1},
    {"an escaped backslash before u", R"("\\ud83d")", "\\ud83d", 1},
};

// {"<name>": {"command": "<command>"}}: the servers as they are kept.
nlohmann::json oneServer(const std::string& name, const std::string& command) {
    return nlohmann::json::object({{name, nlohmann::json::object({{"command", command}})}});
}

nlohmann::json keptServers(const ClientRegistryFile::Reading& reading) {
    if (reading.refusal) return "refused: " + reading.refusal->reason;
    if (reading.kept.size() != 1) return "kept " + std::to_string(reading.kept.size()) + " values";
    return reading.kept.front().value;
}

TEST(ClientRegistryFileTest, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
    TempDir dir;
    for (const auto& c : surrogateCases) {
        SCOPED_TRACE(c.name);
        // The case's string as a key and as a value, where nothing is kept and in the kept servers.
        const std::string& l = c.literal;
        const std::string text = R"({"history": {)" + l + ": [" + l + R"(]}, "mcpServers": {)" + l +
                                 R"(: {"command": )" + l + "}}}";
        const auto reading = ClientRegistryFile::read(dir.write("registry.json", text), {{"mcpServers"}});
        EXPECT_EQ(keptServers(reading), oneServer(c.text, c.text)) << text;
    }
}

// The case's escape cut by the end of the first chunk after each of its bytes, in a value, in a key
// and in a part that is only checked, before the kept one.
TEST(ClientRegistryFileTest, AnEscapeCutByTheEndOfAChunkReadsAsAWholeOne) {
    TempDir dir;
    for (const auto& c : surrogateCases) {
        for (std::size_t cut = 1; cut < 12; ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut after " + std::to_string(cut) + " bytes");
            const std::string before = R"({"pad": ")";
            // The escape's backslash at `cut` bytes before the chunk's end, in each place the
            // case's string stands.
            const std::string templates[] = {
                R"(", "history": [)" + c.literal + R"(], "mcpServers": {"lirvex": {"command": "x"}}})",
                R"(", "mcpServers": {)" + c.literal + R"(: {"command": "x"}}})",
                R"(", "mcpServers": {"lirvex": {"command": )" + c.literal + "}}}",
            };
            const nlohmann::json expected[] = {oneServer("lirvex", "x"), oneServer(c.text, "x"), oneServer("lirvex", c.text)};
            for (std::size_t place = 0; place < std::size(templates); ++place) {
                const std::size_t escapeInTail = templates[place].find(c.literal) + c.escapeAt;
                const std::size_t padding = registryChunk - cut - before.size() - escapeInTail;
                const std::string text = before + std::string(padding, 'x') + templates[place];
                ASSERT_EQ(text.compare(registryChunk - cut, 1, "\\"), 0);
                const auto reading = ClientRegistryFile::read(dir.write("registry.json", text), {{"mcpServers"}});
                EXPECT_EQ(keptServers(reading), expected[place]) << "place " << place;
            }
        }
    }
}

TEST(ClientRegistryFileTest, WhatIsNotJSONIsStillRefused) {
    TempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        {"an escape outside a string", R"({"a": \ud83d})"},
        {"a high half before a broken escape", R"({"a": "\ud83d\uZZZZ"})"},
        {"a broken escape after a low half", R"({"a": "\udc00\u12"})"},
        {"a string cut after a high half", R"({"a": "\ud83d)"},
        {"a string cut inside a high half", R"({"a": "\ud8)"},
        {"a control character after a high half", "{\"a\": \"\\ud83d\t\"}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto reading = ClientRegistryFile::read(dir.write("registry.json", text), {{"a"}});
        ASSERT_TRUE(reading.refusal.has_value());
        EXPECT_EQ(reading.refusal->kind, ClientRegistryFile::Refusal::Kind::notJSON);
    }
    // The place of a fault after a lone half is counted in the file's bytes, as after any escape.
    const auto afterLone = ClientRegistryFile::read(dir.write("lone.json", R"({"a": "\ud83d" x})"), {{"a"}});
    const auto afterOther = ClientRegistryFile::read(dir.write("other.json", R"({"a": "\u00e9" x})"), {{"a"}});
    ASSERT_TRUE(afterLone.refusal && afterOther.refusal);
    EXPECT_EQ(afterLone.refusal->reason, afterOther.refusal->reason);
}

}  // namespace
}  // namespace lirvex::test
