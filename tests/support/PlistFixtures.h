#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex::test {

// Property lists written by libplist, an outside judge of the core's own reader.
enum class PlistFormat { xml, binary };

// An Info.plist entry: a string, or an integer to stand for "present but not a string".
using PlistEntry = std::pair<std::string, std::variant<std::string, std::int64_t>>;
// A dictionary of these entries in `format`, written to `file` (parent folders made).
void writePlist(const std::filesystem::path& file, const std::vector<PlistEntry>& entries, PlistFormat format);

// The property list libplist reads from the XML text `xml`, written back by libplist in `format`.
// Throws std::runtime_error when libplist does not read the text.
std::string libplistBytes(std::string_view xml, PlistFormat format);

}  // namespace lirvex::test
