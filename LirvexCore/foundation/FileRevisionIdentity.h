#pragma once

#include <cstdint>

namespace lirvex {

// One revision of a file on disk: where it lives, its status, and digests of its bytes and of its
// extended attributes and access-control list. A file counts as unchanged only while every field
// is equal.
struct FileRevisionIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint16_t permissions = 0;  // mode & 07777
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t flags = 0;  // the inode flags word
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    // First eight bytes of the SHA-256 of the bytes, big-endian.
    std::uint64_t byteDigest = 0;
    // FNV-1a (64-bit) over the extended attributes' names and values and the ACL text.
    std::uint64_t metadataDigest = 0;

    // Same bytes, whatever the rest says.
    bool hasSameContent(const FileRevisionIdentity& other) const {
        return size == other.size && byteDigest == other.byteDigest;
    }

    friend bool operator==(const FileRevisionIdentity&, const FileRevisionIdentity&) = default;
};

}  // namespace lirvex
