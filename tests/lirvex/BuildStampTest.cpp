/*
 * Tests how BuildStamp is read from a bundle's Contents/Info.plist, found from an executable path,
 * and turned into and out of a JSON object. Cases write a property list into a temporary folder
 * with the support helpers and pin its modification time with setModified. That pinning matters
 * because plistModified is part of the stamp and of its equality. Whole stamps are compared, so
 * version, build, bundle path and whole-second time must all agree.
 */
#include "lirvex/shared/BuildStamp.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace lirvex {
namespace {

using test::PlistFormat;
using test::TempDir;

// Sets access and modification times to the same instant; the nanosecond part lets tests check how
// fractions are dropped. A failing ASSERT here returns only from this helper, so the calling test
// carries on.
void setModified(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(BuildStampTest, ABundleIsReadFromItsInfoPlistInEitherFormat) {
    struct Case {
        std::string name;
        std::vector<test::PlistEntry> entries;
        PlistFormat format;
        std::string version, build;
    };
    // Missing keys and keys that aren't strings both give version and build "0", not an absent
    // stamp.
    const std::vector<Case> cases{
        {"xml", {{"CFBundleShortVersionString", "0.1.4"}, {"CFBundleVersion", "77"}}, PlistFormat::xml, "0.1.4", "77"},
        {"binary", {{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "9"}}, PlistFormat::binary, "2.0", "9"},
        {"no version keys", {{"CFBundleIdentifier", "app.lirvex.Lirvex"}}, PlistFormat::xml, "0", "0"},
        {"keys of another type", {{"CFBundleShortVersionString", std::int64_t{3}}, {"CFBundleVersion", std::int64_t{4}}},
         PlistFormat::binary, "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto plist = dir / "Reader.app/Contents/Info.plist";
        test::writePlist(plist, c.entries, c.format);
        // The 0.9 s fraction is dropped: the expected time is the whole second 1700000000.
        setModified(plist, 1700000000, 900000000);
        auto stamp = BuildStamp::fromBundle(dir / "Reader.app");
        EXPECT_EQ(stamp, (BuildStamp{c.version, c.build, (dir / "Reader.app").string(), 1700000000}));
    }
}

TEST(BuildStampTest, NoStampWithoutAReadableDictionary) {
    TempDir dir;
    dir.write("Text.app/Contents/Info.plist", "not a property list");
    dir.write("Array.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><string>a</string></array></plist>\n");
    std::filesystem::create_directories(dir / "Empty.app/Contents");
    // A file that isn't a property list, one whose root is an array, a Contents folder without a
    // plist, and a missing bundle all give no stamp.
    for (const char* bundle : {"Text.app", "Array.app", "Empty.app", "Missing.app"}) {
        SCOPED_TRACE(bundle);
        EXPECT_EQ(BuildStamp::fromBundle(dir / bundle), std::nullopt);
    }
}

TEST(BuildStampTest, TouchingThePropertyListMakesADifferentBuild) {
    TempDir dir;
    auto plist = dir / "Lirvex.app/Contents/Info.plist";
    test::writePlist(plist, {{"CFBundleVersion", "1"}}, PlistFormat::xml);
    setModified(plist, 1700000000, 0);
    auto before = BuildStamp::fromBundle(dir / "Lirvex.app");
    // Only the modification time moves, by one second, and that alone makes the stamps unequal.
    setModified(plist, 1700000001, 0);
    auto after = BuildStamp::fromBundle(dir / "Lirvex.app");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->plistModified, 1700000001);
    EXPECT_NE(before, after);

    // Before 1970 a fraction truncates toward zero.
    setModified(plist, -2, 500000000);
    // -2 s plus 0.5 s is -1.5, which becomes -1, not -2.
    EXPECT_EQ(BuildStamp::fromBundle(dir / "Lirvex.app")->plistModified, -1);
}

TEST(BuildStampTest, AnExecutableFindsTheNearestAppFolderAboveIt) {
    TempDir dir;
    auto bundle = dir / "Lirvex.app";
    test::writePlist(bundle / "Contents/Info.plist", {{"CFBundleShortVersionString", "0.1.4"}}, PlistFormat::binary);
    auto command = dir.write("Lirvex.app/Contents/SharedSupport/bin/lirvex", "program");
    // A symlinked alias of the bundle, plus a shim folder whose lirvex is a symlink to the real
    // command.
    std::filesystem::create_directory_symlink(bundle, dir / "Alias.app");
    dir.write("shim/placeholder", "");
    std::filesystem::create_symlink(command, dir / "shim/lirvex");
    // An inner bundle without a property list ends the walk: the outer one is not tried.
    auto inner = dir.write("Lirvex.app/Contents/Helpers/Inner.app/Contents/MacOS/inner", "program");
    auto outside = dir.write("bin/tool", "program");

    auto expected = BuildStamp::fromBundle(bundle);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->bundlePath, bundle.string());
    EXPECT_EQ(BuildStamp::fromBundle(dir / "Alias.app"), expected);
    // A path with ".." segments leading back to the bundle gives an equal stamp, bundle path
    // included. The same holds through the alias, so links and ".." are resolved before the path
    // is recorded.
    EXPECT_EQ(BuildStamp::fromBundle(dir / "Lirvex.app/Contents/../../../" / dir.path().filename() / "Lirvex.app"), expected);
    EXPECT_EQ(BuildStamp::fromExecutablePath(command), expected);
    EXPECT_EQ(BuildStamp::fromExecutablePath(dir / "Alias.app/Contents/SharedSupport/bin/lirvex"), expected);
    EXPECT_EQ(BuildStamp::fromExecutablePath(dir / "shim/lirvex"), expected);
    EXPECT_EQ(BuildStamp::ofProgram((dir / "shim/lirvex").string()), expected);
    EXPECT_EQ(BuildStamp::fromExecutablePath(inner), std::nullopt);
    EXPECT_EQ(BuildStamp::fromExecutablePath(outside), std::nullopt);
    // The path itself is never taken as the bundle.
    EXPECT_EQ(BuildStamp::fromExecutablePath(bundle), std::nullopt);
    // A name without "/" came from the search path: the running program stands for it, and the
    // test program lies in no bundle.
    EXPECT_EQ(BuildStamp::ofProgram("lirvex"), std::nullopt);
}

TEST(BuildStampTest, ABundlesMainProgramIsStampedByThatBundle) {
    TempDir dir;
    test::writePlist(dir / "Lirvex.app/Contents/Info.plist", {{"CFBundleVersion", "5"}}, PlistFormat::xml);
    auto program = dir.write("Lirvex.app/Contents/MacOS/Lirvex", "program");
    // A main program under Contents/MacOS is traced from a full path the same way as a tool under
    // SharedSupport.
    auto stamp = BuildStamp::ofProgram(program.string());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->build, "5");
    EXPECT_EQ(stamp->bundlePath, (dir / "Lirvex.app").string());
}

TEST(BuildStampTest, DictionaryForm) {
    BuildStamp stamp{"0.1.4", "77", "/Applications/Lirvex.app", 1700000000};
    EXPECT_EQ(stamp.jsonObject(), nlohmann::json::parse(R"({"version":"0.1.4","build":"77",)"
                                                        R"("bundle_path":"/Applications/Lirvex.app",)"
                                                        R"("plist_modified":1700000000})"));
    // Converting to a JSON object and back gives an equal stamp.
    EXPECT_EQ(BuildStamp::fromJSONObject(stamp.jsonObject()), stamp);

    struct Case {
        std::string json;
        std::optional<BuildStamp> stamp;
    };
    const BuildStamp zeroTime{"1", "2", "/b", 0};
    // A plist_modified that is missing, a string or a boolean becomes 0, while a number truncates
    // toward zero: 12.9 to 12 and -12.9 to -12. A missing or non-string version, build or
    // bundle_path, or a root that isn't an object, gives no stamp.
    const std::vector<Case> cases{
        {R"({"version":"1","build":"2","bundle_path":"/b","plist_modified":"1700000000"})", zeroTime},
        {R"({"version":"1","build":"2","bundle_path":"/b"})", zeroTime},
        {R"({"version":"1","build":"2","bundle_path":"/b","plist_modified":12.9})", BuildStamp{"1", "2", "/b", 12}},
        {R"({"version":"1","build":"2","bundle_path":"/b","plist_modified":-12.9})", BuildStamp{"1", "2", "/b", -12}},
        {R"({"version":"1","build":"2","bundle_path":"/b","plist_modified":true})", zeroTime},
        {R"({"version":"1","build":"2","plist_modified":5})", std::nullopt},
        {R"({"version":1,"build":"2","bundle_path":"/b"})", std::nullopt},
        {R"({"version":"1","build":null,"bundle_path":"/b"})", std::nullopt},
        {R"(["1","2","/b"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(BuildStamp::fromJSONObject(nlohmann::json::parse(c.json)), c.stamp);
    }
}

}  // namespace
}  // namespace lirvex
