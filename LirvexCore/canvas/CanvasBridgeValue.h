#pragma once

// The JSON values that cross between native code and the reading page, and the rules by which a
// member of a page message is read as a typed value.
//
// Every reader answers "absent" instead of failing, so a message parser can test a member and
// reject the whole message in one place. Strict readers take only the matching JSON kind (plus
// booleans as 0 and 1); lenient readers also take decimal text, because 64-bit identifiers travel
// to the page as text (a JSON number is a double and cannot hold them all).
//
// Values are immutable once built: containers share their elements, so copies are cheap and any
// thread may read them.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// Why a bridge value or page message could not be decoded through a JSON decoder. The channel
// road never raises it; it answers absent instead.
class CanvasBridgeDecodingError : public std::runtime_error {
public:
    enum class Kind {
        typeMismatch,   // a value of the wrong JSON kind (an array where a message object belongs)
        keyNotFound,    // a required member of a keyed form is missing
        dataCorrupted,  // text that is not JSON, a value no bridge value can hold, an incomplete message
    };

    CanvasBridgeDecodingError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}

    Kind kind() const { return kind_; }
    std::string userMessage() const { return what(); }

private:
    Kind kind_;
};

// Raised when a value holds a number JSON cannot spell (infinity, NaN).
class CanvasBridgeEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CanvasBridgeValue {
public:
    using Array = std::vector<CanvasBridgeValue>;
    // Member order is not significant; keys are unique.
    using Object = std::map<std::string, CanvasBridgeValue, std::less<>>;

    // In declaration order; the position is the hash discriminator.
    enum class Kind : std::uint8_t { string, number, boolean, null, array, object };

    // Containers nest at most this deep when read from JSON; deeper text reads as absent (and fails
    // on the decoding road), so a hostile page cannot drive the reader into unbounded recursion.
    static constexpr std::size_t maximumDepth = 512;
    // Largest JSON text `json` reads by default, the size of the largest payload text the loading
    // pipeline itself sends the page. It holds a render request whose 1 MiB source is escaped
    // throughout, and keeps what a hostile body can make the reader allocate in proportion; callers
    // reading a message kind with another bound pass it.
    static constexpr std::size_t maximumJSONTextBytes = 16u * 1024 * 1024;
    // Description of the decoding error for a value no case can hold.
    static constexpr std::string_view notABridgeValueDescription = "不是桥协议认可的 JSON 值";

    CanvasBridgeValue() : storage(std::monostate{}) {}  // null

    static CanvasBridgeValue string(std::string text) { return CanvasBridgeValue(Storage(std::move(text))); }
    static CanvasBridgeValue number(double value) { return CanvasBridgeValue(Storage(value)); }
    static CanvasBridgeValue boolean(bool value) { return CanvasBridgeValue(Storage(value)); }
    static CanvasBridgeValue null() { return CanvasBridgeValue(); }
    static CanvasBridgeValue array(Array elements);
    static CanvasBridgeValue object(Object members);

    Kind kind() const { return static_cast<Kind>(storage.index()); }

    // One JSON value of any kind (a bare scalar included) from UTF-8 text; absent for malformed
    // text, text longer than `maximumBytes`, or nesting deeper than `maximumDepth`.
    static std::optional<CanvasBridgeValue> json(std::string_view text, std::size_t maximumBytes = maximumJSONTextBytes);
    // Compact JSON with sorted keys and "/" unescaped; absent when a number is not finite or a text
    // is not UTF-8.
    std::optional<std::string> jsonText() const;

    // The decoding road: a JSON decoder's value as a bridge value. Throws CanvasBridgeDecodingError
    // (dataCorrupted, `notABridgeValueDescription`) for a value no case holds or nesting deeper than
    // `maximumDepth`.
    static CanvasBridgeValue decode(const nlohmann::json& value);
    // The natural JSON form; throws CanvasBridgeEncodingError for a number that is not finite.
    nlohmann::json encode() const;

    // Readers; each is absent when the value is not of a kind it accepts.
    std::optional<std::string> stringValue() const;
    std::optional<double> numberValue() const;           // numbers; booleans as 1 and 0
    std::optional<bool> boolValue() const;               // booleans; the numbers 0 and 1
    std::optional<std::int64_t> exactIntValue() const;   // integral numbers in range; booleans
    std::optional<std::int64_t> lenientIntValue() const;        // + signed decimal text; numbers truncated
    std::optional<std::uint64_t> lenientUInt64Value() const;    // + unsigned decimal text; numbers truncated
    std::optional<double> lenientDoubleValue() const;           // + C-locale floating-point text
    std::optional<Array> arrayValue() const;
    std::optional<Object> objectValue() const;
    bool isNull() const { return kind() == Kind::null; }

    // Direct views for callers that walk a value without copying; null unless of that kind.
    const std::string* stringIfPresent() const { return std::get_if<std::string>(&storage); }
    const Array* arrayIfPresent() const;
    const Object* objectIfPresent() const;

    // Same case with equal payloads: numbers as IEEE doubles (0 equals -0, NaN equals nothing),
    // texts by canonical equivalence, arrays in order, objects as maps.
    friend bool operator==(const CanvasBridgeValue& a, const CanvasBridgeValue& b);
    // Agrees with equality: -0 and +0 alike, texts by their canonical form.
    std::size_t hashValue() const;

private:
    using Storage = std::variant<std::string, double, bool, std::monostate, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>>;
    explicit CanvasBridgeValue(Storage s) : storage(std::move(s)) {}

    Storage storage;
};

// The members of one JSON object: a page message body or an argument object.
struct CanvasBridgePayload {
    CanvasBridgeValue::Object fields;

    CanvasBridgePayload() = default;
    explicit CanvasBridgePayload(CanvasBridgeValue::Object members) : fields(std::move(members)) {}

    // Only an object value gives a payload.
    static std::optional<CanvasBridgePayload> fromValue(const CanvasBridgeValue& value);
    CanvasBridgeValue value() const { return CanvasBridgeValue::object(fields); }

    // The decoding road: a decoder's object, each member decoded as a bridge value. Throws
    // CanvasBridgeDecodingError: typeMismatch for anything but an object, dataCorrupted for a member
    // no bridge value holds.
    static CanvasBridgePayload decode(const nlohmann::json& value);
    // The same for a value already read (typeMismatch for anything but an object).
    static CanvasBridgePayload decode(const CanvasBridgeValue& value);
    nlohmann::json encode() const;

    // The member, or null when missing: this read alone cannot tell a missing member from a null
    // one; `fields` can.
    CanvasBridgeValue operator[](std::string_view key) const;
    // Stores the member; a null is kept as a member.
    void set(std::string key, CanvasBridgeValue value) { fields.insert_or_assign(std::move(key), std::move(value)); }

    // Typed readers of a member, absent when the member is missing or unreadable.
    std::optional<std::string> string(std::string_view key) const;          // stringValue
    std::optional<double> number(std::string_view key) const;               // numberValue
    std::optional<bool> boolean(std::string_view key) const;                // boolValue
    std::optional<std::int64_t> exactInt(std::string_view key) const;       // exactIntValue
    std::optional<std::int64_t> int64(std::string_view key) const;          // lenientIntValue
    std::optional<std::uint64_t> uint64(std::string_view key) const;        // lenientUInt64Value
    std::optional<double> lenientDouble(std::string_view key) const;        // lenientDoubleValue
    // Only a JSON number, read as lenientUInt64Value; booleans and texts are absent.
    std::optional<std::uint64_t> numericUInt64(std::string_view key) const;

    friend bool operator==(const CanvasBridgePayload& a, const CanvasBridgePayload& b) { return a.fields == b.fields; }
    // The hash of the object value holding these members.
    std::size_t hashValue() const;

private:
    const CanvasBridgeValue* find(std::string_view key) const;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasBridgeValue> {
    std::size_t operator()(const lirvex::CanvasBridgeValue& value) const { return value.hashValue(); }
};

template <>
struct std::hash<lirvex::CanvasBridgePayload> {
    std::size_t operator()(const lirvex::CanvasBridgePayload& payload) const { return payload.hashValue(); }
};
