// The XML scan: one forward walk that recognises markup at every `<`, checks that tags are well
// formed and nested, outlines elements and reports what a full processor would act on (document
// types, entities, style sheets, inclusions, foreign encodings) instead of acting on it. Nothing
// is expanded, decoded or loaded.

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/viewers/StructuredScanContext.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace lirvex::structured_scan {

namespace {

// An element whose start tag has been read but not yet closed. `name` views the context's text, so
// it stays valid only while that text does. `outlineID` is the ID the context returned for the
// element and becomes the parent of its children. `location` is the `<` that is marked when the
// element is reported as unclosed.
struct OpenElement {
    std::u16string_view name;
    std::optional<std::int64_t> outlineID;
    std::int64_t location = 0;
};

// A single-pass scanner over the context's text. `location_` is the one cursor that every handler
// reads and advances, and `stack_` holds the open elements with the innermost last. It is built
// fresh for each scan and `scan` is called once, as `scanXML` does.
class XMLTokenScanner {
public:
    explicit XMLTokenScanner(Context& context)
        : context_(context), units_(context.text.data()), length_(context.length()) {}

    void scan() {
        while (location_ < length_) {
            context_.pollAt(location_);
            // Text content up to the next `<` or the next stride boundary, whichever is first.
            const std::int64_t chunkEnd = std::min(length_, (location_ | strideMask) + 1);
            // Capping the search at the stride boundary makes the loop poll at least once per
            // stride, even through long text with no markup. For a mask of 15, location 20 gives
            // 20 | 15 = 31, so the chunk ends at 32.
            location_ = unit_search::findFirstOf(units_, location_, chunkEnd, u'<');
            // No `<` in this chunk: the cursor now sits at the chunk end, and the next round polls
            // and searches on from there.
            if (location_ == chunkEnd) continue;
            // Every handler moves `location_` past `at`, which keeps this loop advancing; a
            // handler that left it on the `<` would make the loop spin forever.
            markup();
        }
        // Only the innermost element left open is reported, with one error at its `<`; its open
        // ancestors add no errors.
        if (!stack_.empty()) {
            const auto& innermost = stack_.back();
            context_.error({innermost.location, 1}, "XML 元素 <" + utf8(innermost.name) + "> 未闭合");
        }
    }

private:
    static std::string utf8(std::u16string_view units) { return Unicode::toUTF8(units); }

    // The length check comes first so the loop never reads past the text. With `ignoringCase` both
    // sides are ASCII-folded, so only A–Z and a–z are treated as equal.
    bool hasPrefix(std::int64_t at, std::u16string_view prefix, bool ignoringCase) const {
        if (at + static_cast<std::int64_t>(prefix.size()) > length_) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char16_t unit = units_[at + static_cast<std::int64_t>(i)];
            if (ignoringCase ? asciiLower(unit) != asciiLower(prefix[i]) : unit != prefix[i]) return false;
        }
        return true;
    }

    // Position of `closer` at or after `from` (its first unit), or nothing.
    std::optional<std::int64_t> find(std::u16string_view closer, std::int64_t from) const {
        // `last` is the last start position that leaves room for all of `closer`; when `from` is
        // past it, the loop does nothing and the result is empty. Each position is polled, and the
        // first unit is compared before the whole prefix.
        const auto last = length_ - static_cast<std::int64_t>(closer.size());
        for (std::int64_t at = from; at <= last; ++at) {
            context_.pollAt(at);
            if (units_[at] == closer[0] && hasPrefix(at, closer, false)) return at;
        }
        return std::nullopt;
    }

    // Consumes name units from the cursor and leaves it on the first unit that is not one. The
    // result is empty when the cursor's own unit is not a name unit, and it views the context's
    // text rather than copying it.
    std::u16string_view readName() {
        const std::int64_t start = location_;
        while (location_ < length_ && isXMLNameUnit(units_[location_])) {
            context_.pollAt(location_);
            ++location_;
        }
        return context_.text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(location_ - start));
    }

    // The order matters. Comment, CDATA, DOCTYPE and ENTITY must be tried before the generic `<!`
    // declaration, and `</` before a start tag, because each later test also matches the earlier
    // openers. Only DOCTYPE and ENTITY match in any case.
    void markup() {
        const std::int64_t at = location_;
        if (hasPrefix(at, u"<!--", false)) return unterminatedOr(at, 4, u"-->", "XML 注释");
        if (hasPrefix(at, u"<![CDATA[", false)) return unterminatedOr(at, 9, u"]]>", "XML CDATA");
        if (hasPrefix(at, u"<!DOCTYPE", true)) {
            context_.warning({at, 9}, "XML DTD 仅作文本显示，未解析外部或内部实体");
            return skipDeclaration(at);
        }
        if (hasPrefix(at, u"<!ENTITY", true)) {
            context_.warning({at, 8}, "XML entity 声明仅作文本显示，未解析或展开");
            return skipDeclaration(at);
        }
        if (hasPrefix(at, u"<?", false)) return processingInstruction(at);
        if (hasPrefix(at, u"</", false)) return closingTag(at);
        if (hasPrefix(at, u"<!", false)) return skipDeclaration(at);
        startTag(at);
    }

    // The closer is searched for from the end of the opener, so in `<!-->` the opener's own dashes
    // do not close it. With no closer, the error marks the `<` and the cursor jumps to the end, so
    // nothing after it is scanned.
    void unterminatedOr(std::int64_t at, std::int64_t openerLength, std::u16string_view closer, const char* what) {
        if (auto found = find(closer, at + openerLength)) {
            location_ = *found + static_cast<std::int64_t>(closer.size());
            return;
        }
        context_.error({at, 1}, std::string(what) + " 缺少闭合标记");
        location_ = length_;
    }

    // Starts after `<!` and ends at the first `>` that is outside quotes and outside every `[`…`]`
    // of an internal subset. Depth never drops below zero, so a stray `]` cannot hide a later `>`.
    void skipDeclaration(std::int64_t at) {
        char16_t quote = 0;
        std::int64_t depth = 0;
        for (std::int64_t i = at + 2; i < length_; ++i) {
            context_.pollAt(i);
            const char16_t unit = units_[i];
            if (quote != 0) {
                if (unit == quote) quote = 0;
            } else if (depth > 0 && (hasPrefix(i, u"<!--", false) || hasPrefix(i, u"<?", false))) {
                // Comments and processing instructions in an internal subset are free text: an
                // apostrophe in them opens no quote.
                const bool comment = units_[i + 1] == u'!';
                // The prefix test has already matched at least two units at `i`, so `units_[i +
                // 1]` is in range.
                const auto closer = find(comment ? u"-->" : u"?>", i + (comment ? 4 : 2));
                if (!closer) break;
                // `i` lands on the closer's final `>`, and the loop's increment steps past it; a
                // comment closer found at 50 sets `i` to 52.
                i = *closer + (comment ? 2 : 1);
            } else if (unit == u'"' || unit == u'\'') {
                quote = unit;
            } else if (unit == u'[') {
                ++depth;
            } else if (unit == u']') {
                depth = std::max<std::int64_t>(depth - 1, 0);
            } else if (unit == u'>' && depth == 0) {
                location_ = i + 1;
                return;
            }
        }
        // Reached when the text ends inside the declaration, or when a nested comment or
        // instruction has no closer; the cursor then goes to the end.
        context_.error({at, 1}, "XML 声明缺少闭合尖括号");
        location_ = length_;
    }

    // Finds `?>` first, then takes the target as the leading name units of the trimmed content, so
    // `<? xml-stylesheet href=…?>` still yields `xml-stylesheet`.
    void processingInstruction(std::int64_t at) {
        const auto found = find(u"?>", at + 2);
        if (!found) {
            context_.error({at, 1}, "XML 处理指令缺少 ?>");
            location_ = length_;
            return;
        }
        std::int64_t start = at + 2;
        std::int64_t end = *found;
        while (start < end && isJSONWhitespace(units_[start])) ++start;
        while (end > start && isJSONWhitespace(units_[end - 1])) --end;
        std::int64_t targetEnd = start;
        while (targetEnd < end && isXMLNameUnit(units_[targetEnd])) ++targetEnd;
        const auto target = context_.text.substr(static_cast<std::size_t>(start),
                                                 static_cast<std::size_t>(targetEnd - start));
        // Targets are matched whole, so `xml-model` triggers neither branch. The warning's length
        // is the target's length plus the two units of `<?`.
        if (equalsIgnoringASCIICase(target, u"xml-stylesheet")) {
            context_.warning({at, static_cast<std::int64_t>(target.size()) + 2},
                             "XML stylesheet 指令仅作文本显示，未载入或执行");
        } else if (equalsIgnoringASCIICase(target, u"xml")) {
            // The encoding check receives the untrimmed content between `<?` and `?>`.
            checkEncoding(at + 2, *found - at - 2);
        }
        location_ = *found + 2;
    }

    static bool equalsIgnoringASCIICase(std::u16string_view a, std::u16string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return asciiLower(x) == asciiLower(y); });
    }

    // Looks for the first `encoding` in the declaration, then `=`, optional white space and a
    // quoted value; if any piece is missing, it returns without a message. The value is lowercased
    // and must appear in `allowed`: `'UTF-16LE'` passes as `utf-16le`, while `"latin1"` is
    // reported over the whole content.
    void checkEncoding(std::int64_t start, std::int64_t length) {
        if (length > 4096) {
            context_.error({start, 1}, "XML encoding 声明超过 4,096 个 UTF-16 单元");
            return;
        }
        const std::int64_t end = start + length;
        // The test `at + 8 <= end` keeps the match inside the declaration, because `hasPrefix` on
        // its own checks only against the end of the text.
        std::int64_t at = start;
        while (at < end && !(at + 8 <= end && hasPrefix(at, u"encoding", true))) ++at;
        if (at >= end) return;
        at += 8;
        while (at < end && units_[at] != u'=') ++at;
        if (at >= end) return;
        ++at;
        while (at < end && u_isUWhiteSpace(units_[at])) ++at;
        if (at >= end || (units_[at] != u'"' && units_[at] != u'\'')) return;
        const char16_t quote = units_[at];
        const std::int64_t valueStart = at + 1;
        std::int64_t valueEnd = valueStart;
        while (valueEnd < end && units_[valueEnd] != quote) ++valueEnd;
        if (valueEnd >= end) return;
        const std::string value = Unicode::lowercased(utf8(
            context_.text.substr(static_cast<std::size_t>(valueStart), static_cast<std::size_t>(valueEnd - valueStart))));
        static constexpr std::array<std::string_view, 6> allowed{"utf-8", "utf8", "utf-16", "utf16", "utf-16le", "utf-16be"};
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
        context_.error({start, std::max<std::int64_t>(length, 1)},
                       "XML encoding=\"" + value + "\" 不在安全白名单；仅接受 UTF-8/UTF-16");
    }

    // Reads the name after `</`, skips white space and then requires `>`, so `</ a>` is malformed.
    // A malformed tag leaves the stack untouched and resumes after the next `>`, or where reading
    // stopped if there is none. A well-formed tag pops the innermost element even when the names
    // differ.
    void closingTag(std::int64_t at) {
        location_ = at + 2;
        const auto name = readName();
        // White space before the `>` may include line breaks, as in any well-formed end tag.
        while (location_ < length_ && isJSONWhitespace(units_[location_])) {
            context_.pollAt(location_);
            ++location_;
        }
        if (location_ >= length_ || units_[location_] != u'>') {
            context_.error({at, 1}, "XML 闭合标签格式无效");
            if (auto found = find(u">", location_)) location_ = *found + 1;
            return;
        }
        ++location_;
        const NSRange range{at, location_ - at};
        // A closing tag with nothing open is reported, and the stack stays empty.
        if (stack_.empty()) {
            context_.error(range, "XML 出现无对应开始标签的 </" + utf8(name) + ">");
            return;
        }
        const auto open = stack_.back();
        stack_.pop_back();
        if (open.name != name) {
            context_.error(range, "XML 闭合标签 </" + utf8(name) + "> 与 <" + utf8(open.name) + "> 不匹配");
        }
    }

    // A `<` that is not followed by a name is reported and scanning resumes at the next unit, so
    // `a < b` in text content costs one error.
    void startTag(std::int64_t at) {
        location_ = at + 1;
        const auto name = readName();
        if (name.empty()) {
            context_.error({at, 1}, "XML 开始标签缺少元素名");
            location_ = std::min(at + 1, length_);
            return;
        }
        const std::int64_t nameStart = at + 1;
        bool selfClosing = false;
        bool closed = false;
        char16_t quote = 0;
        // Quoted attribute values may hold `<` and `>`. Outside quotes, a `<` is reported but does
        // not end the tag.
        for (std::int64_t i = location_; i < length_; ++i) {
            context_.pollAt(i);
            const char16_t unit = units_[i];
            if (quote != 0) {
                if (unit == quote) quote = 0;
            } else if (unit == u'"' || unit == u'\'') {
                quote = unit;
            } else if (unit == u'<') {
                context_.error({i, 1}, "XML 标签属性区出现未转义的 <");
            } else if (unit == u'>') {
                // The tag is self-closing when the last unit before `>`, skipping spaces and tabs
                // only, is a `/` at or after the name's start. `<a />` qualifies; a `/` followed
                // by a line break does not.
                std::int64_t back = i - 1;
                while (back >= nameStart && (units_[back] == u' ' || units_[back] == u'\t')) --back;
                selfClosing = back >= nameStart && units_[back] == u'/';
                location_ = i + 1;
                closed = true;
                break;
            }
        }
        // A tag that runs to the end of the text still gets its outline entry and is pushed below.
        if (!closed) {
            location_ = length_;
            if (units_[length_ - 1] != u'>') context_.error({at, 1}, "XML 开始标签缺少闭合尖括号");
        }
        // Only open ancestors count toward the depth limit, so a self-closing element at the limit
        // is accepted. Going past the limit stops the scan, and that element is not outlined.
        if (!selfClosing && static_cast<std::int64_t>(stack_.size()) >= StructuredTextBudget::maximumNestingDepth) {
            context_.error({at, 1}, "XML 嵌套超过 256 层安全上限");
            location_ = length_;
            return;
        }
        // The parent is the innermost open element's outline ID, or none at the root. The new ID
        // is kept on the stack so this element's children can name it as their parent.
        const std::optional<std::int64_t> parent = stack_.empty() ? std::nullopt : stack_.back().outlineID;
        const auto id = context_.draftAt(name, at, parent);
        if (isInclude(name)) {
            context_.warning({nameStart, static_cast<std::int64_t>(name.size())},
                             "XML XInclude 仅作文本显示，未读取任何外部资源");
        }
        // Only elements that can have children are pushed, and their closing tag pops them.
        if (!selfClosing) stack_.push_back({name, id, at});
    }

    // "xi:include" or any "…:include", regardless of case; the suffix is ASCII, so comparing the
    // last units ASCII-folded is the same as lower-casing the whole name first.
    static bool isInclude(std::u16string_view name) {
        // A bare `include` has no colon and does not match; the size check also guards the
        // `substr`.
        static constexpr std::u16string_view suffix = u":include";
        return name.size() >= suffix.size() && equalsIgnoringASCIICase(name.substr(name.size() - suffix.size()), suffix);
    }

    Context& context_;
    // Cached from the context at construction, so every read goes straight to the units.
    const char16_t* units_;
    std::int64_t length_;
    // The shared cursor. Each handler leaves it just after what it consumed, or at the end after
    // an error it cannot recover from.
    std::int64_t location_ = 0;
    std::vector<OpenElement> stack_;
};

}  // namespace

// A fresh scanner is built for each call, so no state carries over between scans.
void scanXML(Context& context) { XMLTokenScanner(context).scan(); }

}  // namespace lirvex::structured_scan
