#include "LirvexCore/LirvexCore.h"
#include "LirvexQuickLook/PreviewProvider.h"
#include "LirvexQuickLook/QuickLookPreviewHTML.h"
#include "LirvexQuickLook/QuickLookProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/MarkdownTexts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>


namespace lirvex {
namespace {

namespace Q = QuickLookPreviewHTML;
using test::TempDir;

const std::filesystem::path dataDir = LIRVEX_TEST_DATA_DIR;

// The fixed head, line by line as published.
const std::string head =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">\n"
    "<style>\n"
    ":root {\n"
    "  --lirvex-font-canvas: ui-serif, \"Songti SC\", serif;\n"
    "  --lirvex-font-mono: ui-monospace, \"SF Mono\", monospace;\n"
    "  --lirvex-canvas-size: 17px;\n"
    "  --lirvex-canvas-weight: 400;\n"
    "  --lirvex-canvas-leading: 1.58;\n"
    "  --lirvex-canvas-heading-weight: 500;\n"
    "}\n"
    "html, body { margin: 0; background: var(--lirvex-bg-canvas); color: var(--lirvex-fg); }\n";
const std::string closing = "\n</style></head><body><main id=\"lirvex-content\">";
const std::string tail = "</main></body></html>";

std::string pageWithBody(const std::string& body) { return head + ThemeCSS::defaultCSS() + closing + body + tail; }

std::string errorPage(const std::string& sentence) { return pageWithBody("<p>" + sentence + "</p>"); }

const std::string tooLargePage = errorPage("文件超过 1 MiB，Quick Look 未渲染全文。");
const std::string unreadablePage = errorPage("无法读取 Markdown 文件。");
const std::string undecodablePage = errorPage("无法识别文件编码。");

TEST(QuickLookPreviewHTML, FixedPiecesAreThePublishedBytes) {
    EXPECT_EQ(head.size(), 598u);
    EXPECT_EQ(Q::pageHead(), head);
    EXPECT_EQ(Q::pageClosing(), closing);
    EXPECT_EQ(closing.size(), 48u);
    EXPECT_EQ(Q::pageTail(), tail);
    EXPECT_EQ(tail.size(), 21u);
    EXPECT_EQ(Q::errorDocument(Q::PreviewError::tooLarge), tooLargePage);
    EXPECT_EQ(Q::errorDocument(Q::PreviewError::unreadable), unreadablePage);
    EXPECT_EQ(Q::errorDocument(Q::PreviewError::undecodable), undecodablePage);
    EXPECT_EQ(static_cast<int>(Q::PreviewError::undecodable), 2);
    EXPECT_EQ(sizeof(Q::PreviewError), 1u);
}

TEST(QuickLookPreviewHTML, DocumentsMatchTheirFixtures) {
    const auto notes = TempDir::read(dataDir / "notes.body.html");
    struct Case {
        const char* file;
        std::string expected;
    };
    const Case cases[] = {
        {"notes.md", pageWithBody(notes)},
        // Decoding belongs to the reader: a GB18030 file renders like its UTF-8 twin.
        {"notes-gb18030.md", pageWithBody(notes)},
        // Raw HTML passes through; the policy keeps it inert (see the browser check).
        {"script.md", pageWithBody(TempDir::read(dataDir / "script.body.html"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Q::document(dataDir / c.file), c.expected);
    }
}

TEST(QuickLookPreviewHTML, SizeLimitAndFailuresGetTheirErrorPages) {
    TempDir dir;
    const auto exact = dir.write("exact.md", std::string(Q::sizeLimit, 'a'));
    const auto over = dir.write("over.md", std::string(Q::sizeLimit + 1, 'a'));
    EXPECT_EQ(Q::document(exact), pageWithBody("<p data-line=\"1\">" + std::string(Q::sizeLimit, 'a') + "</p>\n"));
    EXPECT_EQ(Q::document(over), tooLargePage);
    EXPECT_EQ(Q::document(dir / "missing.md"), unreadablePage);
    EXPECT_EQ(Q::document(dir.path()), unreadablePage);
    // Bytes that are neither valid UTF-8 nor a recognised legacy text.
    EXPECT_EQ(Q::document(dir.write("binary.md", std::string("\x00\xff\xfe\x00\x81\x00\x00\x9f", 8) + std::string(64, '\0'))),
              undecodablePage);
    const auto utf16 = dir.write("utf16.md", std::string("\xff\xfe#\x00 \x00" "A\x00\n\x00", 10));
    EXPECT_EQ(Q::document(utf16), pageWithBody("<h1 data-line=\"1\">A</h1>\n"));
    const auto empty = dir.write("empty.md", "");
    EXPECT_EQ(Q::document(empty), pageWithBody(""));
}

// One 2,001-byte destination used 60 times would copy 120,060 bytes, past the 100,000 a small
// file may expand to; used 40 times (80,040 bytes) it renders.
//
// A refused text's page says what every refusal shares, that parsing the file would take more
// memory than it may, and blames no cause the text does not have: a padded table holds no link
// reference, and references refused where a parse may hold little get the same true sentence.
TEST(QuickLookPreviewHTML, TextsPastTheParsesCapGetTheirErrorPage) {
    TempDir dir;
    const std::string destination = "https://example.com/" + std::string(1981, 'x');
    const std::string refusedPage = errorPage("文件解析所需内存过大，Quick Look 未渲染全文。");
    EXPECT_EQ(Q::errorDocument(Q::PreviewError::parseTooLarge), refusedPage);
    // Rows padded to a 1,000-column header: half a million cells from 6 KB.
    EXPECT_EQ(Q::document(dir.write("over.md", test::paddedTable(1000, 1000))), refusedPage);
    // References are copied as far as the parser's own bound and shown.
    std::string text = "[a]: " + destination + "\n\n";
    std::string links;
    for (int i = 0; i < 40; ++i) {
        text += "[a] ";
        links += std::string(i ? " " : "") + "<a href=\"" + destination + "\">a</a>";
    }
    const auto under = dir.write("under.md", text + "\n");
    EXPECT_EQ(Q::document(under), pageWithBody("<p data-line=\"3\">" + links + "</p>\n"));
    // On a machine of 512 KiB a parse may hold 64 KiB, less than the 80,040 bytes of copies.
    const PhysicalMemory::ScopedSize smallMachine(512u << 10);
    EXPECT_EQ(Q::document(under), refusedPage);
}

TEST(PreviewProvider, RepliesAtOnceAndReadsOnlyWhenAskedForData) {
    TempDir dir;
    const auto file = dir.write("notes.old.md", "# Hi\n");
    std::optional<PreviewReply> reply;
    int calls = 0;
    PreviewProvider::providePreview(file, [&](PreviewReply r, std::optional<std::string> error) {
        ++calls;
        EXPECT_EQ(error, std::nullopt);
        reply = std::move(r);
    });
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(reply->title, "notes.old");
    EXPECT_EQ(reply->width, 0);
    EXPECT_EQ(reply->height, 0);
    // Deleted between the request and the data request.
    std::filesystem::remove(file);
    EXPECT_EQ(reply->makeData(), unreadablePage);
    dir.write("notes.old.md", "# Hi\n");
    EXPECT_EQ(reply->makeData(), pageWithBody("<h1 data-line=\"1\">Hi</h1>\n"));

    const std::pair<const char*, const char*> titles[] = {
        {"/x/notes.md", "notes"}, {"/x/notes.old.md", "notes.old"}, {"/x/README", "README"}, {"/x/.hidden", ".hidden"}};
    for (const auto& [path, title] : titles) EXPECT_EQ(PreviewProvider::title(path), title) << path;
}

struct ProgramRun {
    int status = 0;
    std::string out;
    std::string err;
};

ProgramRun runInProcess(const std::vector<std::string>& arguments) {
    ProgramRun run;
    run.status = QuickLookProgram::run(arguments, {[&](std::string_view b) { run.out += b; return true; },
                                                   [&](std::string_view b) { run.err += b; }});
    return run;
}

TEST(QuickLookProgram, WritesThePageToStandardOutputOrAFile) {
    TempDir dir;
    const auto notes = (dataDir / "notes.md").string();
    auto run = runInProcess({notes});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Q::document(notes));
    EXPECT_EQ(run.err, "");

    const auto target = dir / "out.html";
    dir.write("out.html", "old page");
    run = runInProcess({notes, "--out", target.string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(TempDir::read(target), Q::document(notes));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A missing file is a page, not a failure of the program.
    run = runInProcess({(dir / "gone.md").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, unreadablePage);

    run = runInProcess({notes, "--out", (dir / "no-such-folder" / "x.html").string()});
    EXPECT_EQ(run.status, 73);
    EXPECT_EQ(run.err.rfind("lirvex-quicklook: cannot write ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.back(), '\n');

    const std::string usageError = "lirvex-quicklook: usage: lirvex-quicklook FILE [--out FILE.html]\n";
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {notes, "--out"}, {"--bogus", notes}, {notes, notes}, {notes, "--out", "a", "--out", "b"}}) {
        run = runInProcess(arguments);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.err, usageError);
        EXPECT_EQ(run.out, "");
    }
}

// The page is written the way the file layer replaces any file: an existing page keeps who may
// read it, a link at the page's path keeps leading to the file that gets the page, and what a
// preview killed midway left beside the page goes with the next write.
TEST(QuickLookProgram, ThePageReplacesTheFileWithItsModeItsLinkAndNoLeftovers) {
    TempDir dir;
    const auto notes = (dataDir / "notes.md").string();
    const auto page = dir.write("page.html", "old page");
    ::chmod(page.c_str(), 0600);
    const auto leftover = dir.write(".page.html.lirvex-0123456789abcdef", "half a page");
    auto run = runInProcess({notes, "--out", page.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TempDir::read(page), Q::document(notes));
    struct stat info {};
    ASSERT_EQ(::stat(page.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(leftover));

    const auto link = dir / "latest.html";
    std::filesystem::create_symlink(page, link);
    dir.write("page.html", "old page");
    run = runInProcess({notes, "--out", link.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(TempDir::read(page), Q::document(notes));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // A folder in the page's place is a plain error in the program's words.
    std::filesystem::create_directories(dir / "folder.html");
    run = runInProcess({notes, "--out", (dir / "folder.html").string()});
    EXPECT_EQ(run.status, 73);
    EXPECT_EQ(run.err, "lirvex-quicklook: cannot write " + (dir / "folder.html").string() + ": Is a directory\n");
}

TEST(QuickLookProgram, TheBuiltProgramWritesTheSamePage) {
    TempDir dir;
    const auto target = dir / "page.html";
    const std::string program = LIRVEX_QUICKLOOK;
    const std::string file = (dataDir / "notes-gb18030.md").string();
    const std::string out = target.string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char* argv[] = {program.c_str(), file.c_str(), "--out", out.c_str(), nullptr};
        execv(program.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read(target), pageWithBody(TempDir::read(dataDir / "notes.body.html")));
}

// What a started child wrote to the pipe of its standard error until it ended, and how it ended
// (128 and the signal when killed).
ProgramRun reapWithErrors(pid_t child, int errors[2]) {
    ::close(errors[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(errors[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The built program run in `folder` as its working folder: its exit status and standard error.
ProgramRun runBuiltIn(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    int errors[2];
    if (::pipe(errors) != 0) return {-1, "", "no pipe"};
    const std::string program = LIRVEX_QUICKLOOK;
    std::vector<const char*> argv{program.c_str()};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ::dup2(errors[1], STDERR_FILENO);
        if (::chdir(folder.c_str()) == 0) execv(program.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return reapWithErrors(child, errors);
}

TEST(QuickLookProgram, TheBuiltProgramWritesAPageNamedWithoutAFolder) {
    TempDir dir;
    const auto notes = (dataDir / "notes.md").string();
    for (int write = 0; write < 2; ++write) {  // a new page, then again over it
        const auto run = runBuiltIn(dir.path(), {notes, "--out", "page.html"});
        EXPECT_EQ(run.status, 0) << "write " << write;
        EXPECT_EQ(run.err, "") << "write " << write;
        EXPECT_EQ(TempDir::read(dir / "page.html"), Q::document(notes));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace lirvex
