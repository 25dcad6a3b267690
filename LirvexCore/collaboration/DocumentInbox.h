#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The folder the reader chose for files delivered to it and the attachments it stores. Every path
// handed in is relative to the root and is checked before any file call, so nothing outside the
// root is ever read or written through the inbox. No mutable state: calls may run concurrently
// from any thread.
class LirvexInbox {
public:
    // One listed or written file.
    struct File {
        std::string relativePath;  // components separated by "/"
        std::filesystem::path url;
        double modifiedAt = 0;  // seconds since 1970
        std::int64_t size = 0;

        friend bool operator==(const File&, const File&) = default;
    };

    struct ReadResult {
        std::string data;
        double modifiedAt = 0;  // of the file as it was opened
        std::int64_t size = 0;  // as the file system reported it when the file was opened

        friend bool operator==(const ReadResult&, const ReadResult&) = default;
    };

    // Why a read (or a write target) was refused. The reader words the cases itself, so the
    // exception carries no message of its own beyond the case's name.
    class SecureReadError : public std::runtime_error {
    public:
        enum class Kind { invalidPath, unavailable, notRegularFile, tooLarge, changed };

        explicit SecureReadError(Kind kind);
        Kind kind() const { return kind_; }

        friend bool operator==(const SecureReadError& a, const SecureReadError& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    // The largest byte limit a read accepts: it asks for one byte more than the limit.
    static constexpr std::int64_t maximumByteLimit = INT64_MAX - 1;

    // The root is kept standardized ("." and ".." resolved in the text); links are not resolved.
    explicit LirvexInbox(const std::filesystem::path& rootURL);

    const std::filesystem::path& rootURL() const { return rootURL_; }

    // Every visible file below the root, in file-name order (letter case ignored, numbers by
    // value). Hidden entries, folders, links and the insides of packages are left out; an
    // unreadable root gives an empty list.
    std::vector<File> files() const;

    // The file's location, or none when the path is invalid, leaves the root, passes through a
    // link or names nothing but a folder.
    std::optional<std::filesystem::path> fileURL(std::string_view relativePath) const;

    // The file's bytes, opened one component at a time without following any link. Throws
    // SecureReadError, or FileError for a failed read.
    ReadResult readFile(std::string_view relativePath, std::int64_t maximumBytes) const;

    // Writes a new file, never over an existing one; missing folders are made on the way without
    // following links. Throws SecureReadError (`invalidPath`) or FileError.
    File writeAttachment(std::string_view relativePath, std::string_view data) const;

    // "附件/yyyyMMdd/<ULID>.<extension>" for the local calendar day of `at`; the extension is
    // used as given.
    static std::string attachmentRelativePath(std::string_view extension, double at);

    // The path below the root, links resolved; none when it lies outside.
    std::optional<std::string> relativePath(const std::filesystem::path& url) const;

    // The components of a valid relative path: not empty, not absolute, no empty, "." or ".."
    // component.
    static std::optional<std::vector<std::string>> validatedComponents(std::string_view relativePath);

private:
    std::string rootPrefix() const;
    bool isUnderRoot(std::string_view path) const;

    std::filesystem::path rootURL_;
};

// Runs `interlude` in every `writeAttachment` after the target is checked and before the first
// folder is opened, for as long as it lives. Meant for tests that change the tree at that moment.
class ScopedInboxWriteInterlude {
public:
    explicit ScopedInboxWriteInterlude(std::function<void()> interlude);
    ~ScopedInboxWriteInterlude();
    ScopedInboxWriteInterlude(const ScopedInboxWriteInterlude&) = delete;
    ScopedInboxWriteInterlude& operator=(const ScopedInboxWriteInterlude&) = delete;
};

}  // namespace lirvex
