#pragma once

#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/foundation/SourceLineIndex.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lirvex {

// A stored or received annotation value that cannot be read back: a missing key, a value of the
// wrong type, an unknown vocabulary word.
class AnnotationDecodingError : public std::runtime_error {
public:
    explicit AnnotationDecodingError(const std::string& detail) : std::runtime_error("批注数据无法解析：" + detail) {}
    std::string userMessage() const { return what(); }
};

// Where an annotation points in a text: the quote as the person selected it, with up to
// `contextLength` UTF-16 units of text on each side so it can be found again after edits.
// Positions and lengths count UTF-16 units of the document text; texts are held as UTF-8.
struct AnnotationAnchor {
    static constexpr std::int64_t contextLength = 32;

    std::string quote;
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::string prefix;
    std::string suffix;
    std::int64_t line = 0;
    std::optional<std::int64_t> page;
    std::optional<std::string> container;

    std::int64_t endLocation() const { return location + length; }

    AnnotationAnchor onPage(std::optional<std::int64_t> page) const;
    AnnotationAnchor inContainer(std::optional<std::string> container) const;

    // Cuts the anchor for [location, location + length) out of the text, with its context and
    // line. None when the range is empty, lies outside the text, or any of its ends or the ends of
    // the context windows would split a character (a surrogate pair or a grapheme cluster).
    static std::optional<AnnotationAnchor> make(std::u16string_view text, std::int64_t location, std::int64_t length);
    // The same with the line index the caller built for that very text.
    static std::optional<AnnotationAnchor> make(std::u16string_view text, std::int64_t location, std::int64_t length,
                                                const SourceLineIndex& lineIndex);

    // Texts compare by canonical equivalence.
    friend bool operator==(const AnnotationAnchor& a, const AnnotationAnchor& b);
};

// One element of a rendered view (an HTML page, a delimited table, a notebook).
struct AnnotationElementAnchor {
    enum class Host { html, delimitedTable, notebook };

    Host host = Host::html;
    std::string path;
    std::string label;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::string> thumbnailRelativePath;
    std::optional<std::string> fingerprint;

    // A copy that points at the element's new place; everything but path and label kept.
    AnnotationElementAnchor relocated(std::string path, std::string label) const;

    friend bool operator==(const AnnotationElementAnchor& a, const AnnotationElementAnchor& b);
};

// A rectangle of a screenshot of the view, in coordinates normalised to 0…1.
struct AnnotationRegionAnchor {
    std::string screenshotRelativePath;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::optional<double> scrollRatio;
    std::optional<std::int64_t> page;

    bool isWellFormed() const;

    friend bool operator==(const AnnotationRegionAnchor& a, const AnnotationRegionAnchor& b);
};

template <>
struct RawValueTable<AnnotationElementAnchor::Host> {
    using Host = AnnotationElementAnchor::Host;
    static constexpr std::array cases{
        std::pair{Host::html, std::string_view("html")},
        std::pair{Host::delimitedTable, std::string_view("delimitedTable")},
        std::pair{Host::notebook, std::string_view("notebook")},
    };
};

// A public name only; no anchor of this kind exists.
struct AnnotationObjectAnchor {
    AnnotationObjectAnchor() = delete;
};

// JSON coding, keys named as the fields. Decoding throws AnnotationDecodingError.
void to_json(nlohmann::json& json, const AnnotationAnchor& anchor);
void from_json(const nlohmann::json& json, AnnotationAnchor& anchor);
void to_json(nlohmann::json& json, const AnnotationElementAnchor& anchor);
void from_json(const nlohmann::json& json, AnnotationElementAnchor& anchor);
void to_json(nlohmann::json& json, const AnnotationRegionAnchor& anchor);
void from_json(const nlohmann::json& json, AnnotationRegionAnchor& anchor);

}  // namespace lirvex
