#pragma once

#include "LirvexCore/foundation/URL.h"

#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// The key under which everything recorded about a document is stored and matched. A local file is
// its standardized path plus the file system's identifier of the file (so a file that replaced a
// deleted one under the same path is a different document); a web page is its normalised http(s)
// URL.
struct DocumentIdentity {
    std::string path;
    // Lower-case hexadecimal bytes of the file's identifier; absent for web documents and for
    // files whose identifier cannot be read.
    std::optional<std::string> fileID;

    // The identity of the document at the URL; reads the disk only for file URLs. Never fails.
    static DocumentIdentity resolve(const URL& url);
    // The normalised text of an http or https URL with a host; none for any other URL.
    static std::optional<std::string> remoteIdentifier(const URL& url);
    // The `path` that `resolve` gives for a URL or file path as a person or agent typed it,
    // without reading the disk.
    static std::string normalizedIdentifier(std::string_view text);

    friend bool operator==(const DocumentIdentity&, const DocumentIdentity&) = default;
};

}  // namespace lirvex
