#pragma once

#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lirvex::test {

// One file as found on disk: its bytes (a link's target for a link) and its inode.
struct FileState {
    std::string bytes;
    unsigned long long inode = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// A scratch machine for the built program: a home folder with clients of every kind, their fake
// programs (data/fake_client.py, which logs every call), the person's own configuration files
// and provider manifests, and private data, configuration and collaboration folders.
class ScratchMachine {
public:
    ScratchMachine();

    TempDir dir;
    std::filesystem::path home;

    std::filesystem::path bin() const { return dir / "bin"; }
    std::filesystem::path log() const { return dir / "calls.log"; }
    std::filesystem::path dataFolder() const { return dir / "data"; }
    std::filesystem::path shim() const { return home / ".lirvex/bin/lirvex"; }

    ProgramRun run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) const;
    // The variables `run` gives the program, with `extra` set over them.
    std::map<std::string, std::string> variablesWith(const std::map<std::string, std::string>& extra) const;
    // Every file and link below the home, data and configuration folders, the install report
    // aside (it records each run's time).
    std::map<std::string, FileState> snapshot() const;
    // The logged calls of the fake client programs, in order.
    std::vector<nlohmann::json> calls() const;
    void registerSession(const std::string& sessionID, const std::string& provider, const std::string& cwd) const;

    // The outside parsers' verdict on a file the installer wrote into: our entry exactly, and
    // every value the person had (the originals are kept under dir/originals).
    void expectMCPEntry(const std::string& format, const std::string& homeFile, const std::string& keyPath,
                        const std::string& providerID) const;
    void expectForeignHookValues(const std::string& format, const std::string& homeFile,
                                 const std::string& providerID) const;

private:
    std::map<std::string, std::string> variables() const;
    std::string original(const std::string& homeFile) const;
};

// Whatever of ours is left in the scratch machine: files and links whose path names lirvex (the
// shim, the skill files, the installer's own files), and files whose bytes name the shim.
std::vector<std::string> oursLeft(const ScratchMachine& machine);

// Runs python3 with the arguments; the output when it failed, empty when it passed.
std::string pythonFailures(const std::vector<std::string>& arguments);

}  // namespace lirvex::test
