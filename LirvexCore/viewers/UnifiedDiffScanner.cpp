/*
 * Recognizes unified and git-style diffs in UTF-16 text, builds an outline of files and hunks with
 * hunk regions, and later uses those regions to style lines within a requested range.
 * UnifiedDiffBuilder reads the text one line at a time through lineAt. Each line goes to process,
 * which tracks the open hunk, a held '---' line and an opaque section, and collects file and hunk
 * drafts. Any budget breach or inconsistent hunk body drops all gathered data and returns a
 * fallback carrying a reason. styledRanges needs a recognized result for text of the same length,
 * and cancellation is raised as a thrown CancellationError.
 */
#include "LirvexCore/viewers/UnifiedDiffScanner.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/viewers/StructuredScanContext.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <algorithm>
#include <array>
#include <optional>

namespace lirvex {

namespace {

using namespace UnifiedDiffScanner;
using structured_scan::isDigit;

// A body line equal to this marker is accepted inside or right after a hunk without using a count
// or closing the hunk.
constexpr std::u16string_view noNewlineMarker = u"\\ No newline at end of file";

// Lines with any of these prefixes get the header style only when they fall outside every hunk
// region.
constexpr std::array<std::u16string_view, 18> headerPrefixes{
    u"diff --git ", u"diff --combined ", u"diff --cc ", u"--- ", u"+++ ", u"index ", u"new file mode ",
    u"deleted file mode ", u"old mode ", u"new mode ", u"similarity index ", u"dissimilarity index ",
    u"rename from ", u"rename to ", u"copy from ", u"copy to ", u"Binary files ", u"GIT binary patch",
};

// An empty callback means the work is never cancelled; a true answer unwinds the whole scan or
// styling pass by exception.
void pollDiff(const UnifiedDiffCancellation& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// content excludes the line terminator and full includes it; number is 1-based during a scan and 0
// when styling, where it goes unused.
struct DiffLine {
    NSRange content;
    NSRange full;
    std::int64_t number = 0;
};

// The line starting at `start` (< text length), or nothing when its content is over the budget.
std::optional<DiffLine> lineAt(std::u16string_view text, std::int64_t start, std::int64_t number,
                               const UnifiedDiffCancellation& isCancelled) {
    const auto length = static_cast<std::int64_t>(text.size());
    const char16_t* units = text.data();
    // The search stops one unit past the budget, where the line is known to be over it. The
    // predicate is asked once for every stride of the line's content passed.
    const std::int64_t end = unit_search::findFirstOf(units, start, std::min(length, start + maximumLineUTF16 + 1), u'\n', u'\r');
    // With a stride of S, a line whose break sits 2S+5 units after start is polled twice, at
    // start+S and start+2S.
    for (std::int64_t passed = start + cancellationStride; passed <= end; passed += cancellationStride) pollDiff(isCancelled);
    if (end - start > maximumLineUTF16) return std::nullopt;
    std::int64_t next = end;
    // CRLF is consumed as one terminator and a lone CR or LF as one unit; on a last line with no
    // break, full ends where content ends.
    if (end < length) next = (units[end] == u'\r' && end + 1 < length && units[end + 1] == u'\n') ? end + 2 : end + 1;
    return DiffLine{{start, end - start}, {start, next - start}, number};
}

// Counts every non-continuation byte once and a four-byte lead (0xF0 and up) twice for its
// surrogate pair, so a two-byte 'é' counts 1 and a four-byte emoji counts 2.
std::int64_t titleUTF16Length(std::string_view utf8) {
    std::int64_t count = 0;
    for (const char byte : utf8) {
        const auto b = static_cast<unsigned char>(byte);
        if ((b & 0xC0) != 0x80) count += b >= 0xF0 ? 2 : 1;
    }
    return count;
}

// A longer title keeps its first maximum-minus-one units plus an ellipsis, so the cut title is
// exactly maximumOutlineTitleUTF16 units.
std::string cutTitle(std::u16string_view title) {
    if (static_cast<std::int64_t>(title.size()) <= maximumOutlineTitleUTF16) return Unicode::toUTF8(title);
    std::u16string cut(title.substr(0, static_cast<std::size_t>(maximumOutlineTitleUTF16 - 1)));
    cut += u"…";
    return Unicode::toUTF8(cut);
}

std::u16string_view withoutSidePrefix(std::u16string_view path) {
    if (path.starts_with(u"a/") || path.starts_with(u"b/")) path.remove_prefix(2);
    return path;
}

// Prefers the text after the last ' b/', so 'diff --git a/x.c b/x.c' gives 'x.c'; otherwise it
// takes the last space-separated word with any a/ or b/ removed. A line ending in a space gets the
// fixed placeholder title.
std::u16string diffHeaderTitle(std::u16string_view line) {
    const std::size_t b = line.rfind(u" b/");
    std::optional<std::u16string_view> candidate;
    if (b != std::u16string_view::npos && b + 3 < line.size()) {
        candidate = line.substr(b + 3);
    } else {
        const std::size_t space = line.rfind(u' ');
        if (space != std::u16string_view::npos && space + 1 < line.size()) candidate = line.substr(space + 1);
    }
    if (!candidate) return u"差异文件";
    return std::u16string(withoutSidePrefix(*candidate));
}

// Drops the four-unit '--- ' or '+++ ' prefix and everything from the first tab, such as a
// timestamp.
std::u16string_view headerPath(std::u16string_view line) {
    std::u16string_view path = line.substr(4);
    const std::size_t tab = path.find(u'\t');
    return tab == std::u16string_view::npos ? path : path.substr(0, tab);
}

// A deleted file has '+++ /dev/null', so its title comes from the old path instead.
std::u16string pairTitle(std::u16string_view oldLine, std::u16string_view newLine) {
    const std::u16string_view newPath = headerPath(newLine);
    const std::u16string_view path = withoutSidePrefix(newPath == u"/dev/null" ? headerPath(oldLine) : newPath);
    return path.empty() ? std::u16string(u"差异文件") : std::u16string(path);
}

// Both default to 1 because an omitted count in a hunk header means one line.
struct HunkCounts {
    std::int64_t oldCount = 1;
    std::int64_t newCount = 1;
};

// "@@ -a[,b] +c[,d] @@" followed by the end or a space. A start that overflows fails the parse;
// a count that overflows or a comma without digits gives -1, which no body can complete.
std::optional<HunkCounts> parseHunkHeader(std::u16string_view line) {
    // at is a cursor shared by the lambdas below; each advances it only past what it matched.
    std::size_t at = 0;
    const auto literal = [&](std::u16string_view expected) {
        if (line.substr(at, expected.size()) != expected) return false;
        at += expected.size();
        return true;
    };
    // digits keeps scanning after an overflow so the cursor still lands past the whole number; it
    // fails only when no digit is present.
    const auto digits = [&](bool& overflowed) -> std::optional<std::int64_t> {
        const std::size_t begin = at;
        std::int64_t value = 0;
        overflowed = false;
        while (at < line.size() && isDigit(line[at])) {
            if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
                __builtin_add_overflow(value, std::int64_t{line[at] - u'0'}, &value)) {
                overflowed = true;
            }
            ++at;
        }
        if (at == begin) return std::nullopt;
        return value;
    };
    const auto count = [&]() -> std::int64_t {
        if (at >= line.size() || line[at] != u',') return 1;
        ++at;
        bool overflowed = false;
        const std::optional<std::int64_t> value = digits(overflowed);
        return !value || overflowed ? -1 : *value;
    };
    // '@@ -12,3 +12,4 @@ f()' gives 3 and 4, '@@ -1 +1 @@' gives 1 and 1, and '@@ -0,0 +1 @@'
    // gives 0 and 1.
    HunkCounts counts;
    bool overflowed = false;
    if (!literal(u"@@ -") || !digits(overflowed) || overflowed) return std::nullopt;
    counts.oldCount = count();
    if (!literal(u" +") || !digits(overflowed) || overflowed) return std::nullopt;
    counts.newCount = count();
    if (!literal(u" @@")) return std::nullopt;
    // Only the line end or a space may follow the closing '@@', so '@@ -1 +1 @@x' is rejected.
    if (at < line.size() && line[at] != u' ') return std::nullopt;
    return counts;
}

// proceed moves on to the next line; the other two end the scan with the fallback reason of the
// same name.
enum class Answer { proceed, malformed, scanBudgetExceeded };

class UnifiedDiffBuilder {
public:
    // isCancelled is held by reference, so it must outlive the builder; UnifiedDiffScanner::scan
    // creates and uses the builder within a single expression.
    UnifiedDiffBuilder(std::u16string_view text, const UnifiedDiffCancellation& isCancelled)
        : source_(text), isCancelled_(isCancelled) {}

    UnifiedDiffScanResult scan() {
        const auto length = static_cast<std::int64_t>(source_.size());
        if (length == 0) return {};
        if (length > maximumUTF16Length) return fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);
        std::int64_t start = 0;
        std::int64_t number = 0;
        while (start < length) {
            ++number;
            // number is the 1-based index of the line about to be read, so the line cap is checked
            // before reading it.
            if (number > maximumScannedLines) return fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);
            const std::optional<DiffLine> line = lineAt(source_, start, number, isCancelled_);
            if (!line) return fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);
            switch (process(*line)) {
                case Answer::proceed: break;
                case Answer::malformed: return fallback(UnifiedDiffFallbackReason::malformed);
                case Answer::scanBudgetExceeded: return fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);
            }
            start = line->full.upperBound();
        }
        // A hunk still open at the end must have used up both counts; it is then closed at the
        // text end, so its body covers the trailing lines.
        if (hunk_) {
            if (hunk_->oldRemaining > 0 || hunk_->newRemaining > 0) return fallback(UnifiedDiffFallbackReason::malformed);
            closeHunk(length);
        }
        pollDiff(isCancelled_);
        // recognized_ is set only by a diff header, a '---'/'+++' pair, or an opaque section
        // inside a file, so plain text with stray '@@ ' lines ends here.
        if (!recognized_) return fallback(UnifiedDiffFallbackReason::unrecognized);
        UnifiedDiffScanResult result = build();
        // The byte budget is checked on the finished result, so only titles actually kept in the
        // outline count.
        if (result.retainedByteEstimate() > maximumDerivedBytes) return fallback(UnifiedDiffFallbackReason::scanBudgetExceeded);
        return result;
    }

private:
    // The remaining counts are the old-side and new-side lines the hunk body still owes.
    struct HunkDraft {
        NSRange headerRange;
        std::int64_t oldRemaining = 0;
        std::int64_t newRemaining = 0;
    };
    struct HunkEntry {
        std::string title;
        std::int64_t line = 0;
        std::int64_t location = 0;
    };
    // startedByDiffHeader and hasPathPair let the first '---'/'+++' pair after a diff header
    // rename that file instead of opening another.
    struct FileDraft {
        std::string title;
        std::int64_t line = 0;
        std::int64_t utf16Location = 0;
        bool startedByDiffHeader = false;
        bool hasPathPair = false;
        std::vector<HunkEntry> hunks;
    };

    // A fallback keeps only the reason and the text length and drops everything gathered so far.
    UnifiedDiffScanResult fallback(UnifiedDiffFallbackReason reason) const {
        UnifiedDiffScanResult result;
        result.recognition = UnifiedDiffRecognition::fallback(reason);
        result.utf16Length = static_cast<std::int64_t>(source_.size());
        return result;
    }

    std::u16string_view content(const DiffLine& line) const {
        return source_.substr(static_cast<std::size_t>(line.content.location), static_cast<std::size_t>(line.content.length));
    }

    // The body runs from just after the header line to position, the start of the line that closed
    // the hunk or the text end, with its length clamped at zero.
    void closeHunk(std::int64_t position) {
        const std::int64_t bodyStart = hunk_->headerRange.upperBound();
        hunkRegions_.push_back({hunk_->headerRange, {bodyStart, std::max<std::int64_t>(position - bodyStart, 0)}});
        hunk_.reset();
    }

    // Refusing once maximumSemanticRegions files exist makes process report a budget breach;
    // otherwise the new file receives later hunks.
    bool startFile(std::u16string_view title, const DiffLine& line, bool startedByDiffHeader) {
        if (static_cast<std::int64_t>(files_.size()) >= maximumSemanticRegions) return false;
        files_.push_back({cutTitle(title), line.number, line.full.location, startedByDiffHeader, false, {}});
        currentFile_ = files_.size() - 1;
        return true;
    }

    Answer process(const DiffLine& line) {
        pollDiff(isCancelled_);
        const std::u16string_view text = content(line);
        // While counts are owed, every line must be a body line. After '@@ -1,2 +1,2 @@', ' a'
        // leaves 1/1, '-b' leaves 0/1 and '+c' leaves 0/0; an empty line or any other first
        // character is malformed.
        if (hunk_ && (hunk_->oldRemaining > 0 || hunk_->newRemaining > 0)) {
            if (text == noNewlineMarker) return Answer::proceed;
            if (text.empty()) return Answer::malformed;
            switch (text[0]) {
                case u'-':
                    if (hunk_->oldRemaining < 1) return Answer::malformed;
                    --hunk_->oldRemaining;
                    return Answer::proceed;
                case u'+':
                    if (hunk_->newRemaining < 1) return Answer::malformed;
                    --hunk_->newRemaining;
                    return Answer::proceed;
                case u' ':
                    if (hunk_->oldRemaining < 1 || hunk_->newRemaining < 1) return Answer::malformed;
                    --hunk_->oldRemaining;
                    --hunk_->newRemaining;
                    return Answer::proceed;
                default: return Answer::malformed;
            }
        }
        // Once both counts reach zero, the hunk stays open until the next line that is not the
        // no-newline marker, and that line's start closes it.
        if (hunk_) {
            if (text == noNewlineMarker) return Answer::proceed;
            closeHunk(line.full.location);
        }
        // A diff header ends any opaque section and drops a held '---' line before opening a file
        // titled from its paths.
        if (text.starts_with(u"diff --git ") || text.starts_with(u"diff --combined ") || text.starts_with(u"diff --cc ")) {
            pendingOldHeader_.reset();
            isOpaqueSection_ = false;
            recognized_ = true;
            return startFile(diffHeaderTitle(text), line, true) ? Answer::proceed : Answer::scanBudgetExceeded;
        }
        // Inside a binary patch or combined diff, every line up to the next diff header is
        // skipped.
        if (isOpaqueSection_) return Answer::proceed;
        // These sections are not parsed. Inside a file they open an opaque section; outside a file
        // they are malformed after recognition and ignored as plain text before it.
        if (text.starts_with(u"GIT binary patch") || text.starts_with(u"@@@ ")) {
            if (currentFile_) {
                isOpaqueSection_ = true;
                recognized_ = true;
                return Answer::proceed;
            }
            return recognized_ ? Answer::malformed : Answer::proceed;
        }
        // The held '---' pairs only with the very next line; if that line is not '+++ ', the hold
        // is dropped and the line is handled below, so a second '---' becomes the new hold.
        if (pendingOldHeader_) {
            const DiffLine oldLine = *pendingOldHeader_;
            pendingOldHeader_.reset();
            if (text.starts_with(u"+++ ")) {
                recognized_ = true;
                const std::u16string title = pairTitle(content(oldLine), text);
                // Only the first pair after a diff header retitles that file; any other pair opens
                // a new file starting at the '---' line.
                if (currentFile_ && files_[*currentFile_].startedByDiffHeader && !files_[*currentFile_].hasPathPair) {
                    files_[*currentFile_].title = Unicode::toUTF8(title);
                    files_[*currentFile_].hasPathPair = true;
                    return Answer::proceed;
                }
                return startFile(title, oldLine, false) ? Answer::proceed : Answer::scanBudgetExceeded;
            }
        }
        if (text.starts_with(u"--- ")) {
            pendingOldHeader_ = line;
            return Answer::proceed;
        }
        if (text.starts_with(u"@@ ")) {
            // A hunk header is parsed only once a file is open; a parse failure is malformed after
            // recognition and ignored before it.
            const std::optional<HunkCounts> counts = currentFile_ ? parseHunkHeader(text) : std::nullopt;
            if (!counts) return recognized_ ? Answer::malformed : Answer::proceed;
            if (hunkCount_ >= maximumSemanticRegions) return Answer::scanBudgetExceeded;
            ++hunkCount_;
            files_[*currentFile_].hunks.push_back({cutTitle(text), line.number, line.full.location});
            hunk_ = HunkDraft{line.full, counts->oldCount, counts->newCount};
            return Answer::proceed;
        }
        // Anything else starting with '@@', such as '@@-1', is malformed once a diff is
        // recognized.
        if (text.starts_with(u"@@")) return recognized_ ? Answer::malformed : Answer::proceed;
        return Answer::proceed;
    }

    // Files and hunks draw, in file order, on one shared budget of maximumOutlineItems, one item
    // each. With a budget of 3 and one file of 3 hunks, the file and its first two hunks are kept
    // and the outline is marked truncated. Titles are moved out of the drafts, so build is meant
    // to run once.
    UnifiedDiffScanResult build() {
        UnifiedDiffScanResult result;
        result.recognition = UnifiedDiffRecognition::recognized();
        result.utf16Length = static_cast<std::int64_t>(source_.size());
        std::int64_t budget = maximumOutlineItems;
        bool truncated = false;
        for (FileDraft& file : files_) {
            if (budget <= 0) {
                truncated = true;
                break;
            }
            --budget;
            UnifiedDiffOutlineItem item{UnifiedDiffOutlineKind::file, std::move(file.title), file.line, file.utf16Location, {}};
            for (HunkEntry& hunk : file.hunks) {
                if (budget <= 0) {
                    truncated = true;
                    break;
                }
                --budget;
                item.children.push_back({UnifiedDiffOutlineKind::hunk, std::move(hunk.title), hunk.line, hunk.location, {}});
            }
            result.outline.push_back(std::move(item));
            if (truncated) break;
        }
        result.outlineWasTruncated =
            truncated || static_cast<std::int64_t>(files_.size()) + hunkCount_ > maximumOutlineItems;
        // Regions are handed over in scan order, which the binary search in styledRanges depends
        // on.
        result.hunks = std::move(hunkRegions_);
        return result;
    }

    std::u16string_view source_;
    const UnifiedDiffCancellation& isCancelled_;
    bool recognized_ = false;
    std::vector<FileDraft> files_;
    std::vector<UnifiedDiffHunkRegion> hunkRegions_;
    std::int64_t hunkCount_ = 0;
    // An index is kept rather than a pointer because files_ grows and may reallocate.
    std::optional<std::size_t> currentFile_;
    std::optional<HunkDraft> hunk_;
    // Holds a '---' line until the next line shows whether it starts a path pair.
    std::optional<DiffLine> pendingOldHeader_;
    bool isOpaqueSection_ = false;
};

}  // namespace

// Gives 32 bytes per hunk region and, for each outline item, 96 bytes plus two per UTF-16 unit of
// its title. One file 'a.c' with one hunk titled '@@ -1 +1 @@' and one region gives 32 + (6 + 96)
// + (22 + 96) = 252.
std::int64_t UnifiedDiffScanResult::retainedByteEstimate() const {
    std::int64_t bytes = 32 * static_cast<std::int64_t>(hunks.size());
    for (const UnifiedDiffOutlineItem& file : outline) {
        bytes += 2 * titleUTF16Length(file.title) + 96;
        for (const UnifiedDiffOutlineItem& child : file.children) bytes += 2 * titleUTF16Length(child.title) + 96;
    }
    return bytes;
}

UnifiedDiffScanResult UnifiedDiffScanner::scan(std::u16string_view text, const UnifiedDiffCancellation& isCancelled) {
    return UnifiedDiffBuilder(text, isCancelled).scan();
}

std::vector<UnifiedDiffStyledRange> UnifiedDiffScanner::styledRanges(NSRange range, std::u16string_view text,
                                                                     const UnifiedDiffScanResult& scan,
                                                                     const UnifiedDiffCancellation& isCancelled) {
    std::vector<UnifiedDiffStyledRange> styled;
    const auto length = static_cast<std::int64_t>(text.size());
    if (!(scan.recognition == UnifiedDiffRecognition::recognized()) || length != scan.utf16Length) return styled;
    const std::int64_t start = std::max<std::int64_t>(range.location, 0);
    const std::int64_t end = std::min(range.upperBound(), length);
    if (start >= end) return styled;
    // The line of `start`: an LF right after a CR ends the line before it.
    std::int64_t lineStart = start;
    // In 'x\r\ny' with start 2, the LF belongs to the line 'x', so the walk starts from the CR at
    // 1 and finds the line start at 0.
    if (text[static_cast<std::size_t>(lineStart)] == u'\n' && lineStart > 0 && text[static_cast<std::size_t>(lineStart - 1)] == u'\r') {
        --lineStart;
    }
    for (std::int64_t steps = 1; lineStart > 0; ++steps) {
        const char16_t before = text[static_cast<std::size_t>(lineStart - 1)];
        if (before == u'\n' || before == u'\r') break;
        // If the line start lies farther back than the line budget, no ranges are returned at all
        // and the walk stops.
        if (start - (lineStart - 1) > maximumLineUTF16) return {};
        --lineStart;
        if (steps % cancellationStride == 0) pollDiff(isCancelled);
    }
    for (std::int64_t at = lineStart; at < end && at < length;) {
        if (static_cast<std::int64_t>(styled.size()) >= maximumStyledLines) break;
        pollDiff(isCancelled);
        const std::optional<DiffLine> line = lineAt(text, at, 0, isCancelled);
        // A recognized scan rejected every over-long line, so a missing line here is reported as
        // an internal error rather than as a fallback.
        if (!line) throw UnifiedDiffInternalError();
        const std::u16string_view content = text.substr(static_cast<std::size_t>(line->content.location),
                                                        static_cast<std::size_t>(line->content.length));
        std::optional<UnifiedDiffStyle> style;
        if (content == noNewlineMarker) {
            style = UnifiedDiffStyle::noNewlineMarker;
        } else {
            // upper_bound finds the first region whose header starts after at. The region before
            // it is the last header at or before at, and it applies only while at is still inside
            // that region's body.
            const auto after = std::upper_bound(scan.hunks.begin(), scan.hunks.end(), at,
                                                [](std::int64_t position, const UnifiedDiffHunkRegion& region) {
                                                    return position < region.headerRange.location;
                                                });
            const UnifiedDiffHunkRegion* region = nullptr;
            if (after != scan.hunks.begin() && at < std::prev(after)->bodyRange.upperBound()) region = &*std::prev(after);
            if (region) {
                // Header lines take the hunk style; body lines take context, addition or deletion
                // from their first character, and any other body line stays unstyled.
                if (at < region->headerRange.upperBound()) {
                    style = UnifiedDiffStyle::hunk;
                } else if (at >= region->bodyRange.location && !content.empty()) {
                    if (content[0] == u' ') style = UnifiedDiffStyle::context;
                    if (content[0] == u'+') style = UnifiedDiffStyle::addition;
                    if (content[0] == u'-') style = UnifiedDiffStyle::deletion;
                }
            } else if (content.starts_with(u"@@@ ")) {
                style = UnifiedDiffStyle::hunk;
            } else if (std::any_of(headerPrefixes.begin(), headerPrefixes.end(),
                                   [&](std::u16string_view prefix) { return content.starts_with(prefix); })) {
                style = UnifiedDiffStyle::header;
            }
        }
        if (style) {
            // Each range covers the line with its terminator, clipped to the requested span, so
            // the first and last lines may be partial.
            const std::int64_t from = std::max(line->full.location, start);
            const std::int64_t to = std::min(line->full.upperBound(), end);
            if (to > from) styled.push_back({{from, to - from}, *style});
        }
        at = line->full.upperBound();
    }
    return styled;
}

}  // namespace lirvex
