#pragma once

#include "lirvex/shared/BuildStamp.h"

#include "LirvexCore/platform/FileOperations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Where the install-time state lives (the hook contract, the install report, the shim folder)
// and the contract itself: which program the hooks and MCP entries are meant to run. The
// locations are read from the process environment on every call; nothing here throws but
// `openOwnFolder`.
namespace HookInstallPath {

struct Contract {
    std::string binary;   // absolute path of the program, links resolved when written
    std::string version;  // that program's version
    std::optional<BuildStamp> stamp;

    friend bool operator==(const Contract&, const Contract&) = default;
};

// LIRVEX_HOOK_CONTRACT, else "Lirvex/hook-contract.json" in the application support folder (the
// temporary folder when there is none).
std::filesystem::path contractURL();
// LIRVEX_INSTALL_REPORT, else "install-report.json" beside the contract.
std::filesystem::path installReportURL();
// LIRVEX_SHIM_DIR, else "~/.lirvex/bin".
std::filesystem::path shimDirectoryURL();
// The entry `lirvex` in the shim folder.
std::filesystem::path shimEntryURL();

// None when the file is missing or unreadable, is not a JSON object or has no string "binary".
std::optional<Contract> readContract();
// Writes {"binary","version"[,"stamp"]} compact with sorted keys, atomically, readable by this
// user only, through `writeOwnFile`. False when the write fails, with the reason in `failure`
// when given; the file is then the old one or none.
bool writeContract(const std::filesystem::path& binary, const std::string& version,
                   const std::optional<BuildStamp>& stamp, std::string* failure = nullptr);
// Writes the install report's bytes with the same care as the contract.
bool writeInstallReport(std::string_view bytes, std::string* failure = nullptr);

// Opens a folder the program keeps its own files in (the contract's, the report's, the hook's
// markers' below it). The folders above it are followed, as the person may keep the data folder
// elsewhere through a link, but a link at the folder itself is refused: another user who could
// plant one would have the program write where the link leads. Throws FileError.
FileDescriptor openOwnFolder(const std::filesystem::path& folder);
// Replaces `file` in one of those folders, atomically and readable by this user only: missing
// folders are made readable by this user only, the folder is opened with `openOwnFolder`, and a
// link at the file itself is refused. The reason, with the path, when it fails.
std::optional<std::string> writeOwnFile(const std::filesystem::path& file, std::string_view bytes);

// The notice a hook prints when the running program is not the one the contract names; none
// without a readable contract or when it names this program.
std::optional<std::string> mismatchNotice(const std::filesystem::path& executablePath);

// True when the path holds a character other than an ASCII letter, digit, "/", ".", "_", "-".
bool needsShellQuoting(std::string_view path);
// The path in single quotes, an inner single quote written as '\''.
std::string shellQuoted(std::string_view path);

}  // namespace HookInstallPath
}  // namespace lirvex
