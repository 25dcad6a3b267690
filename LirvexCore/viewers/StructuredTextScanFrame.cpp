/*
 * Shared pieces of the structured-text scans: size estimates for a result, outline drafting and
 * tree building, the diagnostic log, the loading errors and line and column lookup. A scan drafts
 * outline items in document order through `draft`, naming each parent by an earlier id, and
 * `buildTree` turns the flat list into nested items. Diagnostics go through `record`, which places
 * them with an index built by `lineStarts`. Both builders stop taking entries at their budget and
 * only set a flag.
 */
#include "LirvexCore/viewers/StructuredTextScanFrame.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/HugePages.h"
#include "LirvexCore/viewers/UnitSearch.h"

#include <algorithm>

namespace lirvex {

namespace {

// Counts UTF-16 units without decoding: continuation bytes add nothing, a lead from 0xF0 adds two,
// every other byte one; `é` (two bytes) counts 1, a four-byte emoji counts 2.
std::int64_t utf16Length(const std::string& utf8) {
    std::int64_t units = 0;
    for (unsigned char byte : utf8) {
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Adds the item and, recursively, all its descendants by the header's measure.
std::int64_t itemEstimate(const StructuredTextOutlineItem& item) {
    std::int64_t total = 2 * utf16Length(item.title) + 128;
    for (const auto& child : item.children) total += itemEstimate(child);
    return total;
}

}  // namespace

std::int64_t StructuredTextScanResult::retainedByteEstimate() const {
    std::int64_t total = 0;
    for (const auto& item : outline) total += itemEstimate(item);
    for (const auto& diagnostic : diagnostics) total += 2 * utf16Length(diagnostic.message) + 128;
    return total;
}

std::string StructuredTextOutlineBuilder::normalisedTitle(std::u16string_view title) {
    if (title.empty()) return "（空键）";
    // A 300-unit title keeps its first 256 units and gains '…'; the cut counts UTF-16 units, not
    // characters.
    if (static_cast<std::int64_t>(title.size()) > StructuredTextBudget::maximumOutlineTitleUTF16) {
        return Unicode::toUTF8(title.substr(0, StructuredTextBudget::maximumOutlineTitleUTF16)) + "…";
    }
    return Unicode::toUTF8(title);
}

std::optional<std::int64_t> StructuredTextOutlineBuilder::draft(std::u16string_view title, std::int64_t line,
                                                                std::int64_t utf16Location,
                                                                std::optional<std::int64_t> parent) {
    // Ids are indices into `drafts`, so they run from 0 without gaps; once `maximumOutlineItems`
    // drafts exist, every further call is dropped and returns no id.
    if (static_cast<std::int64_t>(drafts.size()) >= StructuredTextBudget::maximumOutlineItems) {
        wasTruncated = true;
        return std::nullopt;
    }
    const auto id = static_cast<std::int64_t>(drafts.size());
    drafts.push_back({id, normalisedTitle(title), line, utf16Location, parent});
    return id;
}

std::vector<StructuredTextOutlineItem> StructuredTextOutlineBuilder::buildTree() const {
    // Children lists by parent id; every parent is an earlier draft, so filling the items from the
    // last draft to the first completes each child before its parent takes it.
    std::vector<std::vector<std::int64_t>> children(drafts.size());
    std::vector<std::int64_t> roots;
    for (const auto& draft : drafts) {
        // Only a parent with a smaller id is linked; no parent, a negative id, its own id or a
        // later id makes the draft a root, which keeps the reverse fill below sound.
        if (draft.parent && *draft.parent >= 0 && *draft.parent < draft.id) {
            children[static_cast<std::size_t>(*draft.parent)].push_back(draft.id);
        } else {
            roots.push_back(draft.id);
        }
    }
    std::vector<StructuredTextOutlineItem> items(drafts.size());
    // `i-- > 0` walks from the last index down to 0 and does nothing for an empty list.
    for (std::size_t i = drafts.size(); i-- > 0;) {
        const auto& draft = drafts[i];
        auto& item = items[i];
        item.id = draft.id;
        item.title = draft.title;
        item.line = draft.line;
        item.utf16Location = draft.utf16Location;
        item.children.reserve(children[i].size());
        // Each child is moved out once, since a draft has at most one parent; its emptied slot is
        // never read again.
        for (auto child : children[i]) item.children.push_back(std::move(items[static_cast<std::size_t>(child)]));
    }
    std::vector<StructuredTextOutlineItem> outline;
    outline.reserve(roots.size());
    // Roots keep draft order, as do the children of each parent, since both lists were filled in
    // id order.
    for (auto root : roots) outline.push_back(std::move(items[static_cast<std::size_t>(root)]));
    return outline;
}

void StructuredTextDiagnosticLog::record(StructuredTextDiagnosticSeverity severity, NSRange range,
                                         std::string message, const std::vector<std::int64_t>& lineStarts) {
    if (static_cast<std::int64_t>(diagnostics.size()) >= StructuredTextBudget::maximumDiagnostics) {
        wasTruncated = true;
        return;
    }
    // An empty index places the diagnostic at 1:1 without asking `lineAndColumn`.
    auto [line, column] = lineStarts.empty() ? std::pair<std::int64_t, std::int64_t>{1, 1}
                                             : StructuredTextLocation::lineAndColumn(range.location, lineStarts);
    diagnostics.push_back({severity, range, line, column, std::move(message)});
}

StructuredTextLoadingError StructuredTextLoadingError::emptyInvalid(StructuredTextProfile profile) {
    return {Kind::emptyInvalid, profile, "零字节 " + std::string(rawValue(profile)) + " 文件不是有效文档"};
}

StructuredTextLoadingError StructuredTextLoadingError::unsupportedProfile() {
    return {Kind::unsupportedProfile, std::nullopt, "当前文件不属于受支持的结构化文本格式"};
}

StructuredTextLoadingError StructuredTextLoadingError::scanBudgetExceeded() {
    return {Kind::scanBudgetExceeded, std::nullopt, "结构扫描超过安全预算，已拒绝生成派生结构"};
}

StructuredTextLoadingError StructuredTextLoadingError::derivedStateTooLarge() {
    return {Kind::derivedStateTooLarge, std::nullopt, "结构化文本派生状态超过 72 MiB 阅读上限"};
}

namespace StructuredTextLocation {

std::pair<std::int64_t, std::int64_t> lineAndColumn(std::int64_t offset, const std::vector<std::int64_t>& lineStarts) {
    if (lineStarts.empty()) return {1, 1};
    const auto n = static_cast<std::int64_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), offset) -
                                             lineStarts.begin());
    const std::int64_t line = std::max<std::int64_t>(n, 1);
    const std::int64_t difference = offset - lineStarts[static_cast<std::size_t>(line - 1)];
    return {line, difference > 0 ? difference + 1 : 1};
}

NSRange lineRange(std::int64_t index, std::u16string_view text, const std::vector<std::int64_t>& lineStarts) {
    if (lineStarts.empty()) return {0, 0};
    const auto count = static_cast<std::int64_t>(lineStarts.size());
    // The index is clamped to the lines there are; the last line ends at the text end, and a start
    // past the text is cut to its length.
    index = std::clamp<std::int64_t>(index, 0, count - 1);
    const auto length = static_cast<std::int64_t>(text.size());
    const std::int64_t start = std::min(lineStarts[static_cast<std::size_t>(index)], length);
    std::int64_t end = index + 1 < count ? lineStarts[static_cast<std::size_t>(index + 1)] : length;
    end = std::clamp(end, start, length);
    while (end > start && (text[static_cast<std::size_t>(end - 1)] == u'\r' || text[static_cast<std::size_t>(end - 1)] == u'\n')) {
        --end;
    }
    return {start, std::max<std::int64_t>(end - start, 0)};
}

std::vector<std::int64_t> lineStarts(std::u16string_view text) {
    // Counting the breaks first (an upper bound: CR LF counts twice) spares the copies of a
    // growing list, which on a file of millions of lines cost more than the walk itself.
    const char16_t* units = text.data();
    const auto length = static_cast<std::int64_t>(text.size());
    std::vector<std::int64_t> starts;
    // The count of CR and LF units bounds the breaks; one more makes room for the start at 0.
    starts.reserve(static_cast<std::size_t>(unit_search::count(units, 0, length, u'\n', u'\r')) + 1);
    HugePages::advise(starts.data(), starts.capacity() * sizeof(std::int64_t));
    starts.push_back(0);
    for (std::int64_t i = unit_search::findFirstOf(units, 0, length, u'\n', u'\r'); i < length;
         i = unit_search::findFirstOf(units, i, length, u'\n', u'\r')) {
        // CR LF counts as one break: `a\r\nb\rc` gives starts 0, 3, 5, and a text ending in a
        // break gets a last start equal to its length, an empty final line.
        if (units[i] == u'\r' && i + 1 < length && units[i + 1] == u'\n') ++i;
        starts.push_back(++i);
    }
    return starts;
}

}  // namespace StructuredTextLocation

}  // namespace lirvex
