#pragma once

#include "LirvexCore/foundation/URL.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lirvex {

// The table from opaque asset URLs "lirvex-asset://doc/<document key>/<reference key>" to the local
// files of documents' images and attachments, so the reading page can load them without seeing
// any local path. It keeps the resources of the 32 documents registered first most recently;
// a document that registers again keeps its place in line.
class DocumentResourceRegistry {
public:
    static constexpr std::string_view scheme = "lirvex-asset";
    static constexpr std::string_view host = "doc";
    static constexpr std::size_t maximumDocuments = 32;

    // The process's registry; the page's scheme handler reads it.
    static DocumentResourceRegistry& shared();

    DocumentResourceRegistry() = default;
    DocumentResourceRegistry(const DocumentResourceRegistry&) = delete;
    DocumentResourceRegistry& operator=(const DocumentResourceRegistry&) = delete;

    // The asset URL of a reference written in the document, or none unless it names a local file
    // inside the document's folder.
    std::optional<URL> registerResource(std::string_view destination, const URL& documentURL);
    // The file behind an asset URL; none for another scheme or host, an unknown or evicted key, or
    // a file that no longer is the regular file registered (a folder on its way became a link).
    std::optional<URL> resolve(const URL& assetURL) const;

    // 24 lower-case hexadecimal digits: the first 12 bytes of the SHA-256 digest of the text.
    static std::string assetKeyComponent(std::string_view text);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, URL> resources_;
    std::vector<std::string> documentKeys_;  // oldest first
};

}  // namespace lirvex
