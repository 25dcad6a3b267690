/*
 * Implements comparison and lookup for configuration value trees, with strings, keys and path
 * components all compared by canonical equivalence through configTextEqual. Objects compare as
 * unordered maps when their keys are distinct and member by member in order when either side
 * repeats a key. The typed accessors read the variant directly and never convert between cases.
 */
#include "LirvexCore/providers/ConfigValue.h"

#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool hasRepeatedKey(const ConfigValue::Members& members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            if (configTextEqual(members[i].key, members[j].key)) return true;
        }
    }
    return false;
}

bool objectsEqual(const ConfigValue::Members& a, const ConfigValue::Members& b) {
    if (a.size() != b.size()) return false;
    // With a repeated key an unordered match is ambiguous, so order counts: {a:1, a:2} equals only
    // {a:1, a:2}, not {a:2, a:1}.
    if (hasRepeatedKey(a) || hasRepeatedKey(b)) return std::equal(a.begin(), a.end(), b.begin());
    // Sizes already match and keys are distinct on both sides, so finding every left member on the
    // right is a one-to-one match; the search is quadratic in the member count.
    for (const auto& left : a) {
        bool found = std::any_of(b.begin(), b.end(), [&](const ConfigMember& right) {
            return configTextEqual(left.key, right.key) && left.value == right.value;
        });
        if (!found) return false;
    }
    return true;
}

}  // namespace

bool configTextEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Pure ASCII is already in canonical form; anything else may compose or decompose.
    if (isASCII(a) && isASCII(b)) return false;
    return Unicode::canonicallyEqual(a, b);
}

bool configPathEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Same length plus a matching prefix means every component matches.
    return a.size() == b.size() && configPathStartsWith(a, b);
}

bool configPathStartsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    // An empty prefix matches any path.
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (!configTextEqual(path[i], prefix[i])) return false;
    }
    return true;
}

ConfigValue::ConfigValue(std::initializer_list<std::pair<std::string, ConfigValue>> members) {
    Members list;
    list.reserve(members.size());
    // Pairs are copied in order with no check for repeated keys.
    for (const auto& [key, value] : members) list.push_back(ConfigMember{key, value});
    storage_ = std::move(list);
}

ConfigValue ConfigValue::object(Members members) {
    ConfigValue value;
    value.storage_ = std::move(members);
    return value;
}

std::optional<std::string> ConfigValue::stringValue() const {
    if (const auto* s = std::get_if<std::string>(&storage_)) return *s;
    return std::nullopt;
}

std::optional<std::int64_t> ConfigValue::integerValue() const {
    if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
    return std::nullopt;
}

std::optional<double> ConfigValue::numberValue() const {
    if (const auto* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

std::optional<bool> ConfigValue::booleanValue() const {
    if (const auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

const ConfigValue* ConfigValue::operator[](std::string_view key) const {
    const Members* list = members();
    if (list == nullptr) return nullptr;
    for (const auto& member : *list) {
        // The first match wins, so with a repeated key the later members are unreachable here.
        if (configTextEqual(member.key, key)) return &member.value;
    }
    return nullptr;
}

bool operator==(const ConfigValue& a, const ConfigValue& b) {
    // Kind is the variant index, so equal kinds guarantee that std::get<T> on b cannot throw.
    if (a.kind() != b.kind()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(b.storage_);
            if constexpr (std::is_same_v<T, std::string>) {
                return configTextEqual(left, right);
            } else if constexpr (std::is_same_v<T, ConfigValue::Members>) {
                return objectsEqual(left, right);
            } else {
                return left == right;  // IEEE comparison for doubles: NaN differs, -0.0 equals 0.0
            }
        },
        a.storage_);
}

bool operator==(const ConfigMember& a, const ConfigMember& b) {
    return configTextEqual(a.key, b.key) && a.value == b.value;
}

}  // namespace lirvex
