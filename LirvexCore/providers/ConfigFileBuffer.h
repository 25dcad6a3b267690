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

    // What the reason of an unreadable file starts with when the system would not give its bytes;
    // the system's own reason follows.
    static constexpr std::string_view cannotReadPrefix = "读不出来：";

    ConfigFileBuffer() = default;
    explicit ConfigFileBuffer(std::filesystem::path file) : fileURL(std::move(file)) {}

    // Loads the file; a missing file reads as the empty text. Throws ConfigEditorError
    // (unreadable) when the file exists but cannot be read, is not a regular file, holds more
    // than FileIO::configurationFileBudget bytes or is not UTF-8; then nothing changes.
    void read();
    // Writes `text` when it differs from `loadedText` (creating missing folders, replacing the
    // file atomically with FileIO::replace) and returns whether it wrote. File-system failures
    // are thrown as the system reported them (std::filesystem::filesystem_error, FileError).
    bool write();

    friend bool operator==(const ConfigFileBuffer&, const ConfigFileBuffer&) = default;
};

}  // namespace lirvex
