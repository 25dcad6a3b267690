#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <functional>
#include <string>
#include <vector>

namespace lirvex {

class ManifestDrivenAdapter;

// `lirvex install | uninstall | verify`: reads the arguments, picks the flow over all clients or
// the flow for the one client named, and refuses combinations that mean nothing (status 2).
// Install and uninstall take the install turn (InstallTurn) before their first change and end with
// status 1, having changed nothing, when another one keeps it; the flows below expect it held.
struct InstallCommand {
    // `mode` is "install", "uninstall" or "verify"; 0 done, 1 failed or not ready, 2 usage.
    // `afterUninstall` runs once an uninstall has gone through, the turn still held; never when
    // the uninstall was refused.
    static int run(const std::string& mode, const std::vector<std::string>& arguments, CommandEnvironment& environment,
                   const std::function<void()>& afterUninstall = {});

    // A client named on the command line is installed even when its program was not found.
    static int installOne(const ManifestDrivenAdapter& adapter, bool json, const CommandEnvironment& environment);
    static int planOne(const ManifestDrivenAdapter& adapter, bool json, const CommandEnvironment& environment);
    static int uninstallOne(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment);
    // 0 only when the hook entries and the Skill are in place and a session of the client came
    // through a hook in the last seven days.
    static int verifyOne(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment);
};

}  // namespace lirvex
