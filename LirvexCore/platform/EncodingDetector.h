#pragma once

#include "LirvexCore/platform/TextEncoding.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Names the encoding of bytes that carry no byte-order mark and are not UTF-8, on ICU's charset
// detector. Only a fixed list of candidates is weighed (see the .cpp), only a guess at or above
// `confidenceFloor` counts, and a guess is accepted only when decoding the bytes and encoding the
// text again gives back exactly the same bytes; so whatever it names converts without loss.
namespace EncodingDetector {

// ICU's confidences run from 0 to 100. Below this, short texts get confident-looking guesses in
// the wrong script (two Chinese characters in GB 18030 read as Latin-1, say).
inline constexpr int confidenceFloor = 50;
// The detector looks at this much of the start of the bytes; the round trip checks all of them.
inline constexpr std::size_t sampleLimit = 1 << 20;

struct Detection {
    TextEncoding encoding;
    std::string text;  // UTF-8

    friend bool operator==(const Detection&, const Detection&) = default;
};

std::optional<Detection> detect(std::string_view bytes);

// The reading of last resort, for short Western texts too small for the detector to be sure of
// ("caf\xE9", a line in curly quotes): Windows-1252, when the bytes hold none of the five bytes it
// leaves undefined and convert both ways without loss. Since a single-byte table accepts nearly
// any bytes, it is taken only when at least half the bytes are ASCII, as in Western text: bytes
// that are mostly high are text of another script (a Cyrillic or Greek code page, say) or no text
// at all, and would show as Latin gibberish.
std::optional<Detection> detectWindows1252(std::string_view bytes);

}  // namespace EncodingDetector
}  // namespace lirvex
