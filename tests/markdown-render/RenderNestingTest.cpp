// The renderer's HTML is well nested, judged by Python's own HTML parser, over the render fuzz
// target's seeds and deterministic mutations of them. Texts holding raw HTML are left out: raw
// HTML passes through as written.
#include "LirvexCore/LirvexCore.h"
#include "tests/markdown-render/RunProgram.h"
#include "tests/support/TempDir.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace lirvex {
namespace {

// Parses with the renderer's own parser and walks every node of the tree, answering true if any
// node is an HTML block or inline HTML; a text that fails to parse also answers true, so the test
// skips it instead of rendering it.
bool holdsRawHTML(const std::string& markdown) {
    auto parse = MarkdownRenderer::parse(markdown);
    if (!parse) return true;
    bool raw = false;
    cmark_iter* iter = cmark_iter_new(parse->root());
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
        const auto type = cmark_node_get_type(cmark_iter_get_node(iter));
        raw = raw || type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE;
    }
    // The iterator is created on the parse's root and must be freed once the walk reaches
    // CMARK_EVENT_DONE.
    cmark_iter_free(iter);
    return raw;
}

// Applies one to four random edits to a copy of the text, each either an erase or an insert of a
// Markdown syntax piece, so erased bytes can split a multi-byte character and leave ill-formed
// UTF-8 for the renderer.
std::string mutated(std::string text, std::mt19937& random) {
    static const std::vector<std::string> pieces = {"==", "*", "_", "`", "```python\n", "\n", "\n\n", "> ", "- ",
                                                    "1. ", "![i](i.png)", "[f](f.pdf)", "[s](https://x.org)", "|",
                                                    "|---|\n", "中", "ひ", "~~", "[^1]", "    ", "#", "\\"};
    for (int step = 1 + static_cast<int>(random() % 4); step > 0; --step) {
        // The position runs from 0 to the text's size inclusive, so an insert can also append at
        // the end.
        const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        // About one edit in three erases 1 to 6 bytes, and only where a byte stands at the
        // position; std::string::erase stops at the end of the text.
        if (random() % 3 == 0 && at < text.size()) {
            text.erase(at, 1 + random() % 6);
        } else {
            text.insert(at, pieces[random() % pieces.size()]);
        }
    }
    return text;
}

TEST(RenderNestingTest, HTMLIsWellNested) {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(LIRVEX_SOURCE_DIR) + "/fuzz/corpus/markdown_render")) {
        seeds.push_back(test::TempDir::read(entry.path()));
    }
    ASSERT_FALSE(seeds.empty());
    // Sorting fixes the seed order, which the directory listing does not, so the same random
    // stream meets the same seeds on every run.
    std::sort(seeds.begin(), seeds.end());
    std::mt19937 random(34);
    nlohmann::json documents = nlohmann::json::array();
    for (const auto& seed : seeds) {
        std::string text = seed;
        for (int i = 0; i < 60; ++i) {
            // At i = 0, 10, 20 and so on the mutation restarts from the seed; in between, each
            // mutation builds on the previous result.
            text = mutated(i % 10 == 0 ? seed : text, random);
            if (holdsRawHTML(text)) continue;
            documents.push_back(MarkdownRenderer().render(text));
            // Each top-level fragment is also checked on its own, so every fragment must be well
            // nested without its neighbours.
            for (const auto& fragment : MarkdownRenderer().renderBlocks(text)) documents.push_back(fragment);
        }
    }
    // Guards against a corpus so small, or so full of raw HTML, that the check would prove little.
    ASSERT_GT(documents.size(), 200u);

    test::TempDir folder;
    const auto file = folder.write("documents.json", documents.dump());
    const auto output = folder / "report.txt";
    const std::string script = std::string(LIRVEX_SOURCE_DIR) + "/tests/markdown-render/check_nesting.py";
    // On failure the Python script's report is streamed into the assertion message.
    EXPECT_TRUE(test::runProgram({"/usr/bin/python3", script, file.string()}, output)) << test::TempDir::read(output);
}

}  // namespace
}  // namespace lirvex
