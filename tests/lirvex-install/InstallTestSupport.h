#pragma once

#include "tests/support/TempDir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex::test {

// A hand-written fixture under this folder's data/.
std::string fixture(const std::string& name);
std::filesystem::path fixturePath(const std::string& name);

// Runs the standard library's JSON or TOML parser over each (before, after) pair: every after
// must parse and, owned hook entries aside, hold the values of its before ("-" for none). The
// failures, one per line; none when all hold. Nothing when python3 is not there.
std::optional<std::string> foreignValueFailures(const std::string& format, const std::vector<std::string>& suffixes,
                                                const std::vector<std::pair<std::string, std::string>>& pairs);

// The file's modification time in nanoseconds, or -1 when it is missing.
long long modificationTime(const std::filesystem::path& file);

}  // namespace lirvex::test
