#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileKinds.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>


namespace lirvex {
namespace {

TEST(UserDefaultsTest, ReadsTheFileAfreshAndReplacesItWhole) {
    test::TempDir dir;
    UserDefaults defaults("suite", dir / "prefs/suite.json");
    EXPECT_FALSE(defaults.object("missing"));
    EXPECT_FALSE(defaults.boolean("missing"));

    ASSERT_TRUE(defaults.setBoolean("flag", false));
    ASSERT_TRUE(defaults.set("name", "文档"));
    EXPECT_EQ(defaults.boolean("flag"), false);
    EXPECT_EQ(nlohmann::json::parse(test::TempDir::read(dir / "prefs/suite.json")),
              (nlohmann::json{{"flag", false}, {"name", "文档"}}));

    // Another writer's file shows on the next read.
    dir.write("prefs/suite.json", R"({"flag": true})");
    EXPECT_EQ(defaults.boolean("flag"), true);
    EXPECT_FALSE(defaults.object("name"));

    ASSERT_TRUE(defaults.removeObject("flag"));
    EXPECT_FALSE(defaults.object("flag"));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "prefs"), {}), 1);

    // An unreadable file reads as empty and is replaced on the next write.
    dir.write("prefs/suite.json", "not json");
    EXPECT_FALSE(defaults.object("flag"));
    ASSERT_TRUE(defaults.setBoolean("flag", true));
    EXPECT_EQ(defaults.boolean("flag"), true);
}

TEST(UserDefaultsTest, ReadsValuesAsTruthValues) {
    test::TempDir dir;
    UserDefaults defaults("suite", dir / "suite.json");
    struct Case {
        nlohmann::json value;
        bool expected;
    };
    const Case cases[] = {
        {true, true}, {false, false}, {1, true}, {0, false}, {-3, true}, {0.5, true}, {0.0, false},
        {"YES", true}, {"true", true}, {" +007", true}, {"no", false}, {"0", false}, {"", false},
        {nlohmann::json::array({true}), false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(defaults.set("key", c.value));
        EXPECT_EQ(defaults.boolean("key"), c.expected) << c.value.dump();
    }
}

TEST(UserDefaultsTest, ProcessesWritingDifferentKeysKeepBoth) {
    test::TempDir dir;
    const auto file = dir / "suite.json";
    constexpr int writers = 4, keysEach = 25;
    const auto codes = test::runInChildren(writers, [&](int w) {
        UserDefaults defaults("suite", file);
        bool ok = true;
        for (int k = 0; k < keysEach; ++k) ok = defaults.setBoolean(std::to_string(w) + "-" + std::to_string(k), true) && ok;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>(writers, 0));
    auto all = nlohmann::json::parse(test::TempDir::read(file));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(writers * keysEach));
}

// A writer stopped while it holds the folder keeps the others waiting only for a bounded time:
// their change is dropped and the file stays as it was.
TEST(UserDefaultsTest, AFolderHeldByAnotherWriterFailsTheWriteAfterTheWait) {
    test::TempDir dir;
    UserDefaults defaults("suite", dir / "prefs/suite.json");
    ASSERT_TRUE(defaults.setBoolean("kept", true));
    // A lock of another open file description stands for the other process's.
    FileDescriptor held(::open((dir / "prefs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    EXPECT_FALSE(defaults.setBoolean("dropped", true));
    EXPECT_EQ(nlohmann::json::parse(test::TempDir::read(dir / "prefs/suite.json")), (nlohmann::json{{"kept", true}}));
    held.reset();
    EXPECT_TRUE(defaults.setBoolean("written", true));
    EXPECT_EQ(defaults.boolean("written"), true);
}

TEST(UserDefaultsTest, SuiteLivesUnderTheConfigurationFolder) {
    test::TempDir dir;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    UserDefaults defaults("app.lirvex.Lirvex");
    EXPECT_EQ(defaults.file(), dir / "lirvex/app.lirvex.Lirvex.json");
    ASSERT_TRUE(defaults.setBoolean("k", true));
    EXPECT_EQ(test::exitCodeInChild([] { return UserDefaults("app.lirvex.Lirvex").boolean("k") == true ? 0 : 1; }), 0);
    if (saved) ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

// Every kind of file at the suite's path: what a read finds, and whether a write goes ahead. A
// file that exists but cannot be read may hold switches a write would lose, so it is left alone.
TEST(UserDefaultsTest, FilesThatCannotBeReadReadAsEmptyAndAreNeverReplaced) {
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    test::TempDir dir(*place);
    test::FileKinds::make(dir.path(), ".json", R"({"k": 1})", FileIO::configurationFileBudget + 1);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"fifo", "read absent, set false"},   {"link", "read 1, set true"},
        {"folder", "read absent, set false"}, {"large", "read absent, set false"},
        {"missing", "read absent, set true"}, {"denied", "read absent, set false"},
    };
    std::string expected;
    for (const auto& [row, outcome] : cases) expected.append(row).append(": ").append(outcome).append("\n");
    std::string got = test::runUnprivileged(dir.path(), [&] {
        std::string lines;
        for (const auto& [row, outcome] : cases) {
            UserDefaults defaults("suite", dir / (std::string(row) + ".json"));
            auto value = defaults.object("k");
            lines.append(row).append(": read ").append(value ? value->dump() : "absent");
            lines.append(", set ").append(defaults.setBoolean("new", true) ? "true" : "false").append("\n");
        }
        return lines;
    });
    EXPECT_EQ(got, expected);

    // The link stays and its file took the new key; the others are as they were.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(nlohmann::json::parse(test::TempDir::read(dir / "target.data")),
              (nlohmann::json{{"k", 1}, {"new", true}}));
    // Opened for reading first: without root, the test's own user cannot read it either.
    std::filesystem::permissions(dir / "denied.json", std::filesystem::perms::owner_read);
    EXPECT_EQ(test::TempDir::read(dir / "denied.json"), R"({"k": 1})");
    EXPECT_EQ(std::filesystem::file_size(dir / "large.json"), FileIO::configurationFileBudget + 1);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.json"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.json"));
}

// A file that reads but holds no JSON object is kept beside the new one, byte for byte, instead
// of being replaced by an object holding only the new key.
TEST(UserDefaultsTest, AFileThatIsNoObjectIsKeptAsideBeforeTheWrite) {
    test::TempDir dir;
    const auto file = dir / "suite.json";
    UserDefaults defaults("suite", file);
    // The JSON reader stops at a NUL byte; what follows it must not be lost either.
    const std::string broken[] = {"{\"LirvexAIReviewEnabled\": false, \"other\": tru", "[1, 2]",
                                  std::string("{\"other\": 1}\0garbage", 20)};
    for (const auto& bytes : broken) {
        dir.write("suite.json", bytes);
        ASSERT_TRUE(defaults.setBoolean("new", true));
        EXPECT_EQ(nlohmann::json::parse(test::TempDir::read(file)), (nlohmann::json{{"new", true}}));
    }
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        if (name == "suite.json") continue;
        EXPECT_TRUE(name.starts_with("suite.json.unreadable-")) << name;
        kept.push_back(test::TempDir::read(entry.path()));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"[1, 2]", broken[0], broken[2]}));
}

TEST(NotificationCenterTest, PostsToObserversOfTheNameWhileTheyLive) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto first = center.addObserver("A", [&](const auto& n) { seen.push_back("first " + n.name); });
    NotificationCenter::Observation second;
    second = center.addObserver("A", [&](const auto&) {
        seen.push_back("second");
        second.cancel();  // an observer may cancel itself while being called
    });
    auto other = center.addObserver("B", [&](const auto&) { seen.push_back("other"); });

    center.post("A");
    center.post("A");
    EXPECT_EQ(seen, (std::vector<std::string>{"first A", "second", "first A"}));

    seen.clear();
    {
        auto moved = std::move(first);
    }
    center.post("A");
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"other"}));
}

}  // namespace
}  // namespace lirvex
