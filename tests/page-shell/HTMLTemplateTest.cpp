/*
 * Tests the page shell builder in `HTMLTemplate` and the rich content asset helpers. The main test
 * builds a page and walks it against an HTML fixture with `matchShellFixture`. That matcher
 * compares the fixture's literal text byte for byte, checks a nonce at each "{{nonce}}", and
 * matches the packaged morphdom script literally. Other tests check structure under edge epochs, a
 * fresh and consistent nonce per page, the first-frame paper colors, the loader's spliced values,
 * and the asset URL, folder and allow-list rules.
 */
#include <gtest/gtest.h>

#include "LirvexCore/LirvexCore.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace lirvex {
namespace {

// Reads in binary mode so line endings reach the comparison untranslated; a file that cannot be
// read gives an empty string, which the callers check.
std::string readShellFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The order is the Mermaid script URL, the KaTeX style URL, the KaTeX script URL, then the
// scheduler's SVG byte bound; the loader test passes its four values in the same order.
HTMLTemplate::RichContentParameters shellRichParameters() {
    return {RichContentAssets::url(RichContentAssets::mermaidScript), RichContentAssets::url(RichContentAssets::katexStyle),
            RichContentAssets::url(RichContentAssets::katexScript), RichContentRenderScheduler::maximumSVGBytes};
}

// The search restarts one byte after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t countOccurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count += 1;
    return count;
}

// Matches a page against a fixture in which "{{nonce}}" stands for the page's nonce (the same every
// time), "{{morphdom}}" for the packaged DOM patcher, and "{{comment}}" / "{{script}}" for
// explanatory comments and script text the fixture does not pin. Returns what went wrong, or "".
std::string matchShellFixture(const std::string& fixture, const std::string& page, std::string_view morphdom) {
    // The captured group names which of the four markers was found.
    static const std::regex marker(R"(\{\{(nonce|morphdom|comment|script)\}\})");
    // A canonical nonce is 36 characters of uppercase hex in 8-4-4-4-12 groups.
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    // Empty until the first "{{nonce}}"; each later use must equal it.
    std::string nonce;
    // `at` is the byte offset in the page that has been matched so far.
    std::size_t at = 0;
    // Set by a "{{comment}}" or "{{script}}" marker; the next literal is then searched for ahead
    // of `at` instead of being required at `at`.
    bool skipping = false;
    // After a wildcard, jumps to the first place the literal occurs, so the wildcard takes the
    // shortest span. The literal must then match exactly there, and both texts in a message are
    // cut to 80 bytes.
    auto literal = [&](const std::string& text) -> std::string {
        if (skipping) {
            const auto found = page.find(text, at);
            if (found == std::string::npos) return "missing after a wildcard: " + text.substr(0, 80);
            at = found;
            skipping = false;
        }
        if (page.compare(at, text.size(), text) != 0) {
            return "differs at byte " + std::to_string(at) + ": expected «" + text.substr(0, 80) + "» found «" +
                   page.substr(at, 80) + "»";
        }
        at += text.size();
        return "";
    };
    auto begin = std::sregex_iterator(fixture.begin(), fixture.end(), marker);
    std::size_t fixtureAt = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // The literal fixture text between the previous marker and this one.
        if (auto problem = literal(fixture.substr(fixtureAt, it->position() - fixtureAt)); !problem.empty()) return problem;
        fixtureAt = it->position() + it->length();
        const auto kind = (*it)[1].str();
        if (kind == "nonce") {
            // A page with fewer than 36 bytes left gives a shorter candidate, which fails the
            // match.
            const auto candidate = page.substr(at, 36);
            if (!std::regex_match(candidate, uuid)) return "no canonical nonce at byte " + std::to_string(at);
            if (!nonce.empty() && candidate != nonce) return "the nonce differs between its uses";
            nonce = candidate;
            at += 36;
        } else if (kind == "morphdom") {
            // The expected morphdom text is the file read by the caller, matched as an ordinary
            // literal.
            if (auto problem = literal(std::string(morphdom)); !problem.empty()) return "morphdom: " + problem;
        } else {
            skipping = true;
        }
    }
    if (auto problem = literal(fixture.substr(fixtureAt)); !problem.empty()) return problem;
    // A fixture that ends on a wildcard leaves `skipping` set and fails, as does any page text
    // left after the last literal.
    if (skipping || at != page.size()) return "the page goes on after the fixture ends";
    return "";
}

TEST(ReadingPageShellTest, PageMatchesTheFixture) {
    // Uses the largest 64-bit epoch, the asset scheme named in the font URL, then the font CSS and
    // theme CSS.
    const auto page = HTMLTemplate::shell(18446744073709551615ull, "lirvex-asset",
                                          "@font-face { font-family: \"Probe\"; src: url(\"lirvex-asset://font/Probe.woff2\"); }",
                                          ":root { --probe-theme: 1; }", shellRichParameters());
    // The patcher is the pinned package's file, byte for byte, closed by a line feed.
    auto morphdom = readShellFile(std::string(LIRVEX_SOURCE_DIR) +
                                  "/LirvexCore/page/rich-content/node_modules/morphdom/dist/morphdom-umd.min.js");
    // Without the installed package there is nothing to compare, so the test is skipped instead of
    // failing.
    if (morphdom.empty()) GTEST_SKIP() << "morphdom is not installed (scripts/setup installs it)";
    // Only a missing final line feed is added, so the file ends with exactly the one line feed it
    // may already have.
    if (morphdom.back() != '\n') morphdom += '\n';
    EXPECT_EQ(HTMLTemplate::morphdomScript(), morphdom);
    const auto fixture = readShellFile(std::string(LIRVEX_TEST_DATA_DIR) + "/reading-page-shell.html");
    ASSERT_FALSE(fixture.empty());
    // An empty result from the matcher means every literal, nonce and wildcard lined up and the
    // page ended with the fixture.
    EXPECT_EQ(matchShellFixture(fixture, page, morphdom), "");
}

// Epochs 0, 42 and the 64-bit maximum must appear in full decimal form.
TEST(ReadingPageShellTest, StructureHoldsForEdgeArguments) {
    const struct {
        std::uint64_t epoch;
        std::string epochText;
    } cases[] = {{0, "0"}, {42, "42"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const auto& c : cases) {
        const auto page = HTMLTemplate::shell(c.epoch, "lirvex-asset", "", "", shellRichParameters());
        // The spaces on both sides keep, for example, "4" from matching inside "42".
        EXPECT_NE(page.find(" data-lirvex-web-epoch=\"" + c.epochText + "\" "), std::string::npos) << c.epochText;
        // Empty CSS leaves empty style elements; the page still ends exactly with the document's close.
        EXPECT_NE(page.find("<style id=\"lirvex-fonts\">\n\n</style>\n"), std::string::npos);
        EXPECT_NE(page.find("<style id=\"lirvex-theme\">\n\n</style>\n</head>\n"), std::string::npos);
        EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>"));
        // Exactly two scripts and three style elements, whatever the CSS.
        EXPECT_EQ(countOccurrences(page, "<script"), 2u);
        EXPECT_EQ(countOccurrences(page, "<style id="), 3u);
        EXPECT_EQ(countOccurrences(page, "</script"), 2u);  // no script text closes its element early
        const auto fonts = page.find("<style id=\"lirvex-fonts\">");
        const auto base = page.find("<style id=\"lirvex-base\">");
        const auto theme = page.find("<style id=\"lirvex-theme\">");
        const auto content = page.find("<main id=\"lirvex-content\"");
        const auto firstScript = page.find("<script nonce=");
        // Fonts come first, then base and theme styles, then the content element, then the first
        // script.
        EXPECT_TRUE(fonts < base && base < theme && theme < content && content < firstScript);
        // The loader opens the second script; the runtime follows it after a blank line.
        const auto secondScript = page.find("<script nonce=", firstScript + 1);
        const auto loader = HTMLTemplate::richContentLoader(shellRichParameters());
        // The loader begins just after the ">\n" that ends the second script's opening tag, and
        // two line feeds follow it, hence the `loader.size() + 2` span.
        EXPECT_EQ(page.compare(page.find(">\n", secondScript) + 2, loader.size() + 2, loader + "\n\n"), 0);
    }
}

TEST(ReadingPageShellTest, EveryPageGetsItsOwnNonce) {
    // A nonce is captured either from a 'nonce-…' source (group 1) or from a script tag's
    // attribute (group 2).
    const std::regex nonceUse("'nonce-([0-9A-F-]{36})'|<script nonce=\"([0-9A-F-]{36})\">");
    std::set<std::string> nonces;
    for (int call = 0; call < 2; ++call) {
        const auto page = HTMLTemplate::shell(7, "lirvex-asset", "", "", shellRichParameters());
        std::vector<std::string> uses;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), nonceUse); it != std::sregex_iterator(); ++it) {
            uses.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        }
        // Three uses per page, all equal and already in canonical form.
        ASSERT_EQ(uses.size(), 3u);
        EXPECT_EQ(uses[0], uses[1]);
        EXPECT_EQ(uses[1], uses[2]);
        EXPECT_EQ(UUID::canonical(uses[0]), uses[0]);
        nonces.insert(uses[0]);
    }
    // Two calls with identical arguments must still give two different nonces.
    EXPECT_EQ(nonces.size(), 2u);
}

TEST(ReadingPageShellTest, FirstFramePaperIsTheDefaultThemesCanvasAndInk) {
    EXPECT_EQ(HTMLTemplate::paperBackground(), (HTMLTemplate::PaperColors{"#fcfbfa", "#151515"}));
    EXPECT_EQ(HTMLTemplate::paperInk(), (HTMLTemplate::PaperColors{"#232323", "#dadada"}));
}

TEST(ReadingPageShellTest, LoaderSplicesItsFourValues) {
    const auto loader = HTMLTemplate::richContentLoader({"lirvex-asset://rich/m.js", "lirvex-asset://rich/k.css",
                                                          "lirvex-asset://rich/k.js", 1234});
    // The URLs appear inside single quotes and the byte bound as an assigned number; no "@{"
    // placeholder may remain.
    EXPECT_NE(loader.find("'lirvex-asset://rich/m.js'"), std::string::npos);
    EXPECT_NE(loader.find(" = 1234;"), std::string::npos);
    EXPECT_NE(loader.find("'lirvex-asset://rich/k.css'"), std::string::npos);
    EXPECT_NE(loader.find("'lirvex-asset://rich/k.js'"), std::string::npos);
    EXPECT_EQ(loader.find("@{"), std::string::npos);
}

TEST(RichContentAssetsTest, URLsPathsAndFolder) {
    EXPECT_EQ(RichContentAssets::url(RichContentAssets::mermaidScript), "lirvex-asset://rich/mermaid/mermaid.min.js");
    EXPECT_EQ(RichContentAssets::url("a b/../c"), "lirvex-asset://rich/a b/../c");
    EXPECT_EQ(RichContentAssets::directory(std::nullopt), std::nullopt);
    // The folder is "RichContent/" with a trailing slash under the given path, and no path gives
    // no folder.
    EXPECT_EQ(RichContentAssets::directory(std::filesystem::path("/App/Resources")),
              std::filesystem::path("/App/Resources/RichContent/"));
    const auto& paths = RichContentAssets::allowedPaths();
    // The allow-list holds 26 paths; the fonts listed are .woff2 files, and the .woff variant of a
    // font is absent.
    EXPECT_EQ(paths.size(), 26u);
    for (const auto* path : {"mermaid/mermaid.min.js", "mermaid/LICENSE", "katex/katex.min.js", "katex/katex.min.css",
                             "katex/LICENSE", "THIRD_PARTY_NOTICES.md", "katex/fonts/KaTeX_AMS-Regular.woff2",
                             "katex/fonts/KaTeX_Typewriter-Regular.woff2"}) {
        EXPECT_EQ(paths.count(path), 1u) << path;
    }
    EXPECT_EQ(paths.count("katex/fonts/KaTeX_Main-Regular.woff"), 0u);
}

}  // namespace
}  // namespace lirvex
