#pragma once

#include "LirvexCore/platform/FileOperations.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace lirvex {

// One install or uninstall at a time. A command that changes anything (a client's files, the
// record of created files, the shim folder, the contract or the report) takes the turn once, before
// its first change, and keeps it until it ends; nothing it does after that waits for another
// install. The turn is a lock on the folder of the record of created files, so an install stopped
// with Ctrl-Z holds up the next one for `wait` only, after which that one ends having changed
// nothing. The commands that only read (doctor, hook, verify, --plan) never take it.
//
// The lock goes with the process, however it ends. The folder is opened close-on-exec, so a client
// command the install runs never keeps it.
class InstallTurn {
public:
    // How long a command waits for another install or uninstall to end.
    static constexpr std::chrono::milliseconds wait{5000};

    // The folder whose lock is the turn: the one that holds the record of created files and the
    // install report.
    static std::filesystem::path folder();

    // Takes the turn, waiting up to `wait`. Where the folder cannot be made or locked (a
    // filesystem without locks) the command goes ahead without it, as well as it can: the turn is
    // then not held, but neither `busy`.
    InstallTurn();
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;

    // Another process still held the turn when the wait was over; the command must change nothing.
    bool busy() const { return busy_; }
    // The line saying who holds the turn and that nothing was changed, without prefix or newline.
    std::string busyMessage() const;

private:
    FileDescriptor folder_;
    bool busy_ = false;
    // For `busy`: the process holding the turn, when the system tells.
    std::optional<pid_t> holder_;
};

}  // namespace lirvex
