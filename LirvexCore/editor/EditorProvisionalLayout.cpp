/*
 * Guesses the Markdown block form of the line under an edit from its text alone, and reads a
 * semantic snapshot's per-line block kinds as the authority over that guess. `evaluate` finds the
 * line around the edit, bounded by maximumParagraphUTF16Length units in each direction, classifies
 * it with `lineForm`, and counts every unit read in `inspected`. The authority maps a location to
 * its line's kinds, from which it derives the entering state fed to `evaluate` and the forms it
 * trusts over the text. The signatures turn committed and provisional forms into distinct layout
 * keys.
 */
#include "LirvexCore/editor/EditorProvisionalLayout.h"

#include <algorithm>
#include <utility>

namespace lirvex {

namespace {

using Form = EditorProvisionalLineForm;
using Predictor = EditorProvisionalLayoutPredictor;

// Line feed, carriage return, next line, line separator and paragraph separator all end a line.
bool isLineTerminator(char16_t unit) {
    return unit == u'\n' || unit == u'\r' || unit == 0x0085 || unit == 0x2028 || unit == 0x2029;
}
bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }
bool isSpaceOrTab(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// Reads the units of [start, end) of a text, counting each read.
class LineReader {
public:
    LineReader(std::u16string_view text, std::int64_t start, std::int64_t end, std::int64_t& inspected)
        : text_(text), start_(start), end_(end), inspected_(inspected) {}

    bool has(std::int64_t offset) const { return start_ + offset < end_; }
    // No bounds check here: callers test `has` first.
    char16_t at(std::int64_t offset) {
        ++inspected_;
        return text_[static_cast<std::size_t>(start_ + offset)];
    }
    // The offset after up to three leading spaces; none when the range ends inside them.
    std::optional<std::int64_t> afterIndent() {
        std::int64_t i = 0;
        while (i < 3 && has(i) && at(i) == u' ') ++i;
        if (!has(i)) return std::nullopt;
        return i;
    }

private:
    std::u16string_view text_;
    std::int64_t start_;
    std::int64_t end_;
    std::int64_t& inspected_;
};

// A rule or setext underline: only spaces and dashes, at least three dashes.
bool isDashRule(LineReader& line, std::int64_t i) {
    std::int64_t dashes = 0;
    // Reads to the range end: "- - -" holds three dashes and passes, "--" fails, and a range
    // ending at i passes nothing.
    for (; line.has(i); ++i) {
        const char16_t unit = line.at(i);
        if (unit == u'-') {
            ++dashes;
        } else if (unit != u' ') {
            return false;
        }
    }
    return dashes >= 3;
}

std::optional<Form> quoteForm(LineReader& line, std::int64_t i) {
    std::int64_t markers = 0;
    // Each '>' may take one following space, so "> > x" counts two markers; four or more give no
    // form and the caller goes on to the heading test.
    while (line.has(i) && line.at(i) == u'>') {
        ++markers;
        ++i;
        if (line.has(i) && line.at(i) == u' ') ++i;
    }
    if (markers >= 1 && markers <= 3) return Form::blockQuote(markers);
    return std::nullopt;
}

std::int64_t hashRun(LineReader& line, std::int64_t i) {
    std::int64_t count = 0;
    while (line.has(i + count) && line.at(i + count) == u'#') ++count;
    return count;
}

struct Paragraph {
    std::int64_t start = 0;
    std::int64_t contentEnd = 0;
    std::int64_t end = 0;
};

// The "paragraph" is one line: start follows the previous terminator, contentEnd is at the next
// one and end is past it.
std::optional<Paragraph> paragraphAround(std::u16string_view text, std::int64_t location, std::int64_t& inspected) {
    const auto length = static_cast<std::int64_t>(text.size());
    const std::int64_t limit = Predictor::maximumParagraphUTF16Length;
    location = std::clamp<std::int64_t>(location, 0, length);
    auto read = [&](std::int64_t offset) {
        ++inspected;
        return text[static_cast<std::size_t>(offset)];
    };

    std::int64_t start = location;
    std::int64_t walked = 0;
    while (start > 0 && walked < limit && !isLineTerminator(read(start - 1))) {
        --start;
        ++walked;
    }
    // Having walked the full limit without meeting a terminator or the text start means the line
    // is longer than the limit, so nothing is predicted.
    if (walked == limit && start > 0 && !isLineTerminator(read(start - 1))) return std::nullopt;

    for (std::int64_t offset = start; offset < length && offset - start < limit; ++offset) {
        const char16_t unit = read(offset);
        if (!isLineTerminator(unit)) continue;
        std::int64_t end = offset + 1;
        // CR LF is one break.
        if (unit == u'\r' && end < length && read(end) == u'\n') ++end;  // CR LF is one break
        return Paragraph{start, offset, end};
    }
    // No terminator within the limit: a line running past it is refused, otherwise it ends at the
    // text end with end equal to contentEnd.
    if (length - start > limit) return std::nullopt;
    return Paragraph{start, length, length};
}

// Without a reason to expect a form (a heading line, a continuation), only a line that starts like
// a heading, list, quote or fence is worth predicting.
bool startsLikeBlockMarker(LineReader& line) {
    const auto i = line.afterIndent();
    if (!i) return false;
    const char16_t unit = line.at(*i);
    if (unit == u'#') {
        const std::int64_t hashes = hashRun(line, *i);
        // Unlike `lineForm`, no space is required after the hashes, so "#abc" still counts; seven
        // or more do not.
        return hashes <= 6;
    }
    // Any digit counts, so "12. x", which `lineForm` calls body, is still worth predicting.
    return unit == u'*' || unit == u'+' || unit == u'-' || unit == u'>' || unit == u'`' || isDigit(unit);
}

}  // namespace

std::string EditorLayoutSignature::committed(std::int64_t headingLevel) {
    // Heading level 2 gives "block:2:0"; body is level 0.
    return "block:" + std::to_string(headingLevel) + ":0";
}

std::string EditorLayoutSignature::provisional(std::uint64_t revision, const EditorProvisionalLineForm& form) {
    // Revision 7 gives "provisional:7:3" for a level-3 heading and "provisional:7:quote2" for a
    // two-marker quote.
    std::string signature = "provisional:" + std::to_string(revision);
    switch (form.kind) {
        case Form::Case::heading: return signature + ":" + std::to_string(form.count);
        case Form::Case::blockQuote: return signature + ":quote" + std::to_string(form.count);
        case Form::Case::body: return signature + ":0";
        case Form::Case::bulletList: return signature + ":list";
        case Form::Case::orderedList: return signature + ":ordered";
        case Form::Case::fencedCodeOpen: return signature + ":fence";
    }
    // Reached only for a kind outside the listed cases.
    return signature;
}

EditorProvisionalLineForm EditorProvisionalLayoutPredictor::lineForm(std::u16string_view text, NSRange range,
                                                                     std::int64_t& inspected) {
    const auto length = static_cast<std::int64_t>(text.size());
    // The range cut to the text, without overflowing on outlandish values.
    const std::int64_t start = std::clamp<std::int64_t>(range.location, 0, length);
    std::int64_t reach = 0;
    // Location -5 with length 8 on ten units gives start 0 and end 3; location 4 with length 100
    // gives end 10; a negative length gives an empty range.
    if (range.location >= 0) {
        reach = std::min(range.length, length - start);
    } else if (range.length > 0) {
        reach = std::clamp<std::int64_t>(range.location + range.length, 0, length);
    }
    const std::int64_t end = start + std::max<std::int64_t>(0, reach);
    LineReader line(text, start, end, inspected);
    const auto indent = line.afterIndent();
    // An empty line, or one holding only indent, is body.
    if (!indent) return Form::of(Form::Case::body);
    const std::int64_t i = *indent;

    // Tested before the bullet case so "- - -" and a "---" underline are body, not lists.
    if (isDashRule(line, i)) return Form::of(Form::Case::body);
    const char16_t first = line.at(i);
    // The marker needs a space or tab after it: "-x" is body.
    if ((first == u'-' || first == u'*' || first == u'+') && line.has(i + 1) && isSpaceOrTab(line.at(i + 1))) {
        return Form::of(Form::Case::bulletList);
    }
    // Only one digit is read: "1. x" is ordered, while in "12. x" the delimiter position holds
    // '2', so it falls through.
    if (isDigit(first) && line.has(i + 2)) {
        const char16_t delimiter = line.at(i + 1);
        if ((delimiter == u'.' || delimiter == u')') && isSpaceOrTab(line.at(i + 2))) return Form::of(Form::Case::orderedList);
    }
    if (auto quote = quoteForm(line, i)) return *quote;
    const std::int64_t hashes = hashRun(line, i);
    // One to six hashes followed by a space, a tab or the range end: "#x" and "#######" are body.
    if (hashes >= 1 && hashes <= 6 && (!line.has(i + hashes) || isSpaceOrTab(line.at(i + hashes)))) {
        return Form::heading(hashes);
    }
    return Form::of(Form::Case::body);
}

std::optional<EditorProvisionalLayoutPredictor::Evaluation> EditorProvisionalLayoutPredictor::evaluate(
    std::u16string_view text, NSRange editedRange, const EnteringState& enteringState, bool permitsContinuation) {
    const auto length = static_cast<std::int64_t>(text.size());
    // Nothing is predicted inside a code block, or for a range not lying wholly in the text.
    if (editedRange.location < 0 || enteringState.isInsideCodeBlock) return std::nullopt;
    if (editedRange.length < 0 || editedRange.location > length || editedRange.length > length - editedRange.location) {
        return std::nullopt;
    }
    std::int64_t inspected = 0;
    const auto paragraph = paragraphAround(text, editedRange.location, inspected);
    if (!paragraph) return std::nullopt;

    const bool hasContext = enteringState.headingLevel > 0 || permitsContinuation;
    // Without context only edits in the line's first ten units are predicted: an edit at start +
    // 11 gives nothing.
    if (!hasContext && editedRange.location - paragraph->start > 10) return std::nullopt;

    const NSRange content{paragraph->start, paragraph->contentEnd - paragraph->start};
    const Form form = lineForm(text, content, inspected);
    if (!hasContext && form.kind == Form::Case::body) {
        LineReader line(text, content.location, content.upperBound(), inspected);
        if (!startsLikeBlockMarker(line)) return std::nullopt;
    }
    // The evaluated range includes the line's terminator.
    return Evaluation{NSRange{paragraph->start, paragraph->end - paragraph->start}, form, enteringState, inspected};
}

EditorProvisionalLayoutAuthority::EditorProvisionalLayoutAuthority(std::uint64_t revision,
                                                                   std::vector<MarkdownSemanticLine> lines)
    : revision_(revision), lines_(std::move(lines)) {}

const std::vector<MarkdownSemanticBlockKind>& EditorProvisionalLayoutAuthority::blockKinds(std::int64_t location) const {
    // Static so the reference returned for "no line" outlives the call.
    static const std::vector<MarkdownSemanticBlockKind> none;
    // The last line whose content starts at or before the location, if the location is not past
    // that line's content end (the end itself counts as inside).
    auto after = std::upper_bound(lines_.begin(), lines_.end(), location,
                                  [](std::int64_t value, const MarkdownSemanticLine& line) {
                                      return value < line.contentRange.location;
                                  });
    if (after == lines_.begin()) return none;
    const auto& line = *std::prev(after);
    if (location > line.contentRange.upperBound()) return none;
    return line.blockKinds;
}

EditorProvisionalLayoutPredictor::EnteringState EditorProvisionalLayoutAuthority::enteringState(std::int64_t location) const {
    const auto& kinds = blockKinds(location);
    Predictor::EnteringState state;
    state.authorityRevision = revision_;
    // Any code block kind sets the flag; the first heading kind found sets the level.
    for (const auto& kind : kinds) {
        if (kind.kind == MarkdownSemanticBlockKind::Case::codeBlock) state.isInsideCodeBlock = true;
        if (kind.kind == MarkdownSemanticBlockKind::Case::heading && state.headingLevel == 0) {
            state.headingLevel = kind.headingLevel;
        }
    }
    return state;
}

std::int64_t EditorProvisionalLayoutAuthority::authoritativeHeadingLevel(NSRange range) const {
    return enteringState(range.location).headingLevel;
}

EditorProvisionalLineForm EditorProvisionalLayoutAuthority::authoritativeLineForm(NSRange range,
                                                                                  std::u16string_view text) const {
    using Kind = MarkdownSemanticBlockKind::Case;
    const auto& kinds = blockKinds(range.location);
    auto holds = [&](Kind wanted) {
        return std::any_of(kinds.begin(), kinds.end(), [&](const auto& kind) { return kind.kind == wanted; });
    };
    for (const auto& kind : kinds) {
        // A heading in the snapshot wins whatever the text now shows.
        if (kind.kind == Kind::heading) return Form::heading(kind.headingLevel);
    }
    if (holds(Kind::thematicBreak)) return Form::of(Form::Case::body);
    std::int64_t inspected = 0;
    const Form computed = Predictor::lineForm(text, range, inspected);  // cuts the range to the text
    // A line the snapshot gives no kinds is body, whatever its text looks like.
    if (kinds.empty()) return Form::of(Form::Case::body);
    if (holds(Kind::listItem)) {
        // The snapshot knows the line is a list item even when its marker is being retyped.
        return computed.kind == Form::Case::orderedList ? computed : Form::of(Form::Case::bulletList);
    }
    // Inside a quote the text decides, so a retyped line can show as list, heading or body.
    if (holds(Kind::blockQuote)) return computed;
    return Form::of(Form::Case::body);
}

}  // namespace lirvex
