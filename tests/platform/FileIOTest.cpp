#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileKinds.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace lirvex {
namespace {

using test::FileKinds;
using test::TempDir;
using Links = FileIO::Links;
using Kind = FileError::Kind;

std::string kindName(Kind kind) {
    switch (kind) {
        case Kind::missing: return "missing";
        case Kind::notRegularFile: return "notRegularFile";
        case Kind::tooLarge: return "tooLarge";
        case Kind::linkRefused: return "linkRefused";
        case Kind::failed: return "failed";
    }
    return "?";
}

// What a read gave, as one line: the bytes, or the error's kind, error name and reason.
std::string outcome(const std::function<std::string()>& read) {
    try {
        return "bytes " + read();
    } catch (const FileError& error) {
        return kindName(error.kind()) + " " + FileOperations::errorName(error.errorNumber()) + " " + error.reason();
    }
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

TEST(FileIOReadTest, EveryKindOfFileGivesItsBytesOrItsOwnError) {
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    TempDir dir(*place);
    FileKinds::make(dir.path(), ".json", "{\"k\":1}", 17);
    struct Case {
        std::string_view row;
        Links links;
        std::string expected;
    };
    const Case cases[] = {
        {"fifo", Links::follow, "notRegularFile EINVAL 不是普通文件"},
        {"link", Links::follow, "bytes {\"k\":1}"},
        {"link", Links::refuseLast, "linkRefused ELOOP 是符号链接，不跟随"},
        {"link", Links::refuseAny, "linkRefused ELOOP 是符号链接，不跟随"},
        {"folder", Links::follow, "notRegularFile EISDIR Is a directory"},
        {"large", Links::follow, "tooLarge EFBIG 超过 16 字节的上限"},
        {"missing", Links::follow, "missing ENOENT No such file or directory"},
        {"denied", Links::follow, "failed EACCES Permission denied"},
        {"denied", Links::refuseAny, "failed EACCES Permission denied"},
    };
    std::string expected, got;
    for (const auto& c : cases) expected += std::string(c.row) + ": " + c.expected + "\n";
    got = test::runUnprivileged(dir.path(), [&] {
        std::string lines;
        for (const auto& c : cases) {
            const auto file = dir / (std::string(c.row) + ".json");
            lines += std::string(c.row) + ": " +
                     outcome([&] { return FileIO::read(file, {.links = c.links, .budget = 16}); }) + "\n";
        }
        return lines;
    });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(FileIO::readIfPresent(dir / "missing.json"), std::nullopt);
}

TEST(FileIOReadTest, BudgetStopsAnEndlessFileAndTheWalkRefusesLinkedFolders) {
    TempDir dir;
    dir.write("real/inner.txt", "inside");
    std::filesystem::create_directory_symlink("real", dir / "linked");
    FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    struct Case {
        std::filesystem::path file;
        FileIO::ReadOptions options;
        std::string expected;
    };
    const Case cases[] = {
        // Without the regular-file rule only the budget holds an endless device.
        {"/dev/zero", {.regularFileOnly = false, .budget = 16}, "tooLarge EFBIG 超过 16 字节的上限"},
        // A file that tells no size is read into a buffer that grows past its first page.
        {"/dev/zero", {.regularFileOnly = false, .budget = 10000}, "tooLarge EFBIG 超过 10000 字节的上限"},
        {"/dev/zero", {.budget = 16}, "notRegularFile EINVAL 不是普通文件"},
        {"linked/inner.txt", {.folder = folder.get()}, "bytes inside"},
        {"linked/inner.txt", {.links = Links::refuseLast, .folder = folder.get()}, "bytes inside"},
        {"linked/inner.txt", {.links = Links::refuseAny, .folder = folder.get()}, "linkRefused ELOOP 是符号链接，不跟随"},
        {"real/inner.txt", {.links = Links::refuseAny, .folder = folder.get()}, "bytes inside"},
        {"real/none/inner.txt", {.links = Links::refuseAny, .folder = folder.get()},
         "missing ENOENT No such file or directory"},
        {dir / "linked/inner.txt", {.links = Links::refuseAny}, "linkRefused ELOOP 是符号链接，不跟随"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return FileIO::read(c.file, c.options); }), c.expected) << c.file;
    }
}

// Opening without reading applies every rule of a read that can be decided before the first
// byte; the loading pipeline reads the descriptor itself to learn the file's revision.
TEST(FileIOReadTest, OpeningForReadingKeepsTheReadsRulesAndReadsNothing) {
    TempDir dir;
    FileKinds::make(dir.path(), ".md", "# Title\n", 17);
    struct Case {
        std::string_view row;
        FileIO::ReadOptions options;
        std::string expected;
    };
    const Case cases[] = {
        {"target", {.links = Links::refuseLast}, "opened regular 8"},
        {"link", {.links = Links::follow}, "opened regular 8"},
        {"link", {.links = Links::refuseLast, .regularFileOnly = false}, "linkRefused ELOOP 是符号链接，不跟随"},
        // A named pipe without a writer: opened at once, not waited on.
        {"fifo", {.regularFileOnly = false}, "opened other 0"},
        {"fifo", {}, "notRegularFile EINVAL 不是普通文件"},
        {"folder", {}, "notRegularFile EISDIR Is a directory"},
        {"large", {.budget = 16}, "tooLarge EFBIG 超过 16 字节的上限"},
        {"large", {.budget = 17}, "opened regular 17"},
        {"missing", {}, "missing ENOENT No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto file = dir / (std::string(c.row) + (c.row == "target" ? ".data" : ".md"));
        std::string got;
        try {
            auto opened = FileIO::openForReading(file, c.options);
            const bool regular = S_ISREG(opened.status.st_mode);
            // Nothing read: a regular file is still at its start (a pipe has no position).
            if (regular) {
                EXPECT_EQ(::lseek(opened.descriptor.get(), 0, SEEK_CUR), 0) << c.row;
            }
            got = std::string("opened ") + (regular ? "regular " : "other ") + std::to_string(opened.size());
        } catch (const FileError& error) {
            got = kindName(error.kind()) + " " + FileOperations::errorName(error.errorNumber()) + " " + error.reason();
        }
        EXPECT_EQ(got, c.expected) << c.row;
    }
}

TEST(FileIOReadTest, AFileWithoutASizeIsReadWholeAcrossGrowingBuffers) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string sent;
    for (int i = 0; sent.size() < 70000; ++i) sent += std::to_string(i) + ",";
    std::thread writer([&] {
        FileDescriptor out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        for (std::size_t at = 0; out && at < sent.size();) {
            const ssize_t wrote = ::write(out.get(), sent.data() + at, std::min<std::size_t>(sent.size() - at, 3000));
            if (wrote <= 0) break;
            at += static_cast<std::size_t>(wrote);
        }
    });
    const std::string got = FileIO::read(fifo, {.regularFileOnly = false, .nonBlocking = false});
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(FileIOReplaceTest, KeepsModeAndOwnerOrGivesNewFilesTheirModeUnderTheUmask) {
    TempDir dir;
    const auto existing = dir.write("existing", "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0604), 0);
    ASSERT_EQ(::chmod(dir.write("reset", "old").c_str(), 0604), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(existing.c_str(), 65534, 65534), 0);
    }

    const mode_t previous = ::umask(027);
    FileIO::replace(existing, "new");
    FileIO::replace(dir / "plain", "p");
    FileIO::replace(dir / "private", "p", {.newFileMode = 0600});
    FileIO::replace(dir / "reset", "r", {.keepModeAndOwner = false});
    ::umask(previous);

    EXPECT_EQ(TempDir::read(existing), "new");
    EXPECT_EQ(modeOf(existing), 0604u);
    if (root) {
        struct stat status {};
        ASSERT_EQ(::stat(existing.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    EXPECT_EQ(modeOf(dir / "plain"), 0640u);
    EXPECT_EQ(modeOf(dir / "private"), 0600u);
    EXPECT_EQ(modeOf(dir / "reset"), 0640u);
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"existing", "plain", "private", "reset"}));
}

TEST(FileIOReplaceTest, FollowsALinkAtTheTargetOrRefusesIt) {
    TempDir dir;
    dir.write("elsewhere/settings.json", "old");
    std::filesystem::create_directory(dir / "home");
    // Two links in a chain, the second relative to its own folder.
    std::filesystem::create_symlink(dir / "home/second.json", dir / "home/first.json");
    std::filesystem::create_symlink("../elsewhere/settings.json", dir / "home/second.json");

    FileIO::replace(dir / "home/first.json", "followed");
    EXPECT_EQ(TempDir::read(dir / "elsewhere/settings.json"), "followed");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "home/first.json"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "home/second.json"));

    try {
        FileIO::replace(dir / "home/first.json", "refused", {.link = FileIO::LinkAtTarget::refuse});
        ADD_FAILURE() << "a link at the target was written through";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), Kind::linkRefused);
        EXPECT_EQ(std::string(error.what()), (dir / "home/first.json").string() + "：是符号链接，不跟随");
    }
    EXPECT_EQ(TempDir::read(dir / "elsewhere/settings.json"), "followed");
    EXPECT_EQ(folderEntries(dir / "home"), (std::vector<std::string>{"first.json", "second.json"}));
    EXPECT_EQ(folderEntries(dir / "elsewhere"), (std::vector<std::string>{"settings.json"}));
}

TEST(FileIOReplaceTest, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
    // The system's calls with one of them failing with the error.
    auto failing = [](auto member, int error) {
        FileSystemCalls calls = FileSystemCalls::system();
        calls.*member = [error](auto...) {
            errno = error;
            return -1;
        };
        return calls;
    };
    struct Case {
        std::string step;
        FileSystemCalls calls;
        int error;
        bool newFileToo;  // the step is taken for a new file as well
    };
    const Case cases[] = {
        {"write", failing(&FileSystemCalls::write, ENOSPC), ENOSPC, true},
        {"fsync", failing(&FileSystemCalls::fsync, EIO), EIO, true},
        {"rename", failing(&FileSystemCalls::renameat2, EXDEV), EXDEV, true},
        {"fchmod", failing(&FileSystemCalls::fchmod, EPERM), EPERM, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir.write("settings.json", "old");
        std::vector<std::filesystem::path> files{target};
        if (c.newFileToo) files.push_back(dir / "new.json");
        for (const auto& file : files) {
            ScopedFileSystemCalls failing(c.calls);
            try {
                FileIO::replace(file, "new");
                ADD_FAILURE() << c.step << " did not fail for " << file;
            } catch (const FileError& error) {
                EXPECT_EQ(error.kind(), Kind::failed) << c.step;
                EXPECT_EQ(error.errorNumber(), c.error) << c.step;
            }
        }
        EXPECT_EQ(TempDir::read(target), "old") << c.step;
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"settings.json"}) << c.step;
    }
}

TEST(FileIOReplaceTest, FlushesTheFileAndThenItsFolder) {
    TempDir dir;
    std::vector<std::string> flushed;
    FileSystemCalls calls = FileSystemCalls::system();
    calls.fsync = [&](int fd) {
        struct stat status {};
        ::fstat(fd, &status);
        flushed.push_back(S_ISDIR(status.st_mode) ? "folder" : S_ISREG(status.st_mode) ? "file" : "other");
        return ::fsync(fd);
    };
    ScopedFileSystemCalls recording(calls);
    FileIO::replace(dir / "a.json", "{}");
    EXPECT_EQ(flushed, (std::vector<std::string>{"file", "folder"}));
}

TEST(FileIOReplaceTest, ABareNameIsWrittenInTheWorkingFolderAndThatFolderFlushed) {
    TempDir dir;
    struct stat folder {};
    ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
    // The working folder is the process's own, so the writes run in a child that moves into the
    // scratch folder; 3 and 4 say which check failed there, 2 an exception.
    const auto codes = test::runInChildren(1, [&](int) {
        if (::chdir(dir.path().c_str()) != 0) return 3;
        int folderFlushes = 0;
        FileSystemCalls calls = FileSystemCalls::system();
        calls.fsync = [&](int fd) {
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == folder.st_dev &&
                status.st_ino == folder.st_ino) {
                ++folderFlushes;
            }
            return ::fsync(fd);
        };
        ScopedFileSystemCalls recording(calls);
        FileIO::replace("page.html", "first page");
        FileIO::replace("page.html", "second page");  // over the page the first write made
        return folderFlushes == 2 ? 0 : 4;
    });
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_EQ(TempDir::read(dir / "page.html"), "second page");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FileIOReplaceTest, TemporaryNamesFitTheFolder) {
    TempDir dir;
    FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string shortName = FileIO::temporaryName("a.json", folder.get());
    EXPECT_TRUE(shortName.starts_with(".a.json.lirvex-")) << shortName;
    EXPECT_EQ(shortName.size(), std::string(".a.json.lirvex-").size() + 16);
    EXPECT_NE(FileIO::temporaryName("a.json", folder.get()), shortName);

    // 80 three-byte characters: a name that fits, but not once the suffix is added.
    std::string longName;
    for (int i = 0; i < 80; ++i) longName += "文";
    const std::string shortened = FileIO::temporaryName(longName, folder.get());
    EXPECT_LE(shortened.size(), 255u);
    EXPECT_TRUE(shortened.starts_with(".文")) << shortened;
    EXPECT_EQ(shortened.substr(1, shortened.size() - 1 - 24).size() % 3, 0u) << "cut inside a character";
    FileIO::replace(dir / longName, "x");
    EXPECT_EQ(TempDir::read(dir / longName), "x");
}

// Another process that holds the file locked, as a live writer holds its temporary file, until
// this object is dropped.
class ProcessHoldingLock {
public:
    explicit ProcessHoldingLock(const std::filesystem::path& file)
        : child_([path = file.string()] {
              const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          }) {}

    bool locked() const { return child_.held(); }

private:
    test::HeldInChild child_;
};

// Whether some open file description holds the file locked (a lock attempt of our own is refused).
bool heldByAWriter(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A write killed at the wrong moment leaves its temporary file. The next write of that file
// removes every such file no live writer holds, and nothing else: not a near miss of the name, not
// another file's, not a folder, and not a link (nor what it leads to).
TEST(FileIOReplaceTest, TheNextWriteRemovesTemporaryFilesOfDeadWriters) {
    TempDir dir;
    const auto file = dir.write("a.json", "old");
    const std::string digits = "0123456789abcdef";
    const std::string stale = ".a.json.lirvex-" + digits;
    const std::string heldHere = ".a.json.lirvex-1123456789abcdef";
    const std::string heldElsewhere = ".a.json.lirvex-2123456789abcdef";
    const std::string linked = ".a.json.lirvex-3123456789abcdef";
    const std::string folder = ".a.json.lirvex-4123456789abcdef";
    const std::vector<std::string> nearMisses{
        ".a.json.lirvex-0123456789abcde",    // 15 digits
        ".a.json.lirvex-0123456789abcdef0",  // 17 digits
        ".a.json.lirvex-0123456789ABCDEF",   // upper case
        ".a.json.lirvex-0123456789abcdeg",
        ".a.json.lirvex-save-" + digits,
        ".b.json.lirvex-" + digits,   // another file's
        ".a.jsonx.lirvex-" + digits,  // another file's
        "..a.json.lirvex-" + digits + ".lirvex-" + digits,  // the temporary of another name
        "a.json.lirvex-" + digits,
        ".a.json.lirvex-" + digits + ".json",
    };
    dir.write(stale, "half a settings file with a token");
    dir.write(heldHere, "a live write in this process");
    dir.write(heldElsewhere, "a live write in another process");
    const auto outside = dir.write("elsewhere/kept.json", "the person's");
    std::filesystem::create_symlink(outside, dir / linked);
    std::filesystem::create_directory(dir / folder);
    for (const auto& name : nearMisses) dir.write(name, "x");
    FileDescriptor live(::open((dir / heldHere).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
    auto other = std::make_unique<ProcessHoldingLock>(dir / heldElsewhere);
    ASSERT_TRUE(other->locked());

    FileIO::replace(file, "new");
    EXPECT_EQ(TempDir::read(file), "new");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / stale)));
    EXPECT_EQ(TempDir::read(dir / heldHere), "a live write in this process");
    EXPECT_EQ(TempDir::read(dir / heldElsewhere), "a live write in another process");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / linked));
    EXPECT_EQ(TempDir::read(outside), "the person's");
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
    for (const auto& name : nearMisses) EXPECT_EQ(TempDir::read(dir / name), "x") << name;

    // Once those writers are gone, their files go with the next write, the others still stay.
    live = FileDescriptor();
    other.reset();
    FileIO::replace(file, "newer");
    EXPECT_EQ(TempDir::read(file), "newer");
    EXPECT_FALSE(std::filesystem::exists(dir / heldHere));
    EXPECT_FALSE(std::filesystem::exists(dir / heldElsewhere));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / linked));
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
    for (const auto& name : nearMisses) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// From its creation until it has taken the target's name a temporary file is held, also between
// its close and the rename, so another write of the same file at that moment (here one nested
// into the first) leaves it alone, and both writes succeed.
TEST(FileIOReplaceTest, AWriteHoldsItsTemporaryFileUntilItTakesThePlace) {
    TempDir dir;
    const auto file = dir.write("a.json", "old");
    // Whether each temporary file of the target is held, in name order.
    const auto temporaries = [&] {
        std::string states;
        for (const auto& name : folderEntries(dir.path())) {
            if (name.starts_with(".a.json.lirvex-")) states += heldByAWriter(dir / name) ? " held" : " free";
        }
        return states;
    };
    std::vector<std::string> seen;
    bool nested = false;
    FileSystemCalls calls = FileSystemCalls::system();
    calls.fsync = [&](int fd) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) seen.push_back("flush:" + temporaries());
        return ::fsync(fd);
    };
    calls.renameat2 = [&](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        if (!nested) {
            nested = true;
            seen.push_back("move:" + temporaries());
            FileIO::replace(file, "the other write");
            seen.push_back("other write done:" + temporaries());
        }
        return ::renameat2(fromFolder, from, toFolder, to, flags);
    };
    {
        ScopedFileSystemCalls scoped(calls);
        FileIO::replace(file, "the first write");
    }
    // The other write's own temporary file sorts before or after the first's: "held held" either way.
    EXPECT_EQ(seen, (std::vector<std::string>{"flush: held", "move: held", "flush: held held", "other write done: held"}));
    EXPECT_EQ(TempDir::read(file), "the first write");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"a.json"});
}

// Where the system cannot refuse to overwrite in the move itself, a hard link does it: a new file
// is still made whole, an existing one is still kept, and no temporary file stays.
TEST(FileIOReplaceTest, CreatingOnlyWithoutTheNoReplaceMove) {
    TempDir dir;
    const auto existing = dir.write("kept.json", "the person's");
    FileSystemCalls calls = FileSystemCalls::system();
    calls.renameat2 = [](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
        }
        return ::renameat2(fromFolder, from, toFolder, to, flags);
    };
    ScopedFileSystemCalls scoped(calls);
    FileIO::replace(dir / "new.json", "new", {.overwrite = false});
    ScopedFileSystemCalls raced([&] {
        // The existing file "appears" once the new content is written, too late for the first check.
        FileSystemCalls appearing = calls;
        appearing.fsync = [&](int fd) {
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ::link(existing.c_str(), (dir / "late.json").c_str());
            return ::fsync(fd);
        };
        return appearing;
    }());
    try {
        FileIO::replace(dir / "late.json", "overwritten", {.overwrite = false});
        ADD_FAILURE() << "an existing file was overwritten";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
    }
    EXPECT_EQ(TempDir::read(dir / "new.json"), "new");
    EXPECT_EQ(TempDir::read(dir / "late.json"), "the person's");
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"kept.json", "late.json", "new.json"}));
}

}  // namespace
}  // namespace lirvex
