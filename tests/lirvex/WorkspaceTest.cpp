/*
 * Checks how Workspace finds a bundle's program through its Info.plist and whether that program is
 * running. The first test writes a binary plist with a different CFBundleExecutable value each
 * time; executableURL must give a path under Contents/MacOS only for a single plain name, and open
 * must return a message for every rejected one. The second test copies /bin/sleep to the bundle's
 * program path, starts it through ChildGroup, and polls isRunning until the result changes.
 */
#include "LirvexCore/platform/Workspace.h"
#include "tests/lirvex-support/ChildProcesses.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

using test::PlistFormat;
using test::TempDir;

TEST(WorkspaceTest, TheProgramIsOneFileInsideContentsMacOS) {
    struct Case {
        std::string executable;
        bool named;
    };
    // Only a bare name is accepted; the empty name, "..", and any value with a separator are
    // rejected, so the program path cannot leave Contents/MacOS.
    const std::vector<Case> cases{
        {"Lirvex", true}, {"", false}, {"..", false}, {"../../../bin/sh", false}, {"sub/Lirvex", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        TempDir dir;
        test::writePlist(dir / "Lirvex.app/Contents/Info.plist", {{"CFBundleExecutable", c.executable}},
                         PlistFormat::binary);
        auto program = Workspace::executableURL(dir / "Lirvex.app");
        EXPECT_EQ(program, c.named ? std::optional(dir / "Lirvex.app/Contents/MacOS" / c.executable) : std::nullopt);
        if (!c.named) {
            // For a rejected name, open returns a message that ends with the bundle path instead
            // of launching anything.
            EXPECT_EQ(Workspace::open({"https://example.com/"}, dir / "Lirvex.app", {}),
                      "Info.plist 没有指明可执行文件：" + (dir / "Lirvex.app").string());
        }
    }
}

TEST(WorkspaceTest, ARunningReaderIsSeenInTheProcessTable) {
    TempDir dir;
    test::writePlist(dir / "Lirvex.app/Contents/Info.plist", {{"CFBundleExecutable", "Lirvex"}}, PlistFormat::xml);
    auto program = dir / "Lirvex.app/Contents/MacOS/Lirvex";
    std::filesystem::create_directories(program.parent_path());
    // A real program at the path the plist names, which keeps running for the number of seconds it
    // is given.
    std::filesystem::copy_file("/bin/sleep", program);
    EXPECT_FALSE(Workspace::isRunning(dir / "Lirvex.app"));

    // exec replaces the background subshell with the copied program, so the process is found under
    // the bundle's own program path.
    test::ChildGroup reader("exec '" + program.string() + "' 60 & echo started; wait");
    EXPECT_EQ(reader.readLine(), "started");
    // The background program may take a moment to start, and a killed one to go.
    auto becomes = [&](bool running) {
        // Up to 5000 checks without sleeping; it returns as soon as isRunning gives the wanted
        // value.
        for (int attempt = 0; attempt < 5000; ++attempt) {
            if (Workspace::isRunning(dir / "Lirvex.app") == running) return true;
        }
        return false;
    };
    EXPECT_TRUE(becomes(true));
    reader.end();
    EXPECT_TRUE(becomes(false));
    // A bundle that does not exist counts as not running.
    EXPECT_FALSE(Workspace::isRunning(dir / "Missing.app"));
}

}  // namespace
}  // namespace lirvex
