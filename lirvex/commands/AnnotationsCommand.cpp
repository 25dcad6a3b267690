/*
 * Serves `lirvex annotations list` and `get`. run checks the review switch, then hands the
 * arguments after the subcommand word to list or get. Both open the annotation store only if it
 * exists. A missing store means an empty listing for list but "not found" for get. list reads
 * either every annotation under a folder, or only the unread ones through a delivery ledger, and
 * prints them as fenced JSON payloads or a fenced text listing. get prints one annotation with its
 * receipt context, and records the pickup in the ledger only after the whole answer reached
 * standard output.
 */
#include "lirvex/commands/AnnotationsCommand.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collaboration/CollabDeliveryLedger.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/ReviewSwitch.h"
#include "LirvexCore/foundation/UUID.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace lirvex::AnnotationsCommand {
namespace {

using Json = nlohmann::json;

// Written to standard error, with exit status 1, when no subcommand or an unknown one is given.
constexpr std::string_view usage =
    "用法：\n"
    "  lirvex annotations list [--cwd <目录>] [--unread] [--json]\n"
    "  lirvex annotations get <id> [--client <种类>] [--session <会话 id>] [--json]\n";
constexpr std::string_view annotationsPrefix = "lirvex annotations: ";
constexpr std::string_view getPrefix = "lirvex annotations get: ";
constexpr std::string_view noAnnotations = "没有批注。";
// Passed as the cap to both listing queries, the plain one and the unread one.
constexpr std::int64_t listLimit = 200;
// Length given to condensedExcerpt for the quote shown in each list line.
constexpr std::size_t excerptCharacters = 40;

// Prints the canonical UUID form when the id parses as one; otherwise the stored id is shown
// unchanged rather than dropped.
std::string uuidText(const std::string& id) { return UUID::canonical(id).value_or(id); }

// Takes ownership of the store and turns it into the shared pointer the ledger holds, next to a
// collab store opened from the environment. The caller's pointer is empty afterwards, so this must
// follow its last use of the store.
CollabDeliveryLedger ledgerOver(std::unique_ptr<AnnotationStore> annotations, const CommandEnvironment& environment) {
    return CollabDeliveryLedger(std::shared_ptr<AnnotationStore>(std::move(annotations)), openCollabStore(environment));
}

// An annotation without an anchor covers the whole document ("整篇"); otherwise the line number and
// a condensed quote are shown, with the quote wrapped by the fence.
std::string location(const Annotation& annotation, const CollabDataFence& fence) {
    const AnnotationAnchor* anchor = annotation.scope.anchor();
    if (!anchor) return "整篇";
    return "第 " + std::to_string(anchor->line) + " 行 引文「" +
           fence.wrapInline(condensedExcerpt(anchor->quote, excerptCharacters)) + "」";
}

// Yields the member only when it is present and a string; a number or null under the key counts as
// absent.
std::optional<std::string> textOf(const Json& item, const char* key) {
    auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Turns one thread item into one line by its kind. A missing kind or an unknown kind yields
// nullopt, and the caller then skips the item. A missing body renders as empty text, and a missing
// client as "agent".
std::optional<std::string> threadItemLine(const Json& item) {
    auto kind = textOf(item, "kind");
    if (!kind) return std::nullopt;
    const std::string body = textOf(item, "body").value_or("");
    if (*kind == "human_message") return "- 用户：" + body;
    if (*kind == "agent_message") return "- " + textOf(item, "client").value_or("agent") + "：" + body;
    if (*kind == "ack") return "- 回执：已收到";
    // A summary wins when present; otherwise the file count is shown, with 0 when "files" is
    // missing or not an integer.
    if (*kind == "change") {
        if (auto summary = textOf(item, "summary")) return "- 改动：" + *summary;
        std::int64_t files = 0;
        if (auto found = item.find("files"); found != item.end() && found->is_number_integer()) {
            files = found->get<std::int64_t>();
        }
        return "- 改动：" + std::to_string(files) + " 个文件";
    }
    if (*kind == "disposition") {
        std::string line = "- 处置：" + textOf(item, "value").value_or("");
        if (auto note = textOf(item, "note")) line += "——" + *note;
        return line;
    }
    return std::nullopt;
}

}  // namespace

int run(const Arguments& arguments, CommandEnvironment& environment) {
    if (arguments.empty()) {
        environment.error->write(usage);
        return 1;
    }
    // The switch is asked before anything else, so no store is opened while review is off.
    if (!ReviewSwitch().isEnabled()) {
        environment.report(ReviewSwitch::disabledMessage, ReviewSwitch::disabledRecovery);
        return 1;
    }
    // Drops the subcommand word, so list and get see only their own options and positionals.
    const Arguments rest(arguments.begin() + 1, arguments.end());
    if (arguments.front() == "list") return list(rest, environment);
    if (arguments.front() == "get") return get(rest, environment);
    environment.error->write(usage);
    return 1;
}

int list(const Arguments& arguments, CommandEnvironment& environment) {
    // Without --cwd, the listing covers the working directory.
    const std::string folder = optionValue("--cwd", arguments).value_or(environment.workingDirectory.string());
    const bool json = hasFlag("--json", arguments);
    const bool unread = hasFlag("--unread", arguments);
    auto opened = openAnnotationStoreIfPresent(environment);
    // An error means the store exists but could not be opened; a null store means there is no
    // database at all.
    if (!opened) {
        environment.report(annotationsPrefix, describe(opened.error()));
        return 1;
    }
    auto store = std::move(opened.value());
    if (!store) {
        // No database is not a failure: exit 0, and "[]" in JSON mode so the output still parses.
        environment.print(json ? "[]" : noAnnotations);
        return 0;
    }
    // Only the unread branch goes through the ledger, which also receives --client; the plain
    // branch queries the store directly.
    auto annotations = unread ? ledgerOver(std::move(store), environment)
                                    .unreadAnnotationsUnderDirectory(folder, optionValue("--client", arguments), listLimit)
                              : store->annotationsUnderDirectorySync(folder, listLimit);
    if (!annotations) {
        environment.report(annotationsPrefix, describe(annotations.error()));
        return 1;
    }
    // JSON mode comes before the empty check, so an empty result prints as a fenced document with
    // no annotations rather than the plain message.
    if (json) {
        std::vector<AnnotationPayload> payloads;
        for (const auto& annotation : annotations.value()) payloads.emplace_back(annotation);
        return printJSON(payloads, nullptr, environment);
    }
    if (annotations->empty()) {
        environment.print(noAnnotations);
        return 0;
    }
    environment.print(renderList(annotations.value(), unread, CollabDataFence()));
    return 0;
}

int get(const Arguments& arguments, CommandEnvironment& environment) {
    // A missing argument and an id that is not a UUID both lead to the same "needs an annotation
    // ID" error.
    auto id = arguments.empty() ? std::nullopt : UUID::canonical(arguments.front());
    if (!id) {
        environment.report(getPrefix, "需要一个批注 ID");
        return 1;
    }
    auto opened = openAnnotationStoreIfPresent(environment);
    if (!opened) {
        environment.report(getPrefix, describe(opened.error()));
        return 1;
    }
    auto store = std::move(opened.value());
    // Unlike list, a missing database is an error here, since the asked-for annotation cannot
    // exist.
    if (!store) {
        environment.report(getPrefix, "找不到这条批注");
        return 1;
    }
    auto annotation = store->annotationSync(*id);
    if (!annotation) {
        environment.report(getPrefix, describe(annotation.error()));
        return 1;
    }
    // The canonical id, copied so the lambda and the ledger call below both use it.
    const std::string threadID = *id;
    std::string answer;
    if (hasFlag("--json", arguments)) {
        try {
            // The callback receives a fence from fencedDocument and builds the receipt context
            // with it. Encoding errors from nlohmann are reported with exit 1, and nothing is
            // written or recorded.
            answer = JSONWriter::write(
                AnnotationAnswers::fencedDocument({AnnotationPayload(annotation.value())},
                               [&](const CollabDataFence& fence) { return AnnotationAnswers::receiptContext(threadID, fence, environment); },
                               CollabDataFence()),
                {.pretty = true, .escapeSlashes = false});
        } catch (const nlohmann::json::exception&) {
            environment.report(annotationsPrefix, "编码失败");
            return 1;
        }
    } else {
        // The text form shares one fence between the annotation and its receipt context lines.
        const CollabDataFence fence;
        std::vector<std::string> lines{renderAnnotation(annotation.value(), fence)};
        for (auto& line : renderReceiptContext(AnnotationAnswers::receiptContext(threadID, fence, environment))) {
            lines.push_back(std::move(line));
        }
        answer = joinedLines(lines);
    }
    // The pickup is recorded only once the whole answer was written: an answer lost to a closed
    // output leaves the annotation unread, so the hook offers it again. Failing to record it
    // changes neither the answer nor the exit status, which callers rely on; it is only said, as
    // the annotation will go on counting as unread.
    if (!environment.output->tryWrite(answer + "\n")) {
        environment.report(getPrefix, "批注未能写到标准输出，不记为已取");
        return 1;
    }
    // Collects the reason from either an error result or a thrown exception, so both lead to the
    // single report below.
    std::optional<std::string> unrecorded;
    try {
        // Moves the store into the ledger; store is not used after this line. The pickup is
        // confirmed for this one thread as a pull, with the given client and session and the
        // current time.
        auto recorded = ledgerOver(std::move(store), environment)
                            .confirm({threadID}, optionValue("--client", arguments), optionValue("--session", arguments),
                                     CollabDeliveryTransport::pull, std::nullopt, std::nullopt, std::nullopt,
                                     environment.now());
        if (!recorded) unrecorded = recorded.error().message();
    } catch (const std::exception& error) {
        unrecorded = error.what();
    }
    if (unrecorded) environment.report(getPrefix, "未能记为已取（" + *unrecorded + "），这条批注仍算未读");
    return 0;
}

// Prints nothing and returns 1 when encoding throws; otherwise prints the pretty document and
// returns 0.
int printJSON(const std::vector<AnnotationPayload>& payloads, const ExtraKeys& extra,
              const CommandEnvironment& environment) {
    std::string text;
    try {
        text = JSONWriter::write(AnnotationAnswers::fencedDocument(payloads, extra, CollabDataFence()),
                                 {.pretty = true, .escapeSlashes = false});
    } catch (const nlohmann::json::exception&) {
        environment.report(annotationsPrefix, "编码失败");
        return 1;
    }
    environment.print(text);
    return 0;
}

// Starts with a count header (the unread wording or the all-annotations wording) and the fence
// declaration. Then one line per annotation, fields split by full-width bars: id, path, location,
// display text. Any state other than delivered adds the "原文已改" (source changed) marker, and a hint
// on reading one in full closes the list.
std::string renderList(const std::vector<Annotation>& annotations, bool unread, const CollabDataFence& fence) {
    const std::string count = std::to_string(annotations.size());
    std::vector<std::string> lines{unread ? "未读批注 " + count + " 条：" : "批注 " + count + " 条（含已读与原文已改的）：",
                                   fence.declaration()};
    for (const auto& annotation : annotations) {
        std::string line = "- " + uuidText(annotation.id) + "｜" + fence.wrapInline(annotation.document.path) + "｜" +
                           location(annotation, fence) + "｜" + fence.wrapInline(annotation.displayText());
        if (annotation.state != AnnotationState::delivered) line += "｜原文已改";
        lines.push_back(std::move(line));
    }
    lines.emplace_back("读全文：`lirvex annotations get <id>`。");
    return joinedLines(lines);
}

std::string renderAnnotation(const Annotation& annotation, const CollabDataFence& fence) {
    std::vector<std::string> lines{
        fence.declaration(),
        "ID：" + uuidText(annotation.id),
        "文档：" + fence.wrapInline(annotation.document.path),
        std::string("状态：") + (annotation.state == AnnotationState::delivered ? "已投递" : "原文已改"),
    };
    // Anchored annotations show their line, offset and length plus the full quote; unanchored ones
    // show only "整篇".
    if (const AnnotationAnchor* anchor = annotation.scope.anchor()) {
        lines.push_back("位置：第 " + std::to_string(anchor->line) + " 行（偏移 " + std::to_string(anchor->location) +
                        "，长度 " + std::to_string(anchor->length) + "）");
        lines.push_back("引文：" + fence.wrapInline(anchor->quote));
    } else {
        lines.emplace_back("位置：整篇");
    }
    if (annotation.agent) lines.push_back("目标：" + *annotation.agent);
    if (annotation.action) {
        lines.push_back("动作：" + std::string(label(*annotation.action)) + "——" +
                        std::string(convention(*annotation.action)));
    }
    if (!annotation.instruction.empty()) lines.push_back("指令：" + fence.wrapInline(annotation.instruction));
    return joinedLines(lines);
}

// Reads task_id, and covers_seq only when it is an integer. The thread heading appears only for a
// non-empty array, and items that are not objects are skipped.
std::vector<std::string> renderReceiptContext(const Json& context) {
    std::vector<std::string> lines;
    if (auto task = textOf(context, "task_id")) lines.push_back("任务：" + *task + "（post_thread_message / claim_task 用）");
    if (auto seq = context.find("covers_seq"); seq != context.end() && seq->is_number_integer()) {
        lines.push_back("covers_seq：" + std::to_string(seq->get<std::int64_t>()) + "（ack_round 用）");
    }
    if (auto thread = context.find("thread"); thread != context.end() && thread->is_array() && !thread->empty()) {
        lines.emplace_back("线程往来（旧→新）：");
        for (const auto& item : *thread) {
            if (!item.is_object()) continue;
            if (auto line = threadItemLine(item)) lines.push_back(std::move(*line));
        }
    }
    return lines;
}

std::string describe(const AnnotationStoreError& error) {
    switch (error.kind) {
        // notFound, and any kind the switch does not name, fall through to the not-found text.
        case AnnotationStoreError::Kind::unavailable: return "批注库打不开（" + error.message + "）";
        case AnnotationStoreError::Kind::writeFailed: return "写入失败（" + error.message + "）";
        case AnnotationStoreError::Kind::notFound: break;
    }
    return "找不到这条批注";
}

}  // namespace lirvex::AnnotationsCommand
