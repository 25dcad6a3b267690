#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace lirvex {

// A stable identifier of one file: it survives renames within the volume and is not handed to
// another file when the inode number is recycled. It is made of the device, the inode number, the
// inode generation and the birth time. Birth time alone does not tell a recycled inode apart:
// timestamps move in coarse ticks, so a file deleted and recreated within one tick gets the same
// inode and the same birth time; the generation differs.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Absent where the file system keeps none or does not tell (tmpfs, a file we may not open).
    std::optional<std::uint32_t> generation;
    struct BirthTime {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        friend bool operator==(const BirthTime&, const BirthTime&) = default;
    };
    std::optional<BirthTime> birthTime;

    // The identity of the file at the path, following symbolic links; none when the path cannot
    // be examined (missing, no permission to search a folder on the way).
    static std::optional<FileIdentity> of(const std::filesystem::path& path);

    // The identifier's bytes, all big-endian: device (8), inode (8), then the generation (4) and
    // the birth time (8 + 4) when present. The lengths differ with what is present, so two
    // identities with different parts never share bytes.
    std::vector<std::uint8_t> bytes() const;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace lirvex
