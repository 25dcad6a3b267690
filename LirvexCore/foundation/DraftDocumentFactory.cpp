/*
 * Creates an empty Markdown draft without ever replacing an existing entry. draftFilename names it
 * from the local date and minute, create tries folders in a fixed order, and writeDraft picks a
 * free numbered name with freePath and creates it with O_EXCL, choosing again when another process
 * takes that name first. attempt turns a failure into none so create moves on to the next folder,
 * while the chosen `in` folder and the fallback folder propagate their errors. suggestedName
 * cleans a first line by grapheme clusters, and availableURL exposes the same numbering without
 * creating anything.
 */
#include "LirvexCore/foundation/DraftDocumentFactory.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/PlatformPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace lirvex::DraftDocumentFactory {
namespace {

namespace fs = std::filesystem;

// Bounds the retries so a constant name race cannot loop forever; after eight lost races an EEXIST
// error is thrown.
constexpr int maximumWriteAttempts = 8;

// Any directory entry, a dangling link included, counts as taken.
bool isTaken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

fs::path freePath(const fs::path& folder, std::string_view stem, std::string_view extension) {
    auto name = [&](int number) {
        std::string text(stem);
        // Number 1 is the bare name; if "草稿-20261214-0827.md" exists, the next candidate is
        // "草稿-20261214-0827-2.md".
        if (number > 1) text.append(1, '-').append(std::to_string(number));
        if (!extension.empty()) text.append(1, '.').append(extension);
        return folder / text;
    };
    for (int number = 1;; ++number) {
        fs::path candidate = name(number);
        if (!isTaken(candidate)) return candidate;
    }
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates the empty file without ever replacing one; false when the name was taken meanwhile.
bool createEmpty(const fs::path& path) {
    // O_CREAT|O_EXCL fails on any existing entry and O_NOFOLLOW refuses a final link, so nothing
    // is overwritten or reached through a link; 0666 is reduced by the umask.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        // EEXIST means the name was taken after freePath checked it, so the caller picks again;
        // any other error is thrown.
        if (errno == EEXIST) return false;
        fail("cannot create the draft", path, errno);
    }
    if (int error = FileOperations::sync(fd.get())) fail("cannot write the draft", path, error);
    return true;
}

URL writeDraft(const fs::path& folder, const std::string& filename) {
    std::error_code error;
    // Missing parent folders are created; an existing folder is not an error.
    fs::create_directories(folder, error);
    if (error) throw fs::filesystem_error("cannot create the draft folder", folder, error);
    // Split at the last dot: "a.b.md" gives stem "a.b" and extension "md", and a name without a
    // dot is all stem with no extension.
    auto dot = filename.rfind('.');
    std::string_view stem = std::string_view(filename).substr(0, dot);
    std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(filename).substr(dot + 1);
    fs::path last;
    // Another process may take the free name between the check and the creation: choose again.
    for (int attempt = 0; attempt < maximumWriteAttempts; ++attempt) {
        last = freePath(folder, stem, extension);
        if (createEmpty(last)) return URL::fileURL(last);
    }
    fail("cannot create the draft", last, EEXIST);
}

std::optional<URL> attempt(const fs::path& folder, const std::string& filename) {
    try {
        return writeDraft(folder, filename);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;  // the next folder in the order is tried
    }
}

bool isDirectory(const fs::path& path) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Blanks are the space separators and the tab; line breaks are LF, VT, FF, CR, NEL, LS and PS.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <class Predicate>
std::u16string trimmed(const std::u16string& text, Predicate trim) {
    // U16_NEXT and U16_PREV step over whole surrogate pairs; the back loop stops at `start`, so a
    // text that is all trim characters becomes empty.
    std::size_t start = 0, end = text.size();
    while (start < end) {
        UChar32 c;
        std::size_t next = start;
        U16_NEXT(text.data(), next, end, c);
        if (!trim(c)) break;
        start = next;
    }
    while (end > start) {
        UChar32 c;
        std::size_t previous = end;
        U16_PREV(text.data(), start, previous, c);
        if (!trim(c)) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

std::vector<std::u16string> characters(const std::u16string& text) {
    auto bounds = Unicode::graphemeBoundaries(text);
    std::vector<std::u16string> result;
    // n clusters give n+1 boundaries, and each piece lies between two neighbours; no boundaries
    // give no pieces.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) result.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return result;
}

std::u16string joined(const std::vector<std::u16string>& pieces) {
    std::u16string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

std::u16string withoutLeading(const std::u16string& text, std::u16string_view character) {
    auto pieces = characters(text);
    std::size_t first = 0;
    while (first < pieces.size() && pieces[first] == character) ++first;
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
    return joined(pieces);
}

}  // namespace

Folders Folders::platform() {
    return {PlatformPaths::desktopDirectory(), PlatformPaths::applicationSupportDirectory(),
            PlatformPaths::temporaryDirectory()};
}

std::string draftFilename(double at) {
    // Flooring first assigns a fractional time to the earlier whole second.
    std::time_t seconds = static_cast<std::time_t>(std::floor(at));
    std::tm parts{};
    int year = 0, month = 0;
    if (::localtime_r(&seconds, &parts) != nullptr) {
        year = parts.tm_year + 1900;
        month = parts.tm_mon + 1;
    } else {
        // With the fields zeroed and year and month left at 0, the name becomes
        // "草稿-00000000-0000.md".
        parts = std::tm{};  // a date the calendar cannot split gives zeros
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "草稿-%04d%02d%02d-%02d%02d.md", year, month, parts.tm_mday, parts.tm_hour,
                  parts.tm_min);
    return buffer;
}

std::optional<URL> defaultDesktopRoot(const Folders& folders) {
    if (!folders.desktop) return std::nullopt;
    return URL::fileURL(*folders.desktop);
}

URL applicationSupportDrafts(const Folders& folders) {
    // Without an Application Support folder the temporary folder is used.
    fs::path base = folders.applicationSupport.value_or(folders.temporary);
    return URL::fileURL(base / "Lirvex" / "Drafts");
}

Draft create(const std::optional<URL>& in, const std::optional<URL>& nextTo, const std::optional<URL>& desktopRoot,
             const std::optional<URL>& fallbackDirectory, const Folders& folders, double now) {
    const std::string filename = draftFilename(now);
    // An explicit folder is written directly, so its failure propagates with no fallback.
    if (in) return {writeDraft(in->filePath(), filename), false};

    std::optional<fs::path> desktopCandidate;
    if (desktopRoot) desktopCandidate = fs::path(desktopRoot->filePath()) / desktopFolderName;
    // The first try happens only if the Desktop folder already exists; the later try at the same
    // path lets writeDraft create it.
    if (desktopCandidate && isDirectory(*desktopCandidate)) {
        if (auto url = attempt(*desktopCandidate, filename)) return {*url, false};
    }
    if (nextTo) {
        std::string document = standardizePath(nextTo->filePath());
        // Taking at least one character before the last "/" makes "/a.md" give "/" and "/x/a.md"
        // give "/x".
        if (auto url = attempt(document.substr(0, std::max<std::size_t>(document.rfind('/'), 1)), filename)) {
            return {*url, false};
        }
    }
    if (desktopCandidate) {
        if (auto url = attempt(*desktopCandidate, filename)) return {*url, false};
    }
    fs::path fallback = (fallbackDirectory ? *fallbackDirectory : applicationSupportDrafts(folders)).filePath();
    // The flag is true whenever a Desktop candidate was given, because reaching this line means
    // every earlier attempt failed.
    return {writeDraft(fallback, filename), desktopCandidate.has_value()};
}

std::optional<std::string> suggestedName(std::string_view firstLine) {
    // "## Plan: 2/3 " is trimmed, loses "##", ":" and "/", and is trimmed again to "Plan 23".
    std::u16string text = trimmed(Unicode::toUTF16(firstLine), isBlank);
    text = withoutLeading(text, u"#");
    auto pieces = characters(text);
    std::erase_if(pieces, [](const std::u16string& c) {
        return c == u"/" || c == u":" || c == u"\n" || c == u"\r" || c == u"\t";
    });
    auto blankOrBreak = [](UChar32 c) { return isBlank(c) || isLineBreak(c); };
    text = trimmed(joined(pieces), blankOrBreak);
    text = withoutLeading(text, u".");
    pieces = characters(text);
    // The limit counts grapheme clusters; cutting may leave a trailing blank, hence the last trim.
    if (pieces.size() > maximumNameLength) pieces.resize(maximumNameLength);
    text = trimmed(joined(pieces), blankOrBreak);
    // A line such as "###" or ".." leaves nothing and yields none.
    if (text.empty()) return std::nullopt;
    return Unicode::toUTF8(text);
}

URL availableURL(const URL& folder, std::string_view base, std::string_view pathExtension) {
    return URL::fileURL(freePath(folder.filePath(), base, pathExtension));
}

}  // namespace lirvex::DraftDocumentFactory
