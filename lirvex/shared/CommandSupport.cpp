/*
 * Locates and opens the stores the command line works with, and shortens quoted text. The
 * annotation database path comes from LIRVEX_ANNOTATION_DB when set, else from the store's
 * default. openAnnotationStoreIfPresent checks that path with stat before it builds a store, so a
 * missing database gives an empty pointer and no new file. condensedExcerpt folds white space code
 * point by code point, then cuts the text by grapheme clusters.
 */
#include "lirvex/shared/CommandSupport.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "lirvex/shared/CommandOptions.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <system_error>

namespace lirvex {

std::filesystem::path annotationDatabaseURL(const CommandEnvironment& environment) {
    if (auto file = environment.nonEmptyVariable("LIRVEX_ANNOTATION_DB")) {
        return environment.absolute(environment.expandingTilde(*file));
    }
    return AnnotationStore::defaultDatabaseURL();
}

Result<std::unique_ptr<AnnotationStore>, AnnotationStoreError> openAnnotationStoreIfPresent(
    const CommandEnvironment& environment) {
    auto database = annotationDatabaseURL(environment);
    struct stat info {};
    if (::stat(database.c_str(), &info) != 0) {
        const int reason = errno;
        // stat reports ENOENT both for a missing file and for a missing folder on its path. Only
        // that case means there is no database; every other errno becomes an unavailable failure
        // with the system's message.
        if (reason == ENOENT) return std::unique_ptr<AnnotationStore>();
        return failure(AnnotationStoreError::unavailable(database.string() + "：" +
                                                         std::error_code(reason, std::generic_category()).message()));
    }
    return std::make_unique<AnnotationStore>(database, AnnotationStoreRole::cli);
}

std::unique_ptr<CollabStore> openCollabStore(const CommandEnvironment& environment) {
    return std::make_unique<CollabStore>(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend,
                                         sessionIsAlive);
}

std::string condensedExcerpt(std::string_view text, std::size_t limit) {
    std::string condensed;
    bool pendingSpace = false;
    for (std::int32_t offset = 0, length = static_cast<std::int32_t>(text.size()); offset < length;) {
        const std::int32_t start = offset;
        UChar32 point = 0;
        U8_NEXT(text.data(), offset, length, point);
        // A malformed byte sequence leaves point negative, so it counts as non-white and its bytes
        // are copied unchanged below.
        if (point >= 0 && u_isUWhiteSpace(point)) {
            // Leading white space is dropped because condensed is still empty. Trailing white
            // space never adds a space, because a space is written only before the next kept
            // character: "  a \n b " becomes "a b".
            pendingSpace = !condensed.empty();
            continue;
        }
        if (pendingSpace) condensed += ' ';
        pendingSpace = false;
        condensed.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    const std::u16string units = Unicode::toUTF16(condensed);
    const auto boundaries = Unicode::graphemeBoundaries(units);
    // The boundaries hold every character's start plus the end of the text.
    if (boundaries.size() <= limit + 1) return condensed;
    return Unicode::toUTF8(std::u16string_view(units).substr(0, boundaries[limit])) + "…";
}

std::filesystem::path defaultSocketURL() {
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    return base / "Lirvex" / "mcp.sock";
}

}  // namespace lirvex
