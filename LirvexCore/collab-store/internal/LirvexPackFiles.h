#pragma once

// The files of a ".lirvexpack" folder as the export and the import reach them: the names they may
// have, the hex texts that name the kept copies, and reading and writing without following links.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::LirvexPack {

// --- Hex texts of digests.

// Two characters per byte, 0-9, a-f and A-F; the empty text is no bytes; none for an odd length or
// any pair that is not hexadecimal.
std::optional<std::vector<std::uint8_t>> bytesFromHex(std::string_view text);
// Exactly 64 hexadecimal digits: the only texts that name a blob file.
bool isSHA256Hex(std::string_view text);
// "blobs/sha256/" + the first two characters + "/" + the other 62; `hex` must be a SHA-256 text.
std::string blobPath(std::string_view hex);

// --- Files of a pack folder.

// Whether `name` may name a pack folder: it must not hold "/", ".." or NUL, so the folder always
// lies directly inside the destination. Throws LirvexPackError (invalidName) otherwise.
void validateName(std::string_view name);

// Reads the file at `relativePath` ("/"-separated) inside the pack folder. No component is
// followed when it is a symbolic link, the file must be a regular file and hold at most `budget`
// bytes. None when the file (or a folder on its way) does not exist; throws LirvexPackError
// (unreadable, tooLarge) for every other failure.
std::optional<std::string> readFile(const std::filesystem::path& folder, std::string_view relativePath,
                                    std::uint64_t budget);
// Writes the file at `relativePath` inside the pack folder, making missing folders, so that a
// reader sees the old or the whole new content. As on reading, no component inside the pack
// folder is followed: a symbolic link there (left in a reused folder) is refused, and nothing is
// written through it. Throws LirvexPackError (writeFailed).
void writeFile(const std::filesystem::path& folder, std::string_view relativePath, std::string_view bytes);

}  // namespace lirvex::LirvexPack
