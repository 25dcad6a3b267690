/*
 * Produces the fixed Chinese-language texts the collaboration protocol shows to agents and users:
 * intent templates, server instructions, session-start contract lines, arm reminders, handover
 * prefaces and delivery-problem messages. Most are constants, and the rest are assembled from
 * flags, counts and optional names passed by the caller. Wait commands are built in one place,
 * `quotedWaitCommand`, so the contract and the reminder spell them the same way.
 */
#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/ISO8601.h"

#include <vector>

namespace lirvex::CollabProtocol {
namespace {

// The `lirvex wake wait` command between backquotes, with the session option only when known.
std::string quotedWaitCommand(const std::optional<std::string>& sessionID, const std::string& provider) {
    // With session "s1" and provider "p", the result is "`lirvex wake wait --session s1 --provider
    // p`". Both values are inserted verbatim, without quoting or fencing.
    std::string out = "`lirvex wake wait";
    if (sessionID) out += " --session " + *sessionID;
    out += " --provider " + provider + "`";
    return out;
}

}  // namespace

// Each action has its own sentence, and every template ends with `bodyOverridesIntent`.
std::string intentTemplate(AnnotationAction action) {
    std::string sentence;
    switch (action) {
        case AnnotationAction::delete_: sentence = "删掉这段引文，改 .md 即可。"; break;
        case AnnotationAction::refine: sentence = "把这段引文展开、补上细节，改 .md 即可。"; break;
        case AnnotationAction::explain: sentence = "就这段引文向用户解释，直接答复，不要改文件。"; break;
    }
    return sentence + std::string(bodyOverridesIntent);
}

// Only the first numbered point changes with `defaultOpen`; points 2 to 4 are always the same.
std::string renderServerInstructions(bool defaultOpen) {
    std::string out = "Lirvex 是用户的阅读与审阅画布，不是文件系统。跨工具约定：\n\n";
    out += defaultOpen ? "1. 产物默认在 Lirvex 打开：生成或更新 Lirvex 支持的格式后，调 open_document 给用户看，"
                         "多文件用 open_document 的 paths 一次交付，主产物在前；定位用 reveal，引导视线用 highlight。"
                       : "1. 产物打开：用户已关闭「默认在 Lirvex 打开」，仅当用户要求时调 open_document 给用户看；"
                         "定位用 reveal，引导视线用 highlight。";
    out += "\n2. 批注线程：用户批注经唤醒、hook 或 `lirvex annotations` 送达，按正文直接改文件；处置完调 "
           "`post_thread_message` 以自己的身份回执，但不得修改或删除人的文字、不得代用户新增批注，关闭权只在人。"
           "\n3. 改完收口：直接改源文件后调 `complete_round`（带 round_id、files 的 sha256 与逐条 "
           "dispositions），一次把登记、回执、ack 与交还做完；分步做时才用 record_change / post_thread_message / "
           "ack_round / release_task。读类调用带 annotation_id / thread_id 以归入线程。"
           "\n4. 先协商再动手：先 get_capabilities，只用 available "
           "的动作；读正文、读收件箱、导出逐次向用户确认，一次授权不等于以后。";
    return out;
}

// Returns nothing when neither `defaultOpen` nor `reviewEnabled` adds a line; unread counts are
// reported only when review is enabled. With 2 unread here and 3 elsewhere, one line reports both;
// with 0 here and 3 elsewhere, a separate line reports only the others. The lines are appended
// after the prefix with no separator.
std::optional<std::string> renderSessionContract(bool defaultOpen, bool reviewEnabled, std::int64_t unreadHere,
                                                 std::int64_t unreadElsewhere,
                                                 const std::optional<std::string>& sessionID,
                                                 const std::string& provider) {
    std::vector<std::string> lines;
    if (defaultOpen) {
        lines.emplace_back("产物默认在 Lirvex 打开：生成或更新文档后调 open_document，无 MCP 用 `lirvex open <路径>`。");
    }
    if (reviewEnabled) {
        lines.push_back("保持实时：后台运行 " + quotedWaitCommand(sessionID, provider) + "，批注送达即唤醒，处理完重跑。");
        if (unreadHere >= 1) {
            std::string line = "本目录未读批注 " + std::to_string(unreadHere) + " 条";
            if (unreadElsewhere >= 1) line += "，别处 " + std::to_string(unreadElsewhere) + " 条";
            line += "：`lirvex annotations list --unread` 查看，`lirvex annotations get <id>` 读全文。";
            lines.push_back(std::move(line));
        } else if (unreadElsewhere >= 1) {
            lines.push_back("别处有 " + std::to_string(unreadElsewhere) + " 条未读批注（不在本目录，也没指定给本客户端）。");
        }
    }
    if (lines.empty()) return std::nullopt;
    std::string out = "Lirvex 已接入。";
    for (const auto& line : lines) out += line;
    return out;
}

// Unlike `quotedWaitCommand`, this command uses the path under the home directory and never passes
// a session.
std::string wakeCommand(const std::string& provider) { return "~/.lirvex/bin/lirvex wake wait --provider " + provider; }

std::string armReminder(const std::optional<std::string>& sessionID, const std::string& provider) {
    return "Lirvex：本会话未 arm 实时档。后台运行 " + quotedWaitCommand(sessionID, provider) +
           " 保持实时；退出码 4 表示到期，重跑即可。";
}

// The previous holder is named by its session id (fenced) when known, otherwise by its provider,
// otherwise generically. Activity lists changes, then dispositions, then acks, skipping zero
// counts; for 2 changes and 1 ack it names exactly those two parts, joined by the Chinese
// enumeration comma.
std::string renderHandoverPreface(const Handover& handover, const CollabDataFence& fence) {
    std::string holder;
    if (handover.priorSessionID) {
        holder = "会话 " + fence.wrapInline(*handover.priorSessionID);
    } else if (handover.priorProvider) {
        holder = "另一个 " + *handover.priorProvider + " 会话";
    } else {
        holder = "另一个会话";
    }

    std::string time;
    if (handover.lastEventAt) time = "，最近动作在 " + ISO8601::format(*handover.lastEventAt);

    std::string activity;
    if (handover.changes == 0 && handover.acks == 0 && handover.dispositions == 0) {
        activity = "它还没动手（没有登记的改动、回执或处置）";
    } else {
        std::vector<std::string> done;
        if (handover.changes > 0) done.push_back("登记了 " + std::to_string(handover.changes) + " 处改动");
        if (handover.dispositions > 0) done.push_back("给出 " + std::to_string(handover.dispositions) + " 条处置");
        if (handover.acks > 0) done.push_back("回执了 " + std::to_string(handover.acks) + " 轮");
        activity = "它已";
        for (std::size_t i = 0; i < done.size(); ++i) activity += (i ? "、" : "") + done[i];
    }

    return "Lirvex 交接：这批批注原本由 " + holder + " 在处理" + time + "。" + activity + "。" +
           "**先向用户确认是否由你接手做完，再动手**；接手后调 claim_task 认领，回执照旧。";
}

// `notConnected` ignores the agent name. The other two problems word the message around the name
// when one is given.
std::string renderDeliveryProblem(DeliveryProblem problem, const std::optional<std::string>& agentDisplayName) {
    switch (problem) {
        case DeliveryProblem::notConnected: return "现在没有 AI 在线。接上一个就会自动把这条送过去，不用你重写。";
        case DeliveryProblem::noTarget:
            if (agentDisplayName) return *agentDisplayName + " 现在不在。它下次上线就会收到这条，不用你重发。";
            return "现在没有 AI 在线。有会话上线就会自动收到这条，不用你重发。";
        case DeliveryProblem::allFailed:
            if (agentDisplayName) return "没能送到 " + *agentDisplayName + "。让它跑一句唤醒命令就能接上，这条会照原样送过去。";
            return "这条暂时没送出去。等 AI 会话上线后会自动重试，不用你重发。";
    }
    return {};
}

}  // namespace lirvex::CollabProtocol
