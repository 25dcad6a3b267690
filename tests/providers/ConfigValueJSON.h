#pragma once

#include "LirvexCore/providers/ConfigValue.h"

#include <nlohmann/json.hpp>

namespace lirvex::test {

// The JSON form of a value tree, to compare what an independent parser read with what was meant.
// A repeated key keeps its last value, as the independent parsers do.
inline nlohmann::json configValueJSON(const ConfigValue& value) {
    switch (value.kind()) {
        case ConfigValue::Kind::string: return *value.stringValue();
        case ConfigValue::Kind::integer: return *value.integerValue();
        case ConfigValue::Kind::number: return *value.numberValue();
        case ConfigValue::Kind::boolean: return *value.booleanValue();
        case ConfigValue::Kind::null: return nullptr;
        case ConfigValue::Kind::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& element : *value.arrayValue()) array.push_back(configValueJSON(element));
            return array;
        }
        case ConfigValue::Kind::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& member : *value.members()) object[member.key] = configValueJSON(member.value);
            return object;
        }
    }
    return nullptr;
}

}  // namespace lirvex::test
