#pragma once

// The calls native code makes into the reading page: the page runtime's global entry points, and
// the texts and argument maps handed to the web view to call them.
//
// Two call styles. A script is evaluated unchanged, so every value in it is written into its text:
// numbers in decimal, texts as JSON string literals that no quotation mark, backslash, "</script>"
// or line separator inside the text can end, and identifiers that go in unquoted are refused
// unless they are plain. A body is evaluated with a map of named arguments; its values travel as
// values and never become source.

#include "LirvexCore/canvas/CanvasBridgeValue.h"
#include "LirvexCore/canvas/CanvasBridgeVersionGate.h"
#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

enum class CanvasBridgeEntry {
    applyDOMCommand,
    applyRichResult,
    beginNativeManualScroll,
    captureVisualAnchor,
    clearAnnotationMarks,
    discardDeferredTail,
    discoverRichContent,
    endNativeManualScroll,
    failRichResult,
    flushContent,
    invalidateProgrammaticScrolls,
    rectsForLines,
    rejectTaskMutation,
    renderRich,
    requestPaint,
    resetRichContent,
    resolveTaskMutation,
    revealHeading,
    scrollToLine,
    scrollToMappedPosition,
    scrollToSourcePosition,
    selectionReference,
    setAnnotationMarks,
    setTheme,
    topmostLine,
    visibleContext,
};

template <>
struct RawValueTable<CanvasBridgeEntry> {
    using E = CanvasBridgeEntry;
    static constexpr std::array<std::pair<E, std::string_view>, 26> cases{{
        {E::applyDOMCommand, "lirvexApplyDOMCommand"},
        {E::applyRichResult, "lirvexApplyRichResult"},
        {E::beginNativeManualScroll, "lirvexBeginNativeManualScroll"},
        {E::captureVisualAnchor, "lirvexCaptureVisualAnchor"},
        {E::clearAnnotationMarks, "lirvexClearAnnotationMarks"},
        {E::discardDeferredTail, "lirvexDiscardDeferredTail"},
        {E::discoverRichContent, "lirvexDiscoverRichContent"},
        {E::endNativeManualScroll, "lirvexEndNativeManualScroll"},
        {E::failRichResult, "lirvexFailRichResult"},
        {E::flushContent, "lirvexFlushContent"},
        {E::invalidateProgrammaticScrolls, "lirvexInvalidateProgrammaticScrolls"},
        {E::rectsForLines, "lirvexRectsForLines"},
        {E::rejectTaskMutation, "lirvexRejectTaskMutation"},
        {E::renderRich, "lirvexRenderRich"},
        {E::requestPaint, "lirvexRequestPaint"},
        {E::resetRichContent, "lirvexResetRichContent"},
        {E::resolveTaskMutation, "lirvexResolveTaskMutation"},
        {E::revealHeading, "lirvexRevealHeading"},
        {E::scrollToLine, "lirvexScrollToLine"},
        {E::scrollToMappedPosition, "lirvexScrollToMappedPosition"},
        {E::scrollToSourcePosition, "lirvexScrollToSourcePosition"},
        {E::selectionReference, "lirvexSelectionReference"},
        {E::setAnnotationMarks, "lirvexSetAnnotationMarks"},
        {E::setTheme, "lirvexSetTheme"},
        {E::topmostLine, "lirvexTopmostLine"},
        {E::visibleContext, "lirvexVisibleContext"},
    }};
};

// "window." and the raw value: how scripts name the entry.
std::string globalName(CanvasBridgeEntry entry);

// JSON form: the raw value; any other text throws CanvasBridgeDecodingError (dataCorrupted).
void to_json(nlohmann::json& out, CanvasBridgeEntry entry);
void from_json(const nlohmann::json& in, CanvasBridgeEntry& entry);

// One annotation highlight for the page.
struct CanvasAnnotationMark {
    std::string id;
    std::int64_t line = 0;  // the source line the highlight belongs to
    std::string quote;

    // {"id", "line", "quote"}, the line as a number.
    CanvasBridgeValue value() const;

    friend bool operator==(const CanvasAnnotationMark& a, const CanvasAnnotationMark& b) {
        return a.line == b.line && detail::sameText(a.id, b.id) && detail::sameText(a.quote, b.quote);
    }
};

// Keyed form {"id", "line", "quote"}; decoding throws CanvasBridgeDecodingError.
void to_json(nlohmann::json& out, const CanvasAnnotationMark& mark);
void from_json(const nlohmann::json& in, CanvasAnnotationMark& mark);

namespace CanvasBridgeScript {

using Arguments = CanvasBridgeValue::Object;

// Fixed scripts and bodies, each built once per process.
const std::string& beginNativeManualScroll();  // does nothing when the page lacks the entry
const std::string& endNativeManualScroll();    // answers false when the page lacks the entry
const std::string& clearAnnotationMarks();
const std::string& selectionReference();
const std::string& visibleContext();
const std::string& topmostLine();
const std::string& captureVisualAnchorBody();  // argument "request"
const std::string& resolveTaskMutationBody();  // argument "resolution"
const std::string& rejectTaskMutationBody();   // argument "rejection"
const std::string& renderRichBody();           // argument "request"; awaits the page
const std::string& applyRichResultBody();      // arguments "id", "html"
const std::string& failRichResultBody();       // arguments "id", "message"
const std::string& applyDOMCommandBody();      // arguments "command", "payload"

// The JSON string literal of a text, quotation marks included, with "/" as "\/" and U+2028 and
// U+2029 escaped as well, so the literal means the same text wherever a script holds it. Text that
// is not UTF-8 gives the empty literal.
std::string stringLiteral(std::string_view text);

// Scripts with their values written in.
std::string setTheme(std::string_view css);  // does nothing when the page lacks the entry
std::string requestPaint(std::uint64_t generation);
std::string invalidateProgrammaticScrolls(std::uint64_t floor, std::uint64_t generation);
// Absent when a mark's text is not UTF-8.
std::optional<std::string> setAnnotationMarks(const std::vector<CanvasAnnotationMark>& marks);
// The block key and the segment identifier go in between single quotation marks, unescaped; the
// script is absent unless both are non-empty and made only of ASCII letters, digits, "-" and "_"
// (as the program's own keys and segment identifiers are). The baseline must be finite.
std::optional<std::string> scrollToMappedPosition(std::string_view blockKey, std::string_view segmentID,
                                                  std::int64_t domUTF16Offset, std::int64_t domUTF16Length,
                                                  std::uint32_t domDigest, double baseline, std::uint64_t request);
std::string scrollToSourcePosition(std::int64_t blockLine, std::int64_t utf16Offset, std::int64_t utf16Length,
                                   double baseline, std::uint64_t request);
std::string revealHeading(std::string_view heading, bool exactOnly);
std::string rectsForLines(std::int64_t start, std::int64_t end);
// The page's scroll call, then the caller's own fragment (code, not data), then the answer.
std::string scrollToLineBody(std::string_view paintBarrier);

// Argument maps, keyed by exactly the names their bodies use.
Arguments scrollToLineArguments(std::int64_t line, double verticalOffset);  // line raised to at least 1
Arguments captureVisualAnchorArguments(std::uint64_t webContentEpoch, std::uint64_t renderToken,
                                       std::uint64_t observationRequestID);
// "checked" is what the page's checkbox shows afterwards: the requested state, or its opposite
// when the mutation is rolled back.
Arguments resolveTaskMutationArguments(const CanvasBridgeVersionGate& versionGate, std::string_view anchorKey,
                                       std::int64_t line, bool checked, std::uint64_t renderToken, bool rollback);
// "checked" is always the opposite of the requested state.
Arguments rejectTaskMutationArguments(const CanvasBridgeVersionGate& versionGate, std::string_view anchorKey,
                                      std::int64_t line, bool checked);
Arguments renderRichArguments(const CanvasRichContentRequest& request);
Arguments applyRichResultArguments(std::string_view id, std::string_view html);
Arguments failRichResultArguments(std::string_view id, std::string_view message);

// The text of a double inside a script: the shortest text that reads back to the same value,
// always with a decimal point ("12.0") or, below 1e-4 and above 2^54, with an exponent ("1e-05").
std::string doubleText(double value);

}  // namespace CanvasBridgeScript
}  // namespace lirvex

template <>
struct std::hash<lirvex::CanvasAnnotationMark> {
    std::size_t operator()(const lirvex::CanvasAnnotationMark& m) const {
        return lirvex::ValueHasher().add(m.id).add(m.line).add(m.quote).value();
    }
};
