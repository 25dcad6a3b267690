/*
 * Turns JSON text or nlohmann documents into CanvasBridgeValue trees, writes them back out, and
 * reads typed values out of them. Text goes through ValueBuilder, which gets parser events and
 * stops once the nesting is too deep. Documents go through decodeValue, which enforces the same
 * depth limit but throws instead. Arrays and objects sit in shared pointers to const containers,
 * so copies of a value share one container, and equality and hashing treat -0.0 and 0.0 as the
 * same. CanvasBridgePayload wraps an object's members and reads each key through the same value
 * accessors, with strict and lenient variants.
 */
#include "LirvexCore/canvas/CanvasBridgeValue.h"

#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace lirvex {
namespace {

using json = nlohmann::json;

// Bounds for converting a double to an integer. -2^63 is a valid int64, but 2^63 is not, so the
// upper checks are strict: x < twoTo63 and x < twoTo64.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// Builds a bridge value straight from the parser's events, without an intermediate document, and
// stops the parse as soon as the nesting passes the limit.
class ValueBuilder {
public:
    // Every handler returns true to keep parsing. Returning false makes sax_parse stop and report
    // failure, so json() gives absent.
    bool null() { return put(CanvasBridgeValue::null()); }
    bool boolean(bool value) { return put(CanvasBridgeValue::boolean(value)); }
    // Integers become doubles, so values past 2^53 are rounded; for example, 9007199254740993 is
    // stored as 9007199254740992.
    bool number_integer(json::number_integer_t value) { return put(CanvasBridgeValue::number(static_cast<double>(value))); }
    bool number_unsigned(json::number_unsigned_t value) { return put(CanvasBridgeValue::number(static_cast<double>(value))); }
    // A non-finite number stops the parse, so a value parsed from text never holds one.
    bool number_float(json::number_float_t value, const json::string_t&) {
        if (!std::isfinite(value)) return false;
        return put(CanvasBridgeValue::number(value));
    }
    bool string(json::string_t& value) { return put(CanvasBridgeValue::string(std::move(value))); }
    // A bridge value has no binary kind, so binary data ends the parse.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    // The key waits in the innermost frame until put consumes it with the member's value.
    bool key(json::string_t& value) {
        frames.back().key = std::move(value);
        return true;
    }
    // The members are moved out before the frame is popped. put then attaches the finished object
    // to the enclosing frame, or makes it the result when no frame is left.
    bool end_object() {
        auto members = std::move(frames.back().members);
        frames.pop_back();
        return put(CanvasBridgeValue::object(std::move(members)));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        auto elements = std::move(frames.back().elements);
        frames.pop_back();
        return put(CanvasBridgeValue::array(std::move(elements)));
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    // Set only when a top-level value completes; it stays absent if the parse stops early.
    std::optional<CanvasBridgeValue> result;

private:
    // One frame per open array or object. isObject decides whether elements or members is filled.
    struct Frame {
        bool isObject = false;
        CanvasBridgeValue::Array elements;
        CanvasBridgeValue::Object members;
        std::string key;
    };

    // frames.size() is the number of enclosing containers. Once it reaches maximumDepth, one more
    // container is refused, which matches decodeValue's depth rule.
    bool open(bool isObject) {
        if (frames.size() >= CanvasBridgeValue::maximumDepth) return false;
        frames.emplace_back().isObject = isObject;
        return true;
    }

    // With no open container, the value is the whole document.
    bool put(CanvasBridgeValue value) {
        if (frames.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& frame = frames.back();
        if (frame.isObject) {
            // A repeated key keeps its last value.
            frame.members.insert_or_assign(std::move(frame.key), std::move(value));
        } else {
            frame.elements.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames;
};

[[noreturn]] void notABridgeValue() {
    throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::dataCorrupted,
                                    std::string(CanvasBridgeValue::notABridgeValueDescription));
}

// depth counts the containers enclosing value. A container found at depth maximumDepth or deeper
// throws dataCorrupted rather than returning absent.
CanvasBridgeValue decodeValue(const json& value, std::size_t depth) {
    using Type = json::value_t;
    switch (value.type()) {
        case Type::null: return CanvasBridgeValue::null();
        case Type::boolean: return CanvasBridgeValue::boolean(value.get<bool>());
        case Type::number_integer: return CanvasBridgeValue::number(static_cast<double>(value.get<std::int64_t>()));
        case Type::number_unsigned: return CanvasBridgeValue::number(static_cast<double>(value.get<std::uint64_t>()));
        case Type::number_float: return CanvasBridgeValue::number(value.get<double>());
        case Type::string: return CanvasBridgeValue::string(value.get<std::string>());
        case Type::array: {
            if (depth >= CanvasBridgeValue::maximumDepth) notABridgeValue();
            CanvasBridgeValue::Array elements;
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(decodeValue(element, depth + 1));
            return CanvasBridgeValue::array(std::move(elements));
        }
        case Type::object: {
            if (depth >= CanvasBridgeValue::maximumDepth) notABridgeValue();
            CanvasBridgeValue::Object members;
            // nlohmann objects already hold unique keys, so emplace never drops a member here.
            for (const auto& [key, member] : value.items()) members.emplace(key, decodeValue(member, depth + 1));
            return CanvasBridgeValue::object(std::move(members));
        }
        // Binary and discarded values have no bridge form and fall through to the throw.
        case Type::binary:
        case Type::discarded: break;
    }
    notABridgeValue();
}

// The JSON form of a value; false when a number is not finite, or, when asked, a text is not UTF-8.
bool toJSON(const CanvasBridgeValue& value, json& out, bool requireUTF8) {
    using Kind = CanvasBridgeValue::Kind;
    // On false, out may hold a partly written document; both callers throw it away.
    switch (value.kind()) {
        case Kind::string: {
            const std::string& text = *value.stringIfPresent();
            // Only jsonText asks for this check. encode passes the bytes into the document
            // unchanged.
            if (requireUTF8 && !Unicode::isValidUTF8(text)) return false;
            out = text;
            return true;
        }
        case Kind::number: {
            double number = *value.numberValue();
            if (!std::isfinite(number)) return false;
            out = number;
            return true;
        }
        case Kind::boolean: out = *value.boolValue(); return true;
        case Kind::null: out = nullptr; return true;
        case Kind::array: {
            out = json::array();
            for (const auto& element : *value.arrayIfPresent()) {
                json written;
                if (!toJSON(element, written, requireUTF8)) return false;
                out.push_back(std::move(written));
            }
            return true;
        }
        case Kind::object: {
            out = json::object();
            for (const auto& [key, member] : *value.objectIfPresent()) {
                if (requireUTF8 && !Unicode::isValidUTF8(key)) return false;
                json written;
                if (!toJSON(member, written, requireUTF8)) return false;
                out[key] = std::move(written);
            }
            return true;
        }
    }
    return false;
}

// Accumulates digit by digit in the target type; any overflow (or, after a minus sign, any
// non-zero digit for an unsigned target) gives absent.
template <class Integer>
std::optional<Integer> decimalText(std::string_view text) {
    // Accepts an optional sign, then at least one ASCII digit. "", "-", " 5" and "5.0" all give
    // absent.
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
    }
    Integer value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<Integer>(c - '0');
        Integer next;
        if (__builtin_mul_overflow(value, Integer{10}, &next)) return std::nullopt;
        // Negative numbers are built by subtracting, so "-9223372036854775808" reaches INT64_MIN
        // without passing through +2^63. For an unsigned target, "-0" gives 0 and "-1" overflows
        // to absent.
        if (negative ? __builtin_sub_overflow(next, digit, &value) : __builtin_add_overflow(next, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// strtod skips leading whitespace on its own, so that case is refused here. Trailing characters
// are caught by the end check below.
std::optional<double> floatingText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    // Made once and never freed: strtod must not follow whatever locale the process runs in.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    // strtod_l also reads forms such as "inf", "nan" and hexadecimal floats, and they are returned
    // as read.
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;  // also refuses a NUL inside the text
    return value;
}

// Shared by CanvasBridgeValue::hashValue and CanvasBridgePayload::hashValue. The kind tag and
// member count go in first, so a payload and the object value with the same members hash the same.
std::size_t hashMembers(const CanvasBridgeValue::Object& members) {
    // Map iteration follows key order, so the hash never depends on the order members came in.
    ValueHasher hasher;
    hasher.add(static_cast<std::uint64_t>(CanvasBridgeValue::Kind::object)).add(members.size());
    for (const auto& [key, member] : members) hasher.add(key).add(member.hashValue());
    return hasher.value();
}

}  // namespace

// Stored as a shared pointer to a const container, so copies of the value share the elements and
// cannot change them.
CanvasBridgeValue CanvasBridgeValue::array(Array elements) {
    return CanvasBridgeValue(Storage(std::make_shared<const Array>(std::move(elements))));
}

CanvasBridgeValue CanvasBridgeValue::object(Object members) {
    return CanvasBridgeValue(Storage(std::make_shared<const Object>(std::move(members))));
}

// Null unless the value holds an array; callers that dereference must first check kind().
const CanvasBridgeValue::Array* CanvasBridgeValue::arrayIfPresent() const {
    auto* box = std::get_if<std::shared_ptr<const Array>>(&storage);
    return box ? box->get() : nullptr;
}

const CanvasBridgeValue::Object* CanvasBridgeValue::objectIfPresent() const {
    auto* box = std::get_if<std::shared_ptr<const Object>>(&storage);
    return box ? box->get() : nullptr;
}

// The size check runs before any parsing. Parser exceptions become absent like any other failure,
// and a successful parse always leaves builder.result set.
std::optional<CanvasBridgeValue> CanvasBridgeValue::json(std::string_view text, std::size_t maximumBytes) {
    if (text.size() > maximumBytes) return std::nullopt;
    ValueBuilder builder;
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(builder.result);
}

// Keys are sorted and the output is compact. Absent when a number is non-finite, or when a text or
// key is not UTF-8.
std::optional<std::string> CanvasBridgeValue::jsonText() const {
    nlohmann::json document;
    if (!toJSON(*this, document, true)) return std::nullopt;
    return JSONWriter::write(document, JSONWriter::Options{.pretty = false, .escapeSlashes = false, .sortKeys = true});
}

// Starts at depth 0 because the top-level value is not enclosed by any container.
CanvasBridgeValue CanvasBridgeValue::decode(const nlohmann::json& value) { return decodeValue(value, 0); }

// Unlike jsonText, this throws on a non-finite number instead of returning absent, and it does not
// check UTF-8.
nlohmann::json CanvasBridgeValue::encode() const {
    nlohmann::json document;
    if (!toJSON(*this, document, false)) throw CanvasBridgeEncodingError("JSON 无法表示非有限数值");
    return document;
}

std::optional<std::string> CanvasBridgeValue::stringValue() const {
    if (auto* text = stringIfPresent()) return *text;
    return std::nullopt;
}

// Booleans read as 1.0 and 0.0; texts, null and containers give absent.
std::optional<double> CanvasBridgeValue::numberValue() const {
    if (auto* number = std::get_if<double>(&storage)) return *number;
    if (auto* flag = std::get_if<bool>(&storage)) return *flag ? 1.0 : 0.0;
    return std::nullopt;
}

// Only numbers exactly 0 or 1 count as booleans; 0.5 gives absent, and -0.0 equals 0, so it gives
// false.
std::optional<bool> CanvasBridgeValue::boolValue() const {
    if (auto* flag = std::get_if<bool>(&storage)) return *flag;
    if (auto* number = std::get_if<double>(&storage)) {
        if (*number == 0) return false;
        if (*number == 1) return true;
    }
    return std::nullopt;
}

// The value must be whole and inside int64: 3.0 gives 3, while 2.5 and 2^63 give absent. Texts are
// not read.
std::optional<std::int64_t> CanvasBridgeValue::exactIntValue() const {
    if (auto* flag = std::get_if<bool>(&storage)) return *flag ? 1 : 0;
    if (auto* number = std::get_if<double>(&storage)) {
        const double x = *number;
        if (std::isfinite(x) && x == std::trunc(x) && x >= -twoTo63 && x < twoTo63) return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

// Fractions are cut toward zero, so -2.7 gives -2. Texts are read by decimalText, which takes no
// fraction: "2.5" gives absent.
std::optional<std::int64_t> CanvasBridgeValue::lenientIntValue() const {
    if (auto* text = stringIfPresent()) return decimalText<std::int64_t>(*text);
    if (auto* flag = std::get_if<bool>(&storage)) return *flag ? 1 : 0;
    if (auto* number = std::get_if<double>(&storage)) {
        const double x = *number;
        if (std::isfinite(x) && x >= -twoTo63 && x < twoTo63) return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

// -0.5 fails x >= 0 and gives absent, while 0.9 truncates to 0. Texts follow decimalText's
// unsigned rules.
std::optional<std::uint64_t> CanvasBridgeValue::lenientUInt64Value() const {
    if (auto* text = stringIfPresent()) return decimalText<std::uint64_t>(*text);
    if (auto* flag = std::get_if<bool>(&storage)) return *flag ? 1 : 0;
    if (auto* number = std::get_if<double>(&storage)) {
        const double x = *number;
        if (std::isfinite(x) && x >= 0 && x < twoTo64) return static_cast<std::uint64_t>(x);
    }
    return std::nullopt;
}

// Texts go through floatingText; every other kind, booleans included, goes through numberValue.
std::optional<double> CanvasBridgeValue::lenientDoubleValue() const {
    if (auto* text = stringIfPresent()) return floatingText(*text);
    return numberValue();
}

// Returns a copy of the shared container, unlike arrayIfPresent.
std::optional<CanvasBridgeValue::Array> CanvasBridgeValue::arrayValue() const {
    if (auto* elements = arrayIfPresent()) return *elements;
    return std::nullopt;
}

std::optional<CanvasBridgeValue::Object> CanvasBridgeValue::objectValue() const {
    if (auto* members = objectIfPresent()) return *members;
    return std::nullopt;
}

// Numbers compare with ==, so 0.0 equals -0.0 and NaN equals nothing. Containers that share
// storage are equal without being walked.
bool operator==(const CanvasBridgeValue& a, const CanvasBridgeValue& b) {
    using Kind = CanvasBridgeValue::Kind;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::string: return detail::sameText(*a.stringIfPresent(), *b.stringIfPresent());
        case Kind::number: return std::get<double>(a.storage) == std::get<double>(b.storage);
        case Kind::boolean: return std::get<bool>(a.storage) == std::get<bool>(b.storage);
        case Kind::null: return true;
        case Kind::array: {
            const auto* x = a.arrayIfPresent();
            const auto* y = b.arrayIfPresent();
            return x == y || *x == *y;
        }
        case Kind::object: {
            const auto* x = a.objectIfPresent();
            const auto* y = b.objectIfPresent();
            return x == y || *x == *y;
        }
    }
    return false;
}

std::size_t CanvasBridgeValue::hashValue() const {
    ValueHasher hasher;
    hasher.add(static_cast<std::uint64_t>(kind()));
    switch (kind()) {
        case Kind::string: hasher.add(*stringIfPresent()); break;
        case Kind::number: {
            const double x = std::get<double>(storage);
            // -0.0 is folded into 0.0 so that values equal under operator== also hash equal.
            hasher.add(std::hash<double>{}(x == 0 ? 0.0 : x));
            break;
        }
        case Kind::boolean: hasher.add(std::get<bool>(storage)); break;
        case Kind::null: break;
        case Kind::array: {
            const auto& elements = *arrayIfPresent();
            hasher.add(elements.size());
            for (const auto& element : elements) hasher.add(element.hashValue());
            break;
        }
        // Returns early because hashMembers adds the kind tag itself.
        case Kind::object: return hashMembers(*objectIfPresent());
    }
    return hasher.value();
}

// Copies the members out of the shared object; any non-object gives absent.
std::optional<CanvasBridgePayload> CanvasBridgePayload::fromValue(const CanvasBridgeValue& value) {
    if (auto* members = value.objectIfPresent()) return CanvasBridgePayload(*members);
    return std::nullopt;
}

namespace {
[[noreturn]] void objectExpected(std::string_view found) {
    throw CanvasBridgeDecodingError(CanvasBridgeDecodingError::Kind::typeMismatch,
                                    "应为对象，实为" + std::string(found));
}
}  // namespace

CanvasBridgePayload CanvasBridgePayload::decode(const CanvasBridgeValue& value) {
    // Indexed by the kind's numeric value, so this order must follow the Kind enumeration's order.
    static constexpr std::string_view names[] = {"字符串", "数字", "布尔值", "null", "数组", "对象"};
    auto payload = fromValue(value);
    if (!payload) objectExpected(names[static_cast<int>(value.kind())]);
    return *std::move(payload);
}

CanvasBridgePayload CanvasBridgePayload::decode(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    // objectExpected never returns, so each case ends there without falling through.
    if (!value.is_object()) {
        switch (value.type()) {
            case Type::null: objectExpected("null");
            case Type::boolean: objectExpected("布尔值");
            case Type::string: objectExpected("字符串");
            case Type::array: objectExpected("数组");
            case Type::number_integer:
            case Type::number_unsigned:
            case Type::number_float: objectExpected("数字");
            default: objectExpected("其他值");
        }
    }
    CanvasBridgePayload payload;
    // Members start at depth 1 because the payload object itself counts as one level of nesting.
    for (const auto& [key, member] : value.items()) payload.fields.emplace(key, decodeValue(member, 1));
    return payload;
}

nlohmann::json CanvasBridgePayload::encode() const { return value().encode(); }

const CanvasBridgeValue* CanvasBridgePayload::find(std::string_view key) const {
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

// A missing key and an explicit null both give null here; use find to tell them apart.
CanvasBridgeValue CanvasBridgePayload::operator[](std::string_view key) const {
    auto* member = find(key);
    return member ? *member : CanvasBridgeValue::null();
}

std::size_t CanvasBridgePayload::hashValue() const { return hashMembers(fields); }

namespace {
template <class Reader>
auto readMember(const CanvasBridgeValue* member, Reader reader) -> decltype(reader(*member)) {
    if (!member) return std::nullopt;
    return reader(*member);
}
}  // namespace

std::optional<std::string> CanvasBridgePayload::string(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.stringValue(); });
}
std::optional<double> CanvasBridgePayload::number(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.numberValue(); });
}
std::optional<bool> CanvasBridgePayload::boolean(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.boolValue(); });
}
std::optional<std::int64_t> CanvasBridgePayload::exactInt(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.exactIntValue(); });
}
std::optional<std::int64_t> CanvasBridgePayload::int64(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.lenientIntValue(); });
}
std::optional<std::uint64_t> CanvasBridgePayload::uint64(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.lenientUInt64Value(); });
}
std::optional<double> CanvasBridgePayload::lenientDouble(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) { return v.lenientDoubleValue(); });
}
// Unlike uint64, only the number kind is read; texts and booleans give absent.
std::optional<std::uint64_t> CanvasBridgePayload::numericUInt64(std::string_view key) const {
    return readMember(find(key), [](const CanvasBridgeValue& v) -> std::optional<std::uint64_t> {
        if (v.kind() != CanvasBridgeValue::Kind::number) return std::nullopt;
        return v.lenientUInt64Value();
    });
}

}  // namespace lirvex
