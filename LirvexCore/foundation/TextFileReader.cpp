#include "LirvexCore/foundation/TextFileReader.h"

#include "LirvexCore/platform/EncodingDetector.h"
#include "LirvexCore/platform/FileIO.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace lirvex::TextFileReader {

namespace {

using Mark = TextEncodingMetadata::ByteOrderMark;
using Newline = TextEncodingMetadata::NewlineStyle;

struct MarkedEncoding {
    Mark mark;
    TextEncoding encoding;
};

// The four-byte UTF-32 marks come first: FF FE 00 00 is UTF-32 little-endian, not UTF-16 with a NUL.
constexpr std::array<MarkedEncoding, 5> markOrder{{
    {Mark::utf32BigEndian, TextEncoding::utf32BigEndian},
    {Mark::utf32LittleEndian, TextEncoding::utf32LittleEndian},
    {Mark::utf8, TextEncoding::utf8},
    {Mark::utf16BigEndian, TextEncoding::utf16BigEndian},
    {Mark::utf16LittleEndian, TextEncoding::utf16LittleEndian},
}};

// Counting over UTF-8 text gives the same counts as over its UTF-16 code units (no multi-byte
// UTF-8 sequence holds a byte below 0x80), and for UTF-8 files the text is the file's bytes.
Newline dominantNewline(std::string_view text) {
    const auto lfTotal = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::size_t crTotal = 0, crlf = 0;
    for (const char* p = text.data(), *end = text.data() + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) != nullptr;) {
        ++crTotal;
        ++p;
        if (p < end && *p == '\n') ++crlf;
    }
    const std::size_t lf = lfTotal - crlf, cr = crTotal - crlf;
    const std::size_t most = std::max({lf, crlf, cr});
    if (most == 0) return Newline::none;
    if (crlf == most) return Newline::crlf;
    if (lf == most) return Newline::lf;
    return Newline::cr;
}

LoadedText loaded(std::string text, TextEncoding encoding, Mark mark) {
    const Newline newline = dominantNewline(text);
    return LoadedText{std::move(text), TextEncodingMetadata{encoding, mark, newline}};
}

Result<LoadedText, ReadError> decode(std::string bytes) {
    for (const auto& marked : markOrder) {
        const std::string_view markBytes = TextEncodingMetadata::bytes(marked.mark);
        if (!std::string_view(bytes).starts_with(markBytes)) continue;
        // With a mark only the mark's encoding is tried.
        if (marked.encoding == TextEncoding::utf8) {
            if (!TextConversion::isWellFormedUTF8(std::string_view(bytes).substr(markBytes.size()))) {
                return failure(Undecodable{});
            }
            bytes.erase(0, markBytes.size());
            return loaded(std::move(bytes), marked.encoding, marked.mark);
        }
        auto text = TextConversion::decode(std::string_view(bytes).substr(markBytes.size()), marked.encoding);
        if (!text) return failure(Undecodable{});
        return loaded(std::move(*text), marked.encoding, marked.mark);
    }
    if (TextConversion::isWellFormedUTF8(bytes)) return loaded(std::move(bytes), TextEncoding::utf8, Mark::none);
    if (auto detected = EncodingDetector::detect(bytes)) {
        return loaded(std::move(detected->text), detected->encoding, Mark::none);
    }
    if (auto text = TextConversion::decode(bytes, TextEncoding::gb18030)) {
        return loaded(std::move(*text), TextEncoding::gb18030, Mark::none);
    }
    // Last: a single-byte table would otherwise take short GB 18030 texts, which it also decodes.
    if (auto western = EncodingDetector::detectWindows1252(bytes)) {
        return loaded(std::move(western->text), western->encoding, Mark::none);
    }
    return failure(Undecodable{});
}

Result<TextAndEncoding, ReadError> textAndEncoding(Result<LoadedText, ReadError> loadedText) {
    if (!loadedText) return failure(std::move(loadedText.error()));
    TextEncoding encoding = loadedText->encoding();
    return TextAndEncoding{std::move(loadedText->text), encoding};
}

}  // namespace

Result<LoadedText, ReadError> readPreservingMetadata(const std::filesystem::path& file) {
    // Only a regular file is a document; a named pipe or a device at the path is refused at once
    // instead of waiting for a writer or reading without end.
    std::string bytes;
    try {
        bytes = FileIO::read(file);
    } catch (const FileError& error) {
        return failure(Unreadable{error.reason()});
    }
    return decode(std::move(bytes));
}

Result<LoadedText, ReadError> readPreservingMetadata(std::string_view data) { return decode(std::string(data)); }

Result<TextAndEncoding, ReadError> read(const std::filesystem::path& file) {
    return textAndEncoding(readPreservingMetadata(file));
}

Result<TextAndEncoding, ReadError> read(std::string_view data) { return textAndEncoding(readPreservingMetadata(data)); }

}  // namespace lirvex::TextFileReader
