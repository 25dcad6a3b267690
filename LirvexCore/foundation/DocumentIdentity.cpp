#include "LirvexCore/foundation/DocumentIdentity.h"

#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/platform/FileIdentity.h"

namespace lirvex {
namespace {

// Lower-cases ASCII letters but leaves %XX escapes as written.
std::string lowerCasedOutsideEscapes(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '%') {
            i += 2;
        } else if (out[i] >= 'A' && out[i] <= 'Z') {
            out[i] = static_cast<char>(out[i] + 32);
        }
    }
    return out;
}

// The standardized path of a URL that is not a web document: its decoded path with dot segments
// removed. Like a file path, a relative one is taken relative to the current folder.
std::string standardizedPath(const URL& url) {
    std::string decoded = percentDecode(url.path).value_or(url.path);
    return standardizePath(decoded.empty() ? std::string("/") : decoded);
}

}  // namespace

DocumentIdentity DocumentIdentity::resolve(const URL& url) {
    if (auto remote = remoteIdentifier(url)) return {*remote, std::nullopt};
    DocumentIdentity identity{standardizedPath(url), std::nullopt};
    // Only a file URL names something on this disk; the path of any other URL is just a name.
    if (url.isFileURL()) {
        if (auto file = FileIdentity::of(identity.path)) identity.fileID = hexString(file->bytes());
    }
    return identity;
}

std::optional<std::string> DocumentIdentity::remoteIdentifier(const URL& url) {
    if (!url.isHTTP() || !url.host || url.host->empty()) return std::nullopt;
    URL normalized = url;
    normalized.scheme = lowerCasedOutsideEscapes(url.scheme);
    const std::string& scheme = normalized.scheme;
    normalized.host = lowerCasedOutsideEscapes(*url.host);
    if ((scheme == "http" && url.port == 80) || (scheme == "https" && url.port == 443)) normalized.port.reset();
    if (normalized.path.empty()) normalized.path.push_back('/');
    return normalized.string();
}

std::string DocumentIdentity::normalizedIdentifier(std::string_view text) {
    if (auto url = URL::parse(text)) {
        if (auto remote = remoteIdentifier(*url)) return *remote;
        // A file URL names the file at its path, as resolving it would.
        if (url->isFileURL() && url->path.starts_with('/')) return standardizedPath(*url);
    }
    return standardizePath(text);
}

}  // namespace lirvex
