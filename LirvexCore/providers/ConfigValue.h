#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

struct ConfigMember;

// A value tree as the configuration editors read it from a file and write it into one. Objects
// keep their members in writing order; a tree read from a file may hold one key twice.
class ConfigValue {
public:
    enum class Kind { string, integer, number, boolean, array, object, null };

    using Array = std::vector<ConfigValue>;
    using Members = std::vector<ConfigMember>;
    struct Null {
        friend bool operator==(Null, Null) = default;
    };

    // Defined below ConfigMember: an object's member type must be complete first.
    ConfigValue();
    ConfigValue(std::string value);
    ConfigValue(std::string_view value);
    ConfigValue(const char* value);
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    ConfigValue(I value);
    ConfigValue(double value);
    ConfigValue(bool value);
    ConfigValue(Array elements);
    ConfigValue(std::nullptr_t);
    // The key–value literal form: an object whose members keep the pairs' order, repeats included.
    ConfigValue(std::initializer_list<std::pair<std::string, ConfigValue>> members);

    static ConfigValue array(Array elements);
    static ConfigValue array();
    static ConfigValue object(Members members);
    static ConfigValue object();
    static ConfigValue null();

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // Each accessor answers only for its own case and never converts.
    std::optional<std::string> stringValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> numberValue() const;
    std::optional<bool> booleanValue() const;
    const Array* arrayValue() const;
    const Members* members() const;
    Array* arrayValue();
    Members* members();
    // For an object, the value of the first member with that key; none otherwise.
    const ConfigValue* operator[](std::string_view key) const;

    // Same case only; strings compare by canonical equivalence, numbers by IEEE rules, objects
    // with distinct keys without regard to member order.
    friend bool operator==(const ConfigValue& a, const ConfigValue& b);

private:
    std::variant<std::string, std::int64_t, double, bool, Array, Members, Null> storage_;
};

// One member of an object value.
struct ConfigMember {
    std::string key;
    ConfigValue value;

    friend bool operator==(const ConfigMember& a, const ConfigMember& b);
};

inline ConfigValue::ConfigValue() : storage_(Null{}) {}
inline ConfigValue::ConfigValue(std::string value) : storage_(std::move(value)) {}
inline ConfigValue::ConfigValue(std::string_view value) : storage_(std::string(value)) {}
inline ConfigValue::ConfigValue(const char* value) : storage_(std::string(value)) {}
template <std::integral I>
    requires(!std::same_as<I, bool>)
inline ConfigValue::ConfigValue(I value) : storage_(static_cast<std::int64_t>(value)) {}
inline ConfigValue::ConfigValue(double value) : storage_(value) {}
inline ConfigValue::ConfigValue(bool value) : storage_(value) {}
inline ConfigValue::ConfigValue(Array elements) : storage_(std::move(elements)) {}
inline ConfigValue::ConfigValue(std::nullptr_t) : storage_(Null{}) {}
inline ConfigValue ConfigValue::array(Array elements) { return ConfigValue(std::move(elements)); }
inline ConfigValue ConfigValue::array() { return ConfigValue(Array{}); }
inline ConfigValue ConfigValue::object() { return object(Members{}); }
inline ConfigValue ConfigValue::null() { return ConfigValue(); }
inline const ConfigValue::Array* ConfigValue::arrayValue() const { return std::get_if<Array>(&storage_); }
inline const ConfigValue::Members* ConfigValue::members() const { return std::get_if<Members>(&storage_); }
inline ConfigValue::Array* ConfigValue::arrayValue() { return std::get_if<Array>(&storage_); }
inline ConfigValue::Members* ConfigValue::members() { return std::get_if<Members>(&storage_); }

// Text equality as the editors apply it to keys and strings: canonically equivalent Unicode text
// is equal.
bool configTextEqual(std::string_view a, std::string_view b);
// Element by element with configTextEqual.
bool configPathEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Whether `path` begins with every component of `prefix` (an equal path included).
bool configPathStartsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix);

}  // namespace lirvex
