#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lirvex {
namespace {

namespace fs = std::filesystem;
using VerifiedAtomicFileWriter::WriteError;
using Kind = WriteError::Kind;

// Entries of the folder that are temporary files of a save.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find(".lirvex-save-") != std::string::npos) names.push_back(name);
    }
    return names;
}

struct stat statOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status;
}

std::string aclText(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return FileOperations::extendedAccessControlText(fd.get());
}

void setACL(const fs::path& file, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), 0) << std::strerror(errno);
    acl_free(acl);
}

void setAttribute(const fs::path& file, const char* name, std::string_view value) {
    ASSERT_EQ(::setxattr(file.c_str(), name, value.data(), value.size(), 0), 0) << std::strerror(errno);
}

std::string attribute(const fs::path& file, const char* name) {
    char buffer[256];
    ssize_t size = ::getxattr(file.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(size));
}

// Runs the body and returns the error it threw; fails the test when it throws none.
template <class Body>
WriteError thrownBy(Body&& body) {
    try {
        body();
    } catch (const WriteError& error) {
        return error;
    }
    ADD_FAILURE() << "no WriteError";
    return WriteError(Kind::targetChanged);
}

TEST(VerifiedAtomicFileWriterTest, ReplacesTheBytesAndKeepsEveryPieceOfMetadata) {
    test::TempDir dir;
    const fs::path file = dir.write("notes.md", "# old\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    setAttribute(file, "user.lirvex.origin", "agent");
    setACL(file, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    }
    const std::string aclBefore = aclText(file);
    ASSERT_NE(aclBefore, "");

    auto revision = VerifiedAtomicFileWriter::readRevision(file);
    EXPECT_EQ(revision.data, "# old\n");

    for (const std::string data : {"# new\n", ""}) {
        const struct stat before = statOf(file);
        auto result = VerifiedAtomicFileWriter::replace(data, file, revision.identity);
        EXPECT_EQ(test::TempDir::read(file), data);
        EXPECT_EQ(result.durability, VerifiedAtomicFileWriter::ReplacementResult::Durability(
                                         VerifiedAtomicFileWriter::ReplacementResult::Durable{}));
        const struct stat after = statOf(file);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (root) {
            EXPECT_EQ(after.st_uid, 4321u);
            EXPECT_EQ(after.st_gid, 8765u);
        }
        EXPECT_EQ(attribute(file, "user.lirvex.origin"), "agent");
        EXPECT_EQ(aclText(file), aclBefore);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
        // The identity returned is the file's, so it serves as `expected` for the next save.
        EXPECT_EQ(result.identity, VerifiedAtomicFileWriter::readRevision(file).identity);
        EXPECT_EQ(result.identity.inode, static_cast<std::uint64_t>(after.st_ino));
        revision.identity = result.identity;
    }
}

TEST(VerifiedAtomicFileWriterTest, IdentityComparesEveryFieldButContentOnlyBytes) {
    test::TempDir dir;
    const fs::path a = dir.write("a.txt", "same bytes");
    const fs::path b = dir.write("b.txt", "same bytes");
    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0644), 0);
    auto first = VerifiedAtomicFileWriter::readRevision(a).identity;
    auto second = VerifiedAtomicFileWriter::readRevision(b).identity;
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.hasSameContent(second));
    EXPECT_EQ(first.permissions, 0600);
    EXPECT_EQ(first.size, 10);
    // SHA-256("same bytes") begins 7f 9e c2 34 ….
    const auto digest = SHA256::hash("same bytes");
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[static_cast<std::size_t>(i)];
    EXPECT_EQ(first.byteDigest, expected);
}

TEST(VerifiedAtomicFileWriterTest, ReadsFromTheStartOfACallersDescriptorAndLeavesItOpen) {
    test::TempDir dir;
    const fs::path file = dir.write("f.txt", "0123456789");
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    auto revision = VerifiedAtomicFileWriter::readRevision(fd.get());
    EXPECT_EQ(revision.data, "0123456789");
    EXPECT_EQ(revision.identity, VerifiedAtomicFileWriter::readRevision(file).identity);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
}

TEST(VerifiedAtomicFileWriterTest, AnyChangeSinceTheReadIsTargetChangedAndTouchesNothing) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&);
    };
    const Case cases[] = {
        {"content, same size", [](const fs::path& f) { std::ofstream(f) << "# OLD\n"; }},
        {"content grew", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
        {"permissions", [](const fs::path& f) { ::chmod(f.c_str(), 0600); }},
        {"modification time", [](const fs::path& f) {
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
             ::utimensat(AT_FDCWD, f.c_str(), times, 0);
         }},
        {"new attribute", [](const fs::path& f) { setAttribute(f, "user.other", "1"); }},
        {"changed attribute", [](const fs::path& f) { setAttribute(f, "user.kept", "2"); }},
        {"access-control list", [](const fs::path& f) { setACL(f, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--"); }},
        {"replaced by another file", [](const fs::path& f) {
             fs::path other = f;
             other += ".other";
             std::ofstream(other) << "# old\n";
             fs::rename(other, f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.write("doc.md", "# old\n");
        setAttribute(file, "user.kept", "1");
        auto expected = VerifiedAtomicFileWriter::readRevision(file).identity;
        c.change(file);
        const std::string bytesBefore = test::TempDir::read(file);
        const auto identityBefore = VerifiedAtomicFileWriter::readRevision(file).identity;
        EXPECT_EQ(thrownBy([&] { VerifiedAtomicFileWriter::replace("# new\n", file, expected); }),
                  WriteError(Kind::targetChanged));
        EXPECT_EQ(test::TempDir::read(file), bytesBefore);
        EXPECT_EQ(VerifiedAtomicFileWriter::readRevision(file).identity, identityBefore);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

TEST(VerifiedAtomicFileWriterTest, ChangesDuringTheReadAreNoticed) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&, int round);
    };
    const Case cases[] = {
        {"grows", [](const fs::path& f, int) { std::ofstream(f, std::ios::app) << "x"; }},
        // Only the status-change time moves.
        {"attribute set", [](const fs::path& f, int round) { setAttribute(f, "user.t", round % 2 ? "1" : "2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.write("big.log", std::string(8 << 20, 'a'));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int round = 0; !stop; ++round) c.change(file, round);
        });
        // The writer changes the file all the time; a read of 8 MiB spans many changes.
        bool noticed = false;
        for (int attempt = 0; attempt < 50 && !noticed; ++attempt) {
            try {
                VerifiedAtomicFileWriter::readRevision(file);
            } catch (const WriteError& error) {
                EXPECT_EQ(error, WriteError(Kind::targetChanged));
                noticed = true;
            }
        }
        stop = true;
        writer.join();
        EXPECT_TRUE(noticed);
    }
}

TEST(VerifiedAtomicFileWriterTest, RefusesLinksFoldersAndOtherNonFiles) {
    test::TempDir dir;
    const fs::path real = dir.write("real.md", "text");
    const auto identity = VerifiedAtomicFileWriter::readRevision(real).identity;
    fs::create_symlink(real, dir / "link.md");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        WriteError error;
    };
    const Case cases[] = {
        {dir / "link.md", WriteError(Kind::openFailed, ELOOP)},
        {dir / "folder", WriteError(Kind::unsupportedFileType)},
        {dir / "folder/", WriteError(Kind::unsupportedFileType)},
        {dir / "pipe", WriteError(Kind::unsupportedFileType)},
        {dir / "missing.md", WriteError(Kind::openFailed, ENOENT)},
        {dir / "no-folder/missing.md", WriteError(Kind::openFailed, ENOENT)},
        {dir / "real.md/", WriteError(Kind::openFailed, ENOTDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(thrownBy([&] { VerifiedAtomicFileWriter::readRevision(c.path); }), c.error);
        EXPECT_EQ(thrownBy([&] { VerifiedAtomicFileWriter::replace("x", c.path, identity); }), c.error);
    }
    EXPECT_EQ(test::TempDir::read(real), "text");
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

TEST(VerifiedAtomicFileWriterTest, AFileWithALongNameCanBeSaved) {
    test::TempDir dir;
    std::string name;
    while (name.size() + 3 <= 240) name += "长";  // 80 characters, 240 bytes
    const fs::path file = dir.write(name + ".md", "old");
    auto identity = VerifiedAtomicFileWriter::readRevision(file).identity;
    VerifiedAtomicFileWriter::replace("new", file, identity);
    EXPECT_EQ(test::TempDir::read(file), "new");
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

TEST(VerifiedAtomicFileWriterTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path file = dir.write("doc.md", "old");
    const auto identity = VerifiedAtomicFileWriter::readRevision(file).identity;
    // In a child, so that the file-size limit binds only it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            VerifiedAtomicFileWriter::replace(std::string(4096, 'n'), file, identity);
        } catch (const WriteError& error) {
            ::_exit(error == WriteError(Kind::writeFailed, EFBIG) ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::TempDir::read(file), "old");
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

TEST(VerifiedAtomicFileWriterTest, AFailedExchangeLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path file = dir.write("doc.md", "old");
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    int immutable = flags | FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "cannot make a file immutable here";
    struct Restore {
        int fd, flags;
        ~Restore() { ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
    } restore{fd.get(), flags};

    const auto identity = VerifiedAtomicFileWriter::readRevision(file).identity;
    const WriteError error = thrownBy([&] { VerifiedAtomicFileWriter::replace("new", file, identity); });
    EXPECT_EQ(error, WriteError(Kind::replaceFailed, EPERM));
    EXPECT_EQ(VerifiedAtomicFileWriter::classifiedFailureMessage(error),
              "没有写入这份文件的权限；调整权限，或「另存副本」保住改动");
    EXPECT_EQ(test::TempDir::read(file), "old");
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
}

// ---- Failing file calls

enum class Call { read, write, fsync, renameat2, fchmod, fsetxattr };

// What happens at one call of the replacement: `before` runs first (another writer at work), then
// the call fails with `error`, returns 0 having done nothing (`error` 0), or goes through (-1).
struct Step {
    Call call;
    int occurrence;  // counted from 1 per kind of call
    int error;
    void (*before)(const fs::path& target) = nullptr;
};
constexpr int returnsZero = 0, goesThrough = -1;

// Counts the calls of each kind and plays the steps at theirs.
class FaultyCalls {
public:
    explicit FaultyCalls(std::vector<Step> steps, fs::path target)
        : steps_(std::move(steps)), target_(std::move(target)), scope_(calls()) {}

private:
    std::optional<long> intercept(Call call) {
        const int occurrence = ++counts_[static_cast<std::size_t>(call)];
        for (const Step& step : steps_) {
            if (step.call != call || step.occurrence != occurrence) continue;
            if (step.before != nullptr) step.before(target_);
            if (step.error == returnsZero) return 0;
            if (step.error > 0) {
                errno = step.error;
                return -1;
            }
        }
        return std::nullopt;
    }

    FileSystemCalls calls() {
        const FileSystemCalls& system = FileSystemCalls::system();
        FileSystemCalls calls;
        calls.read = [this, &system](int fd, void* buffer, std::size_t size) -> ssize_t {
            if (auto result = intercept(Call::read)) return *result;
            return system.read(fd, buffer, size);
        };
        calls.write = [this, &system](int fd, const void* buffer, std::size_t size) -> ssize_t {
            if (auto result = intercept(Call::write)) return *result;
            return system.write(fd, buffer, size);
        };
        calls.fsync = [this, &system](int fd) -> int {
            if (auto result = intercept(Call::fsync)) return static_cast<int>(*result);
            return system.fsync(fd);
        };
        calls.renameat2 = [this, &system](int fromFolder, const char* from, int toFolder, const char* to,
                                          unsigned flags) -> int {
            if (auto result = intercept(Call::renameat2)) return static_cast<int>(*result);
            return system.renameat2(fromFolder, from, toFolder, to, flags);
        };
        calls.fchmod = [this, &system](int fd, mode_t mode) -> int {
            if (auto result = intercept(Call::fchmod)) return static_cast<int>(*result);
            return system.fchmod(fd, mode);
        };
        calls.fsetxattr = [this, &system](int fd, const char* name, const void* value, std::size_t size,
                                          int flags) -> int {
            if (auto result = intercept(Call::fsetxattr)) return static_cast<int>(*result);
            return system.fsetxattr(fd, name, value, size, flags);
        };
        return calls;
    }

    std::vector<Step> steps_;
    fs::path target_;
    std::array<int, 6> counts_{};
    ScopedFileSystemCalls scope_;
};

// Another writer saves the file its own way: a new file renamed over the target.
void theyWrite(const fs::path& target, const char* bytes) {
    fs::path other = target;
    other += ".theirs";
    std::ofstream(other, std::ios::binary) << bytes;
    fs::rename(other, target);
}
void theySave(const fs::path& target) { theyWrite(target, "theirs\n"); }
void theySaveAgain(const fs::path& target) { theyWrite(target, "later\n"); }

// The bytes of each temporary file left in the folder, sorted.
std::vector<std::string> leftoverBytes(const fs::path& folder) {
    std::vector<std::string> bytes;
    for (const std::string& name : temporaryFiles(folder)) bytes.push_back(test::TempDir::read(folder / name));
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

TEST(VerifiedAtomicFileWriterTest, EveryFailingFileCallEndsWithAKnownTargetAndKnownLeftovers) {
    // The target holds "old\n" (read, then the end: two reads per revision) and one extended
    // attribute (one fsetxattr). The replacement reads the target (reads 1-2), writes and flushes
    // the temporary file (write 1, fsync 1), reads it back (reads 3-4), exchanges (rename 1),
    // reads what the temporary name then holds (reads 5-6) and flushes the folder (fsync 2); an
    // undo exchanges again (rename 2), reads the temporary name (reads 7-8) and may exchange once
    // more (rename 3).
    using Durability = VerifiedAtomicFileWriter::ReplacementResult::Durability;
    using DirectorySyncFailed = VerifiedAtomicFileWriter::ReplacementResult::DirectorySyncFailed;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<WriteError> error;  // none: the replacement succeeds with `durability`
        Durability durability;
        std::string targetBytes;
        std::vector<std::string> leftovers;  // bytes of the temporary files left, sorted
    };
    const Case cases[] = {
        {"reading the target", {{Call::read, 1, EIO}}, WriteError(Kind::readFailed, EIO), {}, "old\n", {}},
        {"the target's end", {{Call::read, 2, EIO}}, WriteError(Kind::readFailed, EIO), {}, "old\n", {}},
        {"copying the permissions", {{Call::fchmod, 1, EPERM}}, WriteError(Kind::metadataCopyFailed, EPERM), {},
         "old\n", {}},
        {"copying an attribute", {{Call::fsetxattr, 1, ENOSPC}}, WriteError(Kind::metadataCopyFailed, ENOSPC), {},
         "old\n", {}},
        {"disk full", {{Call::write, 1, ENOSPC}}, WriteError(Kind::writeFailed, ENOSPC), {}, "old\n", {}},
        {"a write that writes nothing", {{Call::write, 1, returnsZero}}, WriteError(Kind::writeFailed, EIO), {},
         "old\n", {}},
        {"flushing the new file", {{Call::fsync, 1, EIO}}, WriteError(Kind::syncFailed, EIO), {}, "old\n", {}},
        {"reading the new file back", {{Call::read, 3, EIO}}, WriteError(Kind::readFailed, EIO), {}, "old\n", {}},
        {"the exchange", {{Call::renameat2, 1, EXDEV}}, WriteError(Kind::replaceFailed, EXDEV), {}, "old\n", {}},
        {"flushing the folder", {{Call::fsync, 2, EIO}}, std::nullopt, DirectorySyncFailed{EIO}, "new\n", {}},
        // The previous file cannot be read back: the exchange is undone, as for a change.
        {"checking the previous file", {{Call::read, 5, EIO}}, WriteError(Kind::targetChanged), {}, "old\n", {}},
        {"another writer saved before the exchange", {{Call::renameat2, 1, goesThrough, theySave}},
         WriteError(Kind::targetChanged), {}, "theirs\n", {}},
        // The undo fails: the new bytes stay in place and the other writer's file is kept beside.
        {"undoing", {{Call::renameat2, 1, goesThrough, theySave}, {Call::renameat2, 2, EIO}},
         WriteError(Kind::rollbackFailed, EIO), {}, "new\n", {"theirs\n"}},
        // A third save lands between the exchange and its undo: the undo moves it away, and the
        // last exchange gives it back its name. The file it displaced is kept beside it.
        {"a later writer during the undo",
         {{Call::renameat2, 1, goesThrough, theySave}, {Call::renameat2, 2, goesThrough, theySaveAgain}},
         WriteError(Kind::targetChanged), {}, "later\n", {"theirs\n"}},
        {"giving the later file back",
         {{Call::renameat2, 1, goesThrough, theySave}, {Call::renameat2, 2, goesThrough, theySaveAgain},
          {Call::renameat2, 3, EIO}},
         WriteError(Kind::rollbackFailed, EIO), {}, "theirs\n", {"later\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.write("doc.md", "old\n");
        setAttribute(file, "user.kept", "1");
        const auto before = VerifiedAtomicFileWriter::readRevision(file).identity;
        std::optional<VerifiedAtomicFileWriter::ReplacementResult> result;
        std::optional<WriteError> error;
        {
            FaultyCalls faults(c.steps, file);
            try {
                result = VerifiedAtomicFileWriter::replace("new\n", file, before);
            } catch (const WriteError& thrown) {
                error = thrown;
            }
        }
        EXPECT_EQ(error, c.error);
        if (result) {
            EXPECT_EQ(result->durability, c.durability);
        }
        EXPECT_EQ(test::TempDir::read(file), c.targetBytes);
        if (c.targetBytes == "old\n") {
            EXPECT_EQ(VerifiedAtomicFileWriter::readRevision(file).identity, before);
        }
        if (c.targetBytes == "new\n") {
            EXPECT_EQ(attribute(file, "user.kept"), "1");
        }
        EXPECT_EQ(leftoverBytes(dir.path()), c.leftovers);
    }
}

TEST(VerifiedAtomicFileWriterTest, ASaveThatCannotGetItsTurnLeavesTheTargetAlone) {
    test::TempDir dir;
    const fs::path file = dir.write("doc.md", "old\n");
    const auto identity = VerifiedAtomicFileWriter::readRevision(file).identity;
    // Another Lirvex save holds the folder's turn, and keeps it.
    FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
    for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
        const WriteError error = thrownBy([&] { VerifiedAtomicFileWriter::replace("new\n", file, identity, wait); });
        EXPECT_EQ(error, WriteError(Kind::replaceFailed, EWOULDBLOCK));
        EXPECT_STREQ(error.what(), "同一文件夹里的另一次保存迟迟没有结束，这次没有替换文件（EAGAIN）");
        EXPECT_EQ(test::TempDir::read(file), "old\n");
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
    // Once it is given up, the same save goes through.
    ASSERT_EQ(::flock(folder.get(), LOCK_UN), 0);
    VerifiedAtomicFileWriter::replace("new\n", file, identity, std::chrono::milliseconds(0));
    EXPECT_EQ(test::TempDir::read(file), "new\n");
}

TEST(VerifiedAtomicFileWriterTest, ClassifiedMessagesNameWhatThePersonCanDo) {
    const std::string permission = "没有写入这份文件的权限；调整权限，或「另存副本」保住改动";
    const std::string disconnected = "文件所在的磁盘已断开或文件不在原处；重新连接后会自动重试，也可「另存副本」";
    const std::string full = "磁盘空间不足，改动暂时写不进去；清出空间后会自动重试";
    const std::string readOnly = "文件所在的位置是只读的；可以「另存副本」把改动保到别处";
    const std::pair<WriteError, std::optional<std::string>> cases[] = {
        {WriteError(Kind::writeFailed, ENOSPC), full},
        {WriteError(Kind::syncFailed, EDQUOT), full},
        {WriteError(Kind::openFailed, EPERM), permission},
        {WriteError(Kind::replaceFailed, EACCES), permission},
        {WriteError(Kind::readFailed, ENOENT), disconnected},
        {WriteError(Kind::openFailed, ENXIO), disconnected},
        {WriteError(Kind::metadataCopyFailed, ENODEV), disconnected},
        {WriteError(Kind::rollbackFailed, ESTALE), disconnected},
        {WriteError(Kind::openFailed, EROFS), readOnly},
        {WriteError(Kind::syncFailed, EIO), std::nullopt},
        {WriteError(Kind::targetChanged), std::nullopt},
        {WriteError(Kind::unsupportedFileType), std::nullopt},
    };
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(VerifiedAtomicFileWriter::classifiedFailureMessage(error), message) << error.what();
        EXPECT_EQ(error.userMessage(), message.value_or(error.what()));
    }
    EXPECT_EQ(WriteError(Kind::writeFailed, ENOSPC).platformErrorCode(), ENOSPC);
    EXPECT_EQ(WriteError(Kind::targetChanged).platformErrorCode(), std::nullopt);
    EXPECT_EQ(WriteError(Kind::unsupportedFileType, EIO), WriteError(Kind::unsupportedFileType));
    EXPECT_STREQ(WriteError(Kind::syncFailed, EIO).what(), "新内容没能写到磁盘上（EIO）");
}

// ---- Several processes at once

// Waits for a child and returns its exit code (or 128 + the signal that ended it).
int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first word of a file or line: the revision's name.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

TEST(VerifiedAtomicFileWriterTest, RacingSavesFromSeveralProcessesAreNeverLost) {
    // Each process saves, again and again, a new revision naming the revision it read, retrying
    // when the file changed under it. Every revision reported as saved must be the file, or the
    // revision that a later successful save was made from; the file is always one reported as
    // saved; no temporary file is left. Were the saves not to take turns for their exchange and
    // check, three or more undoing at once would leave a save reported as done under a temporary
    // name, in nearly every one of these races.
    struct Race {
        int writers, saves;
    };
    for (const Race race : {Race{3, 24}, Race{8, 12}}) {
        SCOPED_TRACE(std::to_string(race.writers) + " writers");
        test::TempDir dir;
        const fs::path file = dir.write("doc.md", "root -");
        // The writers start together when the pipe closes, so that their saves overlap.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < race.writers; ++w) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(start[1]);
                char ignored;
                if (::read(start[0], &ignored, 1) != 0) ::_exit(4);
                // Flushing to disk bears on no step of the race; without it the saves are
                // quick, and many more of them overlap in the same time.
                FileSystemCalls calls;
                calls.fsync = [](int) { return 0; };
                ScopedFileSystemCalls noFlush(std::move(calls));
                std::ofstream log(dir / ("log" + std::to_string(w)));
                for (int attempt = 0, done = 0; done < race.saves; ++attempt) {
                    try {
                        auto revision = VerifiedAtomicFileWriter::readRevision(file);
                        std::ostringstream line;
                        line << 'w' << w << '-' << attempt << ' ' << firstWord(revision.data);
                        VerifiedAtomicFileWriter::replace(line.str(), file, revision.identity);
                        log << line.str() << std::endl;
                        ++done;
                    } catch (const WriteError& error) {
                        if (error.kind() != Kind::targetChanged) ::_exit(3);
                    }
                }
                ::_exit(0);
            }
            children.push_back(child);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (pid_t child : children) ASSERT_EQ(waitFor(child), 0);

        std::set<std::string> saved, madeFrom;
        for (int w = 0; w < race.writers; ++w) {
            std::ifstream log(dir / ("log" + std::to_string(w)));
            for (std::string name, parent; log >> name >> parent;) {
                saved.insert(name);
                madeFrom.insert(parent);
            }
        }
        ASSERT_EQ(saved.size(), static_cast<std::size_t>(race.writers * race.saves));
        const std::string current = firstWord(test::TempDir::read(file));
        EXPECT_EQ(saved.count(current), 1u) << current << " was never reported as saved";
        for (const std::string& name : saved) {
            EXPECT_TRUE(name == current || madeFrom.count(name) != 0) << name << " is gone";
        }
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

TEST(VerifiedAtomicFileWriterTest, KilledAtAnyMomentTheFileIsWholeOldOrWholeNew) {
    test::TempDir dir;
    const std::string a(300 * 1024, 'a'), b(200 * 1024, 'b');
    // Several files side by side, each with its own writer, so that a few hundred kills fit in a
    // few seconds although each replacement waits for the disk twice.
    constexpr int files = 4, rounds = 75;
    std::vector<fs::path> targets;
    for (int i = 0; i < files; ++i) targets.push_back(dir.write("doc" + std::to_string(i) + ".md", a));

    // How long one replacement takes here, so that the kills spread over all of its steps (each
    // child starts replacing at once) and a little beyond.
    auto start = std::chrono::steady_clock::now();
    VerifiedAtomicFileWriter::replace(a, targets[0], VerifiedAtomicFileWriter::readRevision(targets[0]).identity);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<long> delay(0, std::max<long>(span.count() * 3 / 2, 100));
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<long, pid_t>> kills;  // when, whom
        for (const fs::path& target : targets) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (;;) {
                    try {
                        auto revision = VerifiedAtomicFileWriter::readRevision(target);
                        VerifiedAtomicFileWriter::replace(revision.data == a ? b : a, target, revision.identity);
                    } catch (const WriteError&) {
                        ::_exit(3);
                    }
                }
            }
            kills.emplace_back(delay(random), child);
        }
        std::sort(kills.begin(), kills.end());
        auto forked = std::chrono::steady_clock::now();
        for (const auto& [when, child] : kills) {
            std::this_thread::sleep_until(forked + std::chrono::microseconds(when));
            ::kill(child, SIGKILL);
        }
        for (const auto& [when, child] : kills) EXPECT_EQ(waitFor(child), 128 + SIGKILL);
        for (const fs::path& target : targets) {
            const std::string content = test::TempDir::read(target);
            ASSERT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
        }
    }

    // Kills leave temporary files behind; the next save of a file removes those of its own name
    // and leaves the other files' alone.
    auto leftovers = temporaryFiles(dir.path());
    std::erase_if(leftovers, [](const std::string& name) { return name.starts_with(".doc0.md."); });
    auto revision = VerifiedAtomicFileWriter::readRevision(targets[0]);
    VerifiedAtomicFileWriter::replace("done", targets[0], revision.identity);
    auto after = temporaryFiles(dir.path());
    std::sort(after.begin(), after.end());
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(after, leftovers);
    EXPECT_EQ(test::TempDir::read(targets[0]), "done");
}

// A save killed at the wrong moment leaves its temporary file. The next save of that file removes
// every such file no live save holds, and nothing else: not another file's, not a near miss of
// the name, not a folder, and not a link (nor what it leads to).
TEST(VerifiedAtomicFileWriterTest, TheNextSaveRemovesTemporaryFilesOfDeadSaves) {
    test::TempDir dir;
    const fs::path file = dir.write("doc.md", "old\n");
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::string stale = ".doc.md.lirvex-save-" + uuid;
    const std::string held = ".doc.md.lirvex-save-1F1E2D3C-4B5A-4978-B695-A4B3C2D1E0F9";
    const std::string linked = ".doc.md.lirvex-save-2F1E2D3C-4B5A-4978-9695-A4B3C2D1E0F9";
    const std::string folder = ".doc.md.lirvex-save-3F1E2D3C-4B5A-4978-A695-A4B3C2D1E0F9";
    const std::vector<std::string> nearMisses{
        ".doc.md.lirvex-save-" + uuid + "x",
        ".doc.md.lirvex-save-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",  // lower case: not ours
        ".doc.md.lirvex-save-0F1E2D3C-4B5A-3978-8695-A4B3C2D1E0F9",  // not version 4
        ".doc.md.lirvex-save-0F1E2D3C+4B5A-4978-8695-A4B3C2D1E0F9",
        ".doc.mdx.lirvex-save-" + uuid,
        ".other.md.lirvex-save-" + uuid,
        "doc.md.lirvex-save-" + uuid,
        ".doc.md.lirvex-" + uuid,
    };
    dir.write(stale, "old\n");
    dir.write(held, "half of a live save");
    const fs::path outside = dir.write("elsewhere/kept.md", "the person's\n");
    fs::create_symlink(outside, dir / linked);
    fs::create_directory(dir / folder);
    for (const auto& name : nearMisses) dir.write(name, "x");
    // A live save holds its temporary file; here the test holds one through its own descriptor.
    FileDescriptor live(::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    VerifiedAtomicFileWriter::replace("new\n", file, VerifiedAtomicFileWriter::readRevision(file).identity);
    EXPECT_EQ(test::TempDir::read(file), "new\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / stale)));
    EXPECT_EQ(test::TempDir::read(dir / held), "half of a live save");
    EXPECT_TRUE(fs::is_symlink(dir / linked));
    EXPECT_EQ(test::TempDir::read(outside), "the person's\n");
    EXPECT_TRUE(fs::is_directory(dir / folder));
    for (const auto& name : nearMisses) EXPECT_EQ(test::TempDir::read(dir / name), "x") << name;

    // Once that save has ended, its file goes with the next save.
    live = FileDescriptor();
    VerifiedAtomicFileWriter::replace("newer\n", file, VerifiedAtomicFileWriter::readRevision(file).identity);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / held)));
    EXPECT_TRUE(fs::is_symlink(dir / linked));
    EXPECT_EQ(test::TempDir::read(file), "newer\n");
}

}  // namespace
}  // namespace lirvex
