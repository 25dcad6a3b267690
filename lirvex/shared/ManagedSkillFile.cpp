#include "lirvex/shared/ManagedSkillFile.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/FileSystemCalls.h"
#include "LirvexCore/providers/AgentProviderManifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace lirvex {

ManagedSkillRefusal::ManagedSkillRefusal(std::string path)
    : std::runtime_error(path + " 已有非 Lirvex 内容，拒绝覆盖或删除"), path_(std::move(path)) {}

namespace {

namespace fs = std::filesystem;
using VerifiedAtomicFileWriter::Revision;
using VerifiedAtomicFileWriter::WriteError;

// Descriptions the program wrote in earlier versions, newest first; a file whose front matter is
// named lirvex and begins its description with one of these is ours even without the marker.
constexpr std::array<std::string_view, 3> knownDescriptionPrefixes = {
    "与 Lirvex 协作：",
    "读取用户在 Lirvex 里写下的批注",
    "用户在 Lirvex 阅读画布上圈选写下的批注",
};

// The rendering does not depend on the client, so any manifest serves; built once per process.
const std::string& currentRendering() {
    static const std::string content = CollabProtocol::renderSkill(AgentProviderManifest{}).content;
    return content;
}

// The newline characters trimmed at both ends of a text: LF, VT, FF, CR, NEL, LS and PS.
constexpr std::array<std::string_view, 7> newlines = {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

std::string_view trimmedNewlines(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const std::string_view newline : newlines) {
            if (text.starts_with(newline)) {
                text.remove_prefix(newline.size());
                trimmed = true;
            }
            if (text.ends_with(newline)) {
                text.remove_suffix(newline.size());
                trimmed = true;
            }
        }
    }
    return text;
}

std::string_view trimmedBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The file's revision, or none when nothing is at the path. A symbolic link is not followed (the
// failure is thrown), so what is judged is exactly what would be replaced or removed.
std::optional<Revision> readExisting(const fs::path& file) {
    try {
        Revision revision = VerifiedAtomicFileWriter::readRevision(file);
        if (!Unicode::isValidUTF8(revision.data)) {
            throw FileError(FileError::Kind::failed, EILSEQ, file.string());
        }
        return revision;
    } catch (const WriteError& error) {
        const auto number = error.platformErrorCode();
        if (error.kind() == WriteError::Kind::openFailed && number && (*number == ENOENT || *number == ENOTDIR)) {
            return std::nullopt;
        }
        throw;
    }
}

void requireManaged(const Revision& existing, const fs::path& file) {
    if (!ManagedSkillFile::isManagedSkillText(existing.data)) throw ManagedSkillRefusal(file.string());
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Creates the file whole under a staging name beside it and moves it into place only while the
// name is still free. False when another file took the name meanwhile.
bool createNew(std::string_view content, const fs::path& file) {
    const FileDescriptor folder = FileIO::openFolder(AT_FDCWD, folderOf(file), true, FileIO::Links::follow);
    const std::string name = file.filename().string();
    const std::string staging = FileIO::temporaryName(name, folder.get());
    FileIO::ReplaceOptions options;
    options.folder = folder.get();
    FileIO::replace(staging, content, options);

    const auto& calls = FileSystemCalls::current();
    int error = calls.renameat2(folder.get(), staging.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
    if (error == EINVAL) {
        // A filesystem without the no-replace move: a hard link refuses an existing name just as well.
        error = ::linkat(folder.get(), staging.c_str(), folder.get(), name.c_str(), 0) == 0 ? 0 : errno;
        ::unlinkat(folder.get(), staging.c_str(), 0);
    } else if (error != 0) {
        ::unlinkat(folder.get(), staging.c_str(), 0);
    }
    if (error == EEXIST) return false;
    if (error != 0) throw FileError(FileError::Kind::failed, error, file.string());
    // The file is complete either way; a folder that cannot be flushed only delays durability.
    FileOperations::sync(folder.get());
    return true;
}

// Removes the emptied skill folder, also when the system left its ".DS_Store" behind. Anything
// else in it keeps it. Best effort: the file itself is already gone.
void removeFolderIfEmpty(const fs::path& folder) {
    std::error_code error;
    bool sawLeftover = false;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() != ".DS_Store") return;
        sawLeftover = true;
    }
    if (error) return;
    if (sawLeftover) ::unlink((folder / ".DS_Store").c_str());
    // rmdir, unlike a recursive removal, leaves a folder that is a link, or gained an entry, alone.
    ::rmdir(folder.c_str());
}

}  // namespace

std::optional<std::map<std::string, std::string>> ManagedSkillFile::parseSkillFrontMatter(std::string_view text) {
    const auto nextLine = [&text](std::size_t& position) -> std::optional<std::string_view> {
        if (position > text.size()) return std::nullopt;
        const std::size_t end = std::min(text.find('\n', position), text.size());
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        return line;
    };
    std::size_t position = 0;
    if (nextLine(position) != "---") return std::nullopt;
    std::map<std::string, std::string> entries;
    while (const auto line = nextLine(position)) {
        if (*line == "---") return entries;
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        entries.insert_or_assign(std::string(trimmedBlanks(line->substr(0, colon))),
                                 std::string(trimmedBlanks(line->substr(colon + 1))));
    }
    return std::nullopt;
}

bool ManagedSkillFile::isManagedSkillText(std::string_view text) {
    if (trimmedNewlines(text) == trimmedNewlines(currentRendering())) return true;
    const auto frontMatter = parseSkillFrontMatter(text);
    if (!frontMatter) return false;
    const auto name = frontMatter->find("name");
    if (name == frontMatter->end() || name->second != CollabProtocol::skillDirectoryName) return false;
    if (text.find(CollabProtocol::skillManagedMarker) != std::string_view::npos) return true;
    const auto description = frontMatter->find("description");
    if (description == frontMatter->end()) return false;
    for (const std::string_view prefix : knownDescriptionPrefixes) {
        if (description->second.starts_with(prefix)) return true;
    }
    return false;
}

bool ManagedSkillFile::sameTextIgnoringEdgeNewlines(std::string_view text, const AgentProviderManifest& provider) {
    return trimmedNewlines(text) == trimmedNewlines(CollabProtocol::renderSkill(provider).content);
}

bool ManagedSkillFile::writeManagedSkill(std::string_view content, const fs::path& file) {
    // A file that appears between the check and the creation is judged afresh, not overwritten.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto existing = readExisting(file);
        if (!existing) {
            if (createNew(content, file)) return true;
            continue;
        }
        requireManaged(*existing, file);
        if (trimmedNewlines(existing->data) == trimmedNewlines(content)) return false;
        VerifiedAtomicFileWriter::replace(content, file, existing->identity);
        return true;
    }
    throw FileError(FileError::Kind::failed, EEXIST, file.string());
}

bool ManagedSkillFile::removeManagedSkill(const fs::path& file) {
    const auto existing = readExisting(file);
    if (!existing) return false;
    requireManaged(*existing, file);
    if (::unlink(file.c_str()) != 0) {
        const int error = errno;
        throw FileError(error == ENOENT ? FileError::Kind::missing : FileError::Kind::failed, error, file.string());
    }
    removeFolderIfEmpty(folderOf(file));
    return true;
}

}  // namespace lirvex
