/*
 * Checks how references in a document are turned into files: a regular file inside the document's
 * folder, reached without a link leading out, is local, http and https give remote URLs, and
 * anything else is unavailable. A registry turns local references into asset URLs of a fixed shape
 * and resolves them back, checking the file system again at resolution time and keeping resources
 * for at most 32 documents. An HTML rewriter replaces double-quoted local references with these
 * asset URLs, and Markdown resource items compare by canonically equivalent text.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>


namespace lirvex {

// Failures name the case and the file instead of dumping the value's bytes.
static void PrintTo(const DocumentResourceResolution& resolution, std::ostream* out) {
    // Declared in namespace lirvex so gtest finds it by argument lookup, and each failure prints
    // the case and URL.
    if (const auto* local = std::get_if<DocumentResourceResolution::Local>(&resolution.value)) {
        *out << "local(" << local->url.string() << ")";
    } else if (const auto* remote = std::get_if<DocumentResourceResolution::Remote>(&resolution.value)) {
        *out << "remote(" << remote->url.string() << ")";
    } else {
        *out << "unavailable";
    }
}

namespace {

// A document "doc.md" in its own folder with an image, a spaced name, a folder and outside files.
class DocumentResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical resolves links in the temporary folder's path, so the expected file URLs match
        // the resolved ones the resolver returns.
        root_ = std::filesystem::canonical(dir_.path()).string();
        dir_.write("book/doc.md", "# doc");
        dir_.write("book/img/a.png", "png");
        dir_.write("book/a b.png", "png");
        dir_.write("book/R&D.png", "png");
        dir_.write("secret.txt", "secret");
        std::filesystem::create_directory(dir_ / "book/folder");
        // leak.png points outside the document's folder and alias.png to a file inside it; the
        // first must be refused, the second followed.
        std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "book/leak.png");
        std::filesystem::create_symlink(dir_ / "book/img/a.png", dir_ / "book/alias.png");
    }

    URL document() const { return URL::fileURL(root_ + "/book/doc.md"); }
    URL local(const std::string& relative) const { return URL::fileURL(root_ + "/" + relative); }

    test::TempDir dir_;
    std::string root_;
};

TEST_F(DocumentResourcesTest, ResolvesOnlyRegularFilesInsideTheDocumentsFolder) {
    using R = DocumentResourceResolution;
    struct Case {
        std::string reference;
        R expected;
    };
    // Leading slashes stay relative to the folder, percent escapes are decoded before the
    // containment check (so "%2E%2E" escapes and is refused), and a folder, a missing file, "."
    // and other schemes all give unavailable.
    const Case cases[] = {
        {"img/a.png", R::local(local("book/img/a.png"))},
        {"./img/../img/a.png", R::local(local("book/img/a.png"))},
        {"/img/a.png", R::local(local("book/img/a.png"))},  // a leading slash stays below the folder
        {"a%20b.png", R::local(local("book/a b.png"))},
        {"alias.png", R::local(local("book/img/a.png"))},  // a link that stays inside
        {"file://" + root_ + "/book/img/a.png", R::local(local("book/img/a.png"))},
        {"https://example.com/a.png", R::remote(*URL::parse("https://example.com/a.png"))},
        {"HTTP://example.com/a%20b.png", R::remote(*URL::parse("HTTP://example.com/a b.png"))},
        {"", R::unavailable()},
        {"../secret.txt", R::unavailable()},
        {"img/../../secret.txt", R::unavailable()},
        {"%2E%2E/secret.txt", R::unavailable()},
        {"leak.png", R::unavailable()},  // a link whose target lies outside
        {"file://" + root_ + "/secret.txt", R::unavailable()},
        {"folder", R::unavailable()},
        {"missing.png", R::unavailable()},
        {".", R::unavailable()},
        {"mailto:someone@example.com", R::unavailable()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DocumentResourceResolver::resolve(c.reference, document()), c.expected) << c.reference;
    }
}

// The decoded reference holds a NUL: the name the file system would look up stops at it.
TEST_F(DocumentResourcesTest, AnEncodedNULNamesNoFile) {
    // Each form must resolve to nothing, even where the part before the NUL names an existing
    // file.
    const std::string references[] = {
        "img/a.png%00.txt",
        "img/a.png%00",
        "%00",
        "file://" + root_ + "/book/img/a.png%2500.txt",
    };
    for (const auto& reference : references) {
        EXPECT_EQ(DocumentResourceResolver::resolve(reference, document()), DocumentResourceResolution::unavailable())
            << reference;
    }
    DocumentResourceRegistry registry;
    // Registration refuses the same reference, so no asset URL is made.
    EXPECT_FALSE(registry.registerResource("img/a.png%00.txt", document()));
}

// Moves the process into a folder for one test and back out afterwards.
class InsideFolder {
public:
    // The previous folder is saved first so the destructor can restore it.
    explicit InsideFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InsideFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// The folder of a document in "/" is "/", and no file lies strictly below "/" + "/"; above all the
// current folder, which has nothing to do with the document, lends it none of its files.
TEST_F(DocumentResourcesTest, ADocumentDirectlyInTheRootFolderHasNoLocalResources) {
    // img/a.png exists relative to the working folder, so a lookup falling back on the current
    // folder would find it; the test expects none of these references to resolve.
    InsideFolder inside(dir_ / "book");
    ASSERT_TRUE(std::filesystem::is_regular_file("img/a.png"));
    const std::string references[] = {
        "img/a.png",
        "./img/a.png",
        "/img/a.png",
        "file://" + root_ + "/book/img/a.png",
        root_ + "/book/img/a.png",
    };
    // Both documents have "/" as their folder, so even absolute paths and file URLs into the
    // temporary folder are refused.
    for (const char* document : {"/doc.md", "/"}) {
        for (const auto& reference : references) {
            EXPECT_EQ(DocumentResourceResolver::resolve(reference, URL::fileURL(document)),
                      DocumentResourceResolution::unavailable())
                << document << " " << reference;
        }
    }
    DocumentResourceRegistry registry;
    EXPECT_FALSE(registry.registerResource("img/a.png", URL::fileURL("/doc.md")));
    // Remote references still resolve for such a document.
    EXPECT_EQ(DocumentResourceResolver::resolve("https://example.com/a.png", URL::fileURL("/doc.md")),
              DocumentResourceResolution::remote(*URL::parse("https://example.com/a.png")));
}

TEST_F(DocumentResourcesTest, RegistersAssetURLsAndResolvesThemBack) {
    DocumentResourceRegistry registry;
    auto asset = registry.registerResource("img/a.png", document());
    ASSERT_TRUE(asset);
    const std::string text = asset->string();
    ASSERT_EQ(text.size(), std::string("lirvex-asset://doc/").size() + 24 + 1 + 24) << text;
    EXPECT_TRUE(text.starts_with("lirvex-asset://doc/")) << text;
    EXPECT_EQ(text[19 + 24], '/') << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef/", 19), std::string::npos) << text;
    // The path starts with "/", so substr(1, 24) is the document key and substr(26) the reference
    // key after the separating slash.
    EXPECT_EQ(asset->path.substr(1, 24), DocumentResourceRegistry::assetKeyComponent(document().string()));
    EXPECT_EQ(asset->path.substr(26), DocumentResourceRegistry::assetKeyComponent("img/a.png"));
    EXPECT_EQ(registry.resolve(*asset), local("book/img/a.png"));
    EXPECT_EQ(registry.resolve(*URL::parse(asset->string())), local("book/img/a.png"));

    // The same reference again gives the same URL; another spelling of the same file another key.
    EXPECT_EQ(registry.registerResource("img/a.png", document()), asset);
    // Keys come from the reference text, so "./img/a.png" gets another URL though it names the
    // same file.
    auto other = registry.registerResource("./img/a.png", document());
    ASSERT_TRUE(other);
    EXPECT_NE(other, asset);

    EXPECT_FALSE(registry.registerResource("https://example.com/a.png", document()));
    EXPECT_FALSE(registry.registerResource("../secret.txt", document()));

    URL otherHost = *asset;
    otherHost.host = "docs";
    EXPECT_FALSE(registry.resolve(otherHost));
    URL otherScheme = *asset;
    // The scheme must match exactly, letter case included.
    otherScheme.scheme = "Lirvex-Asset";
    EXPECT_FALSE(registry.resolve(otherScheme));
    // A doubled slash between the keys still resolves; a path too short to hold both keys does
    // not.
    EXPECT_EQ(registry.resolve(*URL::parse("lirvex-asset://doc/" + asset->path.substr(1, 24) + "//" + asset->path.substr(26))),
              local("book/img/a.png"));
    EXPECT_FALSE(registry.resolve(*URL::parse("lirvex-asset://doc/0123")));

    // A folder on the way that turns into a link after registration is not followed.
    std::filesystem::rename(dir_ / "book/img", dir_ / "img-moved");
    std::filesystem::create_symlink(dir_ / "img-moved", dir_ / "book/img");
    // The path is checked again at each resolution, so once img is a link the registered asset no
    // longer resolves.
    EXPECT_FALSE(registry.resolve(*asset));
}

TEST_F(DocumentResourcesTest, KeepsTheResourcesOfThirtyTwoDocuments) {
    DocumentResourceRegistry registry;
    std::vector<URL> assets;
    // 33 documents, one over the limit: docs/0 is the oldest and is dropped at the last step,
    // although it registered again at i == 5.
    for (int i = 0; i < 33; ++i) {
        std::string folder = "docs/" + std::to_string(i);
        dir_.write(folder + "/doc.md", "doc");
        dir_.write(folder + "/a.png", "png");
        auto asset = registry.registerResource("a.png", local(folder + "/doc.md"));
        ASSERT_TRUE(asset) << i;
        assets.push_back(*asset);
        // The first document registers again: it keeps its first place in line.
        if (i == 5) {
            ASSERT_TRUE(registry.registerResource("a.png", local("docs/0/doc.md")));
        }
    }
    EXPECT_FALSE(registry.resolve(assets[0]));
    for (int i = 1; i < 33; ++i) EXPECT_EQ(registry.resolve(assets[i]), local("docs/" + std::to_string(i) + "/a.png")) << i;

    // The 34th pushes out the second.
    dir_.write("docs/33/doc.md", "doc");
    dir_.write("docs/33/a.png", "png");
    // The 34th document makes docs/1 the oldest to go, while docs/2 stays.
    ASSERT_TRUE(registry.registerResource("a.png", local("docs/33/doc.md")));
    EXPECT_FALSE(registry.resolve(assets[1]));
    EXPECT_TRUE(registry.resolve(assets[2]));
}

TEST_F(DocumentResourcesTest, RewritesDoubleQuotedLocalReferences) {
    DocumentResourceRegistry registry;
    auto assetOf = [&](const std::string& reference) { return registry.registerResource(reference, document())->string(); };
    const std::string html =
        "<p><img src=\"img/a.png\" alt=\"x\"> <a href=\"R&amp;D.png\">R&amp;D</a> "
        "<img src='img/a.png'> <img src = \"img/a.png\"> <img src=\"https://example.com/a.png\"> "
        "<img src=\"../secret.txt\"> <a href=\"a%20b.png\">b</a> <img data-src=\"img/a.png\"></p>";

    // Only double-quoted values with "=" attached are rewritten, data-src included; single quotes,
    // spaced "=", remote and escaping references stay. "R&amp;D.png" is registered decoded as
    // "R&D.png", while the link text keeps the entity.
    std::string rewritten = DocumentResourceHTMLRewriter::rewrite(html, nullptr, document(), registry);
    std::string expected =
        "<p><img src=\"" + assetOf("img/a.png") + "\" alt=\"x\"> <a href=\"" + assetOf("R&D.png") + "\">R&amp;D</a> "
        "<img src='img/a.png'> <img src = \"img/a.png\"> <img src=\"https://example.com/a.png\"> "
        "<img src=\"../secret.txt\"> <a href=\"" + assetOf("a%20b.png") + "\">b</a> <img data-src=\"" +
        assetOf("img/a.png") + "\"></p>";
    EXPECT_EQ(rewritten, expected);

    // Without a document URL nothing is resolved and the HTML comes back unchanged.
    EXPECT_EQ(DocumentResourceHTMLRewriter::rewrite(html, nullptr, std::nullopt, registry), html);

    // A destination the snapshot lists is found even where the pattern does not match, as long as
    // the HTML also holds its double-quoted form.
    MarkdownSemanticResourceGroup group{{0, 20}, {MarkdownSemanticResourceItem::attachment({{0, 20}, "a b.png", "b", {}})}, {1}};
    std::vector<MarkdownSemanticResourceGroup> groups{group};
    std::string spaced = "<a title=x href=\"a b.png\">b</a>";
    // The destination is registered as written, space included, and the rest of the tag is
    // untouched.
    EXPECT_EQ(DocumentResourceHTMLRewriter::rewrite(spaced, &groups, document(), registry),
              "<a title=x href=\"" + assetOf("a b.png") + "\">b</a>");
}

TEST(MarkdownSemanticResourcesTest, ItemsReachIntoEitherCase) {
    auto image = MarkdownSemanticResourceItem::image({{3, 10}, "a.png", "alt", "title", "https://x"});
    auto attachment = MarkdownSemanticResourceItem::attachment({{20, 5}, "b.pdf", "label", {}});
    // range and destination read the same fields from either case, and items of different cases
    // are unequal.
    EXPECT_EQ(image.range(), (NSRange{3, 10}));
    EXPECT_EQ(image.destination(), "a.png");
    EXPECT_EQ(attachment.range(), (NSRange{20, 5}));
    EXPECT_EQ(attachment.destination(), "b.pdf");
    EXPECT_NE(image, attachment);
    // Canonically equivalent texts are equal: "é" precomposed and decomposed.
    auto composed = MarkdownSemanticResourceItem::attachment({{0, 1}, "caf\u00e9.pdf", "x", {}});
    auto decomposed = MarkdownSemanticResourceItem::attachment({{0, 1}, "cafe\u0301.pdf", "x", {}});
    EXPECT_EQ(composed, decomposed);
    // Dropping the accent changes the text, so equality does not fold diacritics.
    EXPECT_NE(composed, MarkdownSemanticResourceItem::attachment({{0, 1}, "cafe.pdf", "x", {}}));
}

}  // namespace
}  // namespace lirvex
