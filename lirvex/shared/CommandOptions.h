#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

struct CollabSessionRow;

// The value after the first occurrence of the option, unless that is the last argument or
// another option ("--…"); later occurrences are not looked at.
std::optional<std::string> optionValue(std::string_view name, const std::vector<std::string>& arguments);
// The value after every occurrence that has one, in order.
std::vector<std::string> optionValues(std::string_view name, const std::vector<std::string>& arguments);
// Whether the flag stands anywhere among the arguments.
bool hasFlag(std::string_view flag, const std::vector<std::string>& arguments);
// The items with the separator between them.
std::string joined(const std::vector<std::string>& items, std::string_view separator);
// The pieces between separators, empty ones dropped.
std::vector<std::string> nonEmptyPieces(std::string_view text, char separator);
// The lines joined by line breaks, with none after the last.
std::string joinedLines(const std::vector<std::string>& lines);
// The first argument in an even position (0, 2, 4, …) that is not an option.
std::optional<std::string> firstPositional(const std::vector<std::string>& arguments);

// $LIRVEX_COLLAB_STORE_DIR (empty counts as unset, "~" is the home folder), else the store's
// default folder.
std::filesystem::path collabStoreDirectoryURL(const CommandEnvironment& environment);

// With a recorded process and start time: that process still runs and started within a second
// of the recorded time. Without: what the ledger says.
bool sessionIsAlive(const CollabSessionRow& row);

}  // namespace lirvex
