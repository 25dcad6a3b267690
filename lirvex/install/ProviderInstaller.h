#pragma once

#include "lirvex/install/InstallReport.h"
#include "lirvex/install/ManifestDrivenAdapter.h"
#include "lirvex/shared/CommandEnvironment.h"
#include "lirvex/shared/StableEntryPath.h"

#include "LirvexCore/collab-store/CollabRecords.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lirvex {

// Puts the program's integration into every agent client on the machine, takes it out again,
// keeps the stable entry (the shim link and the hook contract) in step and records the outcome
// in the install report. Progress goes to standard output, "lirvex: " lines to standard error.
// Whatever writes expects the caller to hold the install turn (InstallTurn).
namespace ProviderInstaller {

// Progress and note lines are printed only while this holds; the JSON forms clear it first.
extern bool verbose;

// The five lines for clients that cannot be connected in one step; no final newline.
extern const std::string_view agentsFallbackText;

// Prints an adapter's progress lines while `verbose` holds.
ManifestDrivenAdapter::Progress progressPrinter(const CommandEnvironment& environment);
// The shim when it is usable, else this program's own resolved path.
StableEntryPath currentEntry(const CommandEnvironment& environment);
// What a plan shows: always the shim, whether it exists yet or not.
StableEntryPath planEntry();
struct StableEntryOutcome {
    // The warning, also written to standard error, when the link cannot be made.
    std::optional<std::string> warning;
};
// Links the shim to this program and writes the hook contract (neither is touched when already
// current).
StableEntryOutcome ensureStableEntry(const CommandEnvironment& environment);

std::vector<std::string> regionNames(const std::set<ProviderRegion>& regions);
// The line of a client before anything is installed: detection only.
ClientReport clientReport(const ManifestDrivenAdapter& adapter);
// The sessions seen in the last seven days, most recent first; none without a database, empty
// when they cannot be read.
std::optional<std::vector<CollabSessionRow>> recentSessions(const CommandEnvironment& environment);
// Whether a session of this client was seen in the last seven days; none without a database.
std::optional<bool> hookActivated(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment);
// Plans and applies the three items, prints the notes, reports and records the errors.
void install(const ManifestDrivenAdapter& adapter, const StableEntryPath& entry, ClientReport& line,
             const CommandEnvironment& environment);
// Copies the check of the client's items into its line, then its readiness.
void completeLine(const ManifestDrivenAdapter& adapter, const StableEntryPath& entry, ClientReport& line,
                  const CommandEnvironment& environment);
// Merges the client's current state into the stored report, after an uninstall.
void refreshReport(const ManifestDrivenAdapter& adapter, const CommandEnvironment& environment);
ClientReport catalogReport(const AgentProviderManifest& manifest, bool json, const CommandEnvironment& environment);
std::vector<ClientReport> catalogReports(bool json, const CommandEnvironment& environment);

InstallReport mergedReport(const StableEntryPath& entry, const std::vector<ClientReport>& clients,
                           const std::optional<std::string>& error, const CommandEnvironment& environment);
void printReportJSON(const InstallReport& report, const CommandEnvironment& environment);
void printReport(const InstallReport& report, const CommandEnvironment& environment);

// 1 when a detected client is not ready (or the entry could not be made stable), else 0.
int installAll(bool json, const CommandEnvironment& environment);
// 1 when a client could not be cleaned (the shim then stays), or when a client's file could not
// be read to tell whether it still runs the shim; else 0.
int uninstallAll(const CommandEnvironment& environment);
// Removes the shim, the contract and the report once no client can run the entry any more, and
// says so. False when a client's file could not be read to tell, or the shim could not be
// removed: the shim stays, with one line on standard error naming the file and why. An entry of
// any name that a person keeps and that still runs the shim keeps it too, each named in a line.
bool cleanUpIfUnused(const CommandEnvironment& environment);
// The same over these adapters, which may remember what they read.
bool cleanUpIfUnused(const CommandEnvironment& environment, const std::vector<ManifestDrivenAdapter>& adapters);
// Removes the temporaries that killed runs left beside the shim, the contract, the report and the
// record of created files, except those a live writer holds.
void removeOwnStaleTemporaries();

// Shows what an install would do and changes nothing; always 0.
int planAll(bool json, const CommandEnvironment& environment);
void renderPlan(const ClientReport& line, const ProviderPlan& plan, const CommandEnvironment& environment);
struct PlanItem {
    ClientReport line;
    std::optional<ProviderPlan> plan;  // none for clients not detected and catalog lines
};
void planJSON(const std::vector<PlanItem>& items, const StableEntryPath& entry, const CommandEnvironment& environment);

// The MCP entry to paste into a client outside the catalog, and the Skill file when a folder
// for it is given; 1 when the shim could not be made.
int printGenericSnippet(const std::optional<std::string>& skillRoot, const CommandEnvironment& environment);
// The snippet line for an entry path, the path written as a JSON string.
std::string genericSnippet(const std::string& entryPath);

}  // namespace ProviderInstaller
}  // namespace lirvex
