// Validating JSON and JSON Lines scans: one recursive descent over the UTF-16 units that builds no
// values, drafts an outline entry per object key and stops at the first grammar error with one
// diagnostic. The descent unwinds through `false` returns rather than exceptions, because a JSON
// Lines file may hold a great many broken records.

#include "LirvexCore/viewers/StructuredScanContext.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <algorithm>
#include <optional>
#include <string>

namespace lirvex::structured_scan {

namespace {

using Parent = std::optional<std::int64_t>;

// Walks one JSON value in [begin_, end_) of the context's text, moving `location_` only forward.
// Each grammar method starts at its first unit and leaves `location_` just past what it consumed.
// It returns false once fail has recorded the error, and every caller passes that false straight
// up.
class JSONStreamingScanner {
public:
    // `range` is either the whole text or one trimmed JSON Lines record. Outline drafting is
    // switched off for records.
    JSONStreamingScanner(Context& context, NSRange range, bool recordsOutline)
        : context_(context),
          units_(context.text.data()),
          begin_(range.location),
          end_(range.upperBound()),
          recordsOutline_(recordsOutline),
          location_(range.location) {}

    // One root value followed by nothing but whitespace.
    void scanRoot() {
        // skipWhitespace returns true unconditionally, so only value and the trailing-content test
        // can end the scan early.
        if (!skipWhitespace()) return;
        if (!value(std::nullopt, 0)) return;
        if (!skipWhitespace()) return;
        // Anything but whitespace after the root value, as in `1 2`, is one error at the first
        // extra unit.
        if (location_ != end_) fail(location_, "JSON 根值之后存在多余内容");
    }

private:
    // Records the one error of this document or record, clamped into the range; always false, so
    // callers can `return fail(…)`.
    bool fail(std::int64_t position, const char* message) {
        // Keeps the one-unit error range inside the scanned range. With begin_ 10 and end_ 20,
        // position 20 becomes 19. For an empty range, max keeps the upper bound at begin_.
        const std::int64_t clamped = std::clamp(position, begin_, std::max(begin_, end_ - 1));
        context_.error({clamped, 1}, message);
        return false;
    }

    bool skipWhitespace() {
        while (location_ < end_ && isJSONWhitespace(units_[location_])) {
            context_.pollAt(location_);
            ++location_;
        }
        return true;
    }

    void advance() {
        ++location_;
        context_.pollAt(location_);
    }

    bool value(Parent parent, std::int64_t depth) {
        skipWhitespace();
        // At the range end, the error points at the last unit consumed, never before begin_.
        if (location_ >= end_) return fail(std::max(begin_, location_ - 1), "JSON 值不完整");
        switch (units_[location_]) {
            case u'"': return string(nullptr);
            case u'{':
            case u'[':
                // `depth` counts the containers already open and is checked before opening
                // another. So maximumNestingDepth containers may nest, and one more fails.
                if (depth == StructuredTextBudget::maximumNestingDepth) {
                    return fail(location_, "JSON 嵌套超过 256 层安全上限");
                }
                // Containers pass the parent outline entry on, so keys inside nest under the key
                // that holds them.
                return units_[location_] == u'{' ? object(parent, depth + 1) : array(parent, depth + 1);
            case u't': return keyword(u"true");
            case u'f': return keyword(u"false");
            case u'n': return keyword(u"null");
            default:
                if (units_[location_] == u'-' || isDigit(units_[location_])) return number();
                return fail(location_, "JSON 值起始字符无效");
        }
    }

    bool object(Parent parent, std::int64_t depth) {
        advance();
        skipWhitespace();
        if (location_ < end_ && units_[location_] == u'}') {
            advance();
            return true;
        }
        while (true) {
            if (location_ >= end_ || units_[location_] != u'"') return fail(location_, "JSON 对象键必须是双引号字符串");
            // The outline entry points at the key's opening quote. The title is the key's content,
            // with escapes as written.
            const std::int64_t keyStart = location_;
            NSRange key;
            if (!string(&key)) return false;
            skipWhitespace();
            if (location_ >= end_ || units_[location_] != u':') return fail(location_, "JSON 对象键后缺少冒号");
            advance();
            Parent memberParent = parent;
            if (recordsOutline_) {
                const auto title = context_.text.substr(static_cast<std::size_t>(key.location),
                                                        static_cast<std::size_t>(key.length));
                // When drafting gives no id, the member's contents stay under the current parent.
                if (auto id = context_.draftAt(title, keyStart, parent)) {
                    memberParent = id;
                }
            }
            // The value nests under this key's entry. An array value passes that same parent to
            // each element, so keys of objects inside the array nest under the array's key.
            if (!value(memberParent, depth)) return false;
            skipWhitespace();
            if (location_ < end_ && units_[location_] == u'}') {
                advance();
                return true;
            }
            if (location_ >= end_ || units_[location_] != u',') {
                return fail(location_, "JSON 对象成员之间缺少逗号或闭合花括号");
            }
            // After a comma the loop requires a quoted key again, so a trailing comma before '}'
            // fails at the top of the loop.
            advance();
            skipWhitespace();
        }
    }

    bool array(Parent parent, std::int64_t depth) {
        advance();
        skipWhitespace();
        if (location_ < end_ && units_[location_] == u']') {
            advance();
            return true;
        }
        while (true) {
            // An empty element after a comma, as in `[1,]`, fails inside value because ']' cannot
            // start a value.
            if (!value(parent, depth)) return false;
            skipWhitespace();
            if (location_ >= end_) return fail(location_, "JSON 数组元素之间缺少逗号或闭合方括号");
            if (units_[location_] == u']') {
                advance();
                return true;
            }
            if (units_[location_] != u',') return fail(location_, "JSON 数组元素之间缺少逗号或闭合方括号");
            advance();
            skipWhitespace();
        }
    }

    // At the opening quote; gives the content range (escapes as written) through `content`.
    bool string(NSRange* content) {
        // An unterminated string is reported at its opening quote rather than at the range end.
        const std::int64_t quote = location_;
        advance();
        while (true) {
            // Ordinary units are passed at once; only a quote, a backslash or a control unit stops.
            const std::int64_t stop = unit_search::findBelowOrOneOf(units_, location_, end_, u'\x20', u'"', u'\\');
            context_.pollPassing(location_, stop);
            location_ = stop;
            if (location_ >= end_) return fail(quote, "JSON 字符串缺少闭合双引号");
            const char16_t unit = units_[location_];
            if (unit == u'"') {
                // The content excludes both quotes: for `"ab"` with the quote at 5, the content is
                // {6, 2}.
                if (content) *content = {quote + 1, location_ - quote - 1};
                advance();
                return true;
            }
            if (unit < 0x20) return fail(location_, "JSON 字符串包含未转义控制字符");
            if (unit != u'\\') {
                advance();
                continue;
            }
            const std::int64_t backslash = location_;
            advance();
            if (location_ >= end_) return fail(backslash, "JSON 字符串转义不完整");
            switch (units_[location_]) {
                case u'"':
                case u'\\':
                case u'/':
                case u'b':
                case u'f':
                case u'n':
                case u'r':
                case u't': advance(); break;
                case u'u':
                    advance();
                    for (int i = 0; i < 4; ++i) {
                        if (location_ >= end_ || !isHexDigit(units_[location_])) {
                            return fail(location_, "JSON Unicode 转义必须包含四个十六进制位");
                        }
                        advance();
                    }
                    break;
                default: return fail(location_, "JSON 字符串包含未知转义");
            }
        }
    }

    // Compares unit by unit: `tru` fails at the missing unit and `trux` at 'x'. Whatever follows
    // the keyword is judged by the caller.
    bool keyword(std::u16string_view word) {
        for (char16_t expected : word) {
            if (location_ >= end_ || units_[location_] != expected) return fail(location_, "JSON 关键字无效");
            advance();
        }
        return true;
    }

    void digits() {
        while (location_ < end_ && isDigit(units_[location_])) advance();
    }

    bool number() {
        if (units_[location_] == u'-') {
            const std::int64_t minus = location_;
            advance();
            // A lone '-' at the range end is reported at the minus sign itself.
            if (location_ >= end_) return fail(minus, "JSON 数字不完整");
        }
        if (units_[location_] == u'0') {
            advance();
            // A zero integer part stands alone: `0` and `0.5` pass, while `01` fails at the '1'.
            if (location_ < end_ && isDigit(units_[location_])) return fail(location_, "JSON 数字不允许前导零");
        } else if (units_[location_] >= u'1' && units_[location_] <= u'9') {
            digits();
        } else {
            return fail(location_, "JSON 数字整数部分无效");
        }
        if (location_ < end_ && units_[location_] == u'.') {
            advance();
            if (location_ >= end_ || !isDigit(units_[location_])) return fail(location_, "JSON 小数点后必须有数字");
            digits();
        }
        if (location_ < end_ && (units_[location_] == u'e' || units_[location_] == u'E')) {
            advance();
            // The exponent sign is optional: `1e5`, `1e+5` and `1E-5` pass, and `1e` fails.
            if (location_ < end_ && (units_[location_] == u'+' || units_[location_] == u'-')) advance();
            if (location_ >= end_ || !isDigit(units_[location_])) return fail(location_, "JSON 指数部分必须包含数字");
            digits();
        }
        return true;
    }

    Context& context_;
    const char16_t* units_;
    std::int64_t begin_;
    std::int64_t end_;
    bool recordsOutline_;
    std::int64_t location_;
};

}  // namespace

void scanJSON(Context& context) {
    // The whole text is one root value, with outline entries drafted for its keys.
    JSONStreamingScanner(context, {0, context.length()}, true).scanRoot();
}

void scanJSONLines(Context& context) {
    const auto lineCount = static_cast<std::int64_t>(context.lineStarts.size());
    for (std::int64_t h = 0; h < lineCount; ++h) {
        // Polls once every 1024 lines, in addition to the polling each record's own scan does.
        if (h % 1024 == 0) context.poll();
        const NSRange line = StructuredTextLocation::lineRange(h, context.text, context.lineStarts);
        const NSRange record = context.trimmed(line.location, line.upperBound());
        const std::int64_t start = record.location;
        const std::int64_t end = record.upperBound();
        // Lines that trim to nothing hold no record and are skipped.
        if (start == end) continue;
        // Once the outline is full, records are still validated, but only the truncation flag is
        // set.
        if (context.outlineFull()) {
            context.outline.wasTruncated = true;
        } else {
            std::u16string title = u"第 ";
            // The title is the 1-based line number (index 0 shows as 1) and the record's first
            // units, capped at maximumOutlineTitleUTF16. std::to_string gives ASCII digits, which
            // widen unit by unit.
            for (char c : std::to_string(h + 1)) title += static_cast<char16_t>(c);
            title += u" 行 · ";
            title += context.text.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(std::min<std::int64_t>(
                                             end - start, StructuredTextBudget::maximumOutlineTitleUTF16)));
            // Record entries have no parent. Keys inside a record are not drafted, because the
            // record scan runs with outline recording off.
            context.outline.draft(title, h + 1, start, std::nullopt);
        }
        // Each record gets a fresh scanner, so every broken record reports its own single error.
        JSONStreamingScanner(context, {start, end - start}, false).scanRoot();
    }
}

}  // namespace lirvex::structured_scan
