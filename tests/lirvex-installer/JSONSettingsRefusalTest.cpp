// A client's JSON settings file that the rewrite could not give back whole is refused by the
// program, on install and on uninstall alike: a key given twice would come back with its later
// value only, just as a comment would be lost. The file stays byte for byte, and one line names it.

#include "tests/lirvex-support/BackgroundProgram.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirvex::test {
namespace {

using ::testing::HasSubstr;

TEST(JSONSettingsRefusalTest, AKeyGivenTwiceIsRefusedLikeAComment) {
    // An entry of ours from an older entry path: install would replace it, uninstall take it out.
    const std::string ours = R"({"type": "command", "command": "/old/.lirvex/bin/lirvex hook codebuddy", "timeout": 5})";
    const std::string hooks = R"({"Stop": [{"hooks": [)" + ours + "]}]}";
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // what follows the file's path
    };
    const std::vector<Case> cases{
        {"a comment", "// mine\n{\"hooks\": " + hooks + "}", " 不是合法的 JSON（第 1 行第 1 列），拒绝改写"},
        {"a key twice at the top", R"({"theme": "dark", "hooks": )" + hooks + R"(, "theme": "light"})",
         " 的 theme 键重复，拒绝改写"},
        {"a key twice in a hook group",
         R"({"hooks": {"Stop": [{"matcher": "a", "hooks": [)" + ours + R"(], "matcher": "b"}]}})",
         " 的 hooks.Stop[0].matcher 键重复，拒绝改写"},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        for (const char* command : {"install", "uninstall"}) {
            SCOPED_TRACE(std::string(command) + " with " + c.name);
            const auto folder = dir / std::to_string(index++);
            const auto variables = isolatedVariables(folder);
            const auto settings = folder / "home/.workbuddy/settings.json";
            dir.write(settings.lexically_relative(dir.path()).string(), c.text);
            std::filesystem::create_directories(folder / "run");

            auto run = runProgram(LIRVEX_PROGRAM, {command, "codebuddy"}, variables, folder / "run");
            EXPECT_EQ(run.exitCode, 1) << run.output << run.error;
            EXPECT_THAT(run.error, HasSubstr(settings.string() + c.reason + "\n"));
            EXPECT_EQ(TempDir::read(settings), c.text);
        }
    }
}

}  // namespace
}  // namespace lirvex::test
