/*
 * Tests --install, which puts a link named lirvex in a command folder pointing at the command
 * inside the reader bundle. The fixture places a reader in "apps" with its embedded program, fixes
 * PATH, and points the system command folder below a plain file so it cannot be created. Installs
 * therefore fall back to the home .local/bin unless a test gives a real folder. The tests cover
 * the fallback and its PATH hint, replacing what stands at the link path, leaving a folder there
 * alone, the three failure messages, and searchPathHint directly.
 */
#include "lirvex/entry/Entry.h"
#include "lirvex/shared/AppLauncher.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::CommandHarness;
using test::FakeReader;
using Strings = std::vector<std::string>;

// A reader that carries the command, named through LIRVEX_APP_PATH; the system folder cannot be
// made unless a test says otherwise (a file stands where its parent would be).
struct InstallFixture : ::testing::Test {
    CommandHarness harness;
    FakeReader reader{harness.dir / "apps"};
    // Every successful install must leave a link whose target is exactly this path.
    std::filesystem::path target = reader.bundle / "Contents/SharedSupport/bin/lirvex";
    // The fallback folder used when the system folder cannot be written.
    std::filesystem::path homeFolder = harness.home / ".local/bin";

    InstallFixture() {
        harness.dir.write("apps/Lirvex.app/Contents/SharedSupport/bin/lirvex", "program");
        harness.variables.set("LIRVEX_APP_PATH", reader.bundle.string());
        harness.variables.set("PATH", "/usr/bin:/bin");
        // Because "blocked" is a file, blocked/bin cannot be created. That is what makes the
        // system folder unwritable.
        harness.dir.write("blocked", "a file");
        harness.systemCommandFolder = harness.dir / "blocked/bin";
    }

    // The single success line for a link made in the given folder.
    std::string installed(const std::filesystem::path& folder) const {
        return "已安装：" + (folder / "lirvex").string() + " → " + target.string() + "\n";
    }
    // The extra line written when the chosen folder is not on PATH. It matches searchPathHint's
    // text plus a newline.
    static std::string hint(const std::filesystem::path& folder) {
        return "提示：" + folder.string() + " 不在 PATH 中，请在 shell 配置里加：export PATH=\"" + folder.string() +
               ":$PATH\"\n";
    }
    bool linksToTarget(const std::filesystem::path& folder) const {
        std::error_code error;
        // The error_code overload returns an empty path for a missing entry or a non-link instead
        // of throwing, so such cases compare unequal.
        return std::filesystem::read_symlink(folder / "lirvex", error) == target;
    }
};

// The first run falls back home and hints, because PATH lacks the home folder. The second run
// installs over the existing link and drops the hint, because the folder now sits in the middle of
// PATH.
TEST_F(InstallFixture, AnUnwritableSystemFolderSendsTheLinkHomeWithAHintWhenPATHLacksIt) {
    EXPECT_EQ(harness.run({"--install"}), 0);
    EXPECT_EQ(harness.output.writes, (Strings{installed(homeFolder), hint(homeFolder)}));
    EXPECT_EQ(harness.error.text(), "");
    EXPECT_TRUE(linksToTarget(homeFolder));

    harness.output.writes.clear();
    harness.variables.set("PATH", "/usr/bin:" + homeFolder.string() + ":/bin");
    EXPECT_EQ(harness.run({"--install"}), 0);
    EXPECT_EQ(harness.output.writes, Strings{installed(homeFolder)});
}

// With a writable system folder that is on PATH, that folder is used and the home folder is never
// touched. A link of any kind, even a dangling one, or a plain file at the link path is replaced.
TEST_F(InstallFixture, TheSystemFolderComesFirstAndAnExistingLinkOrFileIsReplaced) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& link)> prepare;
    };
    const std::vector<Case> cases{
        {"nothing there", [](const std::filesystem::path&) {}},
        {"an earlier link", [](const std::filesystem::path& link) { std::filesystem::create_symlink("/bin/true", link); }},
        {"a dangling link", [](const std::filesystem::path& link) { std::filesystem::create_symlink("/nowhere", link); }},
        {"a file", [this](const std::filesystem::path& link) { harness.dir.write(link.lexically_relative(harness.dir.path()).string(), "old"); }},
    };
    harness.systemCommandFolder = harness.dir / "system-bin";
    harness.variables.set("PATH", harness.systemCommandFolder.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the folder each time keeps one case's leftover link from counting for the
        // next.
        std::filesystem::remove_all(harness.systemCommandFolder);
        std::filesystem::create_directories(harness.systemCommandFolder);
        c.prepare(harness.systemCommandFolder / "lirvex");
        harness.output.writes.clear();
        EXPECT_EQ(harness.run({"--install"}), 0);
        EXPECT_EQ(harness.output.writes, Strings{installed(harness.systemCommandFolder)});
        EXPECT_EQ(harness.error.text(), "");
        EXPECT_TRUE(linksToTarget(harness.systemCommandFolder));
        EXPECT_FALSE(std::filesystem::exists(homeFolder / "lirvex"));
    }
}

// A folder at the link path is not removed. The install moves on to the home folder, and the hint
// appears because PATH is still "/usr/bin:/bin".
TEST_F(InstallFixture, AFolderAtTheLinkPathIsLeftAloneAndTheNextPlaceIsTried) {
    harness.systemCommandFolder = harness.dir / "system-bin";
    harness.dir.write("system-bin/lirvex/keep.txt", "mine");
    EXPECT_EQ(harness.run({"--install"}), 0);
    EXPECT_EQ(harness.output.writes, (Strings{installed(homeFolder), hint(homeFolder)}));
    EXPECT_EQ(test::TempDir::read(harness.dir / "system-bin/lirvex/keep.txt"), "mine");
}

// Each prepare step stays in effect for the later cases: HOME stays blocked, then the command is
// removed too. The later messages still win, which shows the checks run in this order: reader
// lookup, then embedded command, then a writable folder. Each failure exits 1 with one error write
// and no output.
TEST_F(InstallFixture, FailuresAreReportedOnStandardError) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no writable folder", [this] { harness.variables.set("HOME", (harness.dir / "blocked").string()); },
         "lirvex: 无写权限，试试 sudo lirvex --install\n"},
        {"no embedded command", [this] { std::filesystem::remove(target); },
         "lirvex: app 内未找到 lirvex 可执行文件\n"},
        {"no reader", [this] { harness.variables.unset("LIRVEX_APP_PATH"); }, "lirvex: 找不到 Lirvex.app\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        harness.error.writes.clear();
        EXPECT_EQ(harness.run({"--install"}), 1);
        EXPECT_EQ(harness.error.writes, Strings{c.message});
        EXPECT_EQ(harness.output.text(), "");
    }
}

// No hint for a folder under /usr/local, matched as a text prefix so /usr/localized/bin also gets
// none. No hint for a folder that is exactly one entry of PATH. An empty PATH gets the hint,
// without a trailing newline.
TEST(SearchPathHintTest, NoHintUnderUsrLocalOrForAFolderOnThePath) {
    EXPECT_EQ(AppLauncher::searchPathHint("/usr/local/bin", "/bin"), std::nullopt);
    EXPECT_EQ(AppLauncher::searchPathHint("/usr/localized/bin", "/bin"), std::nullopt);
    EXPECT_EQ(AppLauncher::searchPathHint("/h/.local/bin", "/bin:/h/.local/bin"), std::nullopt);
    EXPECT_EQ(AppLauncher::searchPathHint("/h/.local/bin", ""),
              "提示：/h/.local/bin 不在 PATH 中，请在 shell 配置里加：export PATH=\"/h/.local/bin:$PATH\"");
}

}  // namespace
}  // namespace lirvex
