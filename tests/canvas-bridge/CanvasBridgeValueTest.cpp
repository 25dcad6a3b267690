/*
 * Exercises CanvasBridgeValue, the JSON value the canvas bridge passes between native code and the
 * page, and CanvasBridgePayload, the object wrapper with per-key readers. Text enters through
 * Value::json, which gives an empty optional for malformed, too deeply nested or too long input.
 * Values leave through jsonText, which writes compact JSON with sorted keys and refuses non-finite
 * numbers and invalid UTF-8. Strict readers accept one kind, plus booleans as 1 and 0, while
 * lenient readers also parse strings and truncate fractions. A second road through nlohmann::json
 * (decode and encode) throws typed errors where the text road returns absent.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using Value = CanvasBridgeValue;
using Kind = CanvasBridgeValue::Kind;

// Non-finite doubles can be held in a value, but the writer tests below show jsonText returning
// absent and encode throwing for them.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Member order in the brace list does not affect equality, so the expected objects below can list
// keys in any order.
Value obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value::object(Value::Object(members)); }

// Reading JSON text

TEST(CanvasBridgeValueTest, ReadsOneJSONValueOfAnyKind) {
    struct Case {
        std::string text;
        Value expected;
    };
    // Numbers are held as doubles: 18446744073709551615 is not kept as a 64-bit integer but
    // compared with the double literal of the same digits, and " -2.5e1 " shows that surrounding
    // whitespace and an exponent are accepted, giving -25.
    const std::vector<Case> cases = {
        {"true", Value::boolean(true)},
        {"false", Value::boolean(false)},
        {"1", Value::number(1)},
        {" -2.5e1 ", Value::number(-25)},
        {"null", Value::null()},
        {R"("a\/b\u00e9")", Value::string("a/b\xC3\xA9")},
        {"18446744073709551615", Value::number(18446744073709551615.0)},
        {"-9223372036854775808", Value::number(-9223372036854775808.0)},
        {"[]", Value::array({})},
        {R"([1,"x",[null]])", Value::array({Value::number(1), Value::string("x"), Value::array({Value::null()})})},
        {R"({"b":1,"a":{"c":[true]}})",
         obj({{"a", obj({{"c", Value::array({Value::boolean(true)})}})}, {"b", Value::number(1)}})},
        {R"({"a":1,"a":2})", obj({{"a", Value::number(2)}})},  // a repeated key keeps its last value
    };
    // ASSERT_TRUE stops the test at the first absent value, so the dereference on the next line
    // never sees an empty optional.
    for (const auto& c : cases) {
        auto value = Value::json(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.expected) << c.text;
    }
    // A boolean reads as 1 through numberValue, yet its kind stays boolean, which is why the
    // equality tests treat true and 1 as different values.
    EXPECT_EQ(Value::json("true")->kind(), Kind::boolean) << "true is a boolean, never the number 1";
    EXPECT_EQ(Value::json("1")->kind(), Kind::number);
}

// Each text must be refused whole, with no partial value: trailing data ("1 2"), leading zeros
// ("01"), comments, single quotes, non-finite literals, a trailing comma, and a number too large
// for a double ("1e400") all give an empty optional.
TEST(CanvasBridgeValueTest, MalformedTextIsAbsent) {
    // The std::string with explicit length 5 keeps the embedded NUL byte in the text; a plain
    // literal would stop at it.
    const std::vector<std::string> cases = {
        "", " ", "{", "[1,]", "1 2", "{\"a\" 1}", "'a'", "NaN", "Infinity", "-", "01", "1e400", "/*x*/1", "[1]//",
        "\"\xFF\"",          // not UTF-8
        "\"\\ud800\"",       // lone surrogate escape
        std::string("[1,\0]", 5),
        "{\"a\":1,}", "tru", "\"unterminated",
    };
    for (const auto& text : cases) EXPECT_FALSE(Value::json(text).has_value()) << text;
}

// Arrays and objects share one depth count with a limit of 512 containers: 512 brackets read, 513
// do not, and 512 nested objects read until one enclosing array makes 513.
TEST(CanvasBridgeValueTest, NestingAndSizeAreBounded) {
    // Builds depth opening characters, then inner, then depth closing characters; nested(2, '[',
    // ']', "") is "[[]]".
    auto nested = [](std::size_t depth, char open, char close, const std::string& inner) {
        return std::string(depth, open) + inner + std::string(depth, close);
    };
    EXPECT_TRUE(Value::json(nested(512, '[', ']', "")).has_value());
    EXPECT_FALSE(Value::json(nested(513, '[', ']', "")).has_value());
    std::string objects;
    // Each "{\"a\":" opens one object level, so the loop leaves 512 levels open for the closing
    // braces below.
    for (int i = 0; i < 512; ++i) objects += "{\"a\":";
    EXPECT_TRUE(Value::json(objects + "1" + std::string(512, '}')).has_value());
    EXPECT_FALSE(Value::json("[" + objects + "1" + std::string(512, '}') + "]").has_value());
    // Far deeper than any stack would bear if the reader recursed.
    EXPECT_FALSE(Value::json(nested(200000, '[', ']', "")).has_value());
    // An unclosed run of 200000 brackets is refused as well, not only the balanced one above.
    EXPECT_FALSE(Value::json(std::string(200000, '[')).has_value());

    // The second argument is a byte limit on the text: "[1]" is 3 bytes, so it reads at limit 3
    // and is refused at limit 2.
    EXPECT_TRUE(Value::json("[1]", 3).has_value());
    EXPECT_FALSE(Value::json("[1]", 2).has_value());
    // By default: a render request whose whole 1 MiB source is escaped still reads; 16 MiB is the end.
    std::string escaped = R"({"action":"schedule","id":"lirvex-rich-1","kind":"mermaid","source":")";
    for (int i = 0; i < 1048576; ++i) escaped += "\\u0001";
    auto request = Value::json(escaped + "\"}");
    ASSERT_TRUE(request.has_value());
    // fromValue turns the object into a payload, and string("source") gives the decoded member,
    // whose size is one byte per escape.
    EXPECT_EQ(CanvasBridgePayload::fromValue(*request)->string("source")->size(), 1048576u);
    // A string of 16 MiB - 1 letters plus its two quotes is 16 MiB + 1 bytes, one past the default
    // limit.
    EXPECT_FALSE(Value::json("\"" + std::string(16 * 1024 * 1024 - 1, 'a') + "\"").has_value());
}

// Readers

TEST(CanvasBridgeValueTest, StrictReaders) {
    // numberValue reads booleans as 1 and 0 and numbers as they are, but does not parse a string
    // such as "1".
    const Value t = Value::boolean(true), f = Value::boolean(false);
    EXPECT_EQ(t.numberValue(), 1.0);
    EXPECT_EQ(f.numberValue(), 0.0);
    EXPECT_EQ(Value::number(2.5).numberValue(), 2.5);
    EXPECT_EQ(Value::string("1").numberValue(), std::nullopt);

    // boolValue accepts booleans and the numbers exactly 1 and 0, with -0.0 counting as 0; 2, 0.5,
    // the string "true" and null are absent.
    const std::vector<std::pair<Value, std::optional<bool>>> bools = {
        {t, true}, {f, false}, {Value::number(1), true}, {Value::number(0), false}, {Value::number(-0.0), false},
        {Value::number(2), std::nullopt}, {Value::number(0.5), std::nullopt}, {Value::string("true"), std::nullopt},
        {Value::null(), std::nullopt},
    };
    for (const auto& [value, expected] : bools) EXPECT_EQ(value.boolValue(), expected) << *value.jsonText();

    // exactIntValue accepts only finite integral numbers inside int64, plus booleans: -2^63 is
    // exactly representable and reads, while 9223372036854775808.0 is 2^63, one past the int64
    // maximum, and is absent.
    const std::vector<std::pair<Value, std::optional<std::int64_t>>> exact = {
        {Value::number(3), 3}, {Value::number(-3), -3}, {Value::number(3.5), std::nullopt},
        {Value::number(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {Value::number(9223372036854775808.0), std::nullopt}, {Value::number(inf), std::nullopt},
        {Value::number(nan), std::nullopt}, {t, 1}, {f, 0}, {Value::string("3"), std::nullopt},
    };
    for (const auto& [value, expected] : exact) EXPECT_EQ(value.exactIntValue(), expected);

    // Each kind accessor returns its payload only for that kind and absent otherwise; isNull holds
    // only for null, not for an empty string or zero.
    EXPECT_EQ(Value::string("x").stringValue(), "x");
    EXPECT_EQ(Value::number(1).stringValue(), std::nullopt);
    EXPECT_EQ(Value::array({t}).arrayValue(), Value::Array{t});
    EXPECT_EQ(Value::object({}).arrayValue(), std::nullopt);
    EXPECT_EQ(obj({{"a", t}}).objectValue(), (Value::Object{{"a", t}}));
    EXPECT_EQ(Value::array({}).objectValue(), std::nullopt);
    EXPECT_TRUE(Value::null().isNull());
    EXPECT_FALSE(Value::string("").isNull());
    EXPECT_FALSE(Value::number(0).isNull());
}

// lenientIntValue truncates numbers toward zero (3.5 to 3, -3.5 to -3, -0.5 to 0) and parses
// strings made of an optional sign and decimal digits, leading zeros allowed. Whitespace,
// fractions, exponents, hex, doubled signs, non-ASCII digits and values one past either int64
// bound are absent.
TEST(CanvasBridgeValueTest, LenientIntegerReaders) {
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<Value, std::optional<std::int64_t>>> signedCases = {
        {Value::number(3.5), 3}, {Value::number(-3.5), -3}, {Value::number(-0.5), 0},
        {Value::number(9223372036854775808.0), std::nullopt}, {Value::number(-9223372036854775808.0), int64Min},
        {Value::number(inf), std::nullopt}, {Value::number(nan), std::nullopt}, {Value::boolean(true), 1},
        {Value::string("-9223372036854775808"), int64Min}, {Value::string("9223372036854775807"), int64Max},
        {Value::string("9223372036854775808"), std::nullopt}, {Value::string("-9223372036854775809"), std::nullopt},
        {Value::string("+7"), 7}, {Value::string("-0"), 0}, {Value::string("007"), 7},
        {Value::string(""), std::nullopt}, {Value::string("-"), std::nullopt}, {Value::string("+"), std::nullopt},
        {Value::string(" 1"), std::nullopt}, {Value::string("1 "), std::nullopt}, {Value::string("1.0"), std::nullopt},
        {Value::string("1e3"), std::nullopt}, {Value::string("--1"), std::nullopt}, {Value::string("+-1"), std::nullopt},
        {Value::string("0x10"), std::nullopt}, {Value::string("\xD9\xA1"), std::nullopt},  // Arabic-Indic one
        {Value::null(), std::nullopt}, {Value::array({}), std::nullopt},
    };
    for (const auto& [value, expected] : signedCases) {
        EXPECT_EQ(value.lenientIntValue(), expected) << value.jsonText().value_or("?");
    }

    // For the unsigned reader a minus sign is accepted only before all-zero digits: "-0" and
    // "-000" give 0, while "-01" and "-1" are absent. Negative numbers are refused rather than
    // truncated (-0.5 is absent though 1.9 gives 1), and 18446744073709551616, which is 2^64, is
    // one past the maximum.
    constexpr auto uint64Max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<Value, std::optional<std::uint64_t>>> unsignedCases = {
        {Value::string("18446744073709551615"), uint64Max}, {Value::string("18446744073709551616"), std::nullopt},
        {Value::string("+7"), 7}, {Value::string("-0"), 0}, {Value::string("-000"), 0},
        {Value::string("-1"), std::nullopt}, {Value::string("-01"), std::nullopt}, {Value::string(" 1"), std::nullopt},
        {Value::string("1 "), std::nullopt}, {Value::string(""), std::nullopt}, {Value::string("-"), std::nullopt},
        {Value::number(-0.0), 0}, {Value::number(-1), std::nullopt}, {Value::number(-0.5), std::nullopt},
        {Value::number(18446744073709551616.0), std::nullopt}, {Value::number(1.9), 1},
        {Value::number(9007199254740993.0), 9007199254740992u},  // the double nearest 2^53 + 1
        {Value::number(inf), std::nullopt}, {Value::boolean(true), 1}, {Value::boolean(false), 0},
        {Value::null(), std::nullopt},
    };
    for (const auto& [value, expected] : unsignedCases) {
        EXPECT_EQ(value.lenientUInt64Value(), expected) << value.jsonText().value_or("?");
    }
}

// The whole string must be consumed: hex floats ("0x1p3" is 1 times 2^3, so 8), a leading dot, a
// plus sign, "inf" and "-Infinity" read, while any leading whitespace, trailing character, comma
// decimal or embedded NUL makes the value absent.
TEST(CanvasBridgeValueTest, LenientDoubleReader) {
    const std::vector<std::pair<std::string, std::optional<double>>> texts = {
        {"1.5", 1.5}, {"1e3", 1000}, {"+2", 2}, {"-0.25", -0.25}, {"0x1p3", 8}, {".5", 0.5}, {"inf", inf},
        {"-Infinity", -inf}, {" 1.5", std::nullopt}, {"\t1", std::nullopt}, {"\n1", std::nullopt},
        {"1.5x", std::nullopt}, {"1.5 ", std::nullopt}, {"", std::nullopt}, {"1,5", std::nullopt},
        {std::string("1\0" "2", 3), std::nullopt},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(Value::string(text).lenientDoubleValue(), expected) << text;
    // NaN never compares equal to itself, so the parsed "nan" is checked with std::isnan instead
    // of EXPECT_EQ.
    auto notANumber = Value::string("nan").lenientDoubleValue();
    ASSERT_TRUE(notANumber.has_value());
    EXPECT_TRUE(std::isnan(*notANumber));
    // Non-string values: numbers pass through, booleans read as 1.0 and 0.0, and null is absent.
    EXPECT_EQ(Value::number(2.5).lenientDoubleValue(), 2.5);
    EXPECT_EQ(Value::boolean(true).lenientDoubleValue(), 1.0);
    EXPECT_EQ(Value::null().lenientDoubleValue(), std::nullopt);
}

// Equality, hashing, writing

TEST(CanvasBridgeValueTest, EqualityAndHashAgree) {
    // Every pair that compares equal must also hash alike: 0 and -0.0 are one number, canonically
    // equivalent strings are one string, and object key order plays no part.
    std::hash<Value> hash;
    const std::vector<std::pair<Value, Value>> equal = {
        {Value::number(0), Value::number(-0.0)},
        {Value::string("\xC3\xA9"), Value::string("e\xCC\x81")},  // canonically equivalent
        {*Value::json(R"({"b":1,"a":[2,"x"]})"), *Value::json(R"({"a":[2,"x"],"b":1})")},
        {Value::null(), Value::null()},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(a, b) << *a.jsonText();
        EXPECT_EQ(hash(a), hash(b)) << *a.jsonText();
    }
    // Equality never crosses kinds (true against 1, "1" against 1, null against ""), array order
    // matters, a member holding null differs from a missing member, and NaN is unequal to itself.
    const std::vector<std::pair<Value, Value>> unequal = {
        {Value::number(nan), Value::number(nan)},
        {Value::boolean(true), Value::number(1)},
        {Value::string("1"), Value::number(1)},
        {Value::null(), Value::string("")},
        {Value::array({Value::number(1), Value::number(2)}), Value::array({Value::number(2), Value::number(1)})},
        {obj({{"a", Value::null()}}), obj({})},
        {obj({{"a", Value::number(1)}}), obj({{"b", Value::number(1)}})},
        {Value::array({}), Value::object({})},
    };
    for (const auto& [a, b] : unequal) EXPECT_NE(a, b);
    // A payload hashes exactly as the object value it wraps.
    const CanvasBridgePayload payload(Value::Object{{"a", Value::number(1)}});
    EXPECT_EQ(std::hash<CanvasBridgePayload>{}(payload), hash(payload.value()));
}

// The writer sorts keys by their bytes, so "a" and "b" come before the non-ASCII key, and emits no
// whitespace. Integral doubles lose their fraction (1), -0.0 is written as 0, and 1e21 switches to
// exponent form as 1e+21; the quote and newline are escaped while "/" is left as is.
TEST(CanvasBridgeValueTest, WritesCompactSortedJSON) {
    Value::Object members;
    members.emplace("b", Value::string("x/y\"\n"));
    members.emplace("a", Value::array({Value::number(1), Value::number(2.5), Value::number(-0.0), Value::boolean(true),
                                       Value::null(), Value::object({})}));
    members.emplace("\xC3\xA9", Value::number(1e21));
    EXPECT_EQ(Value::object(members).jsonText(),
              R"({"a":[1,2.5,0,true,null,{}],"b":"x/y\"\n","é":1e+21})");
    EXPECT_EQ(Value::string("a").jsonText(), R"("a")");
    // A single non-finite number at any depth makes the whole text absent, and so does invalid
    // UTF-8 in a string.
    EXPECT_EQ(Value::number(inf).jsonText(), std::nullopt);
    EXPECT_EQ(Value::array({Value::number(nan)}).jsonText(), std::nullopt);
    EXPECT_EQ(obj({{"k", obj({{"deep", Value::number(-inf)}})}}).jsonText(), std::nullopt);
    EXPECT_EQ(Value::string("\xFF").jsonText(), std::nullopt);

    // What we write reads back as the same value.
    const Value sample = *Value::json(R"({"t":"\u2028</script>","n":[0.1,1e-7,123456789012345680000]})");
    // The sample mixes a line separator escape, a closing script tag, 0.1, 1e-7 and a twenty-one
    // digit integer, so reading the written text back to an equal value shows the writer keeps
    // enough digits for each double.
    EXPECT_EQ(Value::json(*sample.jsonText()), sample);
}

// The decoding road

TEST(CanvasBridgeValueTest, DecodesFromADecoderValue) {
    // Signed (-3) and unsigned (2^64 - 1) decoder integers both become doubles, just as the same
    // numbers do when read from text.
    const auto document = nlohmann::json::parse(R"({"i":-3,"u":18446744073709551615,"f":0.5,"s":"x","n":null,"a":[true]})");
    EXPECT_EQ(Value::decode(document),
              obj({{"i", Value::number(-3)}, {"u", Value::number(18446744073709551615.0)}, {"f", Value::number(0.5)},
                   {"s", Value::string("x")}, {"n", Value::null()}, {"a", Value::array({Value::boolean(true)})}}));
    EXPECT_EQ(Value::decode(nlohmann::json(true)).kind(), Kind::boolean);

    // Decoding must throw CanvasBridgeDecodingError of kind dataCorrupted with the fixed message;
    // if decode returns, ADD_FAILURE marks the case.
    auto expectNotABridgeValue = [](const nlohmann::json& value) {
        try {
            Value::decode(value);
            ADD_FAILURE() << "decoded";
        } catch (const CanvasBridgeDecodingError& error) {
            EXPECT_EQ(error.kind(), CanvasBridgeDecodingError::Kind::dataCorrupted);
            EXPECT_STREQ(error.what(), "不是桥协议认可的 JSON 值");
        }
    };
    // Binary values have no JSON text form and are refused, at the top level and inside an object.
    expectNotABridgeValue(nlohmann::json::binary({1, 2}));
    expectNotABridgeValue(nlohmann::json{{"a", nlohmann::json::binary({1})}});
    // The loop wraps the empty array 600 times, giving 601 nested arrays, past the 512 levels that
    // text reading accepted above.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 600; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        // Moving the tree into each new wrapper avoids copying the whole nesting on every round.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    expectNotABridgeValue(deep);

    // encode returns to nlohmann::json; where jsonText returns absent for a non-finite number,
    // encode throws CanvasBridgeEncodingError instead.
    EXPECT_EQ(Value::number(2.5).encode(), nlohmann::json(2.5));
    EXPECT_EQ(obj({{"a", Value::null()}}).encode(), nlohmann::json::parse(R"({"a":null})"));
    EXPECT_THROW(Value::array({Value::number(inf)}).encode(), CanvasBridgeEncodingError);
}

// Payloads

TEST(CanvasBridgePayloadTest, MembersAndTypedReaders) {
    // Reading a missing key yields null without inserting it: after the set below, fields holds
    // only "gone".
    CanvasBridgePayload payload;
    EXPECT_TRUE(payload["missing"].isNull());
    payload.set("gone", Value::null());
    EXPECT_EQ(payload.fields.size(), 1u) << "a null is stored as a member";
    EXPECT_TRUE(payload["gone"].isNull());

    payload.set("flag", Value::boolean(true));
    payload.set("text", Value::string("5"));
    payload.set("num", Value::number(7.9));
    payload.set("neg", Value::number(-1));
    // numericUInt64 reads numbers only, so the boolean and the string are absent, while uint64 is
    // lenient and gives 1 for true and 5 for "5"; 7.9 truncates to 7 and -1 is absent.
    EXPECT_EQ(payload.numericUInt64("flag"), std::nullopt);
    EXPECT_EQ(payload.uint64("flag"), 1u);
    EXPECT_EQ(payload.numericUInt64("text"), std::nullopt);
    EXPECT_EQ(payload.uint64("text"), 5u);
    EXPECT_EQ(payload.numericUInt64("num"), 7u);
    EXPECT_EQ(payload.numericUInt64("neg"), std::nullopt);
    EXPECT_EQ(payload.numericUInt64("missing"), std::nullopt);
    EXPECT_EQ(payload.string("text"), "5");
    EXPECT_EQ(payload.string("num"), std::nullopt);
    EXPECT_EQ(payload.number("flag"), 1.0);
    EXPECT_EQ(payload.boolean("flag"), true);
    // exactInt refuses 7.9 while int64 truncates it to 7, and a member holding null reads as
    // absent just like a missing key.
    EXPECT_EQ(payload.exactInt("num"), std::nullopt);
    EXPECT_EQ(payload.int64("num"), 7);
    EXPECT_EQ(payload.int64("text"), 5);
    EXPECT_EQ(payload.lenientDouble("text"), 5.0);
    EXPECT_EQ(payload.int64("gone"), std::nullopt);
    EXPECT_EQ(payload.string("missing"), std::nullopt);

    // fromValue accepts only object values; a string that contains "{}" is not parsed as an
    // object.
    EXPECT_EQ(CanvasBridgePayload::fromValue(Value::array({})), std::nullopt);
    EXPECT_EQ(CanvasBridgePayload::fromValue(Value::string("{}")), std::nullopt);
    auto empty = CanvasBridgePayload::fromValue(Value::object({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->fields.empty());
    EXPECT_EQ(empty->value(), Value::object({}));
}

// Decoding a payload first needs a JSON object, otherwise it throws with kind typeMismatch, and
// then each member goes through the value decode.
TEST(CanvasBridgePayloadTest, DecodingRoad) {
    auto decoded = CanvasBridgePayload::decode(nlohmann::json::parse(R"({"a":1,"b":[null]})"));
    EXPECT_EQ(decoded.value(), obj({{"a", Value::number(1)}, {"b", Value::array({Value::null()})}}));
    EXPECT_EQ(decoded.encode(), nlohmann::json::parse(R"({"a":1,"b":[null]})"));
    for (const auto& notAnObject : {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(nullptr)}) {
        try {
            CanvasBridgePayload::decode(notAnObject);
            ADD_FAILURE() << notAnObject.dump();
        } catch (const CanvasBridgeDecodingError& error) {
            EXPECT_EQ(error.kind(), CanvasBridgeDecodingError::Kind::typeMismatch) << notAnObject.dump();
        }
    }
    // A binary member fails in the value decode, and its message comes through the payload decode
    // unchanged.
    try {
        CanvasBridgePayload::decode(nlohmann::json{{"a", nlohmann::json::binary({1})}});
        ADD_FAILURE();
    } catch (const CanvasBridgeDecodingError& error) {
        EXPECT_STREQ(error.what(), "不是桥协议认可的 JSON 值");
    }
}

}  // namespace
}  // namespace lirvex
