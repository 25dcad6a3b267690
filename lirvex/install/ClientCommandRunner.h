#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// Runs agent clients' own programs for the installer, by argument vector and never through a
// shell. A program is waited for until it ends, not what it leaves running in the background
// (neither waited for nor stopped); one that runs longer than the time limit is stopped with what
// it started. A program never outlives the install or uninstall that started it: interrupted, the
// command ends the program and what it started, and lets the install turn go only once they are
// gone; killed outright, it takes the program itself, while what the program started lives on
// (ChildProcess::endsWithCaller).
namespace ClientCommandRunner {

// The status of a command that could not be started.
inline constexpr int notStarted = 127;
inline constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::seconds(120);
// How many characters of what a program printed reach its message.
inline constexpr std::size_t outputLimit = 2000;
// Bytes kept of the start and of the end of each stream of a program, whatever it writes: room
// for far more than `outputLimit` characters at either end, and what lies between is only counted.
inline constexpr std::size_t keptBytes = 64 * 1024;

// Runs `arguments` (element 0 the executable's path), drops what it printed and returns its exit
// status; 127 for an empty vector or a program that cannot be started.
int runClientCommand(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeLimit = defaultTimeLimit);

// How a program ended and what it said.
struct MessageRun {
    int status = notStarted;
    // Standard error, else standard output, shown as shownText has it, trimmed, on one line, kept
    // to its first 2000 characters, where programs say what went wrong; empty when it printed
    // nothing.
    std::string message;
    // True when the program ran past `timeLimit` and was stopped; `status` is then that of the kill.
    bool stopped = false;
    std::chrono::milliseconds timeLimit = defaultTimeLimit;
    // Set when the program did not run because the folder it was to run in could not be entered:
    // "无法进入文件夹 ", the folder, "：" and the system's reason.
    std::optional<std::string> folderNotEntered;
};
// Runs `arguments` as runClientCommand does, keeping what the program printed; in
// `workingDirectory` when given (one it cannot enter reads as a program that cannot be started,
// with `folderNotEntered` saying why).
MessageRun runClientCommandForMessage(const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeLimit = defaultTimeLimit,
                                      const std::optional<std::string>& workingDirectory = std::nullopt);

// A run of a program whose standard output is read as a whole, such as a listing of its servers.
struct ListingRun {
    MessageRun run;
    // Standard output as shownText has it, lines and all; none when the program wrote more than
    // was kept of it (a part of a listing cannot say what is not there) or did not start.
    std::optional<std::string> output;
};
// Runs `arguments` as runClientCommandForMessage does, keeping its standard output whole where it
// is at most 128 KiB; what it costs is bounded however much the program writes.
ListingRun runClientCommandForListing(const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeLimit = defaultTimeLimit);

// How the run ended: "退出码 " and the status, or for a program stopped at its time limit
// "超过 N 秒没有结束，已被停止" (milliseconds for a limit of no whole seconds), or for one whose
// folder could not be entered `folderNotEntered`.
std::string endingText(const MessageRun& run);
// The command words, a space and endingText, then "：" and the message when the program said
// anything: the one line that tells a person which program failed and how.
std::string failureText(std::string_view words, const MessageRun& run);

// A client's own check of a configuration file it just got.
struct VerifyRun {
    std::string executable;              // the located program
    std::vector<std::string> arguments;  // the manifest's verify command, without the program
    std::string commandName;             // first word of the failure text: the program's name
    std::map<std::string, std::string> environment;  // set over the process's own environment
};

// None when the check passed or could not be started. Otherwise the command words, " 退出码 ",
// the status, "：" and what it printed on both streams (standard output first), shown as
// shownText has it, trimmed and kept to its last 2000 characters; a check stopped at the time
// limit says so instead of giving a status.
std::optional<std::string> runVerifyCommand(const VerifyRun& run, std::chrono::milliseconds timeLimit = defaultTimeLimit);

// A program's output as it may be shown to a person: escape sequences (CSI, OSC and the other
// control strings, and every other ESC sequence, in their 7-bit and C1 forms) and control
// characters are removed, a lone ESC included. Tabs and line feeds stay; carriage returns (a CR LF
// pair as one), vertical tabs, form feeds and NEL become line feeds, as a terminal would break the
// line there.
std::string shownText(std::string_view text);

// What was kept of a program's output: pieces of its text in order, each with the number of bytes
// the program wrote just before it that were read and dropped unseen. The first piece has none.
struct KeptText {
    struct Piece {
        std::uint64_t droppedBefore = 0;
        std::string text;
    };
    std::vector<Piece> pieces;
};

// The text when it has at most `limit` characters; else "（前 N 字符已省略）…" and its last
// `limit` characters.
std::string elidedOutput(std::string_view text, std::size_t limit);
// The same for a kept text: its last `limit` characters, never reaching back past dropped bytes.
// What is left out is counted in characters as far as they were seen, and the bytes dropped
// unseen in bytes: "（前 N 字符及 M 字节已省略）…" ("N 字符" or "M 字节" alone when the other is 0).
std::string elidedOutput(const KeptText& text, std::size_t limit);
// The text when it has at most `limit` characters; else its first `limit` characters and
// "…（后 N 字符已省略）".
std::string elidedMessage(std::string_view text, std::size_t limit);
// The same for a kept text, from its start: "…（后 N 字符及 M 字节已省略）" as for elidedOutput.
std::string elidedMessage(const KeptText& text, std::size_t limit);

}  // namespace ClientCommandRunner
}  // namespace lirvex
