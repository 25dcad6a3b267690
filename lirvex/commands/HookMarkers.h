#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Small files beside the hook contract that remember, across the one-event hook processes, two
// facts about an agent session: that it was given the session contract, and that it was told
// about external changes. Only a file's existence counts; no operation reports a failure, so a
// marker that cannot be written only means the fact is offered again next time. A marker is
// written with the file layer's atomic replacement (`FileIO::replace`).
class HookMarkers {
public:
    // The folder of the hook contract: that of $LIRVEX_HOOK_CONTRACT when set, else the
    // Application Support "Lirvex" folder.
    static std::filesystem::path contractDirectory(const CommandEnvironment& environment);

    // The session id percent-encoded so that only letters, marks and digits stay as they are;
    // nothing when the name would be too long for a file name.
    static std::optional<std::string> escapedSessionID(std::string_view sessionID);

    // Removes from the marker folders below `contractDirectory` the temporary files that hooks
    // killed while writing a marker left there, those of earlier versions included; a live
    // writer's temporary stays. Opens the folders as the markers do, never through a link.
    // Best effort: never throws, and returns how many files it removed.
    static std::size_t removeStaleTemporaries(const std::filesystem::path& contractDirectory);

    // `now` gives the moment written into a marker, in seconds since 1970.
    HookMarkers(std::filesystem::path directory, std::function<double()> now);

    // Nothing when the provider or the session cannot name a file.
    std::optional<std::filesystem::path> sessionMarkerURL(const std::string& providerID,
                                                          const std::string& sessionID) const;
    std::optional<std::filesystem::path> externalChangeMarkerURL(const std::string& providerID,
                                                                 const std::string& sessionID) const;

    // Without a session (none or empty) a marker counts as present: nothing that waits for its
    // absence is done.
    bool sessionMarkerExists(const std::string& providerID, const std::optional<std::string>& sessionID) const;
    bool externalChangeMarkerExists(const std::string& providerID, const std::optional<std::string>& sessionID) const;
    void writeSessionMarker(const std::string& providerID, const std::optional<std::string>& sessionID) const;
    void writeExternalChangeMarker(const std::string& providerID, const std::optional<std::string>& sessionID) const;

private:
    std::optional<std::filesystem::path> markerURL(std::string_view kind, const std::string& providerID,
                                                   const std::string& sessionID) const;
    bool exists(std::string_view kind, const std::string& providerID,
                const std::optional<std::string>& sessionID) const;
    void write(std::string_view kind, const std::string& providerID, const std::optional<std::string>& sessionID) const;

    std::filesystem::path directory_;
    std::function<double()> now_;
};

}  // namespace lirvex
