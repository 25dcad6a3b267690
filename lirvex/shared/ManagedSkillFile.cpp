#include "lirvex/shared/ManagedSkillFile.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"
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

// Creates the file whole beside it and moves it into place only while the name is still free.
// False when another file, or a link, took the name meanwhile.
bool createNew(std::string_view content, const fs::path& file) {
    const FileDescriptor folder = FileIO::openFolder(AT_FDCWD, folderOf(file), true, FileIO::Links::follow);
    try {
        FileIO::replace(file.filename(), content,
                        {.link = FileIO::LinkAtTarget::refuse, .overwrite = false, .folder = folder.get()});
    } catch (const FileError& error) {
        if (error.kind() == FileError::Kind::linkRefused || error.errorNumber() == EEXIST) return false;
        throw FileError(error.kind(), error.errorNumber(), file.string());
    }
    return true;
}

// Removes what writes of the skill file left beside it when they were killed, unless a live
// write still holds it: the file layer's temporary files, a save's, and those of earlier versions,
// which made the new file under a temporary name of its own first and so could leave a temporary
// file of that temporary name. Returns how many files went.
std::size_t removeLeftovers(const fs::path& file) {
    const FileDescriptor folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return 0;
    const std::string name = file.filename().string();
    const FileIO::TemporaryNamePattern own = FileIO::temporaryNamePattern(name, folder.get());
    const auto isLeftover = [&](std::string_view candidate) {
        if (own.matches(candidate)) return true;
        const std::size_t mark = candidate.rfind(".lirvex-");
        if (!candidate.starts_with('.') || mark == std::string_view::npos || mark < 1) return false;
        const std::string_view staging = candidate.substr(1, mark - 1);
        return own.matches(staging) && FileIO::temporaryNamePattern(staging, folder.get()).matches(candidate);
    };
    return FileIO::removeStaleTemporaries(folder.get(), isLeftover) +
           VerifiedAtomicFileWriter::removeStaleTemporaries(folder.get(), name);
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
    if (!existing) {
        // A first write killed before the file took its name left only its temporary files; with
        // them gone the folder is as empty as this program found it before making it.
        if (removeLeftovers(file) > 0) removeFolderIfEmpty(folderOf(file));
        return false;
    }
    requireManaged(*existing, file);
    if (::unlink(file.c_str()) != 0) {
        const int error = errno;
        throw FileError(error == ENOENT ? FileError::Kind::missing : FileError::Kind::failed, error, file.string());
    }
    removeLeftovers(file);
    removeFolderIfEmpty(folderOf(file));
    return true;
}

}  // namespace lirvex
