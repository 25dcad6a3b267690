#pragma once

#include "LirvexCore/foundation/RawValue.h"
#include "LirvexCore/foundation/URL.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lirvex {

// Every document format the reader can show, in catalog order.
enum class DocumentFormat {
    markdown, pdf, html, png, jpeg, gif, svg, webp, heic, tiff, bmp, plainText,
    doc, docx, rtf, rtfd, odt, pages, xls, xlsx, numbers, ppt, pptx, keynote,
    csv, tsv, json, jsonLines, yaml, toml, xml, log, diff, notebook,
};

// The renderer family that displays a format; `unsupported` only answers URLs of no known format.
enum class DocumentRendererKind {
    markdown, pdf, html, image, plainText, systemPreview, delimitedTable, structuredText, notebook, unsupported,
};

template <>
struct RawValueTable<DocumentFormat> {
    using F = DocumentFormat;
    using T = std::string_view;
    static constexpr std::array cases{
        std::pair{F::markdown, T("markdown")}, std::pair{F::pdf, T("pdf")}, std::pair{F::html, T("html")},
        std::pair{F::png, T("png")}, std::pair{F::jpeg, T("jpeg")}, std::pair{F::gif, T("gif")},
        std::pair{F::svg, T("svg")}, std::pair{F::webp, T("webp")}, std::pair{F::heic, T("heic")},
        std::pair{F::tiff, T("tiff")}, std::pair{F::bmp, T("bmp")}, std::pair{F::plainText, T("txt")},
        std::pair{F::doc, T("doc")}, std::pair{F::docx, T("docx")}, std::pair{F::rtf, T("rtf")},
        std::pair{F::rtfd, T("rtfd")}, std::pair{F::odt, T("odt")}, std::pair{F::pages, T("pages")},
        std::pair{F::xls, T("xls")}, std::pair{F::xlsx, T("xlsx")}, std::pair{F::numbers, T("numbers")},
        std::pair{F::ppt, T("ppt")}, std::pair{F::pptx, T("pptx")}, std::pair{F::keynote, T("key")},
        std::pair{F::csv, T("csv")}, std::pair{F::tsv, T("tsv")}, std::pair{F::json, T("json")},
        std::pair{F::jsonLines, T("jsonl")}, std::pair{F::yaml, T("yaml")}, std::pair{F::toml, T("toml")},
        std::pair{F::xml, T("xml")}, std::pair{F::log, T("log")}, std::pair{F::diff, T("diff")},
        std::pair{F::notebook, T("ipynb")},
    };
};

template <>
struct RawValueTable<DocumentRendererKind> {
    using K = DocumentRendererKind;
    using T = std::string_view;
    static constexpr std::array cases{
        std::pair{K::markdown, T("markdown")}, std::pair{K::pdf, T("pdf")}, std::pair{K::html, T("html")},
        std::pair{K::image, T("image")}, std::pair{K::plainText, T("plainText")},
        std::pair{K::systemPreview, T("systemPreview")}, std::pair{K::delimitedTable, T("delimitedTable")},
        std::pair{K::structuredText, T("structuredText")}, std::pair{K::notebook, T("notebook")},
        std::pair{K::unsupported, T("unsupported")},
    };
};

}  // namespace lirvex

// Hashed by raw value, as the formats are keyed everywhere else.
template <>
struct std::hash<lirvex::DocumentFormat> {
    std::size_t operator()(lirvex::DocumentFormat format) const noexcept {
        return std::hash<std::string_view>()(lirvex::rawValue(format));
    }
};
template <>
struct std::hash<lirvex::DocumentRendererKind> {
    std::size_t operator()(lirvex::DocumentRendererKind kind) const noexcept {
        return std::hash<std::string_view>()(lirvex::rawValue(kind));
    }
};

namespace lirvex {

using DocumentFormatSet = std::unordered_set<DocumentFormat>;

// The one compiled-in table of document formats and the lookups over it. Built once on first
// use; every format has one row and every extension belongs to one row.
namespace DocumentFormatCatalog {

struct Entry {
    DocumentFormat format;
    std::string displayName;
    std::vector<std::string> extensions;  // lower-case, without the dot; the first is preferred
    std::vector<std::string> candidateContentTypeIdentifiers;
    DocumentRendererKind rendererKind;
    bool isPackage;  // a folder presented as one document

    friend bool operator==(const Entry&, const Entry&) = default;
};

const std::vector<Entry>& entries();
const Entry& entry(DocumentFormat format);

// The format whose row lists the extension, compared after full lower-casing; nothing is trimmed.
std::optional<DocumentFormat> format(std::string_view extensionWithoutDot);
// `html` for any http(s) URL, otherwise the format of the path's extension.
std::optional<DocumentFormat> format(const URL& url);
DocumentRendererKind rendererKind(const URL& url);

const std::vector<std::string>& extensions(DocumentFormat format);
std::unordered_set<std::string> displayableExtensions();
// The raw values of the formats in the set, in catalog order.
std::vector<std::string> externalFormatNames(const DocumentFormatSet& formats);

const DocumentFormatSet& displayableFormats();
const DocumentFormatSet& metadataListableFormats();
const DocumentFormatSet& agentRawContentReadableFormats();
const DocumentFormatSet& markdownSemanticAndMutableFormats();
const std::vector<std::string>& finderServiceContentTypeIdentifiers();

}  // namespace DocumentFormatCatalog
}  // namespace lirvex
