#include "LirvexCore/providers/ConfigFileBuffer.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/providers/ConfigEditor.h"

#include <cerrno>

namespace lirvex {

void ConfigFileBuffer::read() {
    std::optional<std::string> bytes;
    try {
        // Opened without blocking and within a budget: a named pipe or a link to an endless file
        // at the path is refused instead of hanging or exhausting memory.
        bytes = FileIO::readIfPresent(fileURL, {.budget = FileIO::configurationFileBudget});
    } catch (const FileError& error) {
        // A file where a folder of the path should be: there is no file at the path either.
        if (error.errorNumber() != ENOTDIR) {
            throw ConfigEditorError(ConfigEditorError::Kind::unreadable, fileURL.string(),
                                    std::string(cannotReadPrefix) + error.reason());
        }
    }
    if (!bytes) bytes.emplace();
    if (!Unicode::isValidUTF8(*bytes)) {
        throw ConfigEditorError(ConfigEditorError::Kind::unreadable, fileURL.string(), "不是 UTF-8 文本");
    }
    text = *bytes;
    loadedText = std::move(*bytes);
}

bool ConfigFileBuffer::write() {
    if (text == loadedText) return false;
    std::filesystem::path folder = fileURL.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    // A link at the path is the person's (a settings file kept elsewhere): the file it leads to
    // is replaced and the link stays; the file keeps its permission bits and owner.
    FileIO::replace(fileURL, text);
    loadedText = text;
    return true;
}

}  // namespace lirvex
