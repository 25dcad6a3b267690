/*
 * Keeps one compiled-in row per DocumentFormat and answers lookups by format, by extension and by
 * URL. Catalog is built on the first call to catalog(); it indexes the rows from makeEntries and
 * holds fixed format sets and content type identifiers. Every public function goes through
 * catalog(), so no call order is needed. The references it returns point into that one static
 * instance.
 */
#include "LirvexCore/foundation/DocumentFormatCatalog.h"

#include "LirvexCore/foundation/Unicode.h"

#include <unordered_map>

namespace lirvex::DocumentFormatCatalog {
namespace {

using F = DocumentFormat;
using K = DocumentRendererKind;

// Each row gives the format, display name, extensions (preferred first), candidate content type
// identifiers, renderer kind and package flag. Row order is the catalog order that entries() and
// externalFormatNames report.
std::vector<Entry> makeEntries() {
    return {
        {F::markdown, "Markdown", {"md", "markdown", "mdown", "mkd"},
         {"net.daringfireball.markdown", "net.ia.markdown", "public.markdown"}, K::markdown, false},
        {F::pdf, "PDF", {"pdf"}, {"com.adobe.pdf"}, K::pdf, false},
        {F::html, "HTML", {"html", "htm"}, {"public.html"}, K::html, false},
        {F::png, "PNG 图片", {"png"}, {"public.png"}, K::image, false},
        {F::jpeg, "JPEG 图片", {"jpg", "jpeg"}, {"public.jpeg"}, K::image, false},
        {F::gif, "GIF 图片", {"gif"}, {"com.compuserve.gif"}, K::image, false},
        {F::svg, "SVG 图片", {"svg"}, {"public.svg-image"}, K::image, false},
        {F::webp, "WebP 图片", {"webp"}, {"org.webmproject.webp"}, K::image, false},
        {F::heic, "HEIC 图片", {"heic"}, {"public.heic"}, K::image, false},
        {F::tiff, "TIFF 图片", {"tiff"}, {"public.tiff"}, K::image, false},
        {F::bmp, "BMP 图片", {"bmp"}, {"com.microsoft.bmp"}, K::image, false},
        {F::plainText, "纯文本", {"txt"}, {"public.plain-text"}, K::plainText, false},
        {F::doc, "Word 97–2004", {"doc"}, {"com.microsoft.word.doc"}, K::systemPreview, false},
        {F::docx, "Word", {"docx"}, {"org.openxmlformats.wordprocessingml.document"}, K::systemPreview, false},
        {F::rtf, "RTF", {"rtf"}, {"public.rtf"}, K::systemPreview, false},
        {F::rtfd, "RTFD", {"rtfd"}, {"com.apple.rtfd"}, K::systemPreview, true},
        {F::odt, "OpenDocument 文稿", {"odt"}, {"org.oasis-open.opendocument.text"}, K::systemPreview, false},
        {F::pages, "Pages", {"pages"}, {"com.apple.iwork.pages.pages"}, K::systemPreview, true},
        {F::xls, "Excel 97–2004", {"xls"}, {"com.microsoft.excel.xls"}, K::systemPreview, false},
        {F::xlsx, "Excel", {"xlsx"}, {"org.openxmlformats.spreadsheetml.sheet"}, K::systemPreview, false},
        {F::numbers, "Numbers", {"numbers"}, {"com.apple.iwork.numbers.numbers"}, K::systemPreview, true},
        {F::ppt, "PowerPoint 97–2004", {"ppt"}, {"com.microsoft.powerpoint.ppt"}, K::systemPreview, false},
        {F::pptx, "PowerPoint", {"pptx"}, {"org.openxmlformats.presentationml.presentation"}, K::systemPreview, false},
        {F::keynote, "Keynote", {"key"}, {"com.apple.iwork.keynote.key"}, K::systemPreview, true},
        {F::csv, "CSV", {"csv"}, {"public.comma-separated-values-text"}, K::delimitedTable, false},
        {F::tsv, "TSV", {"tsv"}, {"public.tab-separated-values-text"}, K::delimitedTable, false},
        {F::json, "JSON", {"json"}, {"public.json"}, K::structuredText, false},
        {F::jsonLines, "JSON Lines", {"jsonl", "ndjson"}, {"app.lirvex.json-lines"}, K::structuredText, false},
        {F::yaml, "YAML", {"yaml", "yml"}, {"app.lirvex.yaml"}, K::structuredText, false},
        {F::toml, "TOML", {"toml"}, {"app.lirvex.toml"}, K::structuredText, false},
        {F::xml, "XML", {"xml"}, {"public.xml"}, K::structuredText, false},
        {F::log, "日志", {"log"}, {"app.lirvex.log"}, K::structuredText, false},
        {F::diff, "差异", {"diff", "patch"}, {"app.lirvex.unified-diff"}, K::structuredText, false},
        {F::notebook, "Jupyter Notebook", {"ipynb"}, {"app.lirvex.jupyter-notebook"}, K::notebook, false},
    };
}

// Everything derived from the rows, built once (thread-safe static initialisation).
struct Catalog {
    // Declared before the indexes, so it is filled first. The indexes hold pointers to its
    // elements, which stay valid because the const Catalog never resizes it.
    std::vector<Entry> rows = makeEntries();
    std::unordered_map<DocumentFormat, const Entry*> byFormat;
    std::unordered_map<std::string, const Entry*> byExtension;
    DocumentFormatSet displayable;
    // Written by hand rather than taken from the rows: markdown, pdf, html and the eight image
    // formats.
    DocumentFormatSet agentRawContentReadable{F::markdown, F::pdf, F::html, F::png, F::jpeg, F::gif,
                                             F::svg, F::webp, F::heic, F::tiff, F::bmp};
    DocumentFormatSet markdownSemanticAndMutable{F::markdown};
    // Also written by hand: images appear only as "public.image", there is no "public.plain-text",
    // and a new row adds nothing here.
    std::vector<std::string> finderServiceContentTypes{
        "net.daringfireball.markdown", "net.ia.markdown", "public.markdown", "com.adobe.pdf", "public.html",
        "public.image", "com.microsoft.word.doc", "org.openxmlformats.wordprocessingml.document", "public.rtf",
        "com.apple.rtfd", "org.oasis-open.opendocument.text", "com.apple.iwork.pages.pages",
        "com.microsoft.excel.xls", "org.openxmlformats.spreadsheetml.sheet", "com.apple.iwork.numbers.numbers",
        "com.microsoft.powerpoint.ppt", "org.openxmlformats.presentationml.presentation",
        "com.apple.iwork.keynote.key", "public.comma-separated-values-text", "public.tab-separated-values-text",
        "public.json", "public.xml", "app.lirvex.json-lines", "app.lirvex.yaml", "app.lirvex.toml",
        "app.lirvex.log", "app.lirvex.unified-diff", "app.lirvex.jupyter-notebook",
    };

    Catalog() {
        for (const auto& row : rows) {
            byFormat.emplace(row.format, &row);
            displayable.insert(row.format);
            // emplace keeps the first mapping, so an extension listed by two rows would resolve to
            // the earlier row. The shown rows list each extension once.
            for (const auto& extension : row.extensions) byExtension.emplace(extension, &row);
        }
    }
};

const Catalog& catalog() {
    static const Catalog instance;
    return instance;
}

}  // namespace

const std::vector<Entry>& entries() { return catalog().rows; }

// at throws std::out_of_range for a format without a row. Each listed DocumentFormat case has one.
const Entry& entry(DocumentFormat format) { return *catalog().byFormat.at(format); }

std::optional<DocumentFormat> format(std::string_view extensionWithoutDot) {
    const auto& map = catalog().byExtension;
    // Only lower-casing is applied, so "MD" finds markdown, while ".md" and " md" find nothing.
    auto found = map.find(Unicode::lowercased(extensionWithoutDot));
    if (found == map.end()) return std::nullopt;
    return found->second->format;
}

std::optional<DocumentFormat> format(const URL& url) {
    if (url.isHTTP()) return DocumentFormat::html;
    std::string extension = url.pathExtension();
    if (extension.empty()) return std::nullopt;
    return format(std::string_view(extension));
}

DocumentRendererKind rendererKind(const URL& url) {
    auto found = format(url);
    // A URL with no extension, or with an unlisted one such as "zip", gives unsupported.
    return found ? entry(*found).rendererKind : DocumentRendererKind::unsupported;
}

const std::vector<std::string>& extensions(DocumentFormat format) { return entry(format).extensions; }

std::unordered_set<std::string> displayableExtensions() {
    std::unordered_set<std::string> all;
    for (const auto& row : entries()) all.insert(row.extensions.begin(), row.extensions.end());
    return all;
}

// Walks the rows rather than the set, so the result follows catalog order: {json, markdown} gives
// "markdown", "json", and plainText comes out as "txt".
std::vector<std::string> externalFormatNames(const DocumentFormatSet& formats) {
    std::vector<std::string> names;
    for (const auto& row : entries()) {
        if (formats.contains(row.format)) names.emplace_back(rawValue(row.format));
    }
    return names;
}

const DocumentFormatSet& displayableFormats() { return catalog().displayable; }
// The same set as displayableFormats, that is, every format that has a row.
const DocumentFormatSet& metadataListableFormats() { return catalog().displayable; }
const DocumentFormatSet& agentRawContentReadableFormats() { return catalog().agentRawContentReadable; }
const DocumentFormatSet& markdownSemanticAndMutableFormats() { return catalog().markdownSemanticAndMutable; }
const std::vector<std::string>& finderServiceContentTypeIdentifiers() { return catalog().finderServiceContentTypes; }

}  // namespace lirvex::DocumentFormatCatalog
