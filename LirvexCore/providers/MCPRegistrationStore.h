#pragma once

#include "LirvexCore/providers/AgentProviderManifest.h"
#include "LirvexCore/providers/ConfigEditor.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

// The system's own MCP server entry in one agent client's configuration file: whether it is
// there and what it says, the file before and after an insertion, and inserting, updating and
// removing it, always through the text-preserving editor of the file's format. Keeps no state
// between calls: every operation opens a fresh editor on the file and reads it anew.
class MCPRegistrationStore {
public:
    struct Server {
        std::string name;     // the entry's key inside the container at the location's key path
        std::string command;  // the program the client starts
        std::vector<std::string> args;

        friend bool operator==(const Server& a, const Server& b);
    };

    struct Probe {
        struct Registered {
            std::string command;
            std::vector<std::string> args;
            friend bool operator==(const Registered& a, const Registered& b);
        };
        struct Missing {
            friend bool operator==(const Missing&, const Missing&) = default;
        };
        struct Unknown {
            friend bool operator==(const Unknown&, const Unknown&) = default;
        };
        using Case = std::variant<Registered, Missing, Unknown>;

        Case value;

        template <class C>
            requires std::is_constructible_v<Case, C&&>
        Probe(C&& c) : value(std::forward<C>(c)) {}

        friend bool operator==(const Probe&, const Probe&) = default;
    };

    enum class Status { upToDate, stale, absent };

    struct Preview {
        std::string before;  // the file's text as read
        std::string after;   // the text after an insertion or update of the entry

        bool changed() const { return before != after; }
        friend bool operator==(const Preview& a, const Preview& b);
    };

    MCPRegistrationStore(ConfigLocation location, std::filesystem::path fileURL, Server server)
        : location_(std::move(location)), fileURL_(std::move(fileURL)), server_(std::move(server)) {}

    const ConfigLocation& location() const { return location_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    const Server& server() const { return server_; }

    // Never fails: an unreadable file or entry is `Unknown`.
    Probe probe() const;
    // The whole container at the location's key path, every server in it, the system's and the
    // person's; none when the file or the container is missing. Throws ConfigEditorError where the
    // file cannot be read or understood.
    std::optional<ConfigValue> servers() const;
    // The server of that name as the file holds it; none when the file or the server is missing.
    // Throws ConfigEditorError where the file cannot be read or understood.
    std::optional<ConfigValue> server(const std::string& name) const;
    // Why the file cannot be read, in the person's words: "读不了 <file>：<system reason>" when the
    // system does not give its bytes, "读不懂 <file>：<what is wrong>" when they are not the format
    // or the servers' place in it holds something else. None when it reads, or is missing.
    std::optional<std::string> unreadableReason() const;
    // Writes nothing.
    Preview preview() const;
    // Whether the file was written; false without writing when the entry is up to date.
    bool upsert() const;
    // Whether the file was written; false when the entry was not there.
    bool remove() const;
    bool isInstalled() const;
    Status status() const;

    // The entry every operation works on: {"command": …, "args": […]} under the server's name.
    ConfigEntry entry() const;

private:
    std::unique_ptr<ConfigEditor> openEditor() const;

    ConfigLocation location_;
    std::filesystem::path fileURL_;
    Server server_;
};

}  // namespace lirvex
