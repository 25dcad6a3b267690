// The one parser of JSON from outside the process: nesting is bounded while parsing, so nothing
// that walks a parsed value recursively can be driven past the stack.
#include "LirvexCore/platform/JSONReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace lirvex {
namespace {

using json = nlohmann::json;
using JSONReader::Refusal;

// n opening brackets then n closing ones: n levels of nested arrays.
std::string readerArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// n objects each holding the next under "a", with 1 at the bottom, so n levels deep.
std::string readerObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
}

TEST(JSONReaderTest, AcceptsFiveHundredTwelveLevelsAndRefusesOneMore) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Refusal> refusal;  // none: accepted
    };
    // The limit counts arrays and objects together: the mixed case is one object around 512
    // arrays, 513 levels in all.
    const Case cases[] = {
        {"512 arrays", readerArrays(512), std::nullopt},
        {"513 arrays", readerArrays(513), Refusal::tooDeep},
        {"512 objects", readerObjects(512), std::nullopt},
        {"513 objects", readerObjects(513), Refusal::tooDeep},
        {"mixed, 513 in all", "{\"a\":" + readerArrays(512) + "}", Refusal::tooDeep},
        {"a million levels", readerArrays(1'000'000), Refusal::tooDeep},
        {"a million levels never closed", std::string(1'000'000, '['), Refusal::tooDeep},
        {"brackets inside a string do not count", "[\"" + std::string(5000, '[') + "\"]", std::nullopt},
        {"not JSON", "{\"a\":", Refusal::notJSON},
        {"two values", "1 2", Refusal::notJSON},
        {"invalid UTF-8", "[\"\xff\"]", Refusal::notJSON},
        {"empty", "", Refusal::notJSON},
    };
    for (const auto& c : cases) {
        // Starts refusal at a value other than the expected one, so the check below passes only if
        // parse wrote its reason.
        Refusal refusal = c.refusal == Refusal::tooDeep ? Refusal::notJSON : Refusal::tooDeep;
        auto value = JSONReader::parse(c.text, &refusal);
        EXPECT_EQ(value.has_value(), !c.refusal) << c.name;
        if (c.refusal) {
            EXPECT_EQ(refusal, *c.refusal) << c.name;
        }
    }
    // Parsed objects compare equal whatever order their members were written in.
    EXPECT_EQ(JSONReader::parse(R"({"b":[1,2.5,"x"],"a":null})"), json::parse(R"({"a":null,"b":[1,2.5,"x"]})"));
}

TEST(JSONReaderTest, ALeadingMemberIsReadWithoutReadingTheRest) {
    const std::string deep =
        "{\"id\":7,\"method\":\"m\",\"params\":{\"id\":1,\"deep\":" + readerArrays(1'000'000) + "},\"last\":2}";
    EXPECT_EQ(JSONReader::parse(deep), std::nullopt);
    EXPECT_EQ(JSONReader::leadingMember(deep, "id"), json(7));
    EXPECT_EQ(JSONReader::leadingMember(deep, "method"), json("m"));
    // leadingMember reads top-level members in order and stops at the first value too deep to
    // read, so members after it are not found.
    EXPECT_EQ(JSONReader::leadingMember(deep, "last"), std::nullopt) << "it comes after the depth";
    EXPECT_EQ(JSONReader::leadingMember(R"({"a":{"id":1},"id":null})", "id"), json(nullptr)) << "only the top level";
    // A member whose value is an array is not returned here, nor is anything from a top-level
    // array or an object cut off after its key.
    EXPECT_EQ(JSONReader::leadingMember(R"({"id":[1]})", "id"), std::nullopt);
    EXPECT_EQ(JSONReader::leadingMember(R"([{"id":1}])", "id"), std::nullopt);
    EXPECT_EQ(JSONReader::leadingMember("{\"id\":", "id"), std::nullopt);
}

}  // namespace
}  // namespace lirvex
