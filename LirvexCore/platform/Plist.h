#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Property lists (an application bundle's Info.plist), XML or binary.
struct Plist {
    // The top-level entries of a dictionary: each key with its text when the value is a string,
    // or nothing when it is of another type.
    using Dictionary = std::map<std::string, std::optional<std::string>>;

    // Nothing when the bytes are no property list or its top level is not a dictionary.
    static std::optional<Dictionary> parseDictionary(std::string_view bytes);
    // Nothing when the file cannot be read whole, or as `parseDictionary`.
    static std::optional<Dictionary> readDictionary(const std::filesystem::path& file);
};

}  // namespace lirvex
