/*
 * Tests how drafts are created. The name comes from the minute of a given time, and a numbered
 * suffix is added when the name is taken. It also covers the choice among an explicit folder, the
 * document's folder, a Desktop product folder and fallbacks, and a filename suggested from a
 * document's first line. Every call passes the same fixed time, so the expected names stay
 * constant. Each table case gets its own temporary folder, and its permissions are restored
 * afterwards so it can be removed.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <set>

namespace lirvex {
namespace {

namespace Drafts = DraftDocumentFactory;
namespace fs = std::filesystem;

// 2025-01-03 09:05 local time.
double januaryThird() {
    // The year counts from 1900 and the month from zero. A tm_isdst of -1 lets mktime work out
    // daylight saving itself, so the result is this local wall-clock minute in any season. The 30
    // seconds fall below the name's one-minute resolution.
    std::tm parts{};
    parts.tm_year = 125;
    parts.tm_mon = 0;
    parts.tm_mday = 3;
    parts.tm_hour = 9;
    parts.tm_min = 5;
    parts.tm_sec = 30;
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts));
}
// The name draftFilename and create should give for januaryThird; repeats add -2, -3 and so on
// before the extension.
const std::string draftName = "草稿-20250103-0905.md";

// A folder nothing can be written into. The superuser ignores permissions, so for it the
// "folder" is a plain file, which nothing can be created in either.
void makeUnwritable(const fs::path& folder) {
    if (::geteuid() != 0) {
        fs::create_directories(folder);
        // Read and search only, with no write bit, so an ordinary user cannot create entries
        // inside.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
        fs::create_directories(folder.parent_path());
        std::ofstream(folder) << "not a folder";
    }
}

URL fileURL(const fs::path& path) { return URL::fileURL(path); }

TEST(DraftDocumentFactoryTest, NamesDraftsByMinuteAndNumbersRepeats) {
    EXPECT_EQ(Drafts::draftFilename(januaryThird()), draftName);

    test::TempDir dir;
    auto folder = fileURL(dir.path());
    std::vector<std::string> names;
    // The folder goes in as the explicit first argument, and the other folder inputs are empty.
    // Three calls in the same minute take the plain name, then -2, then -3.
    for (int i = 0; i < 3; ++i) names.push_back(Drafts::create(folder, {}, {}, {}, {}, januaryThird()).url.filePath());
    EXPECT_EQ(names, (std::vector<std::string>{(dir / draftName).string(), (dir / "草稿-20250103-0905-2.md").string(),
                                               (dir / "草稿-20250103-0905-3.md").string()}));
    // Drafts are created empty.
    for (const auto& name : names) EXPECT_EQ(fs::file_size(name), 0u);

    // An existing file of the name is left as it is.
    test::TempDir other;
    // The plain name is taken by an ordinary file, so create moves on to -2 and must not overwrite
    // it.
    other.write(draftName, "keep me");
    auto draft = Drafts::create(fileURL(other.path()), {}, {}, {}, {}, januaryThird());
    EXPECT_EQ(draft.url.filePath(), (other / "草稿-20250103-0905-2.md").string());
    EXPECT_EQ(test::TempDir::read(other / draftName), "keep me");

    // A dangling link counts as taken too: creating through it would write elsewhere.
    test::TempDir linked;
    fs::create_symlink(linked / "elsewhere.md", linked / draftName);
    EXPECT_EQ(Drafts::create(fileURL(linked.path()), {}, {}, {}, {}, januaryThird()).url.filePath(),
              (linked / "草稿-20250103-0905-2.md").string());
    EXPECT_FALSE(fs::exists(linked / "elsewhere.md"));

    // availableURL skips the three drafts made above and returns -4. As the next check shows for
    // an unused stem, it only names a file and creates nothing.
    EXPECT_EQ(Drafts::availableURL(fileURL(dir.path()), "草稿-20250103-0905", "md").filePath(),
              (dir / "草稿-20250103-0905-4.md").string());
    EXPECT_EQ(Drafts::availableURL(fileURL(dir.path()), "new", "md").filePath(), (dir / "new.md").string());
    EXPECT_FALSE(fs::exists(dir / "new.md"));
}

TEST(DraftDocumentFactoryTest, ProcessesCreatingAtOnceNeverShareAFile) {
    test::TempDir dir;
    constexpr int processes = 6;
    // Six children race for the same minute's name. Every child exits 0 and the folder ends with
    // six entries, so no two creations settled on one file.
    const auto codes = test::runInChildren(processes, [&](int) {
        Drafts::create(fileURL(dir.path()), {}, {}, {}, {}, januaryThird());
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(processes, 0));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), processes);
}

TEST(DraftDocumentFactoryTest, ChoosesTheFirstFolderThatCanBeWritten) {
    struct Inputs {
        std::optional<URL> in, nextTo, desktopRoot, fallback;
        Drafts::Folders folders;
    };
    struct Case {
        const char* name;
        std::function<Inputs(const test::TempDir&)> prepare;
        const char* expectedFolder;  // relative to the test's folder; empty when create throws
        bool fellBack;
    };
    auto folders = [](const test::TempDir& d) { return Drafts::Folders{d / "Desktop", d / "Support", d / "tmp"}; };
    // Read together, the cases give the order create tries. First comes an explicit folder, which
    // throws when unwritable instead of falling back. Then an existing Desktop product folder, the
    // document's folder, and a newly made Desktop product folder. After those come the given
    // fallback, else Support/Lirvex/Drafts, else tmp/Lirvex/Drafts. fellBack is set only when a
    // Desktop root was supplied but could not be used.
    const Case cases[] = {
        {"an existing Desktop product folder wins over the document's folder", [&](const test::TempDir& d) {
             fs::create_directories(d / "Desktop/lirvex");
             d.write("docs/doc.md", "x");
             return Inputs{{}, fileURL(d / "docs/doc.md"), fileURL(d / "Desktop"), {}, folders(d)};
         }, "Desktop/lirvex", false},
        {"next to a writable document, without making the Desktop folder", [&](const test::TempDir& d) {
             fs::create_directories(d / "Desktop");
             d.write("docs/doc.md", "x");
             return Inputs{{}, fileURL(d / "docs/doc.md"), fileURL(d / "Desktop"), {}, folders(d)};
         }, "docs", false},
        {"a read-only document folder: the Desktop product folder is made", [&](const test::TempDir& d) {
             fs::create_directories(d / "Desktop");
             makeUnwritable(d / "docs");
             return Inputs{{}, fileURL(d / "docs/doc.md"), fileURL(d / "Desktop"), {}, folders(d)};
         }, "Desktop/lirvex", false},
        {"neither Desktop nor document: the fallback, without the flag", [&](const test::TempDir& d) {
             return Inputs{{}, {}, {}, {}, folders(d)};
         }, "Support/Lirvex/Drafts", false},
        {"an unwritable Desktop: the fallback, with the flag", [&](const test::TempDir& d) {
             makeUnwritable(d / "Desktop");
             return Inputs{{}, {}, fileURL(d / "Desktop"), {}, folders(d)};
         }, "Support/Lirvex/Drafts", true},
        {"an unwritable Desktop and document folder: the given fallback", [&](const test::TempDir& d) {
             makeUnwritable(d / "Desktop");
             makeUnwritable(d / "docs");
             return Inputs{{}, fileURL(d / "docs/doc.md"), fileURL(d / "Desktop"), fileURL(d / "own"), folders(d)};
         }, "own", true},
        {"no Application Support: the temporary folder", [&](const test::TempDir& d) {
             return Inputs{{}, {}, {}, {}, Drafts::Folders{{}, {}, d / "tmp"}};
         }, "tmp/Lirvex/Drafts", false},
        {"an explicit folder that cannot be written throws", [&](const test::TempDir& d) {
             makeUnwritable(d / "chosen");
             d.write("docs/doc.md", "x");
             return Inputs{fileURL(d / "chosen"), fileURL(d / "docs/doc.md"), {}, {}, folders(d)};
         }, "", false},
        {"an unusable fallback throws", [&](const test::TempDir& d) {
             // With Support unwritable and no given fallback, create throws rather than moving on
             // to tmp.
             makeUnwritable(d / "Support");
             return Inputs{{}, {}, {}, {}, folders(d)};
         }, "", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Inputs inputs = c.prepare(dir);
        auto run = [&] {
            return Drafts::create(inputs.in, inputs.nextTo, inputs.desktopRoot, inputs.fallback, inputs.folders, januaryThird());
        };
        // An empty expectedFolder marks the cases that must throw filesystem_error.
        if (std::string(c.expectedFolder).empty()) {
            EXPECT_THROW(run(), fs::filesystem_error) << c.name;
        } else {
            auto draft = run();
            // The Draft must match both the URL in the expected folder and the fellBack flag, and
            // the file must really exist there.
            EXPECT_EQ(draft, (Drafts::Draft{fileURL(dir / c.expectedFolder / draftName), c.fellBack})) << c.name;
            EXPECT_TRUE(fs::is_regular_file(dir / c.expectedFolder / draftName)) << c.name;
        }
        if (std::string(c.name).starts_with("next to")) {
            EXPECT_FALSE(fs::exists(dir / "Desktop/lirvex"));
        }
        // Write permission is given back so the TempDir can be removed. Under the superuser these
        // may be plain files, which the is_directory check skips.
        for (const char* folder : {"Desktop", "docs", "chosen", "Support"}) {
            std::error_code ignored;
            if (fs::is_directory(dir / folder)) fs::permissions(dir / folder, fs::perms::owner_all, ignored);
        }
    }

    // The application-support drafts folder comes from the second Folders entry and drops to the
    // third when that is empty. The Desktop root is the first entry, or none when it is empty.
    EXPECT_EQ(Drafts::applicationSupportDrafts({{}, "/data", "/tmp"}).filePath(), "/data/Lirvex/Drafts");
    EXPECT_EQ(Drafts::applicationSupportDrafts({{}, {}, "/tmp"}).filePath(), "/tmp/Lirvex/Drafts");
    EXPECT_EQ(Drafts::defaultDesktopRoot({"/home/me/Desktop", {}, "/tmp"})->filePath(), "/home/me/Desktop");
    EXPECT_FALSE(Drafts::defaultDesktopRoot({{}, {}, "/tmp"}));
}

TEST(DraftDocumentFactoryTest, SuggestsANameFromTheFirstLine) {
    std::string thumbs;
    for (int i = 0; i < 31; ++i) thumbs += "👍🏽";
    std::string thirtyThumbs;
    for (int i = 0; i < 30; ++i) thirtyThumbs += "👍🏽";
    struct Case {
        std::string line;
        std::optional<std::string> name;
    };
    // Leading whitespace, heading marks and dots are dropped, and / and : are removed, while the
    // full-width colon stays. The result keeps at most 30 characters, counted as graphemes, and
    // trailing spaces are trimmed after the cut. The 40-character digit line keeps 30 characters
    // ending in a space, which is then trimmed. Each skin-toned thumb is one character made of two
    // code points. A line with nothing left gives no name.
    const Case cases[] = {
        {"# Heading", "Heading"},
        {" \t## Title: Part/One  ", "Title PartOne"},
        {"a/b:c", "abc"},
        {"...hidden name", "hidden name"},
        {"# .. dots after the mark", "dots after the mark"},
        {"会议纪要：第一周", "会议纪要：第一周"},
        {"a\r\nb", "a\r\nb"},  // a CR LF pair is one character, not a line feed
        {"123456789 123456789 123456789 123456789 ", "123456789 123456789 123456789"},
        {thumbs, thirtyThumbs},
        {"####", std::nullopt},
        {"#  ", std::nullopt},
        {"...", std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
        {"/:/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Drafts::suggestedName(c.line), c.name) << c.line;
}

}  // namespace
}  // namespace lirvex
