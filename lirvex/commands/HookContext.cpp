/*
 * Builds the Chinese texts that a hook answer hands an agent: the list of unread annotations with
 * where they sit and what to do about them, the notice of unregistered external changes, and the
 * count of annotations waiting elsewhere. unreadAnnotations calls locationLabel for each listed
 * annotation and actionGuidance once for the whole list. Paths, quotes, labels and annotation
 * texts go through the fence's wrapInline, and the two fenced texts open with the fence's
 * declaration line.
 */
#include "lirvex/commands/HookContext.h"

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex {
namespace {

bool hasAction(const Annotation& annotation, AnnotationAction action) {
    return annotation.action == action;
}

}  // namespace

namespace HookContext {

// The first anchor kind present decides the label. A text anchor gives its page when set, else its
// cell and line, else its line, followed by its quote condensed to 40. An element anchor gives its
// label, and a region anchor gives a screenshot note with the page when known. With no anchor, the
// label is the whole document.
std::string locationLabel(const Annotation& annotation, const CollabDataFence& fence) {
    const auto& scope = annotation.scope;
    if (const auto* anchor = scope.anchor()) {
        std::string position;
        if (anchor->page) {
            position = "第 " + std::to_string(*anchor->page) + " 页";
        } else if (anchor->container) {
            position = "cell「" + fence.wrapInline(*anchor->container) + "」第 " + std::to_string(anchor->line) + " 行";
        } else {
            position = "第 " + std::to_string(anchor->line) + " 行";
        }
        return position + " 引文「" + fence.wrapInline(condensedExcerpt(anchor->quote, 40)) + "」";
    }
    if (const auto* element = scope.elementAnchor()) {
        return "对象「" + fence.wrapInline(condensedExcerpt(element->label, 40)) + "」";
    }
    if (const auto* region = scope.regionAnchor()) {
        if (!region->page) return "画布区域（附截图）";
        return "画布区域（第 " + std::to_string(*region->page) + " 页，附截图）";
    }
    return "整篇";
}

// Picks one of three texts. An empty list, or one with no explain action, gets the
// edit-and-register text. A list that is all explain gets answer-only. A mixed list, for example
// one refine and one explain, gets the combined text.
std::string actionGuidance(const std::vector<Annotation>& listed) {
    auto explains = [](const Annotation& annotation) { return hasAction(annotation, AnnotationAction::explain); };
    bool any = std::any_of(listed.begin(), listed.end(), explains);
    if (listed.empty() || !any) {
        return "改完 .md 后调 record_change 登记。处置结论可以以你自己的身份追加回线程；不要改写或删除用户的文字，"
               "关闭线程由用户决定。";
    }
    if (std::all_of(listed.begin(), listed.end(), explains)) {
        return "直接答复用户即可，不要改文件。答复可以以你自己的身份追加回线程。";
    }
    return "要改的直接改 .md 并调 record_change 登记；标「解释」的只答复用户，不要动文件。"
           "处置结论可以以你自己的身份追加回线程；不要改写或删除用户的文字，关闭线程由用户决定。";
}

std::string unreadAnnotations(const std::vector<Annotation>& listed, std::int64_t total, const CollabDataFence& fence) {
    const auto count = static_cast<std::int64_t>(listed.size());
    std::vector<std::string> lines;
    // The header gives the count alone when the list covers every unread one. Otherwise it names
    // both numbers: with total 11 and 10 listed, it reads "未读 11 条，先列 10 条".
    if (count >= total) {
        lines.push_back("Lirvex 批注（未读 " + std::to_string(count) + " 条）：");
    } else {
        lines.push_back("Lirvex 批注（未读 " + std::to_string(total) + " 条，先列 " + std::to_string(count) +
                        " 条）：");
    }
    lines.push_back(fence.declaration());
    bool images = false;
    for (const auto& annotation : listed) {
        std::string line = "- " + annotation.id + "｜" + fence.wrapInline(annotation.document.path) + "｜" +
                           locationLabel(annotation, fence) + "｜" + fence.wrapInline(annotation.displayText());
        if (!annotation.attachments.empty()) {
            line += "｜📎 " + std::to_string(annotation.attachments.size()) + " 张图";
        }
        lines.push_back(std::move(line));
        // Region anchors count as images too, since their screenshot is fetched from the inbox
        // like an attachment.
        images = images || !annotation.attachments.empty() || annotation.scope.regionAnchor() != nullptr;
    }
    std::string entries;
    // Conventions are given only for actions the list holds, in this fixed order. When none is
    // present, the whole conventions line is left out.
    for (auto action : {AnnotationAction::delete_, AnnotationAction::refine, AnnotationAction::explain}) {
        bool present = std::any_of(listed.begin(), listed.end(),
                                   [action](const Annotation& annotation) { return hasAction(annotation, action); });
        if (!present) continue;
        entries += std::string(label(action)) + "＝" + std::string(convention(action)) + "；";
    }
    if (!entries.empty()) lines.push_back("动作约定：" + entries + std::string(CollabProtocol::bodyOverridesIntent));
    lines.push_back("读全文：`lirvex annotations get <id>`。" + actionGuidance(listed));
    if (images) {
        lines.emplace_back(
            "图在 Lirvex 收件箱：`get` 输出里的 `attachments` / `region.screenshot` 是收件箱相对路径，"
            "用 MCP 工具 read_inbox_files 按该路径取图。");
    }
    lines.emplace_back(
        "若另写了新文件（报告、说明、笔记），登记一笔：`lirvex outputs register <文件> --summary <一句话> "
        "--annotation <id>`。");
    std::string text;
    // Lines are joined by newlines, with none after the last.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string externalChangeNotice(const std::vector<ExternalChange>& changes, const CollabDataFence& fence) {
    std::string entries;
    // At most five paths are named, joined by 、; any further changes go unmentioned.
    for (std::size_t i = 0; i < changes.size() && i < 5; ++i) {
        if (i > 0) entries += "、";
        entries += fence.wrapInline(changes[i].path) + "（" + std::to_string(changes[i].count) + " 处）";
    }
    return fence.declaration() + "\n" + "Lirvex 观察到近期有未登记的外部修改：" + entries + "。" +
           "若是你改的，调 record_change 补登记（逐文件带修改前后 sha256，" +
           "可附 annotation_ids 与处置）；不是你改的就不用管。";
}

std::string elsewhereNotice(std::int64_t count) {
    return "Lirvex：别处还有 " + std::to_string(count) + " 条批注没处理（不在本目录，也没指定给本客户端）。" +
           "需要的话跑 `lirvex annotations list --unread` 查看。";
}

}  // namespace HookContext
}  // namespace lirvex
