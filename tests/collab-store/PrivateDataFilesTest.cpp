#include "LirvexCore/LirvexCore.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lirvex::test {
namespace {

// Whether the user `nobody` can read the file: `cat` run under that user, nothing else changed.
bool readableByNobody(const std::filesystem::path& file) {
    const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups cat '" + file.string() +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 01000;  // no such file
    return info.st_mode & 0777;
}

TEST(PrivateDataFilesTest, TheDataFolderAndTheDatabasesAreTheirOwnersAlone) {
    // Where nobody can reach it, so that only the modes below keep nobody out.
    TempDir dir(placeForNobody().value_or(std::filesystem::temp_directory_path()));
    // The folder above the data folder is open to every user, as a home folder often is, and the
    // umask the usual one: only the program's own modes keep the data private.
    ::chmod(dir.path().c_str(), 0755);
    const mode_t umaskBefore = ::umask(022);
    const auto data = dir / "Lirvex";
    {
        AnnotationStore annotations(data / "annotations.sqlite", AnnotationStoreRole::cli);
        ASSERT_TRUE(annotations.registerOutputSync({{"/w/a.md", std::nullopt}, "codex", "私人的摘要", {}}, 1).ok());
        CollabStore store(data / "store", CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
        store.appendAction("t", CollabActionKind::ack, std::nullopt, "{}", std::nullopt, std::nullopt, 1);
        store.putBlob({'k', 'e', 'p', 't'}, "g");

        struct Expected {
            std::filesystem::path path;
            unsigned mode;
        };
        const std::vector<Expected> expected = {
            {data, 0700},
            {data / "store", 0700},
            {data / "store" / "blobs", 0700},
            {data / "annotations.sqlite", 0600},
            {data / "annotations.sqlite-wal", 0600},
            {data / "annotations.sqlite-shm", 0600},
            {data / "store" / "store.sqlite", 0600},
            {data / "store" / "store.sqlite-wal", 0600},
            {data / "store" / "store.sqlite-shm", 0600},
            {data / "store" / "store.sqlite-writer.lock", 0600},
        };
        for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;

        if (::geteuid() != 0) {
            ::umask(umaskBefore);
            GTEST_SKIP() << "reading as another user needs root (setpriv): the modes alone were checked";
        }
        // Another user reads a file the folder leaves open, so the test can tell.
        const auto open = dir.write("open.txt", "for everyone");
        ::chmod(open.c_str(), 0644);
        if (!readableByNobody(open)) {
            ::umask(umaskBefore);
            GTEST_SKIP() << "the user nobody cannot reach the temporary folder at all";
        }
        for (const auto& file : {data / "annotations.sqlite", data / "annotations.sqlite-wal",
                                 data / "store" / "store.sqlite", data / "store" / "store.sqlite-wal"}) {
            EXPECT_FALSE(readableByNobody(file)) << file;
        }
    }
    ::umask(umaskBefore);
}

}  // namespace
}  // namespace lirvex::test
