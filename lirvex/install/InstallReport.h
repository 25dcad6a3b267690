#pragma once

#include "LirvexCore/providers/ProviderItemStatus.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {

// Where one agent client stands after the installer looked at it.
struct ClientReport {
    std::string id;
    std::string title;
    bool detected = false;
    std::optional<std::string> binary;
    bool applied = false;
    ProviderItemStatus mcp = ProviderItemStatus::unknown;
    ProviderItemStatus skill = ProviderItemStatus::unknown;
    ProviderItemStatus hook = ProviderItemStatus::unknown;
    std::vector<std::string> residualSteps;
    std::vector<std::string> errors;
    // Whether a session of the client was seen lately; none when not asked or not knowable.
    std::optional<bool> hookActivated;
    bool ready = false;
    std::string family = "adapter";  // "adapter", "generic" (MCP only) or "catalog"
    std::vector<std::string> regions{"global", "cn"};

    // Detected, applied, without errors, and no item in a blocking state.
    void updateReady();

    friend bool operator==(const ClientReport&, const ClientReport&) = default;
};

// The installer's record of every client, kept in install-report.json.
struct InstallReport {
    int schema = 1;
    std::string generatedAt;
    std::string entry;
    bool entryIsShim = false;
    std::vector<ClientReport> clients;
    std::vector<std::string> errors;
    bool ready = false;
    int detectedCount = 0;

    // A fresh report stamped with `now` (seconds since 1970); not ready until updateReady().
    static InstallReport make(std::string entry, bool entryIsShim, std::vector<ClientReport> clients,
                              const std::optional<std::string>& error, double now);

    // Counts the detected clients; ready when there is no report-level error and every detected
    // client is ready.
    void updateReady();

    // The stored report (when it reads as schema 1) with these lines put in the place of the
    // lines of the same id, or appended; otherwise a fresh report of these lines alone.
    static InstallReport merged(const std::filesystem::path& file, const std::string& entry, bool entryIsShim,
                                const std::vector<ClientReport>& clients, const std::optional<std::string>& error,
                                double now);

    // Pretty, sorted keys, snake_case, "/" escaped.
    std::string encoded() const;
    // None when the text is not a complete report.
    static std::optional<InstallReport> decoded(std::string_view text);
    // Writes the file where the install state lives, atomically. The reason when it fails, for
    // the person to see; the command's result stands (the report is a record, not a result).
    std::optional<std::string> save() const;
    // The person's summary, each line ending in a newline.
    std::string text(const std::filesystem::path& file) const;

    friend bool operator==(const InstallReport&, const InstallReport&) = default;
};

void to_json(nlohmann::json& out, const ClientReport& value);
void from_json(const nlohmann::json& in, ClientReport& value);
void to_json(nlohmann::json& out, const InstallReport& value);
void from_json(const nlohmann::json& in, InstallReport& value);

}  // namespace lirvex
