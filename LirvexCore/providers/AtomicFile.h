#pragma once

// Internal to the providers folder.

#include <filesystem>
#include <string_view>

namespace lirvex {

// Replaces `target` with `bytes` through a temporary file made beside it and renamed over it, so
// readers see the old content or the new, never a part. An existing target's permission bits are
// kept; a new file gets the usual mode under the process's umask. Throws
// std::filesystem::filesystem_error; on failure the target is untouched and no temporary remains.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace lirvex
