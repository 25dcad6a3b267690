#pragma once

#include "LirvexCore/providers/MCPRegistrationStore.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The entries the program keeps in one agent client's hook configuration file: installing them,
// recognising them again (older forms too), telling whether they are current, and removing them,
// while everything else in the file is left alone. Every operation reads the file afresh and
// writes at most once; a file of an unexpected shape is refused and never rewritten.
class AgentHookStore {
public:
    virtual ~AgentHookStore() = default;

    // True when the file was changed and written.
    virtual bool install() const = 0;
    // True when entries of ours were found and removed.
    virtual bool remove() const = 0;
    virtual bool hasOwnedEntries() const = 0;
    virtual MCPRegistrationStore::Status status() const = 0;
    // The file's path.
    virtual std::string location() const = 0;
};

// A refusal of a hook store, in the error domain "lirvex": code 1 a file that is no JSON object
// (not strict JSON, a key given twice, another kind of root), 2 a wrong shape or a marked block that cannot be trusted, 3 a write the client's check
// rejected. The message is what callers print.
class HookStoreError : public std::runtime_error {
public:
    HookStoreError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

    static constexpr std::string_view domain = "lirvex";
    int code() const { return code_; }
    std::string userMessage() const { return what(); }

private:
    int code_;
};

// The command a hook entry runs: the entry path, " hook ", the client's id. A path with anything
// outside [A-Za-z0-9/._+-] (a home folder with a space) is single-quoted, or the client's shell
// would split it; both forms end the same way, so either is recognised as ours.
std::string hookCommand(std::string_view entryPath, std::string_view providerID);
// " hook <id>" first, then the client's older endings.
std::vector<std::string> ownedHookSuffixes(std::string_view providerID, const std::vector<std::string>& legacySuffixes);
// Whether `command` ends with one of `suffixes` (plain, case-sensitive).
bool hasOwnedSuffix(std::string_view command, const std::vector<std::string>& suffixes);

}  // namespace lirvex
