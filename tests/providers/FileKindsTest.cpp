/*
 * Checks how the configuration readers handle a directory of unusual file kinds built by
 * FileKinds::make: a FIFO, a link, a folder, an oversized file, a missing file and one denied to
 * its reader. For each kind it checks what the readers read or refuse. The first two tests skip
 * when test::placeForNobody returns nothing. They do their reads inside the callback given to
 * test::runUnprivileged, whose returned string is compared whole so one EXPECT_EQ shows every row
 * at once. The third test builds its own paths and checks that the store refuses them and leaves
 * them unchanged.
 */
#include "tests/providers/ConfigEditorTestSupport.h"
#include "tests/support/FileKinds.h"

#include <sys/stat.h>
#include <unistd.h>

namespace lirvex {
namespace {

using test::FileKinds;
using test::TempDir;

// Content behind the link row: read through the link it comes back as text, and the loader reports
// its id, linked, as the only loaded manifest.
const std::string linkedManifest = R"({"id":"linked","displayName":"Linked"})";

// The configuration editors' buffer over every kind of file: the text, or the refusal.
TEST(ConfigFileBufferTest, ReadsRegularFilesWithinTheBudgetAndRefusesTheRest) {
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    TempDir dir(*place);
    // The size argument is one byte over FileIO::configurationFileBudget, the smallest size that
    // must be refused.
    FileKinds::make(dir.path(), ".json", linkedManifest, FileIO::configurationFileBudget + 1);
    // Each row name is also the file's stem, so row fifo reads dir/fifo.json. A missing file is
    // not refused but reads as empty text; every other unreadable kind is refused with kind
    // unreadable and a reason.
    const std::pair<std::string_view, std::string> cases[] = {
        {"fifo", "unreadable 读不出来：不是普通文件"},
        {"link", "text " + linkedManifest},
        {"folder", "unreadable 读不出来：Is a directory"},
        {"large", "unreadable 读不出来：超过 16777216 字节的上限"},
        {"missing", "text "},
        {"denied", "unreadable 读不出来：Permission denied"},
    };
    std::string expected;
    // Expected lines take the same "row: outcome" shape the lambda writes; the missing row becomes
    // "missing: text " with a trailing space for its empty text.
    for (const auto& [row, outcome] : cases) expected += std::string(row) + ": " + outcome + "\n";
    std::string got = test::runUnprivileged(dir.path(), [&] {
        std::string lines;
        for (const auto& [row, outcome] : cases) {
            ConfigFileBuffer buffer(dir / (std::string(row) + ".json"));
            lines += std::string(row) + ": ";
            if (auto error = test::editorError([&] { buffer.read(); })) {
                // Any error of another kind is written as "other ", so it shows as a mismatch
                // instead of being folded into the unreadable rows.
                lines += (error->kind() == ConfigEditorError::Kind::unreadable ? "unreadable " : "other ") +
                         error->reason() + "\n";
            } else {
                lines += "text " + buffer.text + "\n";
            }
        }
        return lines;
    });
    EXPECT_EQ(got, expected);
}

// The provider loader over the same kinds: one warning per file it cannot read.
TEST(UserProvidersFileKindsTest, LoadWarnsOnceForEveryFileItCannotRead) {
    const auto place = test::placeForNobody();
    if (!place) GTEST_SKIP() << test::noPlaceForNobody;
    TempDir dir(*place);
    FileKinds::make(dir.path(), ".json", linkedManifest, FileIO::configurationFileBudget + 1);
    std::string got = test::runUnprivileged(dir.path(), [&] {
        // Unreadable files become warnings, not a failed load; missing.json yields neither a
        // manifest nor a warning, and the expected warnings follow file name order.
        auto load = UserProviders::load(dir.path());
        std::string lines;
        for (const auto& manifest : load.manifests) lines += "loaded " + manifest.id + "\n";
        for (const auto& warning : load.warnings) lines += warning + "\n";
        return lines;
    });
    EXPECT_EQ(got,
              "loaded linked\n"
              "denied.json：读不出 manifest（Permission denied），已跳过\n"
              "fifo.json：读不出 manifest（不是普通文件），已跳过\n"
              "folder.json：读不出 manifest（Is a directory），已跳过\n"
              "large.json：读不出 manifest（超过 16777216 字节的上限），已跳过\n");
}

// A named pipe, a link to an endless device or a file far above any configuration file at the
// path: the probe says the state is unknown instead of hanging or running out of memory, and an
// install is refused with the reason, leaving the path as it was.
TEST(MCPRegistrationStoreFileKindsTest, UnreadablePathsAreUnknownAndNeverWritten) {
    TempDir dir;
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever;
    // the probe is expected to answer Unknown instead.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero yields bytes without end, so an unbounded read through this link would never
    // finish; it expects the same reason as the FIFO.
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    dir.write("large", "");
    // resize_file extends the empty file to one byte over the budget, with the new space reading
    // as zeros, without the test writing those bytes itself.
    std::filesystem::resize_file(dir / "large", FileIO::configurationFileBudget + 1);
    const std::pair<std::string, std::string> cases[] = {
        {"fifo", "读不出来：不是普通文件"},
        {"zero", "读不出来：不是普通文件"},
        {"large", "读不出来：超过 16777216 字节的上限"},
    };
    const MCPRegistrationStore::Server server{"lirvex", "/usr/local/bin/lirvex", {"mcp"}};
    // All four formats must give the same Unknown probe and the same unreadable error for each
    // path, so no format's parser gets to see these paths.
    for (auto format : {ConfigLocation::Format::json, ConfigLocation::Format::jsonc, ConfigLocation::Format::toml,
                        ConfigLocation::Format::yaml}) {
        for (const auto& [name, reason] : cases) {
            const auto file = dir / name;
            // The location's display path "~/" + name differs from the real file; the expected
            // error names file.string(), the real path.
            MCPRegistrationStore store(ConfigLocation{format, "~/" + name, {"mcpServers"}}, file, server);
            EXPECT_EQ(store.probe(), MCPRegistrationStore::Probe{MCPRegistrationStore::Probe::Unknown{}}) << name;
            auto error = test::editorError([&] { store.upsert(); });
            ASSERT_TRUE(error) << name;
            EXPECT_EQ(*error, ConfigEditorError(ConfigEditorError::Kind::unreadable, file.string(), reason));
        }
    }
    // After twelve refused upserts, four formats times three paths, each path must be as it was:
    // still a FIFO, still a symlink, still budget + 1 bytes.
    struct stat status {};
    ASSERT_EQ(::stat((dir / "fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "zero"));
    EXPECT_EQ(std::filesystem::file_size(dir / "large"), FileIO::configurationFileBudget + 1);
}

}  // namespace
}  // namespace lirvex
