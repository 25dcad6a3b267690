#pragma once

#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/URL.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Creates the empty Markdown file a person starts a new document in: named after the date and
// minute, in the first folder of a fixed order that can be written, never over an existing file.
namespace DraftDocumentFactory {

constexpr std::string_view desktopFolderName = "lirvex";
constexpr std::size_t maximumNameLength = 30;

struct Draft {
    URL url;  // the created, empty file
    // True only when the draft ended up in the fallback folder although a Desktop folder was
    // given to try.
    bool didFallBackFromDesktop = false;

    friend bool operator==(const Draft&, const Draft&) = default;
};

// The user's folders the defaults come from: the platform's, or a test's own.
struct Folders {
    std::optional<std::filesystem::path> desktop;
    std::optional<std::filesystem::path> applicationSupport;
    std::filesystem::path temporary;

    static Folders platform();
};

// The folder order: `in` alone when given (its failure is thrown); otherwise an existing
// "lirvex" folder on the Desktop, the folder of `nextTo`, the Desktop's "lirvex" folder made on
// demand, and last the fallback folder (`fallbackDirectory`, else Application Support's
// "Lirvex/Drafts"), whose failure is thrown. Failures are std::filesystem::filesystem_error with
// the file system's own error; nothing is ever overwritten.
Draft create(const std::optional<URL>& in, const std::optional<URL>& nextTo, const std::optional<URL>& desktopRoot,
             const std::optional<URL>& fallbackDirectory, const Folders& folders = Folders::platform(),
             double now = currentTime());

// "草稿-YYYYMMDD-HHMM.md" in the local time zone.
std::string draftFilename(double at);

std::optional<URL> defaultDesktopRoot(const Folders& folders = Folders::platform());
// Application Support (or the temporary folder without one) + "Lirvex/Drafts"; nothing is created.
URL applicationSupportDrafts(const Folders& folders = Folders::platform());

// A file name (without extension) from a document's first line: heading marks, slashes, colons
// and leading dots removed, at most 30 characters; none when nothing is left.
std::optional<std::string> suggestedName(std::string_view firstLine);

// base.ext, else base-2.ext, base-3.ext, … : the first that does not exist yet (nothing is created).
URL availableURL(const URL& folder, std::string_view base, std::string_view pathExtension);

}  // namespace DraftDocumentFactory
}  // namespace lirvex
