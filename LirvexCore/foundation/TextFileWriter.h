#pragma once

#include "LirvexCore/foundation/TextEncodingMetadata.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace lirvex {

// Turns edited text back into bytes in the form it was read in. Stateless; never converts lossily.
namespace TextFileWriter {

class EncodingError : public std::runtime_error {
public:
    enum class Case { unrepresentable };

    explicit EncodingError(Case which);
    Case which() const { return case_; }
    const char* userMessage() const { return what(); }

    friend bool operator==(const EncodingError& a, const EncodingError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// The text (UTF-8) in `metadata.encoding`, with the mark of `metadata.byteOrderMark` in front.
// Line breaks are written as the text holds them. Throws EncodingError (unrepresentable) when
// the encoding cannot hold the text, or the text is not well-formed UTF-8.
std::string encode(std::string_view text, const TextEncodingMetadata& metadata);

}  // namespace TextFileWriter
}  // namespace lirvex
