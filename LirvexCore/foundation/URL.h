#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// A URL split into its generic components (scheme, authority, path, query, fragment). Every
// component is held percent-encoded, exactly as it reassembles into `string()`.
//
// `parse` is forgiving in the way people and documents write URLs: characters that may not appear
// in a component (blanks, non-ASCII text, a "%" that starts no escape, …) are percent-encoded
// rather than refused, so "file:///Users/me/文档.md" is a file URL. Only a malformed authority
// (a port that is not a number up to 65535, a host with characters no host may hold) or an empty
// text fails.
struct URL {
    std::string scheme;                    // as written; empty for a relative reference
    std::optional<std::string> userInfo;   // only with an authority
    std::optional<std::string> host;       // present (possibly empty) exactly when there is an authority
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<URL> parse(std::string_view text);

    // The file URL of a file-system path; a relative path is taken relative to the current
    // folder. Nothing is read from the disk and dot segments stay until `standardizePath`.
    static URL fileURL(const std::filesystem::path& path);

    // The URL as text (its absolute string when it has a scheme).
    std::string string() const;

    bool isFileURL() const;
    // The scheme is "http" or "https" in any case.
    bool isHTTP() const;
    // The percent-decoded path, without a trailing slash (except for the root "/"); an escape
    // that does not decode leaves the path as written.
    std::string filePath() const;
    // The last component's extension: the text after its last dot, empty when there is none or
    // the only dot starts the name.
    std::string pathExtension() const;

    // The same URL with "." and ".." segments removed from its path.
    URL standardized() const;

    friend bool operator==(const URL&, const URL&) = default;
};

// Decodes %XX escapes; none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

// "." and ".." segments removed as the generic syntax prescribes (a ".." never climbs above the
// root).
std::string removeDotSegments(std::string_view path);

// An absolute file-system path with "." and ".." segments resolved lexically, repeated slashes
// folded and no trailing slash; symbolic links are not followed. A relative path is first taken
// relative to the current folder.
std::string standardizePath(std::string_view path);

}  // namespace lirvex
