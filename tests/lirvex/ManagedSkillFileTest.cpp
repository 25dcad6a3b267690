/*
 * Tests ManagedSkillFile. It parses a skill file's front matter and decides whether the text
 * belongs to the program, either as the current rendering or by name with the marker or a known
 * description. It also compares text with the rendering while ignoring edge newlines. Writing goes
 * through temporary files and refuses to overwrite or remove a person's file. Removal takes the
 * file, the temporaries of dead writes and a folder left empty. Failures are injected by swapping
 * FileSystemCalls in through ScopedFileSystemCalls, and crashes by killing a child process
 * mid-write with exitCodeInChild.
 */
#include "lirvex/shared/ManagedSkillFile.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using FrontMatter = std::map<std::string, std::string>;

// The line whose presence, together with the name lirvex, marks a file as the program's own.
const std::string marker = "<!-- managed-by: lirvex -->";
// A refusal's user message is the file path followed by this text.
const std::string refusalTail = " 已有非 Lirvex 内容，拒绝覆盖或删除";

// The current skill text for a default manifest, used as the program's own content.
std::string rendering() { return CollabProtocol::renderSkill(AgentProviderManifest{}).content; }

// directory_iterator throws on a missing folder, so callers only list folders known to exist.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A skill text of the program's own shape, small enough to read at a glance.
const std::string newSkill =
    "---\nname: lirvex\ndescription: 与 Lirvex 协作：新的说明\n---\n<!-- managed-by: lirvex -->\n\n# 新正文";

// Files a person may keep in the folder that are not the program's own.
struct PersonFile {
    const char* what;
    std::string text;
};
// Each text fails ownership for a different reason: no front matter, an unknown description
// without the marker, front matter not on the first line, a carriage return in the opening line,
// or the marker under another name.
const std::vector<PersonFile> personFiles = {
    {"no front matter", "# 我的技能\n\n自己写的说明。\n"},
    {"name lirvex, no marker, unknown description",
     "---\nname: lirvex\ndescription: 我自己写的 Lirvex 用法\n---\n\n# 我的 Lirvex 笔记\n"},
    {"front matter on the second line", "\n---\nname: lirvex\n---\n<!-- managed-by: lirvex -->\n\n正文\n"},
    {"front matter with carriage returns", "---\r\nname: lirvex\r\n---\r\n<!-- managed-by: lirvex -->\r\n"},
    {"another name with the marker", "---\nname: notes\n---\n<!-- managed-by: lirvex -->\n"},
};

// Front matter exists only when the text starts exactly with "---\n" and a later line is exactly
// "---", ended by a newline or the end of text. Each line splits at its first colon, and only
// spaces and tabs are trimmed, so a carriage return stays in the value. Lines without a colon are
// skipped, and a repeated key keeps its last value. An empty block gives an empty map, which
// differs from no front matter at all.
TEST(ManagedSkillFileTest, FrontMatterIsTheDashBlockOnTheFirstLine) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<FrontMatter> expected;
    };
    const std::vector<Case> cases = {
        {"two keys, value keeps later colons", "---\nname: lirvex\ndescription: a: b\n---\nbody",
         FrontMatter{{"name", "lirvex"}, {"description", "a: b"}}},
        {"spaces and tabs trimmed at both ends", "---\n \tkey \t:\t value x \t\n---\n", FrontMatter{{"key", "value x"}}},
        {"later key wins, lines without colon skipped", "---\nname: a\njust words\n\nname: b\n---\n",
         FrontMatter{{"name", "b"}}},
        {"empty key and value", "---\n:\n---", FrontMatter{{"", ""}}},
        {"empty block", "---\n---\n", FrontMatter{}},
        {"closing line at the very end", "---\nname: lirvex\n---", FrontMatter{{"name", "lirvex"}}},
        {"carriage return stays in the value", "---\nname: lirvex\r\n---\n", FrontMatter{{"name", "lirvex\r"}}},
        {"starts on the second line", "\n---\nname: lirvex\n---\n", std::nullopt},
        {"opening line with carriage return", "---\r\nname: lirvex\n---\n", std::nullopt},
        {"opening line with a space", "--- \nname: lirvex\n---\n", std::nullopt},
        {"no closing line", "---\nname: lirvex\n", std::nullopt},
        {"closing line with a space", "---\nname: lirvex\n--- \n", std::nullopt},
        {"only the opening line", "---", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManagedSkillFile::parseSkillFrontMatter(c.text), c.expected) << c.what;
    }
}

// Ownership holds for the current rendering once edge newlines are ignored. It also holds for the
// exact name lirvex (case-sensitive) with the marker anywhere, or with a description that is one
// of the earlier ones or starts with the current prefix. A leading space breaks the exact match.
// Carriage-return line ends break front-matter parsing, so neither path applies.
TEST(ManagedSkillFileTest, OwnershipByRenderingOrByNameWithMarkerOrKnownDescription) {
    const std::string current = rendering();
    struct Case {
        const char* what;
        std::string text;
        bool managed;
    };
    std::vector<Case> cases = {
        {"the current rendering", current, true},
        {"blank lines added at the end", current + "\n\n\n", true},
        {"newlines of every kind at both ends", "\r\n\xE2\x80\xA8\n" + current + "\n\xC2\x85\x0B\x0C\r", true},
        {"edited below the marker",
         "---\nname: lirvex\ndescription: 与 Lirvex 协作：产物默认在 Lirvex 打开。\n---\n" + marker +
             "\n\n# 我改过的正文\n",
         true},
        {"marker anywhere, no description", "---\nname: lirvex\n---\n\n正文\n\n" + marker, true},
        {"first earlier description",
         "---\nname: lirvex\ndescription: 用户在 Lirvex 阅读画布上圈选写下的批注，怎么读、怎么执行；产物怎么交付回 Lirvex "
         "收件箱。涉及批注、收件箱、或用户提到 Lirvex 时使用。\n---\n\n# 旧的正文\n",
         true},
        {"second earlier description",
         "---\nname: lirvex\ndescription: 读取用户在 Lirvex 里写下的批注，或用 Lirvex 收件箱交付产物时，遵守批注的只读读"
         "取方式与 Lirvex MCP 的能力协商、按次文件授权和交付来源记录。\n---\n\n# 旧的正文\n",
         true},
        {"current description prefix, other words", "---\nname: lirvex\ndescription: 与 Lirvex 协作：别的说法\n---\n",
         true},
        {"known prefix not at the start", "---\nname: lirvex\ndescription: 说明：与 Lirvex 协作：\n---\n", false},
        {"name lirvex, no marker, no description", "---\nname: lirvex\n---\n\n正文\n", false},
        {"marker without name", "---\ndescription: 与 Lirvex 协作：\n---\n" + marker + "\n", false},
        {"name in other case", "---\nname: Lirvex\n---\n" + marker + "\n", false},
        {"no front matter, marker in body", marker + "\n# 正文\n", false},
        {"rendering with a space at the start", " " + current, false},
        {"rendering with carriage-return line ends", [&] {
             std::string text;
             for (const char c : current) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return text;
         }(),
         false},
    };
    // Every person's file must also be judged not managed.
    for (const auto& person : personFiles) cases.push_back({person.what, person.text, false});
    for (const auto& c : cases) {
        EXPECT_EQ(ManagedSkillFile::isManagedSkillText(c.text), c.managed) << c.what;
    }
}

// Only newline characters at either end are ignored; a trailing space, a one-character edit or
// empty text differ. The result is the same for both manifests, so the comparison does not change
// with these manifest fields.
TEST(ManagedSkillFileTest, ComparisonWithCurrentRenderingIgnoresOnlyEdgeNewlines) {
    AgentProviderManifest first;
    first.id = "first";
    first.skillRoots = {"~/.first/skills"};
    AgentProviderManifest second;
    second.id = "second";
    const std::string current = rendering();
    std::string edited = current;
    // Turns the first "#" of the heading into "##", a one-character change inside the text.
    edited.replace(edited.find("# 与 Lirvex 协作"), 1, "##");

    struct Case {
        const char* what;
        std::string text;
        bool same;
    };
    const std::vector<Case> cases = {
        {"identical", current, true},
        {"blank lines at the end", current + "\n\n", true},
        {"paragraph separator and line feeds at the start", "\xE2\x80\xA9\n\n" + current, true},
        {"trailing space", current + " ", false},
        {"edited heading", edited, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManagedSkillFile::sameTextIgnoringEdgeNewlines(c.text, first), c.same) << c.what;
        EXPECT_EQ(ManagedSkillFile::sameTextIgnoringEdgeNewlines(c.text, second), c.same) << c.what;
    }
}

// The first write creates every missing folder and leaves no temporaries beside the file. It
// returns true only when content changed. Rewriting the same text, or the same text with blank
// lines at the end, returns false and keeps the bytes.
TEST(ManagedSkillFileTest, WritingCreatesMissingFoldersAndLeavesOnlyTheFile) {
    TempDir dir;
    const fs::path file = dir / "home/.agent/skills/lirvex/SKILL.md";

    EXPECT_TRUE(ManagedSkillFile::writeManagedSkill(newSkill, file));
    EXPECT_EQ(TempDir::read(file), newSkill);
    EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"SKILL.md"});

    // The same content again, or with blank lines added at the end, is no change.
    EXPECT_FALSE(ManagedSkillFile::writeManagedSkill(newSkill, file));
    EXPECT_FALSE(ManagedSkillFile::writeManagedSkill(newSkill + "\n\n", file));
    EXPECT_EQ(TempDir::read(file), newSkill);
}

// The file on disk is not normalised: its trailing blank lines stay, because the rendering counts
// as no change.
TEST(ManagedSkillFileTest, RenderingWithBlankLinesAtTheEndIsNoChange) {
    TempDir dir;
    const std::string onDisk = rendering() + "\n\n\n";
    const fs::path file = dir.write("lirvex/SKILL.md", onDisk);

    EXPECT_FALSE(ManagedSkillFile::writeManagedSkill(rendering(), file));
    EXPECT_EQ(TempDir::read(file), onDisk);
}

// Both an edited own file and an older rendering without the marker are replaced outright.
TEST(ManagedSkillFileTest, WritingReplacesOwnFilesEditedOrOlder) {
    const std::vector<std::pair<const char*, std::string>> ownFiles = {
        {"edited below the marker",
         "---\nname: lirvex\ndescription: 与 Lirvex 协作：旧\n---\n" + marker + "\n\n# 人改过的正文\n\n多了一段。\n"},
        {"earlier rendering without marker",
         "---\nname: lirvex\ndescription: 读取用户在 Lirvex 里写下的批注，旧的说明。\n---\n\n# 旧正文\n"},
    };
    for (const auto& [what, text] : ownFiles) {
        TempDir dir;
        const fs::path file = dir.write("lirvex/SKILL.md", text);
        EXPECT_TRUE(ManagedSkillFile::writeManagedSkill(newSkill, file)) << what;
        EXPECT_EQ(TempDir::read(file), newSkill) << what;
        EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"SKILL.md"}) << what;
    }
}

// Passes only on a ManagedSkillRefusal carrying the lirvex domain, code 3, the file path and the
// path-plus-tail message. Any other exception escapes and fails the test.
void expectRefusal(const std::function<void()>& operation, const fs::path& file, const char* what) {
    try {
        operation();
        ADD_FAILURE() << what << ": no refusal";
    } catch (const ManagedSkillRefusal& refusal) {
        EXPECT_EQ(refusal.domain(), "lirvex") << what;
        EXPECT_EQ(refusal.code(), 3) << what;
        EXPECT_EQ(refusal.path(), file.string()) << what;
        EXPECT_EQ(std::string(refusal.userMessage()), file.string() + refusalTail) << what;
    }
}

// Both writing and removing refuse a person's file, leave its bytes unchanged and leave no
// temporary beside it.
TEST(ManagedSkillFileTest, PersonsOwnFileIsRefusedAndLeftByteIdentical) {
    for (const auto& person : personFiles) {
        TempDir dir;
        const fs::path file = dir.write("lirvex/SKILL.md", person.text);

        expectRefusal([&] { ManagedSkillFile::writeManagedSkill(newSkill, file); }, file, person.what);
        expectRefusal([&] { ManagedSkillFile::removeManagedSkill(file); }, file, person.what);
        EXPECT_EQ(TempDir::read(file), person.text) << person.what;
        EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"SKILL.md"}) << person.what;
    }
}

// The target holds own-shaped content, so the throw comes from the link itself. The link is
// neither followed nor replaced, and the target keeps its bytes.
TEST(ManagedSkillFileTest, FileTheNameLeadsElsewhereIsNotFollowed) {
    TempDir dir;
    const std::string own = newSkill;
    const fs::path target = dir.write("elsewhere/notes.md", own);
    fs::create_directories(dir / "lirvex");
    const fs::path file = dir / "lirvex/SKILL.md";
    fs::create_symlink(target, file);

    EXPECT_ANY_THROW(ManagedSkillFile::writeManagedSkill(newSkill + "\n\n# 更多", file));
    EXPECT_ANY_THROW(ManagedSkillFile::removeManagedSkill(file));
    EXPECT_EQ(TempDir::read(target), own);
    EXPECT_TRUE(fs::is_symlink(file));
}

// The hook writes a person's file just before the no-replace move, which a creation uses. The move
// then fails, and the writer must judge the file that appeared and refuse. The person's bytes
// stay, and the temporary is gone.
TEST(ManagedSkillFileTest, FileAppearingWhileCreatingIsJudgedNotOverwritten) {
    TempDir dir;
    const fs::path file = dir / "lirvex/SKILL.md";
    const std::string persons = personFiles.front().text;

    FileSystemCalls calls;
    calls.renameat2 = [&](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        if (flags & RENAME_NOREPLACE) dir.write("lirvex/SKILL.md", persons);
        // After the injection the real call still runs, so the no-replace move meets the new file.
        return FileSystemCalls::system().renameat2(fromFolder, from, toFolder, to, flags);
    };
    {
        ScopedFileSystemCalls scoped(calls);
        expectRefusal([&] { ManagedSkillFile::writeManagedSkill(newSkill, file); }, file, "raced creation");
    }
    EXPECT_EQ(TempDir::read(file), persons);
    EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{"SKILL.md"});
}

TEST(ManagedSkillFileTest, FailedWriteLeavesOldFileOrNoneAndNoLeftovers) {
    FileSystemCalls calls;
    // Only the final moves fail; the new bytes have been written and flushed by then.
    calls.renameat2 = [](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        // Calls without flags go through. Every call with flags fails with EIO, and the test
        // expects these to include the final move for both a new and an existing file.
        if (flags == 0) return FileSystemCalls::system().renameat2(fromFolder, from, toFolder, to, flags);
        errno = EIO;
        return -1;
    };
    const std::string old = "---\nname: lirvex\n---\n" + marker + "\n\n# 旧\n";

    TempDir dir;
    const fs::path fresh = dir / "new/lirvex/SKILL.md";
    const fs::path existing = dir.write("old/lirvex/SKILL.md", old);
    {
        ScopedFileSystemCalls scoped(calls);
        EXPECT_ANY_THROW(ManagedSkillFile::writeManagedSkill(newSkill, fresh));
        EXPECT_ANY_THROW(ManagedSkillFile::writeManagedSkill(newSkill, existing));
    }
    // The created folder is left empty, and the old file keeps its content with no temporaries
    // beside it.
    EXPECT_TRUE(entries(fresh.parent_path()).empty());
    EXPECT_EQ(TempDir::read(existing), old);
    EXPECT_EQ(entries(existing.parent_path()), std::set<std::string>{"SKILL.md"});
}

// A file where a parent folder should be throws FileError. A folder at the skill path throws the
// writer's WriteError. An own-looking file ending in invalid bytes throws FileError on both write
// and remove and is kept.
TEST(ManagedSkillFileTest, WriteFailuresOfTheMainStepAreThrown) {
    TempDir dir;
    dir.write("skills/lirvex", "a file where the folder should be");
    EXPECT_THROW(ManagedSkillFile::writeManagedSkill(newSkill, dir / "skills/lirvex/SKILL.md"), FileError);

    fs::create_directories(dir / "folder/lirvex/SKILL.md");
    EXPECT_THROW(ManagedSkillFile::writeManagedSkill(newSkill, dir / "folder/lirvex/SKILL.md"),
                 VerifiedAtomicFileWriter::WriteError);

    const fs::path invalid = dir.write("bytes/lirvex/SKILL.md", "---\nname: lirvex\n---\n" + marker + "\n\xFF\xFE");
    EXPECT_THROW(ManagedSkillFile::writeManagedSkill(newSkill, invalid), FileError);
    EXPECT_THROW(ManagedSkillFile::removeManagedSkill(invalid), FileError);
    EXPECT_TRUE(fs::exists(invalid));
}

// A folder holding only the skill file, or that plus .DS_Store, is removed along with .DS_Store.
// Any other entry keeps the folder, and .DS_Store then stays too. The skills parent always stays.
TEST(ManagedSkillFileTest, RemovingTakesTheFileAndAnEmptiedFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> others;  // further entries in the skill folder
        bool folderStays;
    };
    const std::vector<Case> cases = {
        {"only the skill file", {}, false},
        {"with the system's .DS_Store", {".DS_Store"}, false},
        {"with another file", {"notes.md"}, true},
        {"with another file and .DS_Store", {".DS_Store", "notes.md"}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.write("skills/lirvex/SKILL.md", rendering() + "\n");
        for (const auto& other : c.others) dir.write("skills/lirvex/" + other, "x");

        EXPECT_TRUE(ManagedSkillFile::removeManagedSkill(file)) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_TRUE(fs::is_directory(dir / "skills")) << c.what;
        if (c.folderStays) {
            EXPECT_EQ(entries(file.parent_path()), std::set<std::string>(c.others.begin(), c.others.end())) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(file.parent_path())) << c.what;
        }
    }
}

// No skill file means false, with no throw even when the folder is missing. An empty folder the
// call did not empty stays.
TEST(ManagedSkillFileTest, RemovingNothingReturnsFalse) {
    TempDir dir;
    fs::create_directories(dir / "empty/lirvex");
    EXPECT_FALSE(ManagedSkillFile::removeManagedSkill(dir / "empty/lirvex/SKILL.md"));
    EXPECT_FALSE(ManagedSkillFile::removeManagedSkill(dir / "missing/lirvex/SKILL.md"));
    // An empty folder the call did not empty is not its to remove.
    EXPECT_TRUE(fs::is_directory(dir / "empty/lirvex"));
}

// A first write killed partway leaves nothing but temporary files of the skill file's own name
// ("." + "SKILL.md" + ".lirvex-" + 16 digits), which no later write would know as its own
// otherwise; and an uninstall after it, finding no skill file, still empties the folder.
TEST(ManagedSkillFileTest, AKilledFirstWriteLeavesOnlyTheFilesTemporariesAndUninstallEmptiesTheFolder) {
    // The child kills itself inside the chosen call, so the return is never reached.
    const auto killed = [](auto...) {
        ::kill(::getpid(), SIGKILL);
        return -1;
    };
    struct Case {
        const char* when;
        std::function<void(FileSystemCalls&)> killAt;
    };
    const std::vector<Case> cases = {
        {"writing the bytes", [&](FileSystemCalls& calls) { calls.write = killed; }},
        {"flushing them", [&](FileSystemCalls& calls) { calls.fsync = killed; }},
        {"moving the file into place", [&](FileSystemCalls& calls) { calls.renameat2 = killed; }},
    };
    // Exactly 16 lowercase hexadecimal digits after the prefix.
    const std::regex ownTemporary(R"(\.SKILL\.md\.lirvex-[0-9a-f]{16})");
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir / "skills/lirvex/SKILL.md";
        const int code = test::exitCodeInChild([&] {
            FileSystemCalls calls = FileSystemCalls::system();
            c.killAt(calls);
            ScopedFileSystemCalls scoped(calls);
            ManagedSkillFile::writeManagedSkill(newSkill, file);
            return 0;
        });
        // A child killed by a signal reports 128 plus its number.
        ASSERT_EQ(code, 128 + SIGKILL) << c.when;
        const auto left = entries(file.parent_path());
        EXPECT_FALSE(left.empty()) << c.when;
        for (const auto& name : left) EXPECT_TRUE(std::regex_match(name, ownTemporary)) << c.when << ": " << name;

        // The removal finds no skill file and returns false, yet still clears the temporaries and
        // the folder, keeping the skills parent.
        EXPECT_FALSE(ManagedSkillFile::removeManagedSkill(file)) << c.when;
        EXPECT_FALSE(fs::exists(file.parent_path())) << c.when;
        EXPECT_TRUE(fs::is_directory(dir / "skills")) << c.when;
    }
}

// Removing the skill file also removes what killed writes of it left (the file layer's
// temporaries, a save's, and an earlier version's temporary of its own temporary), so the folder
// can be emptied; what a live write holds, near misses of those names and links stay, and keep it.
TEST(ManagedSkillFileTest, RemovingClearsTemporariesOfDeadWritesOnly) {
    const std::string digits = "0123456789abcdef";
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    struct Case {
        const char* what;
        std::vector<std::string> stale;
        std::vector<std::string> kept;
        std::vector<std::string> links;  // kept too: links of a stale name
        bool heldByALiveWrite = false;   // the first kept file
    };
    // Near misses that stay: 15 or 17 digits, upper-case digits, another file's name, a nested
    // name with a short or extra suffix, another file's nested temporary, and a save name with one
    // character added. A link with a stale name stays and is not followed, so the outside file
    // keeps its bytes.
    const std::vector<Case> cases = {
        {"a killed write's", {".SKILL.md.lirvex-" + digits}, {}, {}},
        {"a killed save's", {".SKILL.md.lirvex-save-" + uuid}, {}, {}},
        {"an earlier version's staged file and the temporary of it",
         {".SKILL.md.lirvex-" + digits, "..SKILL.md.lirvex-" + digits + ".lirvex-fedcba9876543210"}, {}, {}},
        {"near misses and a link",
         {".SKILL.md.lirvex-" + digits},
         {".SKILL.md.lirvex-0123456789abcde", ".SKILL.md.lirvex-0123456789abcdef0", ".SKILL.md.lirvex-0123456789ABCDEF",
          ".notes.md.lirvex-" + digits, "..SKILL.md.lirvex-" + digits + ".lirvex-0123456789abcde",
          "..SKILL.md.lirvex-" + digits + ".lirvex-" + digits + ".lirvex-" + digits, "..notes.md.lirvex-" + digits + ".lirvex-" + digits,
          ".SKILL.md.lirvex-save-" + uuid + "0"},
         {".SKILL.md.lirvex-fedcba9876543210"}},
        {"a live write's", {}, {".SKILL.md.lirvex-" + digits}, {}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.write("skills/lirvex/SKILL.md", rendering());
        const fs::path outside = dir.write("outside.md", "the person's");
        for (const auto& name : c.stale) dir.write("skills/lirvex/" + name, "left by a killed write");
        for (const auto& name : c.kept) dir.write("skills/lirvex/" + name, "x");
        for (const auto& name : c.links) fs::create_symlink(outside, file.parent_path() / name);
        // Holding an exclusive lock on the temporary stands for a live write, which removal must
        // leave in place. The call must not wait on the lock, or the test would hang. The
        // descriptor keeps the lock until the iteration ends.
        FileDescriptor live;
        if (c.heldByALiveWrite) {
            live = FileDescriptor(::open((file.parent_path() / c.kept.front()).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
        }

        EXPECT_TRUE(ManagedSkillFile::removeManagedSkill(file)) << c.what;
        std::set<std::string> expected(c.kept.begin(), c.kept.end());
        expected.insert(c.links.begin(), c.links.end());
        // When nothing is meant to stay, the emptied folder itself must be gone.
        if (expected.empty()) {
            EXPECT_FALSE(fs::exists(file.parent_path())) << c.what;
        } else {
            EXPECT_EQ(entries(file.parent_path()), expected) << c.what;
        }
        EXPECT_EQ(TempDir::read(outside), "the person's") << c.what;
    }
}

}  // namespace
}  // namespace lirvex
