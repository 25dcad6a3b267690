// Block keys: the signature of a block's HTML without its source lines, the key made from it, the
// line numbers the HTML carries and the key attribute in the block's first tag. Expected signatures
// were computed with an independent FNV-1a in Python.

#include "ReadingTestValues.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

// Three line-attribute forms (after a space, after a tab, after a no-break space) give the same
// signature as the bare paragraph, so moving a block to another source line keeps its signature.
// Other attributes such as `id` still count toward it.
TEST(RenderedBlockKey, SignatureIgnoresLineAttributesOnly) {
    struct Case {
        const char* html;
        std::uint64_t signature;
    };
    const std::vector<Case> cases = {
        {"", 0xcbf29ce484222325ULL},
        {"<p>Hello</p>\n", 0x2630d369538b858aULL},
        {"<p data-line=\"3\">Hello</p>\n", 0x2630d369538b858aULL},
        {"<p\tdata-line=\"120\">Hello</p>\n", 0x2630d369538b858aULL},
        {"<p\xc2\xa0" "data-line=\"1\">Hello</p>\n", 0x2630d369538b858aULL},  // no-break space before it
        {"<h1 id=\"a\" data-line=\"1\">Title</h1>\n", 0x32c71bbdfcb726e3ULL},
        {"<li>\u00e9t\u00e9</li>", 0xfe43d192844cd206ULL},
    };
    // Each failure message carries the HTML of its case, so a failing row can be told apart from
    // the others.
    for (const auto& c : cases) {
        EXPECT_EQ(RenderedBlockKey::signature(c.html), c.signature) << c.html;
    }

    // Not a line attribute: nothing before it, no digits, a sign, no closing quote.
    for (const char* kept : {"<pdata-line=\"3\">x</p>", "<p data-line=\"\">x</p>", "<p data-line=\"-3\">x</p>",
                             "<p data-line=\"3>x</p>", "<p data-lines=\"3\">x</p>"}) {
        // Each rejected form must come back unchanged and yield no numbers, so
        // withoutLineAttributes and lineNumbers agree on what counts as a line attribute.
        EXPECT_EQ(RenderedBlockKey::withoutLineAttributes(kept), kept);
        EXPECT_TRUE(RenderedBlockKey::lineNumbers(kept).empty()) << kept;
    }
    // Every line attribute goes, in the outer tag and in each nested tag, together with the
    // whitespace before it.
    EXPECT_EQ(RenderedBlockKey::withoutLineAttributes("<ul data-line=\"1\">\n<li data-line=\"1\">a</li>\n"
                                                      "<li data-line=\"2\">b</li>\n</ul>"),
              "<ul>\n<li>a</li>\n<li>b</li>\n</ul>");
}

// The key is the signature in lowercase hex with no zero padding, a dash, then the occurrence in
// decimal. For example, 0xF with occurrence 12 gives "f-12", and a zero signature gives "0".
TEST(RenderedBlockKey, KeysAreHexadecimalSignatureAndOccurrence) {
    EXPECT_EQ(RenderedBlockKey::key(0, 0), "0-0");
    EXPECT_EQ(RenderedBlockKey::key(0x2630d369538b858aULL, 0), "2630d369538b858a-0");
    EXPECT_EQ(RenderedBlockKey::key(0xFULL, 12), "f-12");
    EXPECT_EQ(RenderedBlockKey::key(0xFFFFFFFFFFFFFFFFULL, 1), "ffffffffffffffff-1");
}

TEST(RenderedBlockKey, LineNumbersInOrderOfAppearance) {
    EXPECT_EQ(RenderedBlockKey::lineNumbers("<ul data-line=\"4\">\n<li data-line=\"4\">a</li>\n"
                                            "<li data-line=\"15\">b</li>\n</ul>"),
              (std::vector<std::int64_t>{4, 4, 15}));
    EXPECT_TRUE(RenderedBlockKey::lineNumbers("<hr />").empty());
    // A value beyond 64 bits does not parse and is skipped; the attribute still leaves the signature.
    const char* huge = "<p data-line=\"99999999999999999999\" data-line=\"2\">x</p>";
    // The 20-digit value does not fit a signed 64-bit number, so only 2 is returned.
    // withoutLineAttributes still removes both attributes.
    EXPECT_EQ(RenderedBlockKey::lineNumbers(huge), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(RenderedBlockKey::withoutLineAttributes(huge), "<p>x</p>");
}

// The attribute is written, with a space before it, straight after the first tag's name and ahead
// of any existing attributes. Whitespace before the tag is kept. Text, a comment, a space after
// '<' or an unclosed tag give nullopt.
TEST(RenderedBlockKey, KeyAttributeGoesIntoTheFirstTag) {
    struct Case {
        const char* html;
        std::optional<std::string> keyed;
    };
    const std::vector<Case> cases = {
        {"<p data-line=\"1\">Hi</p>", "<p data-lirvex-key=\"ab-0\" data-line=\"1\">Hi</p>"},
        {"<hr>", "<hr data-lirvex-key=\"ab-0\">"},
        {"<hr/>", "<hr/ data-lirvex-key=\"ab-0\">"},
        {"\n<table>\n<tr>", "\n<table data-lirvex-key=\"ab-0\">\n<tr>"},
        {"<h2\nid=\"x\">", "<h2 data-lirvex-key=\"ab-0\"\nid=\"x\">"},
        {"plain text", std::nullopt},
        {"<!-- note --><p>x</p>", std::nullopt},
        {"< p>x</p>", std::nullopt},
        {"<p", std::nullopt},
        {"<", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RenderedBlockKey::insertingKey(c.html, "ab-0"), c.keyed) << c.html;
    }
}

// Signatures are counted across the list: the three Hello paragraphs differ only by line, so they
// take occurrences 0, 1 and 2 in order. The rule between them, with another signature, does not
// advance that count.
TEST(RenderedBlockKey, EntriesCountOccurrencesOfEqualBlocks) {
    MarkdownDOMBlockProjection first{{0, 6}, 1, {}, false};
    const std::vector<std::string> blocks = {"<p data-line=\"1\">Hello</p>\n", "<p data-line=\"3\">Hello</p>\n",
                                             "<hr />\n", "<p data-line=\"7\">Hello</p>\n"};
    const auto entries = RenderedBlockKey::entries(blocks, {first});
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].key, "2630d369538b858a-0");
    EXPECT_EQ(entries[1].key, "2630d369538b858a-1");
    EXPECT_EQ(entries[3].key, "2630d369538b858a-2");
    EXPECT_EQ(entries[1].signature, entries[0].signature);
    EXPECT_EQ(entries[2].key, RenderedBlockKey::key(entries[2].signature, 0));
    EXPECT_EQ(entries[1].lineNumbers, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(entries[2].lineNumbers.empty());

    // Projections are matched to blocks by position, so only the first block takes `first`.
    EXPECT_EQ(entries[0].domProjection, first);
    // Blocks without a projection are mapped as a whole from their first line.
    EXPECT_EQ(entries[1].domProjection, (MarkdownDOMBlockProjection{{0, 0}, 3, {}, true}));
    EXPECT_EQ(entries[2].domProjection, (MarkdownDOMBlockProjection{{0, 0}, 1, {}, true}));
}

// Each variant changes exactly one field, so equality and hash must both read all four fields. A
// copy must hash the same as the original.
TEST(RenderedBlockKey, EntryEqualityAndHashCoverEveryField) {
    const RenderedBlockPlanEntry entry{"ab-0", 0xab, {1, 2}, {{0, 3}, 1, {}, false}};
    const auto hash = std::hash<RenderedBlockPlanEntry>{};
    std::vector<RenderedBlockPlanEntry> variants(4, entry);
    variants[0].key = "ab-1";
    variants[1].signature = 0xac;
    variants[2].lineNumbers = {1};
    variants[3].domProjection.isBlockOnly = true;
    for (const auto& other : variants) {
        EXPECT_NE(other, entry);
        EXPECT_NE(hash(other), hash(entry));
    }
    EXPECT_EQ(hash(RenderedBlockPlanEntry(entry)), hash(entry));
}

}  // namespace
}  // namespace lirvex
