// A JSON settings file is written back whole when a hook entry goes in or out. Each number must
// come back spelled as the person wrote it, and a file the rewrite cannot give back (a key given
// twice keeps only its later value once read) is refused and left as it was.

#include "lirvex/install/JSONSettingsHookStore.h"
#include "tests/lirvex-install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lirvex {
namespace {
namespace keptText {  // the names below would clash with other files of this unity build

using test::TempDir;

const std::vector<std::string> suffixes{" hook claude-code"};

JSONSettingsHookStore storeAt(const std::filesystem::path& file) {
    return JSONSettingsHookStore(file, {"SessionStart", "Stop"}, "/opt/lirvex/bin/lirvex hook claude-code", 5, suffixes);
}

// Every "@" stands for the number under test.
std::string withNumber(std::string text, const std::string& number) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + number.size())) {
        text.replace(at, 1, number);
    }
    return text;
}

const char* const person =
    R"({"b": [@, {"c": @}], "hooks": {"Stop": [{"n": @, "hooks": [{"type": "command", "command": "say done", "timeout": @}]}]}, "a": @})";

const char* const installed = R"({
  "a" : @,
  "b" : [
    @,
    {
      "c" : @
    }
  ],
  "hooks" : {
    "SessionStart" : [
      {
        "hooks" : [
          {
            "command" : "\/opt\/lirvex\/bin\/lirvex hook claude-code",
            "timeout" : 5,
            "type" : "command"
          }
        ]
      }
    ],
    "Stop" : [
      {
        "hooks" : [
          {
            "command" : "say done",
            "timeout" : @,
            "type" : "command"
          }
        ],
        "n" : @
      },
      {
        "hooks" : [
          {
            "command" : "\/opt\/lirvex\/bin\/lirvex hook claude-code",
            "timeout" : 5,
            "type" : "command"
          }
        ]
      }
    ]
  }
})";

const char* const uninstalled = R"({
  "a" : @,
  "b" : [
    @,
    {
      "c" : @
    }
  ],
  "hooks" : {
    "Stop" : [
      {
        "hooks" : [
          {
            "command" : "say done",
            "timeout" : @,
            "type" : "command"
          }
        ],
        "n" : @
      }
    ]
  }
})";

TEST(JSONSettingsKeptText, EveryNumberKeepsItsSpellingThroughInstallAndUninstall) {
    const std::vector<std::string> numbers{
        "1.0",
        "1e5",
        "-0.0",
        "-0",
        "0",
        "123456789012345678901234",
        "-123456789012345678901234",
        "1E-7",
        "0.1000",
        "-12",
        "2.5e+3",
        "25E-1",
        "0e0",
        "18446744073709551615",   // the largest unsigned 64-bit integer
        "18446744073709551616",   // one beyond it
        "-9223372036854775808",   // the smallest signed 64-bit integer
        "-9223372036854775809",   // one below it
        "3.14159265358979323846264338327950288",
        "1.7976931348623157e308",
        "4.9e-325",               // below the smallest double: reads as 0
    };
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> judged;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto& number = numbers[i];
        SCOPED_TRACE(number);
        const auto name = std::to_string(i);
        auto before = dir.write(name + ".before.json", withNumber(person, number));
        auto file = dir.write(name + ".json", withNumber(person, number));
        ASSERT_TRUE(storeAt(file).install());
        EXPECT_EQ(TempDir::read(file), withNumber(installed, number));
        auto afterInstall = dir.write(name + ".installed.json", TempDir::read(file));
        ASSERT_TRUE(storeAt(file).remove());
        EXPECT_EQ(TempDir::read(file), withNumber(uninstalled, number));
        judged.emplace_back(before.string(), afterInstall.string());
        judged.emplace_back(before.string(), file.string());
    }
    auto failures = test::foreignValueFailures("json", suffixes, judged);
    if (!failures) GTEST_SKIP() << "python3 is not installed; the outside check of the written files did not run";
    EXPECT_EQ(*failures, "");
}

struct Refusal {
    std::string text;
    std::string reason;  // what follows the file's path
};

void expectRefusedAndKept(const std::vector<Refusal>& cases) {
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = dir.write("settings.json", c.text);
        auto store = storeAt(file);
        const std::vector<std::pair<const char*, std::function<void()>>> operations{
            {"install", [&] { store.install(); }},
            {"remove", [&] { store.remove(); }},
            {"hasOwnedEntries", [&] { store.hasOwnedEntries(); }},
            {"status", [&] { store.status(); }},
        };
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            try {
                operation();
                ADD_FAILURE() << "not refused";
            } catch (const HookStoreError& error) {
                EXPECT_EQ(error.code(), 1);
                EXPECT_EQ(error.userMessage(), file.string() + c.reason);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "refused without a worded message: " << error.what();
            }
            EXPECT_EQ(TempDir::read(file), c.text);
        }
    }
}

TEST(JSONSettingsKeptText, AKeyGivenTwiceAnywhereIsRefusedAndTheFileKept) {
    const std::string ours = R"({"type": "command", "command": "/old/lirvex hook claude-code", "timeout": 5})";
    expectRefusedAndKept({
        {R"({"model": "a", "hooks": {"Stop": [{"hooks": [)" + ours + R"(]}]}, "model": "b"})",
         " 的 model 键重复，拒绝改写"},
        {R"({"hooks": {}, "hooks": {"Stop": [{"hooks": [)" + ours + "]}]}}", " 的 hooks 键重复，拒绝改写"},
        {R"({"a": {"b": [1, {"c": 1, "c": 1}]}})", " 的 a.b[1].c 键重复，拒绝改写"},
        {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x hook claude-code", "timeout": 5, "timeout": 6}]}]}})",
         " 的 hooks.Stop[0].hooks[0].timeout 键重复，拒绝改写"},
        {R"({"a": 1, "\u0061": 2})", " 的 a 键重复，拒绝改写"},
        {R"([{"k": 1}, {"k": 1, "k": 2}])", " 的 [1].k 键重复，拒绝改写"},
    });
}

// What the library cannot read gets a worded message naming the file and where the reading
// stopped, not the library's own text.
TEST(JSONSettingsKeptText, TextThatIsNotJSONGetsAWordedRefusal) {
    expectRefusedAndKept({
        {"{\n  \"a\": 1, /* mine */\n  \"b\": 2\n}", " 不是合法的 JSON（第 2 行第 11 列），拒绝改写"},
        {"{\"a\": 1e400}", " 的数字 1e400 超出双精度浮点数的范围，拒绝改写"},
    });
}

}  // namespace keptText
}  // namespace
}  // namespace lirvex
