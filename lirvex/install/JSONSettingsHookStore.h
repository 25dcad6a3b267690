#pragma once

#include "lirvex/install/AgentHookStore.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace lirvex {

// The hook entries in a JSON settings file: under "hooks"."<event>", groups {"hooks": [hook
// objects]}, one group {"hooks": [{"type": "command", "command": …, "timeout": …}]} of ours per
// event. A write re-serialises the whole file (sorted keys, indented, "/" as "\/"): every foreign
// value survives, each number spelled as it was, but not the layout. A file that is not strict
// JSON or gives a key twice in one object is refused, as the rewrite could not keep it.
class JSONSettingsHookStore final : public AgentHookStore {
public:
    JSONSettingsHookStore(std::filesystem::path settingsURL, std::vector<std::string> events, std::string command,
                          int timeoutSeconds, std::vector<std::string> ownedSuffixes)
        : settingsURL_(std::move(settingsURL)), events_(std::move(events)), command_(std::move(command)),
          timeoutSeconds_(timeoutSeconds), ownedSuffixes_(std::move(ownedSuffixes)) {}

    bool install() const override;
    bool remove() const override;
    bool hasOwnedEntries() const override;
    MCPRegistrationStore::Status status() const override;
    std::string location() const override { return settingsURL_.string(); }

    const std::filesystem::path& settingsURL() const { return settingsURL_; }
    const std::vector<std::string>& events() const { return events_; }
    const std::string& command() const { return command_; }
    int timeoutSeconds() const { return timeoutSeconds_; }
    const std::vector<std::string>& ownedSuffixes() const { return ownedSuffixes_; }

private:
    nlohmann::json readSettings() const;
    nlohmann::json hooksOf(const nlohmann::json& settings) const;
    nlohmann::json groupsOf(const nlohmann::json& hooks, const std::string& event) const;
    bool isOwned(const nlohmann::json& hook) const;
    bool isCurrent(const nlohmann::json& hook) const;
    void write(const nlohmann::json& settings) const;

    std::filesystem::path settingsURL_;
    std::vector<std::string> events_;
    std::string command_;
    int timeoutSeconds_;
    std::vector<std::string> ownedSuffixes_;
};

}  // namespace lirvex
