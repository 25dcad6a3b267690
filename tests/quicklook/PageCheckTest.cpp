/*
 * Checks the generated type specimen page and the Quick Look preview pages with outside tools: a
 * Node script that drives Chromium through playwright-core, and libxml2's xmllint. A small
 * fork-and-exec helper runs each tool and collects what it prints. The browser test writes the
 * pages into a temporary folder, passes their names to the script, and reads back one JSON object
 * per output line, keyed by its "page" field. Both tests skip rather than fail when a tool, its
 * modules or a shipped font is missing.
 */
#include "LirvexCore/LirvexCore.h"
#include "LirvexQuickLook/QuickLookPreviewHTML.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace lirvex {
namespace {

using test::TempDir;

struct ToolRun {
    // Stays -1 when the pipe or fork fails or the child does not exit normally, for example when a
    // signal kills it; otherwise it holds the child's exit code.
    int status = -1;
    std::string out;  // standard output and error
};

// Runs a program found on PATH by argument vector and collects what it prints.
ToolRun runProgram(const std::vector<std::string>& arguments, bool withErrors = false) {
    int pipeFds[2];
    // If the pipe fails, the result is an empty ToolRun with status -1.
    if (pipe(pipeFds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        // Standard error joins the same pipe only on request, so xmllint's diagnostics, which go
        // to standard error, can be read.
        if (withErrors) dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // A failed exec ends the child with 127, which the browser test treats as a missing node.
        // _exit keeps the child from running the parent's exit handlers.
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file while a writer
    // stayed open.
    close(pipeFds[1]);
    ToolRun run;
    char buffer[4096];
    // Reads until end of file (0) or an error (-1).
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // When fork returns -1 there is nothing to wait for, so the status stays -1.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The type specimen page and the preview pages in a real browser: no errors, every shipped face
// loads, the preview's policy keeps raw HTML inert, and a screenshot of each is kept.
TEST(BrowserPages, SpecimenAndPreviewOpenCleanlyInChromium) {
    const std::filesystem::path source = LIRVEX_SOURCE_DIR;
    const std::filesystem::path fonts = LIRVEX_FONTS_DIR;
    const auto script = source / "tests/quicklook/browser/check-pages.mjs";
    if (!std::filesystem::exists(source / "tests/quicklook/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "playwright-core is not installed (scripts/setup installs it)";
    }
    // The script expects every listed face to load, so a single missing font file skips the whole
    // test.
    for (const auto& face : FontLibrary::faces()) {
        if (!std::filesystem::exists(fonts / face.fileName)) GTEST_SKIP() << face.fileName << " is not in " << fonts;
    }

    TempDir pages;
    const std::filesystem::path data = LIRVEX_TEST_DATA_DIR;
    pages.write("specimen.html", TypeSpecimenHTML::page());
    pages.write("notes.html", QuickLookPreviewHTML::document(data / "notes.md"));
    pages.write("script.html", QuickLookPreviewHTML::document(data / "script.md"));
    pages.write("too-large.html", QuickLookPreviewHTML::errorDocument(QuickLookPreviewHTML::PreviewError::tooLarge));
    const auto output = std::filesystem::current_path() / "browser-output";
    std::filesystem::create_directories(output);

    const auto run = runProgram({"node", script.string(), pages.path().string(), fonts.string(), output.string(),
                              "specimen.html", "notes.html", "script.html", "too-large.html"});
    // Status 77 from the script, or 127 from a failed exec, counts as a missing toolchain rather
    // than a failure.
    if (run.status == 77 || run.status == 127) GTEST_SKIP() << "no node, chromium or playwright-core";
    ASSERT_EQ(run.status, 0) << run.out;

    std::map<std::string, nlohmann::json> results;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Each line must be JSON or parse throws and the test fails. A second line for the same
        // page replaces the first.
        auto json = nlohmann::json::parse(line);
        results[json["page"].get<std::string>()] = json;
    }
    // Exactly four distinct page names must come back.
    ASSERT_EQ(results.size(), 4u) << run.out;

    const auto& specimen = results["specimen.html"];
    EXPECT_EQ(specimen["consoleErrors"], nlohmann::json::array()) << specimen.dump();
    EXPECT_EQ(specimen["pageErrors"], nlohmann::json::array()) << specimen.dump();
    EXPECT_EQ(specimen["title"], "Lirvex 字体样张");
    ASSERT_EQ(specimen["fonts"].size(), FontLibrary::faces().size()) << specimen.dump();
    for (const auto& face : specimen["fonts"]) EXPECT_EQ(face["status"], "loaded") << face.dump();
    EXPECT_EQ(specimen["background"], "rgb(252, 251, 250)");

    for (const char* page : {"notes.html", "too-large.html"}) {
        const auto& preview = results[page];
        EXPECT_EQ(preview["consoleErrors"], nlohmann::json::array()) << preview.dump();
        EXPECT_EQ(preview["pageErrors"], nlohmann::json::array()) << preview.dump();
        EXPECT_EQ(preview["background"], "rgb(252, 251, 250)") << page;
        // Preview pages are expected to load no web fonts, only the specimen does.
        EXPECT_EQ(preview["fonts"], nlohmann::json::array()) << page;
    }

    // The filtered script tag, the inline handler and the remote image all stay inert; the
    // browser reports the refusals as policy violations, nothing else.
    const auto& inert = results["script.html"];
    EXPECT_EQ(inert["title"], "") << inert.dump();
    EXPECT_EQ(inert["pageErrors"], nlohmann::json::array()) << inert.dump();
    // At least one refusal must be reported, and every console error must mention the Content
    // Security Policy.
    EXPECT_FALSE(inert["consoleErrors"].empty());
    for (const auto& message : inert["consoleErrors"]) {
        EXPECT_NE(message.get<std::string>().find("Content Security Policy"), std::string::npos) << message;
    }

    for (const char* page : {"specimen.html", "notes.html", "script.html", "too-large.html"}) {
        EXPECT_TRUE(std::filesystem::exists(output / (std::string(page) + ".png"))) << page;
    }
}

// libxml2's HTML parser reads both pages without a structural error. It predates HTML5, so the
// elements it does not know are the only complaints allowed.
TEST(BrowserPages, PagesAreWellFormedForAnHTMLParser) {
    if (!std::filesystem::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint is not installed";
    TempDir pages;
    const std::filesystem::path data = LIRVEX_TEST_DATA_DIR;
    for (const auto& file : {pages.write("specimen.html", TypeSpecimenHTML::page()),
                             pages.write("notes.html", QuickLookPreviewHTML::document(data / "notes.md"))}) {
        SCOPED_TRACE(file.filename().string());
        // Only lines containing "error" are judged; xmllint's exit status is ignored.
        const auto run = runProgram({"/usr/bin/xmllint", "--html", "--noout", file.string()}, true);
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("error") == std::string::npos) continue;
            bool html5Tag = false;
            for (const char* tag : {"section", "output", "footer", "main"}) {
                // A line such as "Tag main invalid" is allowed; any other error line fails the
                // test.
                html5Tag |= line.find("Tag " + std::string(tag) + " invalid") != std::string::npos;
            }
            EXPECT_TRUE(html5Tag) << line;
        }
    }
}

}  // namespace
}  // namespace lirvex
