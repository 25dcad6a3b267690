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
    // or nothing when it is of another type. A key that appears twice keeps its last value in the
    // XML form and its first in the binary form. A binary string whose bytes are not what its
    // marker says (a byte above 0x7F in an ASCII string, an unpaired surrogate in a UTF-16 one)
    // is not text: as a value it reads as nothing, as a key it makes the whole list unreadable.
    using Dictionary = std::map<std::string, std::optional<std::string>>;

    // Nothing when the bytes are no property list or its top level is not a dictionary. The XML
    // form must be well-formed UTF-8.
    static std::optional<Dictionary> parseDictionary(std::string_view bytes);
    // Nothing when the file cannot be read whole (or is larger than a configuration file may be),
    // or as `parseDictionary`.
    static std::optional<Dictionary> readDictionary(const std::filesystem::path& file);
};

}  // namespace lirvex
