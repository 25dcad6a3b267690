// Markdown that triggers none of the system's passes renders exactly as cmark-gfm prints it with
// the same extensions and options, each block's source position reduced to its start line; where a
// pass applies, the HTML differs by that pass's markup alone. Run over every example of the
// CommonMark reference (the pinned npm package that scripts/setup installs); skipped when the examples
// are absent.
#include "LirvexCore/LirvexCore.h"
#include "tests/markdown-render/RunProgram.h"
#include "tests/markdown-render/StartLines.h"
#include "tests/support/TempDir.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

struct Example {
    int number = 0;
    std::string markdown;
};

// The reference's examples: a fence of 32 backticks and "example", the Markdown, a line holding a dot,
// the HTML, the closing fence. A tab is written as "→" there.
std::vector<Example> referenceExamples(const std::string& reference) {
    static const std::string open = std::string(32, '`') + " example\n";
    std::vector<Example> examples;
    for (std::size_t at = reference.find(open); at != std::string::npos; at = reference.find(open, at)) {
        const std::size_t start = at + open.size();
        std::size_t dot = start;
        while (dot < reference.size() && reference.compare(dot, 2, ".\n") != 0) {
            dot = reference.find('\n', dot);
            if (dot == std::string::npos) return examples;
            ++dot;
        }
        std::string markdown = reference.substr(start, dot - start);
        for (std::size_t arrow = markdown.find("\u2192"); arrow != std::string::npos; arrow = markdown.find("\u2192")) {
            markdown.replace(arrow, std::string("\u2192").size(), "\t");
        }
        examples.push_back({static_cast<int>(examples.size()) + 1, std::move(markdown)});
        at = dot;
    }
    return examples;
}

// The command's standard output for one input file.
std::string runCommand(const std::filesystem::path& program, std::vector<std::string> arguments,
                       const std::filesystem::path& output) {
    arguments.insert(arguments.begin(), program.string());
    if (!test::runProgram(std::move(arguments), output)) return "<command failed>";
    return test::TempDir::read(output);
}

// Removes each tag that starts with `open` (through its ">"), and with `close` the first `close`
// after it.
void unwrap(std::string& html, std::string_view open, std::string_view close) {
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        const std::size_t end = html.find('>', at);
        if (end == std::string::npos) return;
        html.erase(at, end + 1 - at);
        if (close.empty()) continue;
        const std::size_t closing = html.find(close, at);
        if (closing != std::string::npos) html.erase(closing, close.size());
    }
}

// What the library itself prints for the text, with the renderer's extensions and options and no
// pass: the command's own steps, run in-process so that all examples take one process.
std::string libraryHTML(const std::string& markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_SOURCEPOS | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE);
    for (const char* name : {"table", "strikethrough", "tasklist", "autolink", "tagfilter"}) {
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* root = cmark_parser_finish(parser);
    char* html = cmark_render_html(root, CMARK_OPT_SOURCEPOS | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE,
                                   cmark_parser_get_syntax_extensions(parser));
    std::string result = html;
    free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return result;
}

// The HTML with the markup the passes add taken out again: token spans, resource-flow spans and
// paragraph attributes, emphasis languages.
std::string withoutPassMarkup(std::string html) {
    unwrap(html, "<span class=\"tok-", "</span>");
    unwrap(html, "<span class=\"lirvex-resource-flow\"", "</span>");
    static constexpr std::string_view flowParagraph = "<p class=\"lirvex-resource-flow\" ";
    for (std::size_t at = html.find(flowParagraph); at != std::string::npos; at = html.find(flowParagraph, at + 1)) {
        static constexpr std::string_view last = "data-lirvex-image-count=\"";
        const std::size_t count = html.find(last, at);
        const std::size_t closing = count == std::string::npos ? count : html.find('"', count + last.size());
        if (closing == std::string::npos) break;
        html.erase(at + 3, closing + 2 - (at + 3));
    }
    for (const char* language : {"<em lang=\"ja\">", "<em lang=\"zh\">"}) {
        for (std::size_t at = html.find(language); at != std::string::npos; at = html.find(language, at)) {
            html.replace(at, std::string_view(language).size(), "<em>");
        }
    }
    return html;
}

TEST(CommonMarkConformanceTest, UnchangedWhereNoPassApplies) {
    const std::filesystem::path examplesFile = std::filesystem::path(LIRVEX_SOURCE_DIR) /
                                           "tests/markdown-render/commonmark-examples/node_modules/commonmark-spec/spec.txt";
    if (!std::filesystem::exists(examplesFile)) GTEST_SKIP() << "no CommonMark examples (run scripts/setup)";
    const auto examples = referenceExamples(test::TempDir::read(examplesFile));
    ASSERT_GT(examples.size(), 600u);

    int unchanged = 0;
    std::set<std::string> passesSeen;
    for (const auto& example : examples) {
        const std::string expected = test::withStartLines(libraryHTML(example.markdown));
        const std::string rendered = MarkdownRenderer().render(example.markdown);
        if (rendered == expected) {
            ++unchanged;
            continue;
        }
        // Where the HTML differs, it differs only by the passes' own markup.
        EXPECT_EQ(withoutPassMarkup(rendered), expected) << "example " << example.number << "\n" << example.markdown;
        for (const char* markup : {"tok-", "<p class=\"lirvex-resource-flow\"", "<span class=\"lirvex-resource-flow\""}) {
            if (rendered.find(markup) != std::string::npos) passesSeen.insert(markup);
        }
    }
    EXPECT_GT(unchanged, 500) << "most examples trigger no pass";
    EXPECT_EQ(passesSeen.size(), 3u) << "the examples exercise code highlighting and both resource-flow forms";
}

// The in-process reference above is what the cmark-gfm command prints, checked on a sample of
// the examples (a process per example would make the whole run slow).
TEST(CommonMarkConformanceTest, LibraryReferenceMatchesTheCommand) {
    const std::filesystem::path examplesFile = std::filesystem::path(LIRVEX_SOURCE_DIR) /
                                           "tests/markdown-render/commonmark-examples/node_modules/commonmark-spec/spec.txt";
    if (!std::filesystem::exists(examplesFile)) GTEST_SKIP() << "no CommonMark examples (run scripts/setup)";
    const std::filesystem::path command = LIRVEX_CMARK_GFM_PROGRAM;
    if (!std::filesystem::exists(command)) GTEST_SKIP() << "no cmark-gfm command (run scripts/setup)";
    const auto examples = referenceExamples(test::TempDir::read(examplesFile));
    test::TempDir folder;
    for (std::size_t i = 0; i < examples.size(); i += 40) {
        const auto& example = examples[i];
        const auto input = folder.write("example.md", example.markdown);
        // This command has no footnote option; no example holds a footnote.
        const std::string printed = runCommand(command,
                                               {"--sourcepos", "--unsafe", "-e", "table", "-e", "strikethrough", "-e",
                                                "tasklist", "-e", "autolink", "-e", "tagfilter", input.string()},
                                               folder / "out.html");
        EXPECT_EQ(printed, libraryHTML(example.markdown)) << "example " << example.number;
    }
}

}  // namespace
}  // namespace lirvex
