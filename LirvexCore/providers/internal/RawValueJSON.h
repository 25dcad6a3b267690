#pragma once

// Reading helpers shared by the providers' JSON coders; included by their sources only.

#include "LirvexCore/foundation/JSONFieldReader.h"
#include "LirvexCore/providers/ManifestDecodingError.h"

#include <nlohmann/json.hpp>

#include <string>

namespace lirvex::providers_json {

using ManifestFields = JSONFieldReader<ManifestDecodingError>;
using ObjectReader = ManifestFields::Object;

inline std::string readString(const nlohmann::json& value) { return ManifestFields::readString(value); }

template <HasRawValues E>
E readRawValue(const nlohmann::json& value) {
    return ManifestFields::readRawValue<E>(value);
}

}  // namespace lirvex::providers_json
