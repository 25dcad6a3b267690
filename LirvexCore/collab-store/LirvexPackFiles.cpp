#include "LirvexCore/collab-store/internal/LirvexPackFiles.h"

#include "LirvexCore/collab-store/LirvexPackFormat.h"
#include "LirvexCore/platform/FileIO.h"

#include <cerrno>

namespace lirvex::LirvexPack {

// --- Hex

std::optional<std::vector<std::uint8_t>> bytesFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool isSHA256Hex(std::string_view text) { return text.size() == 64 && bytesFromHex(text).has_value(); }

std::string blobPath(std::string_view hex) {
    std::string path(blobsFolderName);
    path += '/';
    path += hex.substr(0, 2);
    path += '/';
    path += hex.substr(2);
    return path;
}

// --- Files

void validateName(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw LirvexPackError::invalidName(std::string(name));
    }
}

namespace {

// The pack's own error for a file of the pack that the file layer could not read or write.
LirvexPackError packError(const FileError& error, const std::string& name, bool writing) {
    if (writing) return LirvexPackError::writeFailed(name, error.reason());
    switch (error.kind()) {
        case FileError::Kind::notRegularFile: return LirvexPackError::notRegularFile(name);
        case FileError::Kind::tooLarge: return LirvexPackError::tooLarge(name, error.budget());
        case FileError::Kind::missing:
        case FileError::Kind::linkRefused:
        case FileError::Kind::failed: break;
    }
    return LirvexPackError::unreadable(name, error.errorNumber());
}

}  // namespace

std::optional<std::string> readFile(const std::filesystem::path& folder, std::string_view relativePath,
                                    std::uint64_t budget) {
    const std::string name(relativePath);
    FileDescriptor directory;
    try {
        directory = FileIO::openFolder(AT_FDCWD, folder, false, FileIO::Links::follow);
    } catch (const FileError& error) {
        if (error.kind() == FileError::Kind::missing || error.errorNumber() == ENOTDIR) return std::nullopt;
        throw LirvexPackError::unreadable(folder.string(), error.errorNumber());
    }
    try {
        // No component is followed when it is a link: every byte read comes from inside the pack.
        return FileIO::readIfPresent(relativePath,
                                     {.links = FileIO::Links::refuseAny, .budget = budget, .folder = directory.get()});
    } catch (const FileError& error) {
        throw packError(error, name, false);
    }
}

void writeFile(const std::filesystem::path& folder, std::string_view relativePath, std::string_view bytes) {
    const std::filesystem::path relative(relativePath);
    const std::string name(relativePath);
    try {
        // As on reading, nothing inside the pack folder is followed: a link left in a reused
        // folder (a manifest leading to a file elsewhere, a blobs folder leading to another) is
        // refused rather than written through.
        FileDescriptor pack = FileIO::openFolder(AT_FDCWD, folder, true, FileIO::Links::follow);
        FileDescriptor inner = FileIO::openFolder(pack.get(), relative.parent_path(), true, FileIO::Links::refuseAny);
        FileIO::replace(relative.filename(), bytes,
                        {.link = FileIO::LinkAtTarget::refuse, .folder = inner.get()});
    } catch (const FileError& error) {
        throw packError(error, name, true);
    }
}

}  // namespace lirvex::LirvexPack
