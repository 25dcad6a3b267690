// Random references and HTML against a small document folder: URL parsing must give text that
// parses back to the same URL, standardized paths hold no dot segments, a reference resolves to a
// local file only strictly inside the document's folder, and the rewriter only ever replaces
// values with asset URLs that lead back inside that folder.
//
// Input: the first line is the reference, the rest the HTML.
// Links: lirvex_foundation
#include "LirvexCore/foundation/Foundation.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using lirvex::fuzz::check;

namespace fs = std::filesystem;

// book/doc.md with an image beside it, a file outside the folder and a link leading out.
struct Fixture {
    std::string root;
    std::string book;
    lirvex::URL document;

    Fixture() {
        std::string pattern = (lirvex::PlatformPaths::temporaryDirectory() / "lirvex-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
        root = fs::canonical(pattern).string();
        book = root + "/book";
        fs::create_directories(book + "/img");
        std::ofstream(book + "/doc.md") << "# doc";
        std::ofstream(book + "/img/a.png") << "png";
        std::ofstream(book + "/a b.png") << "png";
        std::ofstream(root + "/secret.txt") << "secret";
        fs::create_symlink(root + "/secret.txt", book + "/leak");
        document = lirvex::URL::fileURL(book + "/doc.md");
        static std::string removeAtExit;
        removeAtExit = root;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removeAtExit, ignored);
        });
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

bool isInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder + "/");
}

void checkStandardized(const std::string& path) {
    check(!path.empty() && path.front() == '/', "standardized path is absolute");
    check(path == "/" || path.back() != '/', "standardized path has no trailing slash");
    for (const char* part : {"//", "/./", "/../"}) check(path.find(part) == std::string::npos, "no dot segment or empty segment");
    check(!path.ends_with("/.") && !path.ends_with("/.."), "no dot segment at the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& f = fixture();
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) return 0;  // paths cannot hold NUL
    auto newline = input.find('\n');
    std::string reference = input.substr(0, newline);
    std::string html = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    if (auto url = lirvex::URL::parse(reference)) {
        auto again = lirvex::URL::parse(url->string());
        check(again && *again == *url, "a parsed URL's text parses back to it");
        if (auto remote = lirvex::DocumentIdentity::remoteIdentifier(*url)) {
            auto reparsed = lirvex::URL::parse(*remote);
            check(reparsed && lirvex::DocumentIdentity::remoteIdentifier(*reparsed) == remote,
                  "a remote identifier is its own normal form");
        }
    }
    checkStandardized(lirvex::standardizePath(reference));
    std::string identifier = lirvex::DocumentIdentity::normalizedIdentifier(reference);
    if (!identifier.starts_with("http")) checkStandardized(identifier);

    auto resolution = lirvex::DocumentResourceResolver::resolve(reference, f.document);
    if (const auto* local = resolution.localURL()) {
        check(isInside(local->filePath(), f.book), "a local resource lies inside the document's folder");
        check(fs::is_regular_file(fs::symlink_status(local->filePath())), "a local resource is a regular file");
    }

    static lirvex::DocumentResourceRegistry registry;
    check(lirvex::DocumentResourceHTMLRewriter::rewrite(html, nullptr, std::nullopt, registry) == html,
          "without a document the HTML is unchanged");
    std::string rewritten = lirvex::DocumentResourceHTMLRewriter::rewrite(html, nullptr, f.document, registry);
    // Every asset URL the rewriter wrote (not one the HTML held already) leads back inside.
    const std::string scheme = "lirvex-asset://doc/";
    for (std::size_t at = rewritten.find(scheme); at != std::string::npos; at = rewritten.find(scheme, at + 1)) {
        std::string text = rewritten.substr(at, scheme.size() + 49);
        std::string key = text.substr(scheme.size());
        bool wellFormed = key.size() == 49 && key[24] == '/' &&
                          key.find_first_not_of("0123456789abcdef/") == std::string::npos;
        if (!wellFormed || html.find(text) != std::string::npos) continue;
        auto asset = lirvex::URL::parse(text);
        check(asset.has_value(), "an asset URL parses");
        auto file = registry.resolve(*asset);
        check(file && isInside(file->filePath(), f.book), "an asset URL leads inside the document's folder");
    }
    return 0;
}
