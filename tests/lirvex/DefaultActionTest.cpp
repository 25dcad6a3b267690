/*
 * Tests the default action, where arguments that pick no command are files or URLs to open in the
 * reader app. Each test builds a fresh CommandHarness with its own temporary folder, home,
 * variables, program path and captured output and error. Most tests also put a FakeReader bundle
 * where the lookup will find it, often through LIRVEX_APP_PATH. Each test then runs the entry and
 * checks the exit code, each error write in order, and the argument list the fake reader recorded
 * through waitForArguments. Together they cover per-argument reporting, the shape of the launch
 * arguments, partial success, the order of places searched for the bundle, and a bundle that
 * cannot start.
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

// Written when no reader bundle is found anywhere. Both the "nowhere" and "configured but missing"
// cases expect it as their last error line.
const std::string notFound = "lirvex: 找不到 Lirvex.app（请先安装到 /Applications 或设置 LIRVEX_APP_PATH）\n";

// Every case exits 1 and writes nothing to standard output. Each argument is echoed exactly as
// typed. Options, bare words and an upper-case scheme are not taken as flags, commands or URLs
// here, so they fail as missing paths.
TEST(DefaultActionTest, ArgumentsThatNameNoFileAreReportedAsTyped) {
    struct Case {
        Strings arguments;
        Strings messages;
    };
    // "~/docs" and both folder spellings get the folder message rather than the missing one, so
    // the tilde is expanded against the harness home before the check while the message keeps the
    // typed text. With two arguments, each gets its own message in argument order.
    const std::vector<Case> cases{
        {{"missing.md"}, {"lirvex: 路径不存在：missing.md\n"}},
        {{"-x"}, {"lirvex: 路径不存在：-x\n"}},
        {{"--json"}, {"lirvex: 路径不存在：--json\n"}},
        {{"Open"}, {"lirvex: 路径不存在：Open\n"}},
        {{"HTTP://example.com/a.md"}, {"lirvex: 路径不存在：HTTP://example.com/a.md\n"}},
        {{"~/docs"}, {"lirvex: Lirvex 打开的是文件，不收录文件夹：~/docs\n"}},
        {{"link-to-folder"}, {"lirvex: Lirvex 打开的是文件，不收录文件夹：link-to-folder\n"}},
        {{"./folder/../folder", "dangling"},
         {"lirvex: Lirvex 打开的是文件，不收录文件夹：./folder/../folder\n", "lirvex: 路径不存在：dangling\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // A fresh harness per case keeps one case's files from leaking into the next; every case
        // sees the same layout.
        CommandHarness harness;
        // Makes "~/docs" resolve to a real folder under the harness home.
        std::filesystem::create_directories(harness.home / "docs");
        std::filesystem::create_directories(harness.dir / "folder");
        // The folder reached through a link is still refused as a folder, so the check follows
        // directory links.
        std::filesystem::create_directory_symlink(harness.dir / "folder", harness.dir / "link-to-folder");
        // A link whose target does not exist is reported as a missing path, so existence is judged
        // after following the link.
        std::filesystem::create_symlink(harness.dir / "gone", harness.dir / "dangling");
        EXPECT_EQ(harness.run(c.arguments), 1);
        EXPECT_EQ(harness.error.writes, c.messages);
        EXPECT_EQ(harness.output.text(), "");
    }
}

TEST(DefaultActionTest, TheReaderGetsFilePathsAsLaunchArgumentsAndEveryURL) {
    CommandHarness harness;
    FakeReader reader(harness.dir / "apps");
    harness.variables.set("LIRVEX_APP_PATH", reader.bundle.string());
    harness.dir.write("a.md", "# a\n");
    harness.dir.write("sub/b c#1.md", "b\n");
    std::filesystem::create_symlink(harness.dir / "a.md", harness.dir / "link.md");

    EXPECT_EQ(harness.run({"a.md", "https://example.com/x?y=1", "sub/./b c#1.md", "link.md"}), 0);
    EXPECT_EQ(harness.error.text(), "");
    EXPECT_EQ(harness.output.text(), "");
    const std::string root = harness.dir.path().string();
    EXPECT_EQ(reader.waitForArguments(),
              (Strings{root + "/a.md", root + "/sub/b c#1.md", root + "/link.md",
                       "file://" + root + "/a.md", "https://example.com/x?y=1", "file://" + root + "/sub/b%20c%231.md",
                       "file://" + root + "/link.md"}));
}

// One missing item is reported, but the run still exits 0 because another item opened. The reader
// gets only the existing file.
TEST(DefaultActionTest, AMissingItemIsReportedAndTheOthersStillOpen) {
    CommandHarness harness;
    FakeReader reader(harness.dir / "apps");
    harness.variables.set("LIRVEX_APP_PATH", reader.bundle.string());
    harness.dir.write("a.md", "a\n");

    EXPECT_EQ(harness.run({"a.md", "b.md"}), 0);
    EXPECT_EQ(harness.error.writes, Strings{"lirvex: 路径不存在：b.md\n"});
    const std::string root = harness.dir.path().string();
    EXPECT_EQ(reader.waitForArguments(), (Strings{root + "/a.md", "file://" + root + "/a.md"}));
}

// The places searched are: the Applications folder, the home Applications folder, the bundle
// around the program path (reached through a program link), and LIRVEX_APP_PATH. A configured path
// that does not exist is not followed by the other places: the reader standing in Applications is
// not used, and both messages are written.
TEST(DefaultActionTest, TheReaderIsLookedForInItsPlacesInOrder) {
    struct Case {
        std::string name;
        // Where the reader stands, relative to the temporary folder, or "" for nowhere.
        std::string readerFolder;
        std::optional<std::string> appPath;
        // The program path, relative to the temporary folder.
        std::string program;
        bool opens;
        Strings messages;
    };
    const std::vector<Case> cases{
        {"nowhere", "", std::nullopt, "bin/lirvex", false, {notFound}},
        {"fixed place", "Applications", std::nullopt, "bin/lirvex", true, {}},
        {"home applications", "home/Applications", std::nullopt, "bin/lirvex", true, {}},
        {"around the program", "elsewhere", std::nullopt, "elsewhere/Lirvex.app/Contents/SharedSupport/bin/lirvex", true,
         {}},
        {"through the shim link", "elsewhere", std::nullopt, "shim/lirvex", true, {}},
        {"past a bundle of another kind", "elsewhere", std::nullopt,
         "elsewhere/Lirvex.app/Contents/Host.app/Contents/MacOS/host", true, {}},
        {"configured", "elsewhere", "elsewhere/Lirvex.app", "bin/lirvex", true, {}},
        {"configured but missing", "Applications", "nothing/Lirvex.app", "bin/lirvex", false,
         {"lirvex: LIRVEX_APP_PATH 指向的路径不存在：nothing/Lirvex.app\n", notFound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandHarness harness;
        std::optional<FakeReader> reader;
        // An empty readerFolder leaves the optional empty, so no bundle exists anywhere.
        if (!c.readerFolder.empty()) reader.emplace(harness.dir / c.readerFolder);
        if (reader) {
            // This tree is laid out in every case that has a reader, so the program paths the
            // cases use exist. When the reader stands in "elsewhere", these files go inside its
            // bundle.
            harness.dir.write("elsewhere/Lirvex.app/Contents/SharedSupport/bin/lirvex", "program");
            // A nested bundle with a different identifier. The upward search must step past it to
            // the enclosing Lirvex.app.
            test::writePlist(harness.dir / "elsewhere/Lirvex.app/Contents/Host.app/Contents/Info.plist",
                             {{"CFBundleIdentifier", "app.example.host"}}, test::PlistFormat::binary);
            std::filesystem::create_directories(harness.dir / "shim");
            std::filesystem::create_symlink(harness.dir / "elsewhere/Lirvex.app/Contents/SharedSupport/bin/lirvex",
                                            harness.dir / "shim/lirvex");
        }
        if (c.appPath) harness.variables.set("LIRVEX_APP_PATH", *c.appPath);
        // The search "around the program" walks up from this path, resolving a link first in the
        // shim case.
        harness.programPath = (harness.dir / c.program).string();
        harness.dir.write("a.md", "a\n");

        EXPECT_EQ(harness.run({"a.md"}), c.opens ? 0 : 1);
        EXPECT_EQ(harness.error.writes, c.messages);
        if (c.opens) {
            const std::string root = harness.dir.path().string();
            EXPECT_EQ(reader->waitForArguments(), (Strings{root + "/a.md", "file://" + root + "/a.md"}));
        } else if (reader) {
            // When opening fails although a reader exists, the reader must never have been
            // launched, so its arguments file is absent.
            EXPECT_FALSE(std::filesystem::exists(reader->argumentsFile()));
        }
    }
}

// Removing the bundle's executable makes the launch itself fail. The error message carries the
// executable path and the system error text, and the run exits 1.
TEST(DefaultActionTest, AReaderThatCannotStartIsReportedAsAFailedOpening) {
    CommandHarness harness;
    FakeReader reader(harness.dir / "apps");
    auto program = reader.bundle / "Contents/MacOS/Lirvex";
    std::filesystem::remove(program);
    harness.variables.set("LIRVEX_APP_PATH", reader.bundle.string());
    harness.dir.write("a.md", "a\n");

    EXPECT_EQ(harness.run({"a.md"}), 1);
    EXPECT_EQ(harness.error.writes,
              Strings{"lirvex: 打开失败：无法启动 " + program.string() + "：No such file or directory\n"});
    // An empty argument list is refused with an error string before any launch.
    EXPECT_EQ(AppLauncher::open({}, reader.bundle), "参数为空");
}

}  // namespace
}  // namespace lirvex
