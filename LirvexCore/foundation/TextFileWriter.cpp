#include "LirvexCore/foundation/TextFileWriter.h"

namespace lirvex::TextFileWriter {

EncodingError::EncodingError(Case which)
    : std::runtime_error("文本里有原来的编码表示不了的字符，按原编码保存会丢失内容"), case_(which) {}

std::string encode(std::string_view text, const TextEncodingMetadata& metadata) {
    auto bytes = TextConversion::encode(text, metadata.encoding);
    if (!bytes) throw EncodingError(EncodingError::Case::unrepresentable);
    const std::string_view mark = TextEncodingMetadata::bytes(metadata.byteOrderMark);
    // Only a mark that the conversion wrote itself stands in for the recorded one; a text that
    // merely begins with U+FEFF keeps that character behind the mark, as it was read.
    const bool markWritten = TextConversion::writesByteOrderMark(metadata.encoding) && bytes->starts_with(mark);
    if (!mark.empty() && !markWritten) bytes->insert(0, mark);
    return std::move(*bytes);
}

}  // namespace lirvex::TextFileWriter
