/*
 * Checks the document format catalogue, a table with one row per format, and the lookups built on
 * it from extensions, URLs and raw values to formats and renderer kinds. Each test reads the same
 * table through several entry points and expects each to agree with the rows, so a row added,
 * removed or reordered shows up as a changed count or index. Fixed format sets and the content
 * type identifier list are checked by size and by values at set positions.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <set>

namespace lirvex {
namespace {

namespace Catalog = DocumentFormatCatalog;

// The rows must follow allCases order exactly, because the loop compares rows[i] with cases[i]; a
// format added to the enum but placed elsewhere in the table fails here.
TEST(DocumentFormatCatalogTest, HoldsEveryFormatOnceInOrder) {
    const auto& rows = Catalog::entries();
    ASSERT_EQ(rows.size(), 34u);
    auto cases = allCases<DocumentFormat>();
    ASSERT_EQ(cases.size(), 34u);
    std::set<std::string> extensions;
    std::size_t extensionCount = 0;
    // Each row is checked by position, by lookup through entry, and by the raw value round trip,
    // and each of its extensions must map back to this row's format.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].format, cases[i]) << i;
        EXPECT_EQ(Catalog::entry(cases[i]), rows[i]) << i;
        EXPECT_EQ(fromRawValue<DocumentFormat>(rawValue(cases[i])), cases[i]) << i;
        for (const auto& extension : rows[i].extensions) {
            extensions.insert(extension);
            ++extensionCount;
            EXPECT_EQ(Catalog::format(extension), cases[i]) << extension;
        }
    }
    // The count and the set size are both 42, so no extension appears twice; a duplicate would
    // leave the set smaller than the count.
    EXPECT_EQ(extensionCount, 42u);  // every extension belongs to one row
    EXPECT_EQ(extensions.size(), 42u);
    // displayableExtensions is compared as a whole set, so it must hold exactly the extensions of
    // the rows and no others.
    EXPECT_EQ(Catalog::displayableExtensions(), (std::unordered_set<std::string>(extensions.begin(), extensions.end())));

    // Spot checks of whole rows, the first, the last and the exceptional ones.
    EXPECT_EQ(rows[0], (Catalog::Entry{DocumentFormat::markdown, "Markdown", {"md", "markdown", "mdown", "mkd"},
                                       {"net.daringfireball.markdown", "net.ia.markdown", "public.markdown"},
                                       DocumentRendererKind::markdown, false}));
    // The display name holds an en dash and is compared as exact UTF-8 text.
    EXPECT_EQ(rows[12].displayName, "Word 97–2004");
    EXPECT_EQ(rows[23], (Catalog::Entry{DocumentFormat::keynote, "Keynote", {"key"}, {"com.apple.iwork.keynote.key"},
                                        DocumentRendererKind::systemPreview, true}));
    EXPECT_EQ(rows[33], (Catalog::Entry{DocumentFormat::notebook, "Jupyter Notebook", {"ipynb"},
                                        {"app.lirvex.jupyter-notebook"}, DocumentRendererKind::notebook, false}));
    // Raw values of package rows in table order; against the expected list this pins both which
    // four formats are packages and their order.
    std::vector<std::string> packages;
    for (const auto& row : rows) {
        if (row.isPackage) packages.emplace_back(rawValue(row.format));
    }
    EXPECT_EQ(packages, (std::vector<std::string>{"rtfd", "pages", "numbers", "key"}));
}

// fromRawValue accepts only exact raw strings: enum case names, display names, other letter case
// and a leading space are all refused, unlike extension lookup.
TEST(DocumentFormatCatalogTest, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<DocumentFormat>("txt"), DocumentFormat::plainText);
    EXPECT_EQ(fromRawValue<DocumentFormat>("ipynb"), DocumentFormat::notebook);
    EXPECT_EQ(fromRawValue<DocumentFormat>("key"), DocumentFormat::keynote);
    EXPECT_EQ(fromRawValue<DocumentFormat>("jsonl"), DocumentFormat::jsonLines);
    for (const char* refused : {"plainText", "notebook", "Markdown", "MARKDOWN", " md"}) {
        EXPECT_FALSE(fromRawValue<DocumentFormat>(refused)) << refused;
    }
    // Ten renderer kinds, with systemPreview at index 5, so reordering that enum shows up here.
    auto kinds = allCases<DocumentRendererKind>();
    ASSERT_EQ(kinds.size(), 10u);
    EXPECT_EQ(rawValue(kinds[5]), "systemPreview");
    EXPECT_EQ(fromRawValue<DocumentRendererKind>("unsupported"), DocumentRendererKind::unsupported);
}

// Extension lookup ignores letter case ("MD", "Jpeg") but not a trailing space or a leading dot;
// the empty string and extensions absent from the table, such as "tif", give no format.
TEST(DocumentFormatCatalogTest, LooksUpExtensionsAndURLs) {
    struct Extension {
        const char* extension;
        std::optional<DocumentFormat> format;
    };
    for (const auto& c : std::initializer_list<Extension>{
             {"MD", DocumentFormat::markdown}, {"YML", DocumentFormat::yaml}, {"htm", DocumentFormat::html},
             {"ndjson", DocumentFormat::jsonLines}, {"patch", DocumentFormat::diff}, {"Jpeg", DocumentFormat::jpeg},
             {"tif", {}}, {"jpe", {}}, {"md ", {}}, {".md", {}}, {"", {}}}) {
        EXPECT_EQ(Catalog::format(std::string_view(c.extension)), c.format) << c.extension;
    }

    struct Address {
        const char* url;
        std::optional<DocumentFormat> format;
        DocumentRendererKind kind;
    };
    // For http and https URLs the format is html whatever the path ends with, as the ".pdf"
    // address shows; for file and other schemes the path's extension decides, case-insensitively,
    // and a package folder's trailing slash is ignored. A path without an extension gives no
    // format and the unsupported renderer.
    for (const auto& c : std::initializer_list<Address>{
             {"https://example.com/paper.pdf", DocumentFormat::html, DocumentRendererKind::html},
             {"HTTP://example.com/", DocumentFormat::html, DocumentRendererKind::html},
             {"file:///docs/PAPER.PDF", DocumentFormat::pdf, DocumentRendererKind::pdf},
             {"file:///docs/README", {}, DocumentRendererKind::unsupported},
             {"file:///docs/Report.pages/", DocumentFormat::pages, DocumentRendererKind::systemPreview},
             {"file:///docs/data.tsv", DocumentFormat::tsv, DocumentRendererKind::delimitedTable},
             {"file:///docs/a.ipynb", DocumentFormat::notebook, DocumentRendererKind::notebook},
             {"ftp://host/a.md", DocumentFormat::markdown, DocumentRendererKind::markdown}}) {
        auto url = URL::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(Catalog::format(*url), c.format) << c.url;
        EXPECT_EQ(Catalog::rendererKind(*url), c.kind) << c.url;
    }
    // Each package folder URL, without a trailing slash, resolves to a format whose row is marked
    // as a package; the dereference relies on format returning a value.
    for (const char* packageFolder : {"file:///x/A.pages", "file:///x/B.numbers", "file:///x/C.key", "file:///x/D.rtfd"}) {
        EXPECT_TRUE(Catalog::entry(*Catalog::format(*URL::parse(packageFolder))).isPackage) << packageFolder;
    }
    // extensions returns a row's list in table order, not sorted.
    EXPECT_EQ(Catalog::extensions(DocumentFormat::markdown), (std::vector<std::string>{"md", "markdown", "mdown", "mkd"}));
}

// All 34 formats are displayable and metadata-listable, eleven may be read as raw content, and
// markdown alone is both semantic and mutable.
TEST(DocumentFormatCatalogTest, FixedSetsAndNames) {
    EXPECT_EQ(Catalog::displayableFormats().size(), 34u);
    EXPECT_EQ(Catalog::metadataListableFormats(), Catalog::displayableFormats());
    EXPECT_EQ(Catalog::agentRawContentReadableFormats(),
              (DocumentFormatSet{DocumentFormat::markdown, DocumentFormat::pdf, DocumentFormat::html, DocumentFormat::png,
                                 DocumentFormat::jpeg, DocumentFormat::gif, DocumentFormat::svg, DocumentFormat::webp,
                                 DocumentFormat::heic, DocumentFormat::tiff, DocumentFormat::bmp}));
    EXPECT_EQ(Catalog::markdownSemanticAndMutableFormats(), (DocumentFormatSet{DocumentFormat::markdown}));

    // The identifier list has 28 entries, fewer than the formats, and omits public.plain-text;
    // index 5 and the last entry pin its order.
    const auto& finder = Catalog::finderServiceContentTypeIdentifiers();
    ASSERT_EQ(finder.size(), 28u);
    EXPECT_EQ(finder[5], "public.image");
    EXPECT_EQ(finder.back(), "app.lirvex.jupyter-notebook");
    EXPECT_EQ(std::count(finder.begin(), finder.end(), "public.plain-text"), 0);

    // The result follows catalogue order, not input order: notebook is given first but comes after
    // markdown. An empty set gives an empty list.
    EXPECT_EQ(Catalog::externalFormatNames({DocumentFormat::notebook, DocumentFormat::markdown}),
              (std::vector<std::string>{"markdown", "ipynb"}));
    EXPECT_TRUE(Catalog::externalFormatNames({}).empty());
    auto all = Catalog::externalFormatNames(Catalog::displayableFormats());
    ASSERT_EQ(all.size(), 34u);
    // Index 11 is "txt", so the names are the formats' raw values.
    EXPECT_EQ(all[11], "txt");
}

}  // namespace
}  // namespace lirvex
