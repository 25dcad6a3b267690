/*
 * Checks how a URL or typed text becomes a DocumentIdentity: a normalised path or web address,
 * plus, for an existing local file, a hex file identifier read from the file system. Web addresses
 * and typed text are normalised without touching the disk, while local paths are cleaned lexically
 * and then read for their file identifier. Two identities are equal only when both the path and
 * the file identifier match, which tells a moved file or a replaced file apart from the same file.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace lirvex {
namespace {

// Relative typed paths resolve against the working folder, so expected values are built from it;
// if getcwd fails the helper falls back to "/".
std::string currentFolder() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

// Only http and https URLs with a host get a remote identifier: scheme and host are lowercased,
// the scheme's own default port (80 or 443) is dropped, an empty path becomes "/", and path, query
// and fragment keep their case and escapes while a space is encoded. The other scheme's default
// port is kept.
TEST(DocumentIdentityTest, WebAddressesNormalise) {
    struct Case {
        const char* url;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"HTTP://Example.COM:80", "http://example.com/"},
        {"HTTPS://Docs.Example.COM:443/Path/A?q=B#Frag", "https://docs.example.com/Path/A?q=B#Frag"},
        {"http://example.com:443/x", "http://example.com:443/x"},
        {"https://example.com:80/x", "https://example.com:80/x"},
        {"https://user@Host.com/a%2Fb?x=%C3%A9", "https://user@host.com/a%2Fb?x=%C3%A9"},
        {"https://h.com/a b", "https://h.com/a%20b"},
        {"http:///path", std::nullopt},
        {"http:/path", std::nullopt},
        {"file:///a/b.md", std::nullopt},
        {"ftp://host/x", std::nullopt},
        {"lirvex-asset://doc/x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = URL::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(DocumentIdentity::remoteIdentifier(*url), c.identifier) << c.url;
        // A web identity carries no file identifier.
        if (c.identifier) {
            EXPECT_EQ(DocumentIdentity::resolve(*url), (DocumentIdentity{*c.identifier, std::nullopt})) << c.url;
        }
    }
    // Without a host an http URL is a path like any other, and nothing is read for it.
    EXPECT_EQ(DocumentIdentity::resolve(*URL::parse("http:///tmp/../etc")), (DocumentIdentity{"/etc", std::nullopt}));
}

// Works on the text alone: dot segments and repeated or trailing slashes go, a file URL is
// percent-decoded into a path, and a plain path keeps a literal "%". A leading "~" is not expanded
// but joined to the working folder like any relative name.
TEST(DocumentIdentityTest, TypedIdentifiersNormaliseWithoutTheDisk) {
    struct Case {
        const char* text;
        std::string identifier;
    };
    const Case cases[] = {
        {"https://Example.com", "https://example.com/"},
        {"/a/b/../c/./d.md", "/a/c/d.md"},
        {"/a//b/", "/a/b"},
        {"file:///a/./b%20c.md", "/a/b c.md"},
        {"relative/x.md", currentFolder() + "/relative/x.md"},
        {"~/x.md", currentFolder() + "/~/x.md"},
        {"/Users/me/a b.md", "/Users/me/a b.md"},
        {"/docs/100%.md", "/docs/100%.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(DocumentIdentity::normalizedIdentifier(c.text), c.identifier) << c.text;
}

TEST(DocumentIdentityTest, LocalFilesCarryTheirFileIdentifier) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    auto fileURL = [&](const std::string& relative) { return URL::fileURL(root + "/" + relative); };
    auto identify = [&](const std::string& relative) { return DocumentIdentity::resolve(fileURL(relative)); };

    // Each case prepares the folder and gives two identities with the expected relation.
    struct Case {
        const char* name;
        std::function<std::pair<DocumentIdentity, DocumentIdentity>()> make;
        // Expected equality of the paths, checked apart from the file identifier.
        bool samePath;
        bool sameFileID;
    };
    // The cases run in order on one folder: "moved file" moves into sub/, which the first case
    // created.
    const Case cases[] = {
        {"dot segments and the plain path", [&] {
             dir.write("sub/a.md", "a");
             return std::pair{identify("sub/./../sub/a.md"), identify("sub/a.md")};
         }, true, true},
        {"moved file", [&] {
             dir.write("b.md", "b");
             auto before = identify("b.md");
             std::filesystem::rename(dir / "b.md", dir / "sub/moved.md");
             return std::pair{before, identify("sub/moved.md")};
         }, false, true},
        {"replaced by a new file on a recycled inode", [&] {
             auto path = dir.write("c.md", "c");
             auto first = identify("c.md");
             auto firstInode = FileIdentity::of(path)->inode;
             // The file system usually hands the freed inode number to the next file at once.
             for (int attempt = 0; attempt < 20; ++attempt) {
                 std::filesystem::remove(path);
                 dir.write("c.md", "c");
                 if (FileIdentity::of(path)->inode == firstInode) break;
             }
             return std::pair{first, identify("c.md")};
         }, true, false},
        {"missing file against an existing one", [&] {
             dir.write("d.md", "d");
             auto existing = identify("d.md");
             std::filesystem::remove(dir / "d.md");
             // A missing file gets no file identifier, so its identity differs from the existing
             // one though the paths match.
             return std::pair{identify("d.md"), existing};
         }, true, false},
    };
    for (const auto& c : cases) {
        auto [a, b] = c.make();
        EXPECT_EQ(a.path == b.path, c.samePath) << c.name;
        EXPECT_EQ(a.fileID == b.fileID, c.sameFileID) << c.name;
        EXPECT_EQ(a == b, c.samePath && c.sameFileID) << c.name;
    }

    auto existing = identify("sub/a.md");
    EXPECT_EQ(existing.path, root + "/sub/a.md");
    ASSERT_TRUE(existing.fileID);
    // The file identifier is lowercase hex of the FileIdentity bytes.
    EXPECT_EQ(existing.fileID->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(existing.fileID, hexString(FileIdentity::of(dir / "sub/a.md")->bytes()));

    // The path is cleaned lexically before the disk is read: "nothing" need not exist for ".." to
    // remove it, and the missing target gets no file identifier.
    auto missing = identify("nothing/../none.md");
    EXPECT_EQ(missing, (DocumentIdentity{root + "/none.md", std::nullopt}));
}

}  // namespace
}  // namespace lirvex
