#pragma once

#include "lirvex/install/AgentHookStore.h"

#include "LirvexCore/providers/ConfigValue.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

class TOMLConfigEditor;

// The hook entries in a TOML configuration file: one marked [[hooks]] block per event, after the
// comment "# lirvex:hook <event>", holding event, command and timeout. Every change goes through
// the text-preserving editor, so comments, layout and foreign tables stay byte for byte. After a
// write the client may be asked whether it accepts the file; when it does not, the old bytes go
// back.
class TOMLHooksStore final : public AgentHookStore {
public:
    // None: the client accepts the file; a text: its complaint.
    using Validator = std::function<std::optional<std::string>(const std::filesystem::path& configURL)>;

    struct OwnedBlock {
        std::string event;
        ConfigValue value;  // members in file order
        friend bool operator==(const OwnedBlock&, const OwnedBlock&) = default;
    };

    TOMLHooksStore(std::filesystem::path configURL, std::vector<std::string> events, std::string command,
                   int timeoutSeconds, std::vector<std::string> ownedSuffixes, Validator validator = {})
        : configURL_(std::move(configURL)), events_(std::move(events)), command_(std::move(command)),
          timeoutSeconds_(timeoutSeconds), ownedSuffixes_(std::move(ownedSuffixes)), validator_(std::move(validator)) {}

    bool install() const override;
    bool remove() const override;
    bool hasOwnedEntries() const override;
    MCPRegistrationStore::Status status() const override;
    std::string location() const override { return configURL_.string(); }

    const std::filesystem::path& configURL() const { return configURL_; }
    const std::vector<std::string>& events() const { return events_; }
    const std::string& command() const { return command_; }
    int timeoutSeconds() const { return timeoutSeconds_; }
    const std::vector<std::string>& ownedSuffixes() const { return ownedSuffixes_; }
    const Validator& validator() const { return validator_; }

    // The entry every editor call of an event uses: [[hooks]] marked "lirvex:hook", with event,
    // command and timeout in this order.
    ConfigEntry entry(const std::string& event) const;

private:
    std::vector<OwnedBlock> ownedBlocks(const TOMLConfigEditor& editor) const;
    bool isCurrent(const OwnedBlock& block) const;
    void writeVerified(TOMLConfigEditor& editor) const;

    std::filesystem::path configURL_;
    std::vector<std::string> events_;
    std::string command_;
    int timeoutSeconds_;
    std::vector<std::string> ownedSuffixes_;
    Validator validator_;
};

}  // namespace lirvex
