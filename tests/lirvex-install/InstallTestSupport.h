#pragma once

#include "lirvex/install/AgentHookStore.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex::test {

// A hand-written fixture under this folder's data/.
std::string fixture(const std::string& name);
std::filesystem::path fixturePath(const std::string& name);

// Runs the standard library's JSON or TOML parser over each (before, after) pair: every after
// must parse and, owned hook entries aside, hold the values of its before ("-" for none). The
// failures, one per line; none when all hold. Nothing when python3 is not there.
std::optional<std::string> foreignValueFailures(const std::string& format, const std::vector<std::string>& suffixes,
                                                const std::vector<std::pair<std::string, std::string>>& pairs);

enum class HookOperation { install, remove };

// One hook file before and after one store operation, both hand-written fixtures in data/<format>/.
struct GoldenCase {
    const char* name;
    std::optional<std::string> input;  // a fixture name; none: no file; "": an empty file
    HookOperation operation;
    bool changed;        // what the operation returns
    const char* output;  // the fixture the file must equal afterwards
    MCPRegistrationStore::Status before;
    std::optional<std::string> entryCommand = std::nullopt;  // none: the store's usual command
};

using HookStoreFactory = std::function<std::unique_ptr<AgentHookStore>(const std::filesystem::path& file,
                                                                       const std::optional<std::string>& entryCommand)>;

// Runs every case on a file named `fileName` in a folder that does not exist yet, checks the
// status before and after and the bytes written, then has the outside parser check them all.
void expectGoldenFiles(const std::string& format, const std::string& fileName, const std::vector<std::string>& suffixes,
                       const std::vector<GoldenCase>& cases, const HookStoreFactory& makeStore);

// The file's modification time in nanoseconds, or -1 when it is missing.
long long modificationTime(const std::filesystem::path& file);

}  // namespace lirvex::test
