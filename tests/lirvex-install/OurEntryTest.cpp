// Which commands in a client's configuration are ours: those that lead to the shim's location
// (whether the shim is there or not), to what it points at, or to this very program, however the
// path is spelled. Nothing else is, not even another build of the same program.

#include "lirvex/install/OurEntry.h"
#include "lirvex/shared/ProgramLocation.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class OurEntryTest : public ::testing::Test {
protected:
    OurEntryTest() {
        variables.unsetAllLirvexVariables();
        variables.set("LIRVEX_SHIM_DIR", (home / ".lirvex/bin").string());
        fs::create_directories(home / ".lirvex/bin");
        fs::create_directories(dir / "build");
        fs::create_directory_symlink(home, dir / "home-link");
        program = dir.write("build/lirvex", "#!/bin/sh\n");
        other = dir.write("build/lirvex-dev", "#!/bin/sh\n");
        fs::create_symlink(program, shim());
    }
    fs::path shim() const { return home / ".lirvex/bin/lirvex"; }

    TempDir dir;
    fs::path home = dir / "home";
    fs::path program;
    fs::path other;
    test::ScopedVariables variables;
    // What the installer names when the shim could not be made: not a path of this test.
    const StableEntryPath entry{"/opt/lirvex/bin/lirvex", false};
};

TEST_F(OurEntryTest, TheShimsPlaceCountsHoweverSpelledWhetherOrNotTheShimIsThere) {
    const std::string root = dir.path().string();
    const std::vector<std::string> spellings{
        shim().string(),
        root + "/home/.lirvex/bin/../bin/lirvex",
        root + "/home/./.lirvex//bin/lirvex",
        "/" + root + "//home/.lirvex/bin/lirvex",
        root + "/home-link/.lirvex/bin/lirvex",
        root + "/home-link/../home/.lirvex/bin/lirvex",
    };
    for (bool shimThere : {true, false}) {
        if (!shimThere) fs::remove(shim());
        for (const auto& command : spellings) {
            EXPECT_TRUE(OurEntry::runs(command, entry)) << command << (shimThere ? "" : " (shim gone)");
        }
    }
}

TEST_F(OurEntryTest, WhatTheShimLeadsToAndThisProgramCount) {
    struct Case {
        std::string command;
        bool ours;
    };
    const std::string root = dir.path().string();
    fs::create_symlink(program, dir / "build/person-made-link");
    const std::vector<Case> cases{
        {program.string(), true},                              // the shim's target
        {root + "/build/../build/lirvex", true},               // the same, spelled another way
        {(dir / "build/person-made-link").string(), true},     // a link to it
        {runningProgramPath().string(), true},                 // this program, whatever the shim says
        {entry.path, true},                                    // the entry the installer was given
        {"/opt/lirvex/bin/../bin/lirvex", true},
        {other.string(), false},                               // another build
        {root + "/home/.lirvex/bin/lirvex-old", false},        // beside the shim
        {root + "/home/.lirvex/lirvex", false},
        {"lirvex", false},                                     // found on a search path it does not know
        {".lirvex/bin/lirvex", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OurEntry::runs(c.command, entry), c.ours) << c.command;
    // Once the shim leads elsewhere, what it led to before is another program.
    fs::remove(shim());
    fs::create_symlink(other, shim());
    EXPECT_TRUE(OurEntry::runs(other.string(), entry));
    EXPECT_FALSE(OurEntry::runs(program.string(), entry));
}

TEST_F(OurEntryTest, APlaceIsNotWhereItsLinkLeads) {
    EXPECT_TRUE(OurEntry::samePlace(shim().string(), (dir / "home-link/.lirvex/bin/./lirvex").string()));
    EXPECT_FALSE(OurEntry::samePlace(shim().string(), program.string()));
    EXPECT_FALSE(OurEntry::samePlace("lirvex", "lirvex"));
}

}  // namespace
}  // namespace lirvex
