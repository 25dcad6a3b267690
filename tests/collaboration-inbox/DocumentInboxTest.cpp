/*
 * Tests LirvexInbox, which reads, lists and writes files under one root folder while refusing
 * paths and links that could lead outside it. Each test builds files in a TempDir and calls a
 * fresh LirvexInbox on dir/inbox. It then checks either the result or, through refusal(), the
 * SecureReadError kind that was thrown. FileSystemCalls installed with ScopedFileSystemCalls, and
 * ScopedInboxWriteInterlude, let a test change the folder tree while a read or write is under way.
 * The tree() listing shows that nothing was left behind or written elsewhere.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;
using Kind = LirvexInbox::SecureReadError::Kind;

// The case a call refused with, or none when it went through.
template <class Call>
std::optional<Kind> refusal(Call&& call) {
    // Only SecureReadError is caught. Any other exception, such as FileError, escapes to the test.
    try {
        call();
    } catch (const LirvexInbox::SecureReadError& error) {
        return error.kind();
    }
    return std::nullopt;
}

std::vector<std::string> relativePaths(const std::vector<LirvexInbox::File>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.relativePath);
    return paths;
}

double modificationTime(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    // Seconds plus nanoseconds as one double, the form that modifiedAt is compared against with
    // exact equality.
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// Everything below a folder, names relative to it, for "nothing else changed" checks.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    // Folders are listed as entries too, so an expected tree names each folder as well as each
    // file.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    // Sorted, so comparisons do not depend on the order in which the folder is read.
    std::sort(names.begin(), names.end());
    return names;
}

class DocumentInboxTest : public ::testing::Test {
protected:
    // Only the root exists at first; each test writes what it needs.
    void SetUp() override { fs::create_directories(root()); }
    fs::path root() const { return dir / "inbox"; }
    // A new inbox on every call, so no state carries from one operation to the next.
    LirvexInbox inbox() const { return LirvexInbox(root()); }

    TempDir dir;
};

TEST_F(DocumentInboxTest, EveryOperationRefusesPathsThatAreNotPlainRelativePaths) {
    dir.write("inbox/a/b.txt", "x");
    dir.write("outside.txt", "secret");
    // Covers an empty path, an absolute one, doubled and trailing slashes, dot and dot-dot
    // components, and paths that climb out to a sibling file.
    for (const char* path : {"", "/etc/passwd", "a//b.txt", "a/", "a/b.txt/", "./a/b.txt", "a/./b.txt", "a/../a/b.txt",
                             "..", ".", "../outside.txt", "a/../../outside.txt"}) {
        // Validation and every operation refuse the same paths: fileURL gives nullopt, and reading
        // or writing throws invalidPath.
        EXPECT_FALSE(LirvexInbox::validatedComponents(path)) << path;
        EXPECT_EQ(inbox().fileURL(path), std::nullopt) << path;
        EXPECT_EQ(refusal([&] { inbox().readFile(path, 100); }), Kind::invalidPath) << path;
        EXPECT_EQ(refusal([&] { inbox().writeAttachment(path, "new"); }), Kind::invalidPath) << path;
    }
    // Neither the outside file nor the existing one changed, so no refused write reached the disk.
    EXPECT_EQ(TempDir::read(dir / "outside.txt"), "secret");
    EXPECT_EQ(TempDir::read(root() / "a/b.txt"), "x");
    EXPECT_EQ(LirvexInbox::validatedComponents("a/b.txt"), (std::vector<std::string>{"a", "b.txt"}));
}

TEST_F(DocumentInboxTest, ReadsAFileWithItsSizeAndModificationTime) {
    const auto file = dir.write("inbox/docs/报告 1.md", "# 标题\n");
    auto read = inbox().readFile("docs/报告 1.md", 1024);
    EXPECT_EQ(read.data, "# 标题\n");
    // 9 is the byte count: "# " is 2 bytes, the two characters are 3 bytes each in UTF-8, and the
    // newline is 1.
    EXPECT_EQ(read.size, 9);
    // Compared exactly, so the inbox reports the same nanosecond time that stat gives.
    EXPECT_EQ(read.modifiedAt, modificationTime(file));
    EXPECT_EQ(inbox().fileURL("docs/报告 1.md"), root() / "docs/报告 1.md");
}

TEST_F(DocumentInboxTest, LinksAnywhereOnThePathAreRefused) {
    dir.write("inbox/real/f.txt", "inside");
    dir.write("elsewhere/f.txt", "outside");
    fs::create_directory_symlink("real", root() / "alias");                 // a folder link that stays inside
    fs::create_directory_symlink(dir / "elsewhere", root() / "away");        // a folder link that leaves
    fs::create_symlink("real/f.txt", root() / "file-link.txt");             // the file itself is a link
    // All three are refused as unavailable, the folder link that stays inside just as much as the
    // one that leaves.
    for (const char* path : {"alias/f.txt", "away/f.txt", "file-link.txt"}) {
        EXPECT_EQ(inbox().fileURL(path), std::nullopt) << path;
        EXPECT_EQ(refusal([&] { inbox().readFile(path, 100); }), Kind::unavailable) << path;
    }
}

TEST_F(DocumentInboxTest, ReadRefusals) {
    dir.write("inbox/empty.txt", "");
    dir.write("inbox/one.txt", "1");
    dir.write("inbox/ten.txt", "0123456789");
    fs::create_directories(root() / "folder");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);  // no writer: opening must not wait for one
    struct Case {
        const char* path;
        std::int64_t limit;
        std::optional<Kind> refused;
        const char* data;
    };
    // The limit is the largest size allowed: 10 bytes pass with a limit of 10 and fail with 9, and
    // an empty file passes with 0. Limits up to INT64_MAX - 1 are accepted, while INT64_MAX and
    // negative limits are invalidPath even for a one-byte file. A folder or pipe at the path is
    // notRegularFile. A missing file, a missing folder, or a path that treats a file as a folder
    // is unavailable.
    const Case cases[] = {
        {"empty.txt", 0, std::nullopt, ""},
        {"one.txt", 0, Kind::tooLarge, nullptr},
        {"ten.txt", 9, Kind::tooLarge, nullptr},
        {"ten.txt", 10, std::nullopt, "0123456789"},
        {"one.txt", INT64_MAX - 1, std::nullopt, "1"},
        {"one.txt", INT64_MAX, Kind::invalidPath, nullptr},
        {"one.txt", -1, Kind::invalidPath, nullptr},
        {"folder", 100, Kind::notRegularFile, nullptr},
        {"pipe", 100, Kind::notRegularFile, nullptr},
        {"missing.txt", 100, Kind::unavailable, nullptr},
        {"missing/one.txt", 100, Kind::unavailable, nullptr},
        {"one.txt/deeper", 100, Kind::unavailable, nullptr},
    };
    for (const auto& c : cases) {
        std::optional<LirvexInbox::ReadResult> read;
        // read is assigned only when the call returns, so data is checked only in the accepted
        // cases.
        EXPECT_EQ(refusal([&] { read = inbox().readFile(c.path, c.limit); }), c.refused) << c.path << " " << c.limit;
        if (c.data && read) {
            EXPECT_EQ(read->data, c.data) << c.path;
        }
    }
}

TEST_F(DocumentInboxTest, AFileThatChangesWhileItIsReadIsRefused) {
    const auto file = dir.write("inbox/growing.log", "first line\n");
    FileSystemCalls calls;
    bool appended = false;
    // Appends a line on the first read call only, so the file grows while it is being read.
    calls.read = [&](int fd, void* buffer, std::size_t size) {
        if (!appended) {
            appended = true;
            std::ofstream(file, std::ios::app) << "second line\n";
        }
        return ::read(fd, buffer, size);
    };
    ScopedFileSystemCalls growing(calls);
    // The limit of 1 << 20 = 1048576 bytes is far above both sizes, so the refusal is changed and
    // not tooLarge.
    EXPECT_EQ(refusal([&] { inbox().readFile("growing.log", 1 << 20); }), Kind::changed);
    EXPECT_TRUE(appended);
}

TEST_F(DocumentInboxTest, AFailedReadIsThePlatformsError) {
    dir.write("inbox/a.txt", "abc");
    FileSystemCalls calls;
    // Every read fails with EIO.
    calls.read = [](int, void*, std::size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    ScopedFileSystemCalls failing(calls);
    // A platform failure surfaces as a FileError that carries errno, not as a SecureReadError
    // kind, so refusal() would not catch it.
    try {
        inbox().readFile("a.txt", 100);
        ADD_FAILURE() << "the read did not fail";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EIO);
    }
}

TEST_F(DocumentInboxTest, ARootReachedThroughALinkIsNotResolved) {
    dir.write("real/inbox/a.txt", "abc");
    fs::create_directory_symlink(dir / "real", dir / "via");
    fs::create_directory_symlink(dir / "real/inbox", dir / "inbox-link");

    // Only the root's last component is opened without following; folders above it may be links.
    LirvexInbox throughLink(dir / "via/inbox");
    // Through the linked parent folder, listing and fileURL give nothing, yet reading the file
    // still works.
    EXPECT_TRUE(throughLink.files().empty());
    EXPECT_EQ(throughLink.fileURL("a.txt"), std::nullopt);
    EXPECT_EQ(throughLink.readFile("a.txt", 10).data, "abc");

    LirvexInbox rootIsLink(dir / "inbox-link");
    // When the root's own last component is a link, reading is refused.
    EXPECT_EQ(refusal([&] { rootIsLink.readFile("a.txt", 10); }), Kind::unavailable);
}

TEST_F(DocumentInboxTest, TheRootIsStandardized) {
    dir.write("inbox/a.txt", "abc");
    // sub does not exist, so the doubled slash, the dot and sub/.. are removed by text alone.
    LirvexInbox messy(dir.path().string() + "//inbox/./sub/..");
    EXPECT_EQ(messy.rootURL(), root());
    EXPECT_EQ(messy.fileURL("a.txt"), root() / "a.txt");
}

TEST_F(DocumentInboxTest, ListingOrderAndWhatItLeavesOut) {
    // The names test the order (numbers inside names, letter case) and include entries that the
    // listing skips.
    for (const char* name : {"a10.txt", "a2.txt", "B.txt", "a.txt", "c.txt", "notes/Z 1.md", "notes/z 0.md",
                             ".hidden.txt", ".git/config", "notes/.cache/x.bin", "Book.rtfd/TXT.rtf", "empty/.keep"}) {
        dir.write(std::string("inbox/") + name, "x");
    }
    fs::create_directories(root() / "only-a-folder");
    fs::create_symlink("a.txt", root() / "link-to-a.txt");
    dir.write("outside.txt", "x");
    fs::create_symlink(dir / "outside.txt", root() / "link-outside.txt");
    fs::create_directory_symlink(dir / "inbox/notes", root() / "linked-notes");

    // The order compares numbers by value and ignores letter case: a2 before a10, B between a and
    // c, z 0 before Z 1. Hidden files, anything under a hidden folder, Book.rtfd's contents,
    // folders and every link are absent.
    EXPECT_EQ(relativePaths(inbox().files()), (std::vector<std::string>{"a.txt", "a2.txt", "a10.txt", "B.txt", "c.txt",
                                                                        "notes/z 0.md", "notes/Z 1.md"}));
}

TEST_F(DocumentInboxTest, ListedFilesCarryTheirLocationSizeAndTime) {
    const auto file = dir.write("inbox/sub/data.csv", "1,2,3\n");
    EXPECT_EQ(inbox().files(),
              (std::vector<LirvexInbox::File>{{"sub/data.csv", root() / "sub/data.csv", modificationTime(file), 6}}));
    // A root that does not exist lists as empty instead of throwing.
    EXPECT_TRUE(LirvexInbox(dir / "no-such-folder").files().empty());
}

TEST_F(DocumentInboxTest, RelativePathOfALocation) {
    dir.write("inbox/sub/a.txt", "x");
    dir.write("other/b.txt", "x");
    fs::create_directory_symlink(dir / "inbox/sub", dir / "shortcut");
    EXPECT_EQ(inbox().relativePath(root() / "sub/a.txt"), "sub/a.txt");
    // Dot-dot is collapsed before the location is matched against the root.
    EXPECT_EQ(inbox().relativePath(root() / "sub/../sub/a.txt"), "sub/a.txt");
    EXPECT_EQ(inbox().relativePath(dir / "shortcut/a.txt"), "sub/a.txt");  // links resolved first
    EXPECT_EQ(inbox().relativePath(dir / "other/b.txt"), std::nullopt);
    // A sibling whose name begins with "inbox" is still outside, so the match is by whole
    // components.
    EXPECT_EQ(inbox().relativePath(dir.path().string() + "/inbox-sibling/a.txt"), std::nullopt);
    // The root itself has no relative path.
    EXPECT_EQ(inbox().relativePath(root()), std::nullopt);
}

TEST_F(DocumentInboxTest, WritingAnAttachmentMakesItsFoldersAndNeverOverwrites) {
    const std::string path = "附件/20261214/01JF0000000000000000000000.png";
    // Missing folders are created along the way, and the result describes the written file the way
    // a listing would.
    auto written = inbox().writeAttachment(path, "PNG bytes");
    EXPECT_EQ(written.relativePath, path);
    EXPECT_EQ(written.url, root() / path);
    EXPECT_EQ(written.size, 9);
    EXPECT_EQ(written.modifiedAt, modificationTime(root() / path));
    EXPECT_EQ(TempDir::read(root() / path), "PNG bytes");
    // Exactly the two new folders and the file exist.
    EXPECT_EQ(tree(root()), (std::vector<std::string>{"附件", "附件/20261214", "附件/20261214/01JF0000000000000000000000.png"}));

    // Writing the same path again is refused, and the first bytes stay.
    EXPECT_EQ(refusal([&] { inbox().writeAttachment(path, "other bytes"); }), Kind::invalidPath);
    EXPECT_EQ(TempDir::read(root() / path), "PNG bytes");
    EXPECT_EQ(tree(root()).size(), 3u);  // no temporary file left behind

    dir.write("inbox/top.txt", "old");
    // Any existing file is protected, not only earlier attachments.
    EXPECT_EQ(refusal([&] { inbox().writeAttachment("top.txt", "new"); }), Kind::invalidPath);
    EXPECT_EQ(TempDir::read(root() / "top.txt"), "old");
}

TEST_F(DocumentInboxTest, WritingThroughALinkedFolderIsRefused) {
    fs::create_directories(dir / "outside");
    // The first component is a link to a folder outside the root.
    fs::create_directory_symlink(dir / "outside", root() / "附件");
    EXPECT_EQ(refusal([&] { inbox().writeAttachment("附件/20261214/a.png", "x"); }), Kind::invalidPath);
    // The link is made before its target exists. Once real exists the link points inside the root,
    // and the write is still refused.
    fs::create_directory_symlink(root() / "real", root() / "inner-link");
    fs::create_directories(root() / "real");
    EXPECT_EQ(refusal([&] { inbox().writeAttachment("inner-link/a.png", "x"); }), Kind::invalidPath);
    // Neither link target received a file.
    EXPECT_TRUE(tree(dir / "outside").empty());
    EXPECT_TRUE(tree(root() / "real").empty());
}

TEST_F(DocumentInboxTest, AFolderSwappedForALinkAfterTheCheckStopsTheWrite) {
    fs::create_directories(root() / "附件/20261214");
    fs::create_directories(dir / "outside");
    // The callback runs inside writeAttachment and replaces the dated folder with a link to
    // outside, keeping the original folder as moved-away.
    ScopedInboxWriteInterlude swap([&] {
        fs::rename(root() / "附件/20261214", root() / "moved-away");
        fs::create_directory_symlink(dir / "outside", root() / "附件/20261214");
    });
    // The write is refused, and the file landed nowhere: neither outside nor in the folder that
    // was moved away.
    EXPECT_EQ(refusal([&] { inbox().writeAttachment("附件/20261214/a.png", "x"); }), Kind::invalidPath);
    EXPECT_TRUE(tree(dir / "outside").empty());
    EXPECT_TRUE(tree(root() / "moved-away").empty());
}

TEST_F(DocumentInboxTest, AFolderSwappedForALinkDuringTheWriteKeepsTheFileInsideTheRoot) {
    fs::create_directories(root() / "附件/20261214");
    fs::create_directories(dir / "outside");
    FileSystemCalls calls;
    bool swapped = false;
    // On the first write call, once the file is already being written, the dated folder is moved
    // away and replaced with a link to outside.
    calls.write = [&](int fd, const void* buffer, std::size_t size) {
        if (!swapped) {
            swapped = true;
            fs::rename(root() / "附件/20261214", root() / "moved-away");
            fs::create_directory_symlink(dir / "outside", root() / "附件/20261214");
        }
        return ::write(fd, buffer, size);
    };
    {
        ScopedFileSystemCalls swapping(calls);
        inbox().writeAttachment("附件/20261214/a.png", "x");
    }
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(tree(dir / "outside").empty());
    // The file followed the original folder to moved-away, so the write did not go back through
    // the path that now leads outside.
    EXPECT_EQ(tree(root() / "moved-away"), (std::vector<std::string>{"a.png"}));
}

TEST_F(DocumentInboxTest, AFileThatAppearsDuringTheWriteIsNotOverwritten) {
    FileSystemCalls calls;
    calls.write = [&](int fd, const void* buffer, std::size_t size) {
        // Another writer creates a.png after the write has begun and before its first write call.
        if (!fs::exists(root() / "a.png")) dir.write("inbox/a.png", "theirs");
        return ::write(fd, buffer, size);
    };
    {
        ScopedFileSystemCalls racing(calls);
        // The inbox's write is refused instead of replacing the other file.
        EXPECT_EQ(refusal([&] { inbox().writeAttachment("a.png", "ours"); }), Kind::invalidPath);
    }
    EXPECT_EQ(TempDir::read(root() / "a.png"), "theirs");
    // Only a.png remains, so the inbox left no temporary file behind.
    EXPECT_EQ(tree(root()), (std::vector<std::string>{"a.png"}));
}

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
public:
    // tzset is called after each change so local-time conversions pick up the new TZ.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A TZ that was unset is unset again rather than set to an empty value.
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(LirvexInboxNamingTest, AttachmentNamesUseTheLocalDayAndAFreshULID) {
    // 2023-11-14 22:13:20 UTC: still the 14th in UTC, already the 15th eight hours east.
    const double at = 1700000000;
    struct Case {
        const char* zone;
        const char* day;
    };
    // POSIX zone strings: CST-8 is eight hours east of UTC and EST5 is five hours west.
    for (const Case& c : {Case{"UTC0", "20231114"}, Case{"CST-8", "20231115"}, Case{"EST5", "20231114"}}) {
        ScopedTimeZone zone(c.zone);
        const std::string name = LirvexInbox::attachmentRelativePath("png", at);
        const std::string lead = std::string("附件/") + c.day + "/";
        // The name is 附件/, the 8-digit day and a slash, then a 26-character ULID and the 4 bytes
        // of .png.
        ASSERT_EQ(name.size(), lead.size() + 26 + 4) << name;
        EXPECT_EQ(name.substr(0, lead.size()), lead) << c.zone;
        EXPECT_TRUE(ULID::parse(name.substr(lead.size(), 26))) << name;
        EXPECT_EQ(name.substr(lead.size() + 26), ".png");
    }
    ScopedTimeZone zone("UTC0");
    // The prefix is 16 bytes: 6 for the two three-byte characters, a slash, 8 digits and another
    // slash.
    EXPECT_EQ(LirvexInbox::attachmentRelativePath("", 0).substr(0, 16), "附件/19700101/");
    // The extension is appended after a dot exactly as given: an empty one leaves a trailing dot,
    // and .PNG keeps its own dot and its case.
    EXPECT_TRUE(LirvexInbox::attachmentRelativePath("", at).ends_with("."));
    EXPECT_TRUE(LirvexInbox::attachmentRelativePath(".PNG", at).ends_with("..PNG"));
    const std::string first = LirvexInbox::attachmentRelativePath("md", at);
    const std::string second = LirvexInbox::attachmentRelativePath("md", at);
    // Two names made for the same moment still differ, and the second sorts after the first.
    EXPECT_LT(first, second);
}

}  // namespace
}  // namespace lirvex::test
