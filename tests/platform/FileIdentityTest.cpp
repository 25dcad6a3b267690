/*
 * Tests that FileIdentity's bytes() lays out device and inode, then an optional generation and an
 * optional birth time, as fixed-width big-endian fields. It also tests that FileIdentity::of reads
 * a path's identity through links, and for folders too, while a missing path gives none.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace lirvex {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) { return hexString(bytes); }

TEST(FileIdentityTest, BytesHoldWhatTheFileSystemGaveBigEndian) {
    using Birth = FileIdentity::BirthTime;
    struct Case {
        const char* name;
        FileIdentity identity;
        const char* hex;
    };
    // Device and inode take 8 bytes each, the generation 4, and the birth time's two fields 8 and
    // 4. An absent part adds no bytes: "with generation" is 16+16+8 hex digits.
    const Case cases[] = {
        {"device and inode only", {0x0801, 0x1234, std::nullopt, std::nullopt},
         "0000000000000801" "0000000000001234"},
        {"with generation", {0x0801, 0x1234, 0xA1B2C3D4u, std::nullopt},
         "0000000000000801" "0000000000001234" "a1b2c3d4"},
        {"with birth time", {0x0801, 0x1234, std::nullopt, Birth{0x6700000A, 5}},
         "0000000000000801" "0000000000001234" "000000006700000a" "00000005"},
        {"everything", {1, 2, 3u, Birth{4, 5}},
         "0000000000000001" "0000000000000002" "00000003" "0000000000000004" "00000005"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.identity.bytes()), c.hex) << c.name;

    // A recycled inode with a birth time in the same tick differs by its generation.
    FileIdentity first{1, 2, 10u, Birth{100, 0}};
    FileIdentity second{1, 2, 11u, Birth{100, 0}};
    EXPECT_NE(first.bytes(), second.bytes());
}

TEST(FileIdentityTest, ReadsExistingFilesAndFollowsLinks) {
    test::TempDir dir;
    auto file = dir.write("a.md", "text");
    std::filesystem::create_symlink(file, dir / "link.md");
    std::filesystem::create_directory(dir / "folder");

    auto identity = FileIdentity::of(file);
    ASSERT_TRUE(identity);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(identity->inode, info.st_ino);
    EXPECT_EQ(identity->device, info.st_dev);
    // The link yields its target's identity, not the link's own.
    EXPECT_EQ(FileIdentity::of(dir / "link.md"), identity);
    EXPECT_EQ(FileIdentity::of(file), identity);  // stable between reads
    // Identity is not limited to regular files.
    EXPECT_TRUE(FileIdentity::of(dir / "folder"));
    EXPECT_FALSE(FileIdentity::of(dir / "missing.md"));
}

}  // namespace
}  // namespace lirvex
