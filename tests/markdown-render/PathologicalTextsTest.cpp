// Texts that once took the library polynomial time, and the hostile texts that took the preview
// seconds, through every Markdown entry point. Each entry point either gives what the cmark-gfm
// command of the linked release makes of the same text (HTML, or the tree's headings and text for
// the entry points that parse without the renderer's extensions), or refuses the text, and then
// every entry point on the same parse refuses it too. How long any of this takes is the business of
// bench/MarkdownHostileTextsBench.cpp; here the sizes only keep the sanitizer build quick.
#include "LirvexCore/LirvexCore.h"
#include "tests/markdown-render/RunProgram.h"
#include "tests/markdown-render/StartLines.h"
#include "tests/support/TempDir.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::pathological_texts {
namespace {

std::string times(std::string_view part, int count) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out += part;
    return out;
}

// Link reference labels that all land in one bucket of a 16-bucket table under the library's
// old label hash: the first is used after each definition of the others.
std::string referenceCollisions(int count) {
    const auto collides = [](const std::string& label) {
        std::uint32_t hash = 0;
        for (const char c : label) {
            hash = static_cast<std::uint32_t>(static_cast<unsigned char>(c)) + (hash << 6) + (hash << 16) - hash;
        }
        return hash % 16 == 0;
    };
    std::vector<std::string> labels;
    for (int i = 0; static_cast<int>(labels.size()) < count; ++i) {
        if (std::string label = "x" + std::to_string(i); collides(label)) labels.push_back(std::move(label));
    }
    std::string text;
    for (std::size_t i = 1; i < labels.size(); ++i) text += "[" + labels[i] + "]: /url\n\n[" + labels[0] + "]\n\n";
    return text;
}

// A header row of `cells` cells, then delimiter rows and link reference definitions in turn: the
// shape a fuzzer found. Where no delimiter row has as many cells as the line above it, older
// releases read the whole paragraph again at every delimiter row.
std::string wideHeaderThenDefinitions(int cells, int pairs, std::string_view delimiterRow) {
    return "|" + times("a|", cells) + "\n" + times(std::string(delimiterRow) + "\n[x]: y\n", pairs);
}

// A table of `columns` columns whose rows hold one cell each: the library fills in the rest.
std::string narrowRowsUnderWideHeader(int columns, int rows) {
    return "|" + times("a|", columns) + "\n|" + times("-|", columns) + "\n" + times("a\n", rows);
}

// One paragraph of distinct e-mail addresses.
std::string emailAddresses(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "a" + std::to_string(i) + "@b.com ";
    return text + "\n";
}

struct Case {
    const char* name;
    std::function<std::string()> text;
    // A text that makes the parser build far more than it holds: refused by every parse that
    // attaches the table extension.
    bool refusedWithTables = false;
};

// The published cases at a tenth of their sizes or less, then the four texts of the preview at
// a few kilobytes.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"nested strong emph", [] { return times("*a **a ", 300) + "b" + times(" a** a*", 300); }},
        {"many emph closers with no openers", [] { return times("a_ ", 5000); }},
        {"many emph openers with no closers", [] { return times("_a ", 5000); }},
        {"many link closers with no openers", [] { return times("a]", 5000); }},
        {"many link openers with no closers", [] { return times("[a", 5000); }},
        {"mismatched openers and closers", [] { return times("*a_ ", 4000); }},
        {"openers and closers multiple of 3", [] { return "a**b" + times("c* ", 4000); }},
        {"link openers and emph closers", [] { return times("[ a_", 4000); }},
        {"pattern [ (]( repeated", [] { return times("[ (](", 4000); }},
        {"pattern ![[]() repeated", [] { return times("![[]()", 2000); }},
        {"hard link/emph case", [] { return std::string("**x [a*b**c*](d)"); }},
        {"nested brackets", [] { return times("[", 5000) + "a" + times("]", 5000); }},
        {"nested block quotes", [] { return times("> ", 1000) + "a"; }},
        {"deeply nested lists",
         [] {
             std::string text;
             for (std::size_t depth = 0; depth < 200; ++depth) text += std::string(2 * depth, ' ') + "* a\n";
             return text;
         }},
        {"U+0000 in input", [] { return std::string("abc\0de\0", 7); }},
        {"backticks",
         [] {
             std::string text;
             for (int run = 1; run < 200; ++run) text += "e" + std::string(static_cast<std::size_t>(run), '`');
             return text;
         }},
        {"unclosed links A", [] { return times("[a](<b", 3000); }},
        {"unclosed links B", [] { return times("[a](b", 3000); }},
        {"unclosed <!--", [] { return "</" + times("<!--", 6000); }},
        {"tables", [] { return times("aaa\rbbb\n-\v\n", 500); }},
        {"many references",
         [] {
             std::string text;
             for (int i = 1; i < 4000; ++i) text += "[" + std::to_string(i) + "]: u\n";
             return text + times("[0] ", 250);
         }},
        {"reference collisions", [] { return referenceCollisions(1000); }},
        {"a wide header row, then one-cell delimiter rows and definitions",
         [] { return wideHeaderThenDefinitions(4000, 800, "-|"); }},
        {"a wide header row, then two-cell delimiter rows and definitions",
         [] { return wideHeaderThenDefinitions(4000, 800, "-|-"); }},
        {"a 200-column header, then one-cell rows", [] { return narrowRowsUnderWideHeader(200, 1000); }, true},
        {"a paragraph of e-mail addresses", [] { return emailAddresses(2000); }},
        {"a 20-column header, then one-cell rows", [] { return narrowRowsUnderWideHeader(20, 400); }},
    };
    return all;
}

// --- What the cmark-gfm command makes of a text.

const std::vector<std::string> rendererArguments = {"--sourcepos", "--unsafe", "-e", "table", "-e", "strikethrough",
                                                    "-e", "tasklist", "-e", "autolink", "-e", "tagfilter",
                                                    "-e", "footnotes"};
constexpr std::array<const char*, 5> rendererExtensions{"table", "strikethrough", "tasklist", "autolink", "tagfilter"};

class Command {
public:
    explicit Command(const std::string& text) : input_(folder_.write("input.md", text)) {}

    // Standard output of the command for the input file; a marker nothing renders when it failed.
    std::string run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), LIRVEX_CMARK_GFM_PROGRAM);
        arguments.push_back(input_.string());
        const auto output = folder_ / "output";
        if (!test::runProgram(std::move(arguments), output)) return "<the command failed>";
        return test::TempDir::read(output);
    }

private:
    test::TempDir folder_;
    std::filesystem::path input_;
};

std::string decodedXML(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const std::size_t semicolon = text.find(';', i);
        if (semicolon == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        if (name == "amp") out.push_back('&');
        else if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "quot") out.push_back('"');
        else out.append(text.substr(i, semicolon + 1 - i));
        i = semicolon;
    }
    return out;
}

// The parts of the command's XML tree that the tests compare: every literal of the kinds asked
// for in document order, and the headings with their levels, start lines and plain titles.
struct XMLTree {
    std::string literals;
    std::vector<OutlineItem> headings;
};

XMLTree readXML(std::string_view xml, const std::vector<std::string_view>& literalKinds) {
    XMLTree tree;
    std::vector<std::string> open;
    std::optional<OutlineItem> heading;
    const auto attribute = [](std::string_view tag, std::string_view name) -> std::string_view {
        const std::string key = " " + std::string(name) + "=\"";
        const std::size_t at = tag.find(key);
        if (at == std::string_view::npos) return {};
        const std::size_t start = at + key.size();
        return tag.substr(start, tag.find('"', start) - start);
    };
    std::size_t at = 0;
    while (at < xml.size()) {
        const std::size_t lt = xml.find('<', at);
        const std::string_view content = xml.substr(at, (lt == std::string_view::npos ? xml.size() : lt) - at);
        if (!open.empty() && !content.empty()) {
            const std::string literal = decodedXML(content);
            for (const auto kind : literalKinds) {
                if (open.back() == kind) tree.literals += literal;
            }
            if (heading && (open.back() == "text" || open.back() == "code")) heading->title += literal;
        }
        if (lt == std::string_view::npos) break;
        const std::size_t gt = xml.find('>', lt);
        const std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
        at = gt + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        if (tag[0] == '/') {
            if (tag.substr(1) == "heading" && heading) {
                std::string& title = heading->title;
                while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.pop_back();
                title.erase(0, title.find_first_not_of(" \t"));
                tree.headings.push_back(*heading);
                heading.reset();
            }
            if (!open.empty()) open.pop_back();
            continue;
        }
        const std::string name(tag.substr(0, tag.find_first_of(" /")));
        if (name == "heading") {
            heading.emplace();
            heading->level = std::atoi(std::string(attribute(tag, "level")).c_str());
            heading->line = std::atoi(std::string(attribute(tag, "sourcepos")).c_str());
        }
        if ((name == "softbreak" || name == "linebreak") && heading) heading->title += ' ';
        if (tag.back() != '/') open.push_back(name);
    }
    return tree;
}

std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.push_back(c);
    }
    return out;
}

// The block renderer's text-mapping spans taken out, their text left in place.
std::string withoutMapSpans(std::string html) {
    static constexpr std::string_view open = "<span data-lirvex-map=";
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        html.erase(at, html.find('>', at) + 1 - at);
        html.erase(html.find("</span>", at), 7);
    }
    return html;
}

// Equal texts; else where they part, with a little of each around it (the texts may be megabytes).
::testing::AssertionResult same(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at " << at
           << "\n  actual:   " << ::testing::PrintToString(std::string(actual.substr(from, 240)))
           << "\n  expected: " << ::testing::PrintToString(std::string(expected.substr(from, 240)));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part;
    return out;
}

// The library's HTML of a parse, with the renderer's options; the buffer comes from the default
// allocator, not the tree's.
std::string treeHTML(const MarkdownParse& parse) {
    const std::unique_ptr<char, decltype(&std::free)> html(
        cmark_render_html_with_mem(parse.root(), MarkdownRenderer::options, parse.extensions(),
                                   cmark_get_default_mem_allocator()),
        &std::free);
    return html ? std::string(html.get()) : std::string("<no HTML>");
}

// The displayed text of a notebook's one Markdown cell holding `text`.
std::string notebookCellDisplay(const std::string& text) {
    const nlohmann::json notebook = {
        {"nbformat", 4},
        {"nbformat_minor", 5},
        {"metadata", nlohmann::json::object()},
        {"cells",
         {{{"cell_type", "markdown"}, {"id", "m1"}, {"metadata", nlohmann::json::object()}, {"source", text}}}}};
    const auto never = [] { return false; };
    const auto prepared = PreparedNotebookBuilder::prepare(NotebookParser::parse(notebook.dump(), {}, never), never);
    return prepared.cells.at(0).displayedSource;
}

TEST(PathologicalTexts, EveryEntryPointGivesTheCommandsResultOrRefusesWithItsParse) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        const Command command(text);

        // The renderer's parse: the whole-document and block renders, both tree parses and the
        // reading path agree on whether the text is refused.
        const auto parsed = MarkdownRenderer::parse(text);
        const auto parsedOf = MarkdownParse::of(text, MarkdownRenderer::options, rendererExtensions);
        const auto withinBudget = MarkdownRenderer().renderWithinBudget(text);
        const std::string rendered = MarkdownRenderer().render(text);
        const auto blocks = MarkdownRenderer().renderBlocks(text);
        const auto reading = MarkdownBlockRendering::renderBlockDocument(text, "pathological", 1, 1);
        EXPECT_EQ(parsed.has_value(), !c.refusedWithTables);
        EXPECT_EQ(parsedOf.has_value(), parsed.has_value());
        EXPECT_EQ(withinBudget.has_value(), parsed.has_value());
        EXPECT_EQ(reading.semanticSnapshot.has_value(), parsed.has_value());
        if (parsed) {
            const std::string html = command.run(rendererArguments);
            const std::string lines = test::withStartLines(html);
            EXPECT_TRUE(same(treeHTML(*parsed), html));
            if (parsedOf) {
                EXPECT_TRUE(same(treeHTML(*parsedOf), html));
            }
            if (withinBudget) {
                EXPECT_TRUE(same(*withinBudget, lines));
            }
            EXPECT_TRUE(same(rendered, lines));
            EXPECT_TRUE(same(joined(blocks), lines));
            std::vector<std::string> readingBlocks;
            for (const auto& block : reading.blocks) readingBlocks.push_back(withoutMapSpans(block));
            EXPECT_TRUE(same(joined(readingBlocks), lines));
        } else {
            EXPECT_EQ(rendered, "");
            EXPECT_TRUE(blocks.empty());
            EXPECT_TRUE(reading.blocks.empty());
        }

        // The outline and the reference text parse without extensions, which none of these texts
        // is refused by: the tree's headings, and the tree's text with the raw HTML left out.
        const auto plain = MarkdownParse::of(text, CMARK_OPT_DEFAULT, {});
        ASSERT_TRUE(plain.has_value());
        const XMLTree plainTree = readXML(command.run({"--to", "xml", "--sourcepos"}), {"text", "code", "code_block"});
        EXPECT_EQ(MarkdownOutline::extract(text), plainTree.headings);
        const auto reference = ReferenceMarkdownRenderer::render(text, MarkdownRenderProfile::document);
        EXPECT_TRUE(same(withoutWhiteSpace(reference.text), withoutWhiteSpace(plainTree.literals)));

        // A notebook's Markdown cell shows the text of the tree its extensions make, raw HTML
        // included, or the cell as written when its parse is refused.
        const std::string cell = notebookCellDisplay(text);
        if (c.refusedWithTables) {
            EXPECT_TRUE(same(cell, text));
        } else {
            const XMLTree cellTree = readXML(
                command.run({"--to", "xml", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist"}),
                {"text", "code", "code_block", "html_inline", "html_block"});
            EXPECT_TRUE(same(withoutWhiteSpace(cell), withoutWhiteSpace(cellTree.literals)));
        }
    }
}

}  // namespace
}  // namespace lirvex::pathological_texts
