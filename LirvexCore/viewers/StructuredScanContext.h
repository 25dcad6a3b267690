#pragma once

// Private to the viewers: the state one structured-text scan carries (the text, its line starts,
// the caller's predicate, the outline builder and the diagnostics) and the per-format scans that
// fill it. Each call makes its own context; nothing outlives the call but the result.

#include "LirvexCore/viewers/StructuredTextScanFrame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::structured_scan {

inline constexpr std::int64_t strideMask = StructuredTextBudget::cancellationStride - 1;
static_assert((StructuredTextBudget::cancellationStride & strideMask) == 0, "the stride is a power of two");

inline bool isJSONWhitespace(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\r';
}

struct Context {
    std::u16string_view text;
    const std::vector<std::int64_t>& lineStarts;
    const StructuredTextCancellation& isCancelled;
    StructuredTextOutlineBuilder outline;
    StructuredTextDiagnosticLog log;

    std::int64_t length() const { return static_cast<std::int64_t>(text.size()); }
    char16_t at(std::int64_t offset) const { return text[static_cast<std::size_t>(offset)]; }

    void poll() const {
        if (isCancelled && isCancelled()) throw CancellationError();
    }
    // Asks the predicate when `position` falls on the stride.
    void pollAt(std::int64_t position) const {
        if ((position & strideMask) == 0) poll();
    }
    // Asks it once for each position on the stride in (from, to]: what stepping from `from` to
    // `to` one unit at a time with `pollAt` would ask.
    void pollPassing(std::int64_t from, std::int64_t to) const {
        for (std::int64_t at = (from | strideMask) + 1; at <= to; at += StructuredTextBudget::cancellationStride) poll();
    }

    std::int64_t lineOf(std::int64_t offset) const {
        return StructuredTextLocation::lineAndColumn(offset, lineStarts).first;
    }
    bool outlineFull() const {
        return static_cast<std::int64_t>(outline.drafts.size()) >= StructuredTextBudget::maximumOutlineItems;
    }
    // Drafts an entry at `offset`; once the budget is spent, flags the builder without looking up
    // the line, which large documents would otherwise pay for every key past the budget.
    std::optional<std::int64_t> draftAt(std::u16string_view title, std::int64_t offset, std::optional<std::int64_t> parent) {
        if (outlineFull()) {
            outline.wasTruncated = true;
            return std::nullopt;
        }
        return outline.draft(title, lineOf(offset), offset, parent);
    }
    // [start, end) without whitespace (space, tab, CR, LF) at either end, asking the predicate at
    // the stride as it goes.
    NSRange trimmed(std::int64_t start, std::int64_t end) const {
        while (start < end && isJSONWhitespace(at(start))) {
            pollAt(start);
            ++start;
        }
        while (end > start && isJSONWhitespace(at(end - 1))) {
            pollAt(end - 1);
            --end;
        }
        return {start, end - start};
    }
    void error(NSRange range, std::string message) {
        log.record(StructuredTextDiagnosticSeverity::error, range, std::move(message), lineStarts);
    }
    void warning(NSRange range, std::string message) {
        log.record(StructuredTextDiagnosticSeverity::warning, range, std::move(message), lineStarts);
    }

    StructuredTextScanResult result() const {
        return {outline.buildTree(), log.diagnostics, outline.wasTruncated, log.wasTruncated};
    }
};

inline bool isASCIILetter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }
inline bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }
inline bool isHexDigit(char16_t unit) {
    return isDigit(unit) || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
}
inline char16_t asciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit; }
// XML names here are loose on purpose: any run of these, whatever its first unit.
inline bool isXMLNameUnit(char16_t unit) {
    return isASCIILetter(unit) || isDigit(unit) || unit == u'-' || unit == u'.' || unit == u':' || unit == u'_' ||
           unit >= 0x80;
}

void scanJSON(Context& context);
void scanJSONLines(Context& context);
void scanXML(Context& context);
void scanYAML(Context& context);
void scanTOML(Context& context);

}  // namespace lirvex::structured_scan
