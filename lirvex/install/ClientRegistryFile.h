#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Reads what the installer needs from a JSON file in which a client's own program keeps its
// servers. Such a file is the client's and holds far more than servers: the program whose
// commands CodeBuddy's follow keeps every project's prompt history there, and people have such
// files of 15 MB to 100 MB. So the file is read as a stream, however large, in one pass; only the
// values at the key paths asked for are built, everything else is checked as JSON and dropped as
// it is read. What stays in memory is what is kept, a read buffer, and the longest single
// string or key of the file while it is read. Nothing is ever written. A lone surrogate escape in
// a string or key ("\ud83d" with no low half after it, a cut emoji in a saved prompt), which the
// clients' own JSON readers take, reads as U+FFFD.
namespace ClientRegistryFile {

// Member names from the root object; `anyName` stands for every name at its place.
using KeyPath = std::vector<std::string>;
inline constexpr std::string_view anyName = "*";

struct Kept {
    KeyPath path;  // the names that matched, `anyName` replaced by the actual one
    nlohmann::json value;
};

struct Refusal {
    enum class Kind {
        cannotRead,  // the file could not be opened or read
        notJSON,     // not one JSON text, or not an object at its root
        tooDeep,     // arrays and objects nested deeper than JSONReader::maximumDepth
    };
    Kind kind = Kind::notJSON;
    // The reason on its own, in the person's words ("权限不够", "字节 120 处不是合法 JSON").
    std::string reason;
};

struct Reading {
    bool missing = false;  // nothing at the path
    std::optional<Refusal> refusal;
    // In the order they end in the file. A name given twice keeps its last value, as the
    // clients' own JSON readers do; an empty file keeps nothing.
    std::vector<Kept> kept;
};

// Follows links, as the client does; refuses what is not a regular file without waiting on it.
Reading read(const std::filesystem::path& file, const std::vector<KeyPath>& wanted);

// One clause naming the file and why it could not be read: "<file> 嵌套超过 512 层，lirvex 读不了",
// "读不懂 <file>：<reason>" or "读不了 <file>：<reason>".
std::string refusalText(const std::filesystem::path& file, const Refusal& refusal);

}  // namespace ClientRegistryFile
}  // namespace lirvex
