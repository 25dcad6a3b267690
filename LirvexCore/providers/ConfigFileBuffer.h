#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lirvex {

// The text of one configuration file: `text` as the editor changed it, `loadedText` as last read
// from or written to the disk. They differ exactly when there are unsaved edits.
struct ConfigFileBuffer {
    std::filesystem::path fileURL;
    std::string text;
    std::string loadedText;

    ConfigFileBuffer() = default;
    explicit ConfigFileBuffer(std::filesystem::path file) : fileURL(std::move(file)) {}

    // Loads the file; a missing file reads as the empty text. Throws ConfigEditorError
    // (unreadable) when the file exists but cannot be read or is not UTF-8; then nothing changes.
    void read();
    // Writes `text` when it differs from `loadedText` (creating missing folders) and returns
    // whether it wrote. File-system failures are thrown as the system reported them.
    bool write();

    friend bool operator==(const ConfigFileBuffer&, const ConfigFileBuffer&) = default;
};

// Replaces `file` with `bytes` so that a reader sees either the old or the new file whole: a
// temporary file made with mkstemp in the same folder, flushed, given the original's permission
// bits (and owner, where allowed), then renamed over the target. A symbolic link is followed, so
// the file it points to is replaced and the link stays. The parent folder must exist. Shared by
// every configuration editor. Throws std::system_error.
void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace lirvex
