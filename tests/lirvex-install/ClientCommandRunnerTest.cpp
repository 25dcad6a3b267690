#include "lirvex/install/ClientCommandRunner.h"
#include "LirvexCore/platform/FileOperations.h"
#include "tests/lirvex-install/InstallTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using namespace std::chrono_literals;
using ClientCommandRunner::elidedMessage;
using ClientCommandRunner::elidedOutput;
using ClientCommandRunner::KeptText;
using ClientCommandRunner::runClientCommand;
using ClientCommandRunner::runVerifyCommand;
using ClientCommandRunner::shownText;
using test::TempDir;

// A client's program stand-in: a shell script with the given body.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto file = dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file.string();
}

TEST(ClientCommandRunner, ClientCommandExitStatuses) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases{
        {"empty vector", {}, 127},
        {"no such program", {(dir / "missing").string()}, 127},
        {"a bare name is not looked up on the search path", {"true"}, 127},
        {"not executable", {dir.write("plain", "echo hi\n").string()}, 127},
        {"success", {"/bin/sh", "-c", "exit 0"}, 0},
        {"exit status", {script(dir, "three", "exit 3")}, 3},
        {"arguments reach the program unchanged", {"/bin/sh", "-c", "test \"$1\" = 'a b;$(x)' || exit 9", "sh", "a b;$(x)"}, 0},
        {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
        {"much output to discarded streams", {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runClientCommand(c.arguments), c.status) << c.name;
    }
}

TEST(ClientCommandRunner, ClientCommandPastItsLimitIsStopped) {
    EXPECT_EQ(runClientCommand({"/bin/sh", "-c", "sleep 1000 & wait"}, 200ms), 128 + 9);
}

// The one line a person reads about a client program that failed: which command, how it ended
// (its exit code, or that it ran too long and was stopped), and what it said, from its start.
TEST(ClientCommandRunner, FailureTextSaysHowTheProgramEnded) {
    TempDir dir;
    const std::string words = "codebuddy mcp remove lirvex";
    struct Case {
        const char* name;
        std::string body;
        std::chrono::milliseconds timeLimit;
        std::string text;
    };
    const std::vector<Case> cases{
        {"exit code and what it said", "echo 'No MCP server found with name: lirvex' >&2; exit 1", 60s,
         words + " 退出码 1：No MCP server found with name: lirvex"},
        {"exit code alone when it said nothing", "exit 3", 60s, words + " 退出码 3"},
        {"stopped at the limit", "exec sleep 1000", 1s, words + " 超过 1 秒没有结束，已被停止"},
        {"stopped at a limit of no whole seconds", "exec sleep 1000", 1500ms,
         words + " 超过 1500 毫秒没有结束，已被停止"},
        {"a long message keeps its first line", "echo 'error: first line' >&2; head -c 3000 /dev/zero | tr '\\0' x >&2; exit 2",
         60s, words + " 退出码 2：error: first line " + std::string(1982, 'x') + "…（后 1018 字符已省略）"},
        {"colours and controls are not shown",
         "printf '\\033[1;31mError:\\033[0m it is \\033]8;;https://x.test\\033\\\\locked\\033]8;;\\033\\\\\\a\\r\\n\\tby\\033[K "
         "another\\033\\n' >&2; exit 1",
         60s, words + " 退出码 1：Error: it is locked by another"},
        // Of 20 MB only the start and the end are kept: the characters seen are counted, and the
        // bytes dropped unseen (20,000,000 less 64 KiB at each end) are given as bytes.
        {"a stream far longer than what is kept", "head -c 20000000 /dev/zero | tr '\\0' x >&2; exit 2", 60s,
         words + " 退出码 2：" + std::string(2000, 'x') + "…（后 129072 字符及 19868928 字节已省略）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = ClientCommandRunner::runClientCommandForMessage({script(dir, "client", c.body)}, c.timeLimit);
        EXPECT_EQ(ClientCommandRunner::failureText(words, run), c.text);
    }
}

TEST(ClientCommandRunner, VerifyTexts) {
    TempDir dir;
    const std::string big(300000, 'a');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"exit 0 after printing errors", "echo 'error: none' >&2; exit 0", std::nullopt},
        {"only standard error", "echo 'bad key' >&2; exit 2", "codex doctor --quiet 退出码 2：bad key"},
        {"standard output first", "echo out; echo err >&2; exit 1", "codex doctor --quiet 退出码 1：out\nerr"},
        {"trimmed at both ends", "printf '\\n  \\t line \\n\\n'; exit 4", "codex doctor --quiet 退出码 4：line"},
        {"nothing printed", "exit 5", "codex doctor --quiet 退出码 5："},
        {"not UTF-8", "printf 'a\\377b'; exit 1", "codex doctor --quiet 退出码 1：a\xEF\xBF\xBD" "b"},
        // Far more than a pipe holds on both streams: neither may stall the child. Of each stream
        // 64 KiB are kept at either end; the 168,928 bytes between them are dropped unseen.
        {"both pipes beyond their buffers",
         "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 1",
         "codex doctor --quiet 退出码 1：（前 260144 字符及 337856 字节已省略）…" + std::string(2000, 'b')},
        {"colours and controls are not shown, its lines kept",
         "printf '\\033[32mok\\033[m\\tdone\\r\\n\\033]0;title\\007\\033(Bnext\\rline\\000\\n'; exit 1",
         "codex doctor --quiet 退出码 1：ok\tdone\nnext\nline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = script(dir, "check", c.body);
        EXPECT_EQ(runVerifyCommand({program, {"doctor", "--quiet"}, "codex", {}}), c.text);
    }
}

// A folder the program cannot start in is named with the system's reason, not taken for a program
// that ran and exited with 127; a program that is not there still reads as one.
TEST(ClientCommandRunner, AFolderThatCannotBeEnteredIsNamed) {
    TempDir dir;
    const std::string words = "codebuddy mcp remove --scope local lirvex";
    const std::string missing = (dir / "gone").string();
    const std::string file = dir.write("plain", "text").string();
    struct Case {
        const char* name;
        std::string program;
        std::string folder;
        std::string text;
    };
    const std::vector<Case> cases{
        {"not there", "/bin/true", missing,
         words + " 无法进入文件夹 " + missing + "：" + FileOperations::errorDescription(ENOENT)},
        {"a file", "/bin/true", file, words + " 无法进入文件夹 " + file + "：" + FileOperations::errorDescription(ENOTDIR)},
        {"the program not there", (dir / "missing").string(), dir.path().string(), words + " 退出码 127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = ClientCommandRunner::runClientCommandForMessage({c.program}, 60s, c.folder);
        EXPECT_EQ(run.status, 127);
        EXPECT_EQ(ClientCommandRunner::failureText(words, run), c.text);
    }
}

// What a client program printed reaches a person's terminal without what would steer it: colours,
// titles, links, cursor moves and the other controls go; the text and its tabs and line breaks stay.
TEST(ClientCommandRunner, ShownTextHasNoEscapeSequencesOrControls) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"colours", "\x1b[1;31mError\x1b[0m: x", "Error: x"},
        {"a cursor move with intermediates", "a\x1b[2 qb\x1b[?25lc", "abc"},
        {"a title ended by BEL", "\x1b]0;title\x07text", "text"},
        {"a link ended by ESC \\", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"a device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
        {"a title never ended", "text\x1b]0;title", "text"},
        {"other ESC sequences", "\x1b(Ba\x1b" "7b\x1b=c\x1b" "c", "abc"},
        {"a lone ESC", "a\x1b\x01" "b\x1b", "ab"},
        {"C1 controls", "\xc2\x9b" "31mred\xc2\x9d" "0;t\xc2\x9c!\xc2\x90x\xc2\x9c\xc2\x84", "red!"},
        {"other C0 controls and DEL", std::string("a\0b\x07" "c\x08" "d\x7f" "e", 9), "abcde"},
        {"tabs and line feeds stay", "a\tb\nc", "a\tb\nc"},
        {"carriage returns, vertical tabs, form feeds and NEL break the line", "a\r\nb\rc\vd\fe\xc2\x85" "f",
         "a\nb\nc\nd\ne\nf"},
        {"other text stays", "中文 \xc2\xa0é ✓ \xff", "中文 \xc2\xa0é ✓ \xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shownText(c.text), c.shown) << c.name;
    }
}

// Where bytes were dropped unseen, the text shown stops there, and what is left out is counted in
// characters as far as they were seen and in bytes beyond.
TEST(ClientCommandRunner, ElidedKeptTextNeverReachesPastDroppedBytes) {
    struct Case {
        const char* name;
        KeptText text;
        std::string message;
        std::string output;
    };
    const std::vector<Case> cases{
        {"all seen", {{{0, "abcdef"}}}, "abcd…（后 2 字符已省略）", "（前 2 字符已省略）…cdef"},
        {"dropped between", {{{0, "ab"}, {7, "xyz"}}}, "ab…（后 3 字符及 7 字节已省略）", "（前 2 字符及 7 字节已省略）…xyz"},
        {"dropped just past what is shown", {{{0, "abcd"}, {9, "wxyz"}}}, "abcd…（后 4 字符及 9 字节已省略）",
         "（前 4 字符及 9 字节已省略）…wxyz"},
        {"longer ends", {{{0, "abcdef"}, {5, "uvwxyz"}}}, "abcd…（后 8 字符及 5 字节已省略）",
         "（前 8 字符及 5 字节已省略）…wxyz"},
        {"only bytes left out", {{{0, ""}, {3, ""}}}, "…（后 3 字节已省略）", "（前 3 字节已省略）…"},
        {"three pieces", {{{0, "a"}, {1, "b"}, {2, "c"}}}, "a…（后 2 字符及 3 字节已省略）", "（前 2 字符及 3 字节已省略）…c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClientCommandRunner::elidedMessage(c.text, 4), c.message);
        EXPECT_EQ(ClientCommandRunner::elidedOutput(c.text, 4), c.output);
    }
}

TEST(ClientCommandRunner, VerifyThatCannotStartGivesNoText) {
    TempDir dir;
    EXPECT_EQ(runVerifyCommand({(dir / "missing").string(), {"doctor"}, "codex", {}}), std::nullopt);
}

TEST(ClientCommandRunner, VerifyEnvironmentOverridesTheProcessOne) {
    TempDir dir;
    test::ScopedVariables variables;
    variables.set("KIMI_CODE_HOME", "/old/home");
    variables.set("LIRVEX_INSTALL_PROBE", "kept");
    auto program = script(dir, "check", "echo \"$KIMI_CODE_HOME $LIRVEX_INSTALL_PROBE\"; exit 1");
    EXPECT_EQ(runVerifyCommand({program, {"doctor"}, "kimi-code", {{"KIMI_CODE_HOME", "/new/home"}}}),
              "kimi-code doctor 退出码 1：/new/home kept");
}

TEST(ClientCommandRunner, VerifyPastItsLimitSaysItWasStopped) {
    TempDir dir;
    auto program = script(dir, "check", "echo partial; sleep 1000 & wait");
    EXPECT_EQ(runVerifyCommand({program, {"doctor"}, "codex", {}}, 300ms),
              "codex doctor 超过 300 毫秒没有结束，已被停止：partial");
    auto quiet = script(dir, "quiet", "exec sleep 1000");
    EXPECT_EQ(runVerifyCommand({quiet, {}, "codex", {}}, 1s), "codex 超过 1 秒没有结束，已被停止");
}

TEST(ClientCommandRunner, ElidedMessageKeepsTheFirstCharacters) {
    const std::string head(2000, 'a');
    EXPECT_EQ(elidedMessage(head + std::string(500, 'y'), 2000), head + "…（后 500 字符已省略）");
    EXPECT_EQ(elidedMessage(head, 2000), head);
    EXPECT_EQ(elidedMessage("", 2000), "");
    // Characters are grapheme clusters: a thumb with its skin tone and an e with its accent are one each.
    EXPECT_EQ(elidedMessage("\U0001F44D\U0001F3FDe\u0301ab", 2), "\U0001F44D\U0001F3FDe\u0301…（后 2 字符已省略）");
}

TEST(ClientCommandRunner, ElidedOutputKeepsTheLastCharacters) {
    const std::string tail(2000, 'z');
    EXPECT_EQ(elidedOutput(std::string(500, 'y') + tail, 2000), "（前 500 字符已省略）…" + tail);
    EXPECT_EQ(elidedOutput(tail, 2000), tail);
    EXPECT_EQ(elidedOutput("", 2000), "");
    // Characters are grapheme clusters: a thumb with its skin tone and an e with its accent are one each.
    EXPECT_EQ(elidedOutput("ab\U0001F44D\U0001F3FDe\u0301", 2), "（前 2 字符已省略）…\U0001F44D\U0001F3FDe\u0301");
    EXPECT_EQ(elidedOutput("e\u0301\u00e9", 2), "e\u0301\u00e9");
}

}  // namespace
}  // namespace lirvex
