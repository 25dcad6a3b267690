#pragma once

#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace lirvex {

// Turns the bytes of a user's text file into text and records how they were encoded. Stateless;
// safe from any thread. The path forms read the whole file into memory, then decode exactly as
// the bytes forms do. Pass a std::filesystem::path or a std::string_view explicitly: a plain
// string would be ambiguous between a file and its bytes.
namespace TextFileReader {

struct LoadedText {
    std::string text;  // UTF-8
    TextEncodingMetadata metadata;

    TextEncoding encoding() const { return metadata.encoding; }
    friend bool operator==(const LoadedText&, const LoadedText&) = default;
};

// Reading the file failed; `message` is the system's description of the error, unchanged.
struct Unreadable {
    std::string message;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
// The bytes decode in none of the encodings tried.
struct Undecodable {
    friend bool operator==(const Undecodable&, const Undecodable&) = default;
};
using ReadError = std::variant<Unreadable, Undecodable>;

struct TextAndEncoding {
    std::string text;  // UTF-8
    TextEncoding encoding;
    friend bool operator==(const TextAndEncoding&, const TextAndEncoding&) = default;
};

Result<LoadedText, ReadError> readPreservingMetadata(const std::filesystem::path& file);
Result<LoadedText, ReadError> readPreservingMetadata(std::string_view data);
Result<TextAndEncoding, ReadError> read(const std::filesystem::path& file);
Result<TextAndEncoding, ReadError> read(std::string_view data);

}  // namespace TextFileReader
}  // namespace lirvex
