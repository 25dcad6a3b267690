#include "LirvexCore/platform/EncodingDetector.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <memory>

namespace lirvex::EncodingDetector {

namespace {

// The candidates; ICU's detector names them by their IANA names, as textEncodingNames does. The
// multi-byte encodings check their own byte structure, so a wrong guess seldom survives the round
// trip. The single-byte ones accept nearly any bytes, so only Western Latin is weighed: Cyrillic,
// Greek, Arabic and Hebrew tables are where short GB 18030 and Big5 texts most often land by
// mistake, and a Chinese text misread that way shows as gibberish although GB 18030, tried next,
// would have read it. EBCDIC is left out (no one edits it), and the ISO-2022 forms never get here
// (they are 7-bit, so valid UTF-8).
constexpr TextEncoding candidates[] = {
    TextEncoding::utf16BigEndian, TextEncoding::utf16LittleEndian, TextEncoding::utf32BigEndian,
    TextEncoding::utf32LittleEndian, TextEncoding::gb18030, TextEncoding::big5,
    TextEncoding::shiftJIS, TextEncoding::eucJP, TextEncoding::eucKR,
    TextEncoding::windows1252, TextEncoding::isoLatin1,
};

std::optional<TextEncoding> candidateNamed(std::string_view name) {
    for (const auto& [encoding, encodingName] : textEncodingNames) {
        if (encodingName != name) continue;
        if (std::find(std::begin(candidates), std::end(candidates), encoding) != std::end(candidates)) return encoding;
    }
    return std::nullopt;
}

// The text of the bytes in the encoding, when decoding it and encoding the text again gives back
// exactly the same bytes.
std::optional<std::string> losslessText(std::string_view bytes, TextEncoding encoding) {
    auto text = TextConversion::decode(bytes, encoding);
    if (!text) return std::nullopt;
    auto again = TextConversion::encode(*text, encoding);
    if (!again || *again != bytes) return std::nullopt;
    return text;
}

struct CloseDetector {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

}  // namespace

std::optional<Detection> detect(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, CloseDetector> detector(ucsdet_open(&status));
    if (U_FAILURE(status) || !detector) return std::nullopt;
    const auto sample = static_cast<int32_t>(std::min(bytes.size(), sampleLimit));
    ucsdet_setText(detector.get(), bytes.data(), sample, &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || matches == nullptr) return std::nullopt;

    // Matches come best first.
    for (int32_t i = 0; i < count; ++i) {
        UErrorCode matchStatus = U_ZERO_ERROR;
        const int32_t confidence = ucsdet_getConfidence(matches[i], &matchStatus);
        const char* name = ucsdet_getName(matches[i], &matchStatus);
        if (U_FAILURE(matchStatus) || name == nullptr) continue;
        if (confidence < confidenceFloor) break;
        auto encoding = candidateNamed(name);
        if (!encoding) continue;
        if (auto text = losslessText(bytes, *encoding)) return Detection{*encoding, std::move(*text)};
    }
    return std::nullopt;
}

std::optional<Detection> detectWindows1252(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto ascii = static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }));
    if (ascii < bytes.size() - ascii) return std::nullopt;
    auto text = losslessText(bytes, TextEncoding::windows1252);
    if (!text) return std::nullopt;
    return Detection{TextEncoding::windows1252, std::move(*text)};
}

}  // namespace lirvex::EncodingDetector
