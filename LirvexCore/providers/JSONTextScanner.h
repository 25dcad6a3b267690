#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// Scans the UTF-8 bytes of a whole JSON text once and gives every value with its byte range and
// every object member with the ranges of its key and of the comma after it, so that the editors
// can splice bytes instead of re-serialising a person's file. With `lenient` on it reads the JSONC
// dialect: comments count as blank space and a comma may stand before a closing brace or bracket.
struct JSONTextScanner {
    // Deeper nesting fails like any malformed text instead of exhausting the stack.
    static constexpr int maximumDepth = 512;

    struct Node;
    struct Member;

    struct Object {
        std::vector<Member> members;  // text order; a key may occur more than once
        friend bool operator==(const Object&, const Object&) = default;
    };
    struct Array {
        std::vector<Node> elements;
        friend bool operator==(const Array&, const Array&) = default;
    };
    struct String {
        std::string value;  // escapes resolved
        friend bool operator==(const String&, const String&) = default;
    };
    struct Number {
        std::string text;  // exactly as written
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Boolean {
        bool value;
        friend bool operator==(const Boolean&, const Boolean&) = default;
    };
    struct Null {
        friend bool operator==(const Null&, const Null&) = default;
    };
    using Kind = std::variant<Object, Array, String, Number, Boolean, Null>;

    struct Node {
        Kind kind;
        std::size_t start = 0;  // first byte of the value
        std::size_t end = 0;    // just after its last byte

        const Object* object() const { return std::get_if<Object>(&kind); }
        friend bool operator==(const Node&, const Node&) = default;
    };

    struct Member {
        std::string key;
        std::size_t keyStart = 0;  // the key's opening quote
        std::size_t keyEnd = 0;    // just after its closing quote
        Node value;
        std::optional<std::size_t> commaStart;  // the comma after the member, when there is one
        std::optional<std::size_t> commaEnd;
        friend bool operator==(const Member&, const Member&) = default;
    };

    // Where scanning stopped (a byte offset counted from the first byte, a byte-order mark
    // included) and why, in Chinese.
    struct Failure : std::exception {
        std::size_t offset = 0;
        std::string reason;

        Failure(std::size_t offset, std::string reason) : offset(offset), reason(std::move(reason)) {}
        const char* what() const noexcept override { return reason.c_str(); }
        friend bool operator==(const Failure& a, const Failure& b) { return a.offset == b.offset && a.reason == b.reason; }
    };

    std::string_view bytes;
    bool lenient = false;
    std::size_t index = 0;
    int depth = 0;

    // The root value, or none when the text holds no value at all (empty, a byte-order mark only,
    // blank space only, or when lenient comments too). Throws Failure otherwise.
    static std::optional<Node> parse(std::string_view bytes, bool lenient);

    void skipTrivia();
    Node parseValue();
    Node parseObject();
    Node parseArray();
    std::string parseString();
    Node parseNumber();
    std::uint32_t parseHex4();
    void parseLiteral(std::string_view word);

private:
    [[noreturn]] void fail(std::size_t offset, const char* reason) const;
    bool atEnd() const { return index >= bytes.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(bytes[index]); }
    void enterContainer();
};

}  // namespace lirvex
