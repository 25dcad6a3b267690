/*
 * Tests URL parsing and rendering, the free functions percentDecode, removeDotSegments and
 * standardizePath, and conversion between file paths and file URLs. Parsing keeps the scheme and
 * host as written and percent-escapes characters that may not appear, so string() can differ from
 * the input. Relative paths are made absolute against the process's current directory, which
 * currentFolder reads to build the expected values.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace lirvex {
namespace {

std::string currentFolder() {
    char buffer[4096];
    // If getcwd fails, "/" is used as the expected base instead.
    return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

// Expected rendering shows the escaping: in "x y?q=1 2#f#g", the spaces become %20 and the second
// '#' becomes %23 inside the fragment. An empty port after a colon is dropped, and "3d:x" is a
// path because a scheme must start with a letter.
TEST(URLTest, ParsesComponentsAndEscapesWhatMayNotAppear) {
    struct Case {
        const char* text;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        const char* string;
    };
    const Case cases[] = {
        {"HTTP://Example.COM:80", "HTTP", "Example.COM", 80, "", {}, {}, "HTTP://Example.COM:80"},
        {"https://a.b/x y?q=1 2#f#g", "https", "a.b", {}, "/x%20y", "q=1%202", "f%23g", "https://a.b/x%20y?q=1%202#f%23g"},
        {"http://h:/", "http", "h", {}, "/", {}, {}, "http://h/"},
        {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", {}, {}, "http://[::1]:8080/x"},
        {"file:///Users/me/文档.md", "file", "", {}, "/Users/me/%E6%96%87%E6%A1%A3.md", {}, {},
         "file:///Users/me/%E6%96%87%E6%A1%A3.md"},
        {"file:/a/b", "file", {}, {}, "/a/b", {}, {}, "file:/a/b"},
        {"/a/b%20c/100%", "", {}, {}, "/a/b%20c/100%25", {}, {}, "/a/b%20c/100%25"},
        {"img/a.png", "", {}, {}, "img/a.png", {}, {}, "img/a.png"},
        {"a:b/c", "a", {}, {}, "b/c", {}, {}, "a:b/c"},
        {"mailto:x@y", "mailto", {}, {}, "x@y", {}, {}, "mailto:x@y"},
        {"3d:x", "", {}, {}, "3d:x", {}, {}, "3d:x"},  // a scheme begins with a letter
    };
    for (const auto& c : cases) {
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->fragment, c.fragment) << c.text;
        EXPECT_EQ(url->string(), c.string) << c.text;
    }
    auto withUser = URL::parse("http://user:pw@h/");
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->userInfo, "user:pw");
    EXPECT_EQ(withUser->host, "h");

    // Each is refused: empty text, a non-numeric port, a port above 65535, a space in the host and
    // an unclosed bracket.
    for (const char* refused : {"", "http://h:abc/", "http://h:70000/", "http://exa mple.com/", "http://[::1/"}) {
        EXPECT_FALSE(URL::parse(refused)) << refused;
    }
}

TEST(URLTest, PathsDecodeAndStandardize) {
    struct Decode {
        const char* text;
        std::optional<std::string> decoded;
    };
    for (const auto& c : std::initializer_list<Decode>{
             {"a%20b", "a b"}, {"%E6%96%87", "文"}, {"%2f%2F", "//"}, {"plain", "plain"},
             {"%2", {}}, {"%zz", {}}, {"100%", {}}}) {
        // A truncated or non-hex escape gives nullopt rather than passing through, while "%2f"
        // decodes to '/'.
        EXPECT_EQ(percentDecode(c.text), c.decoded) << c.text;
    }

    struct Rewrite {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Rewrite>{
             {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/a/b/..", "/a/"},
             {"/../a", "/a"}, {"/a/./b/", "/a/b/"}, {"/.", "/"}, {"", ""}}) {
        // Dot segments are removed as text only. A trailing slash is kept, and ".." never climbs
        // above the root, so "/../a" gives "/a".
        EXPECT_EQ(removeDotSegments(c.in), c.out) << c.in;
    }
    for (const auto& c : std::initializer_list<Rewrite>{
             {"/a//b/", "/a/b"}, {"/a/b/../../..", "/"}, {"/", "/"}, {"/a/./b/../c.md", "/a/c.md"},
             {"/x/..hidden/...", "/x/..hidden/..."}}) {
        // Beyond removing dots, this collapses double slashes and drops a trailing slash. Names
        // that start with dots but are not exactly "." or ".." are kept.
        EXPECT_EQ(standardizePath(c.in), c.out) << c.in;
    }
    // A relative input is resolved against the current directory before it is standardised.
    EXPECT_EQ(standardizePath("x/../y/z"), currentFolder() + "/y/z");

    for (const auto& c : std::initializer_list<Rewrite>{
             {"file:///x/doc.PDF", "PDF"}, {"file:///x/.hidden", ""}, {"file:///x/a.tar.gz", "gz"},
             {"file:///x/dir.pages/", "pages"}, {"file:///x/noext", ""}, {"https://h/a.b/c", ""},
             {"file:///x/a%2Emd", "md"}}) {
        // The extension is read from the decoded last path component: "a%2Emd" gives "md", a
        // leading-dot name has none, and a trailing slash is ignored.
        EXPECT_EQ(URL::parse(c.in)->pathExtension(), c.out) << c.in;
    }
    EXPECT_EQ(URL::parse("file:///a/b/")->filePath(), "/a/b");
    EXPECT_EQ(URL::parse("file:///")->filePath(), "/");
    EXPECT_EQ(URL::parse("file:///a/./b/../c")->standardized().string(), "file:///a/c");
}

TEST(URLTest, FileURLsEscapeTheirPathAndComeBackUnchanged) {
    // Space, %, #, ? and non-ASCII characters in the path are escaped. filePath decodes them back,
    // and parsing the string yields an equal URL.
    auto url = URL::fileURL("/tmp/a b/100%/文#1?.md");
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.string(), "file:///tmp/a%20b/100%25/%E6%96%87%231%3F.md");
    EXPECT_EQ(url.filePath(), "/tmp/a b/100%/文#1?.md");
    EXPECT_EQ(URL::parse(url.string()), url);
    // A relative path becomes absolute under the current directory.
    EXPECT_EQ(URL::fileURL("rel.md").filePath(), currentFolder() + "/rel.md");
    // The file scheme is recognised regardless of case.
    EXPECT_TRUE(URL::parse("FILE:///x")->isFileURL());
}

}  // namespace
}  // namespace lirvex
