#pragma once

#include "lirvex/shared/StableEntryPath.h"

#include <string_view>

namespace lirvex {

// Whether a command that a client's configuration names is ours. Every scope of every client asks
// here, so that an entry counts as ours the same way wherever it is kept and at every run.
namespace OurEntry {

// True when `command` leads to the shim's location (whether the shim is there or not), to what
// the shim leads to, to this very program (older installs named it when they could not make the
// shim), or to `entry`. The same path however spelled counts: through symbolic links, with "."
// and "..", with repeated slashes. A name without "/" is the person's, found on a search path
// this program does not know.
bool runs(std::string_view command, const StableEntryPath& entry);

// Whether two absolute paths name the same place, however spelled: their folders with links
// resolved and the last names alike. A link itself is not the file it leads to, so the shim and
// the program it points at are two places.
bool samePlace(std::string_view first, std::string_view second);

}  // namespace OurEntry
}  // namespace lirvex
