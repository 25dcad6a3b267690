#include "LirvexCore/foundation/DocumentResourceResolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace lirvex::DocumentResourceResolver {
namespace {

// The path with "." and ".." removed and then every symbolic link resolved, as far as the path
// exists; none when the file system refuses (a loop, a folder we may not search).
std::optional<std::string> resolvedPath(std::string_view path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(standardizePath(path)), error);
    if (error) return std::nullopt;
    return standardizePath(resolved.string());
}

// No file name holds a NUL (an encoded "%00" decodes to one): the system calls would stop at it
// and look up a shorter name than the one written.
bool holdsNUL(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

DocumentResourceResolution resolve(std::string_view reference, const URL& documentURL) {
    if (reference.empty()) return DocumentResourceResolution::unavailable();
    std::string decoded = percentDecode(reference).value_or(std::string(reference));
    auto parsed = URL::parse(decoded);
    if (parsed && parsed->isHTTP()) return DocumentResourceResolution::remote(*parsed);

    std::string documentPath = standardizePath(documentURL.filePath());
    if (holdsNUL(documentPath)) return DocumentResourceResolution::unavailable();
    // The folder of a document lying directly in "/" is "/" itself, never the current folder.
    auto root = resolvedPath(documentPath.substr(0, std::max<std::size_t>(documentPath.rfind('/'), 1)));
    if (!root) return DocumentResourceResolution::unavailable();

    // A file URL stands for its own path; anything else, a leading "/" included, lies below the root.
    std::string candidatePath = (parsed && parsed->isFileURL()) ? parsed->filePath() : *root + "/" + decoded;
    if (holdsNUL(candidatePath)) return DocumentResourceResolution::unavailable();
    auto candidate = resolvedPath(candidatePath);
    if (!candidate) return DocumentResourceResolution::unavailable();

    // With "/" as the root the prefix is "//", which no standardized path has: a document in "/"
    // vouches for no file of the whole disk.
    const std::string prefix = *root + "/";
    if (!candidate->starts_with(prefix)) {
        return DocumentResourceResolution::unavailable();
    }
    struct stat info {};
    if (::lstat(candidate->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return DocumentResourceResolution::unavailable();
    }
    return DocumentResourceResolution::local(URL::fileURL(*candidate));
}

}  // namespace lirvex::DocumentResourceResolver
