/*
 * Maps opaque asset URLs to local document files so a page can load them without seeing a path.
 * registerResource checks a reference through DocumentResourceResolver, builds a two-part key from
 * truncated SHA-256 digests of the document's file URL and of the reference, records it under the
 * mutex and drops the oldest documents beyond maximumDocuments. resolve turns an asset URL's path
 * back into that key, looks it up under the same mutex, and checks the file on disk again before
 * returning it.
 */
#include "LirvexCore/foundation/DocumentResourceRegistry.h"

#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/DocumentResourceResolver.h"
#include "LirvexCore/platform/SHA256.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace lirvex {
namespace {

// Whether the path still leads, without any symbolic link, to a regular file.
bool isStillRegisteredFile(const std::string& path) {
    std::error_code error;
    // canonical resolves every link and dot segment, so any link now on the way makes the result
    // differ from the stored path and the file is refused.
    auto resolved = std::filesystem::canonical(path, error);
    if (error || resolved.string() != path) return false;
    struct stat info {};
    // lstat does not follow a final link, so a link put in place of the file fails S_ISREG.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

DocumentResourceRegistry& DocumentResourceRegistry::shared() {
    // The object is allocated and never deleted, so no destructor runs at exit and late callers
    // still reach a live registry.
    static auto* registry = new DocumentResourceRegistry;  // lives as long as the process
    return *registry;
}

std::string DocumentResourceRegistry::assetKeyComponent(std::string_view text) {
    auto digest = SHA256::hash(text);
    return hexString(digest.data(), 12);
}

std::optional<URL> DocumentResourceRegistry::registerResource(std::string_view destination, const URL& documentURL) {
    auto resolution = DocumentResourceResolver::resolve(destination, documentURL);
    const URL* file = resolution.localURL();
    if (!file) return std::nullopt;

    // Keying on the standardized file URL lets spellings of one document path that standardize
    // alike share one document key.
    std::string documentKey = assetKeyComponent(URL::fileURL(standardizePath(documentURL.filePath())).string());
    std::string resourceKey = documentKey + "/" + assetKeyComponent(destination);
    {
        std::lock_guard lock(mutex_);
        // Registering the same reference again replaces the stored file with the latest
        // resolution.
        resources_.insert_or_assign(resourceKey, *file);
        // A document is appended only on its first registration, so registering again does not
        // move it later in the eviction order.
        if (std::find(documentKeys_.begin(), documentKeys_.end(), documentKey) == documentKeys_.end()) {
            documentKeys_.push_back(documentKey);
        }
        // With 32 documents held, a 33rd new one makes the size 33; the front key is removed along
        // with every resource whose key starts with it plus "/".
        while (documentKeys_.size() > maximumDocuments) {
            std::string evicted = documentKeys_.front() + "/";
            documentKeys_.erase(documentKeys_.begin());
            std::erase_if(resources_, [&](const auto& entry) { return entry.first.starts_with(evicted); });
        }
    }
    URL asset;
    asset.scheme = std::string(scheme);
    asset.host = std::string(host);
    asset.path = "/" + resourceKey;
    return asset;
}

std::optional<URL> DocumentResourceRegistry::resolve(const URL& assetURL) const {
    if (assetURL.scheme != scheme || assetURL.host != host) return std::nullopt;
    std::string key;
    std::string_view rest = assetURL.path;
    // Empty pieces are skipped, so "/a//b/" and "/a/b" both give the key "a/b".
    while (!rest.empty()) {
        std::size_t end = rest.find('/');
        std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (piece.empty()) continue;
        if (!key.empty()) key.push_back('/');
        key.append(piece);
    }
    std::optional<URL> file;
    {
        std::lock_guard lock(mutex_);
        auto found = resources_.find(key);
        if (found != resources_.end()) file = found->second;
    }
    // The file was inside the document's folder when it was registered; serve it only while the
    // path still leads there without a link.
    if (file && !isStillRegisteredFile(file->filePath())) return std::nullopt;
    return file;
}

}  // namespace lirvex
