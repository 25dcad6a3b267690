/*
 * Turns JSON text into a tree of Nodes by recursive descent. Each Node records its value's byte
 * range, and each object member also records its key range and comma position, which the editor
 * uses for splicing. parse calls skipTrivia between tokens, and parseValue dispatches on the first
 * byte to the string, number, array, object or literal readers. The lenient flag counts block and
 * line comments as trivia and accepts one trailing comma in objects and arrays. Every error goes
 * through fail, which throws a Failure holding the offset, and a depth counter bounds nesting.
 */
#include "LirvexCore/providers/JSONTextScanner.h"

#include "LirvexCore/platform/TextEncoding.h"
#include "LirvexCore/providers/ConfigText.h"

#include <cstring>

namespace lirvex {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void JSONTextScanner::fail(std::size_t offset, const char* reason) const { throw Failure(offset, reason); }

std::optional<JSONTextScanner::Node> JSONTextScanner::parse(std::string_view bytes, bool lenient) {
    JSONTextScanner scanner{bytes, lenient, 0, 0};
    // Empty text, like text holding only trivia, yields no root rather than an error.
    if (bytes.empty()) return std::nullopt;
    // A fixed three-byte prefix is stepped over. Offsets still count from the first byte of
    // `bytes`, so node positions match the original text.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) scanner.index = 3;
    scanner.skipTrivia();
    if (scanner.atEnd()) return std::nullopt;
    Node root = scanner.parseValue();
    scanner.skipTrivia();
    // Only one root value may appear, with nothing after it but trivia.
    if (!scanner.atEnd()) scanner.fail(scanner.index, "根值之后还有内容");
    return root;
}

void JSONTextScanner::skipTrivia() {
    while (!atEnd()) {
        unsigned char c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++index;
            continue;
        }
        if (lenient && c == '/' && index + 1 < bytes.size()) {
            unsigned char next = static_cast<unsigned char>(bytes[index + 1]);
            if (next == '*') {
                // Searched from the byte after the star, so "/*/" does not close itself.
                std::size_t close = bytes.find("*/", index + 2);
                if (close == std::string_view::npos) fail(index, "块注释没有闭合");
                index = close + 2;
                continue;
            }
            if (next == '/') {
                // A line comment stops at its line feed without consuming it, and the next pass
                // skips that feed as whitespace. An unterminated line comment runs to the end of
                // the text.
                std::size_t feed = bytes.find('\n', index + 2);
                index = feed == std::string_view::npos ? bytes.size() : feed;
                continue;
            }
        }
        return;
    }
}

JSONTextScanner::Node JSONTextScanner::parseValue() {
    if (atEnd()) fail(index, "在值处意外结束");
    const std::size_t start = index;
    switch (peek()) {
        case '"': {
            std::string value = parseString();
            return Node{String{std::move(value)}, start, index};
        }
        case '[': return parseArray();
        case '{': return parseObject();
        case 't': parseLiteral("true"); return Node{Boolean{true}, start, index};
        case 'f': parseLiteral("false"); return Node{Boolean{false}, start, index};
        case 'n': parseLiteral("null"); return Node{Null{}, start, index};
        default:
            if (peek() == '-' || isDigit(peek())) return parseNumber();
            fail(index, "不认识的值");
    }
}

// `substr` clamps at the end of the text, so a truncated word such as "tru" fails instead of
// reading past the bytes.
void JSONTextScanner::parseLiteral(std::string_view word) {
    if (bytes.substr(index, word.size()) != word) fail(index, "不认识的字面量");
    index += word.size();
}

void JSONTextScanner::enterContainer() {
    // Every normal return from a container decrements depth again. A failure throws out of the
    // whole parse, so the count is never reused after an error.
    if (++depth > maximumDepth) fail(index, "嵌套超过 512 层");
}

JSONTextScanner::Node JSONTextScanner::parseObject() {
    enterContainer();
    const std::size_t start = index;
    Object object;
    ++index;
    skipTrivia();
    if (!atEnd() && peek() == '}') {
        ++index;
        --depth;
        return Node{std::move(object), start, index};
    }
    for (;;) {
        if (atEnd()) fail(index, "对象里期待键");
        if (peek() != '"') {
            // A closing brace in place of a key is accepted only after at least one member that
            // ended with a comma. An empty object was already handled above.
            if (lenient && peek() == '}' && !object.members.empty()) {
                ++index;
                break;
            }
            fail(index, "对象里期待键");
        }
        Member member;
        member.keyStart = index;
        member.key = parseString();
        member.keyEnd = index;
        skipTrivia();
        if (atEnd() || peek() != ':') fail(index, "键后期待冒号");
        ++index;
        skipTrivia();
        member.value = parseValue();
        skipTrivia();
        if (!atEnd() && peek() == ',') {
            // The comma's position is stored with the member before it, which is what the editor's
            // insert and remove steps rely on.
            member.commaStart = index;
            member.commaEnd = index + 1;
            object.members.push_back(std::move(member));
            ++index;
            skipTrivia();
            continue;
        }
        object.members.push_back(std::move(member));
        if (!atEnd() && peek() == '}') {
            ++index;
            break;
        }
        fail(index, "成员后期待逗号或右花括号");
    }
    --depth;
    return Node{std::move(object), start, index};
}

JSONTextScanner::Node JSONTextScanner::parseArray() {
    enterContainer();
    const std::size_t start = index;
    Array array;
    ++index;
    skipTrivia();
    if (!atEnd() && peek() == ']') {
        ++index;
        --depth;
        return Node{std::move(array), start, index};
    }
    for (;;) {
        array.elements.push_back(parseValue());
        skipTrivia();
        if (!atEnd() && peek() == ']') {
            ++index;
            break;
        }
        if (!atEnd() && peek() == ',') {
            ++index;
            skipTrivia();
            // In lenient mode a ']' right after a comma ends the array, allowing one trailing
            // comma.
            if (lenient && !atEnd() && peek() == ']') {
                ++index;
                break;
            }
            continue;
        }
        fail(index, "元素后期待逗号或右方括号");
    }
    --depth;
    return Node{std::move(array), start, index};
}

// Starts on the opening quote and returns the decoded value with `index` just past the closing
// quote.
std::string JSONTextScanner::parseString() {
    ++index;
    std::string value;
    bool nonASCII = false;
    for (;;) {
        // Copy the run of ordinary bytes in one step.
        std::size_t runStart = index;
        while (!atEnd()) {
            unsigned char c = peek();
            // Ordinary bytes run until a quote, a backslash or a control byte, each of which needs
            // its own handling below.
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) nonASCII = true;
            ++index;
        }
        value.append(bytes.data() + runStart, index - runStart);
        if (atEnd()) fail(index, "字符串没有闭合");
        unsigned char c = peek();
        if (c == '"') {
            ++index;
            break;
        }
        if (c < 0x20) fail(index, "字符串里有未转义的控制字符");
        // A backslash.
        if (index + 1 >= bytes.size()) fail(bytes.size(), "字符串没有闭合");
        ++index;
        unsigned char escape = peek();
        switch (escape) {
            case '"': value.push_back('"'); break;
            case '\\': value.push_back('\\'); break;
            case '/': value.push_back('/'); break;
            case 'b': value.push_back('\b'); break;
            case 'f': value.push_back('\f'); break;
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            case 'u': {
                ++index;
                std::uint32_t unit = parseHex4();
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (index + 1 >= bytes.size() || bytes[index] != '\\' || bytes[index + 1] != 'u') {
                        fail(index, "代理对不完整");
                    }
                    index += 2;
                    std::uint32_t low = parseHex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail(index, "代理对不完整");
                    unit = (unit - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    fail(index, "非法码点");
                }
                TextConversion::appendUTF8(value, unit);
                if (unit >= 0x80) nonASCII = true;
                continue;  // parseHex4 left the index after the digits
            }
            default: fail(index, "非法转义");
        }
        ++index;
    }
    // Strings that held non-ASCII bytes go through lossyUTF8, while pure ASCII is returned as is.
    return nonASCII ? lossyUTF8(value) : value;
}

std::uint32_t JSONTextScanner::parseHex4() {
    std::uint32_t result = 0;
    if (bytes.size() - index < 4) fail(index, "\\u 后需要四位十六进制");
    for (int i = 0; i < 4; ++i) {
        int digit = hexValue(peek());
        if (digit < 0) fail(index, "\\u 后需要四位十六进制");
        result = result * 16 + static_cast<std::uint32_t>(digit);
        ++index;
    }
    return result;
}

// Follows strict JSON number grammar and keeps the text verbatim for later conversion. A leading
// zero ends the integer part, so "01" reads "0", and the stray "1" then fails in the caller.
JSONTextScanner::Node JSONTextScanner::parseNumber() {
    const std::size_t start = index;
    if (peek() == '-') ++index;
    if (atEnd() || !isDigit(peek())) fail(index, "数字格式不对");
    if (peek() == '0') {
        ++index;
    } else {
        while (!atEnd() && isDigit(peek())) ++index;
    }
    if (!atEnd() && peek() == '.') {
        ++index;
        if (atEnd() || !isDigit(peek())) fail(index, "小数点后期待数字");
        while (!atEnd() && isDigit(peek())) ++index;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
        ++index;
        if (!atEnd() && (peek() == '+' || peek() == '-')) ++index;
        if (atEnd() || !isDigit(peek())) fail(index, "指数后期待数字");
        while (!atEnd() && isDigit(peek())) ++index;
    }
    return Node{Number{std::string(bytes.substr(start, index - start))}, start, index};
}

}  // namespace lirvex
