/*
 * Answers the tools the server handles itself and describes them to clients. `tools()` builds each
 * JSON Schema definition from the small schema helpers below, and `call()` routes a tool name to
 * its handler. Handlers report back through `textResult`, or through `jsonResult`, which first
 * checks that `JSONWriter` will accept the value. The capability functions build one entry per
 * name in `names()`. `mergeCapabilities` appends those entries to the reader's answer, and
 * `offlineCapabilities` serves them alone when the reader is unreachable. Both switches are read
 * again on every call, so a toggle shows up on the next request.
 */
#include "lirvex/mcp/MCPLocalTools.h"

#include "LirvexCore/collaboration/DeliverySwitches.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/ReviewSwitch.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

namespace lirvex {
namespace {

using json = nlohmann::json;

// Given as the "confirmation" of the two annotation-reading actions in `capabilityEntries`; every
// other action reports "none".
constexpr std::string_view annotationConfirmation =
    "无弹窗确认：批注是用户主动写给 agent 的内容，送出即可见（人类闸门在送出那一步）。";

// Adds "description" only when one is given: `property("boolean")` yields `{"type":"boolean"}`,
// with no empty description key.
json property(std::string_view type, std::string_view description = {}) {
    json schema = {{"type", type}};
    if (!description.empty()) schema["description"] = description;
    return schema;
}

// Array schema whose items must be strings; the description is optional, as in `property`.
json stringArray(std::string_view description = {}) {
    json schema = property("array", description);
    schema["items"] = {{"type", "string"}};
    return schema;
}

// `required` is a JSON array of property names; an empty array, as `list_annotations` passes,
// makes every property optional.
json objectSchema(json properties, json required) {
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The `{name, description, inputSchema}` shape that each entry of a tools/list answer takes.
json tool(std::string_view name, std::string_view description, json inputSchema) {
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(inputSchema)}};
}

// These three texts are shared by `complete_round` and `post_thread_message`, so both tools
// describe dispositions and replies with the same words.
constexpr std::string_view dispositionKinds =
    "adopted（已采纳）/ partial（部分采纳）/ declined（不改）/ needs_clarification（需澄清）";
constexpr std::string_view replyBody = "给用户看的一句话：做了什么、为什么、还缺什么";
constexpr std::string_view threadIDDescription = "批注 id（唤醒载荷里的 thread_id）";

// Nested requirements: each file entry needs path and after_hash, each disposition needs
// thread_id, kind and body. The call itself needs round_id, task_id and dispositions, so files may
// be left out.
json completeRoundTool() {
    json file = objectSchema({{"path", property("string", "绝对路径")},
                              {"before_hash", property("string")},
                              {"after_hash", property("string")},
                              {"summary", property("string")}},
                             {"path", "after_hash"});
    json disposition = objectSchema({{"thread_id", property("string", threadIDDescription)},
                                     {"kind", property("string", dispositionKinds)},
                                     {"body", property("string", replyBody)}},
                                    {"thread_id", "kind", "body"});
    json files = property("array", "本次修改覆盖的文件，逐文件带 sha256；只答复不改文件时给空数组");
    files["items"] = std::move(file);
    json dispositions = property("array", "逐条批注的结论与一句人话；结论要让用户看得懂做了什么、为什么");
    dispositions["items"] = std::move(disposition);
    return tool("complete_round",
                "首选：一次交付做完（#713）。服务端在一个事务里完成登记、逐条处置回执、ack 与可选的交还；重放同一个 "
                "idempotency_key 返回既有结果。分步做时才用 record_change / post_thread_message / ack_round / "
                "release_task",
                objectSchema({{"round_id", property("string", "这次处理的轮（唤醒载荷里的 round_id）")},
                              {"task_id", property("string")},
                              {"files", std::move(files)},
                              {"dispositions", std::move(dispositions)},
                              {"note", property("string", "可选；这次交付整体的一句说明")},
                              {"present", stringArray("可选；做完顺手在 Lirvex 里打开的文件绝对路径。Lirvex "
                                                      "没运行就跳过，不影响登记")},
                              {"release", property("boolean", "可选；做完就交还任务，别人可以接手")},
                              {"idempotency_key", property("string", "可选；重试带同一个键不会重复落账。缺省按 "
                                                                     "round_id 与文件哈希算")},
                              {"session_id", property("string")},
                              {"client", property("string")}},
                             {"round_id", "task_id", "dispositions"}));
}

// Unlike `complete_round`, a disposition item here is constrained only to be an object, and the
// call needs task_id and files but no round.
json recordChangeTool() {
    json file = objectSchema({{"path", property("string", "绝对路径")},
                              {"before_hash", property("string")},
                              {"after_hash", property("string", "修改后内容的 sha256（hex），归因对账的键")},
                              {"summary", property("string", "这一处改了什么，一句话人话")}},
                             {"path", "after_hash"});
    json files = property("array", "本次修改覆盖的文件，逐文件带 sha256 十六进制哈希");
    files["items"] = std::move(file);
    json dispositions = property("array", "逐条批注的处置回执 {thread_id, kind, note, change_ref}");
    dispositions["items"] = {{"type", "object"}};
    return tool(
        "record_change",
        "登记一次对源文件的修改（#491 写入契约：直接改文件后提交修改记录，Lirvex 据 hash 对账归因；不要求 Lirvex "
        "正在运行）",
        objectSchema(
            {{"task_id", property("string", "这次修改所属的任务")},
             {"files", std::move(files)},
             {"session_id", property("string", "你的会话标识（与 claim_task 用同一个）。任务已被认领时必须带，否则登记"
                                               "会被拒——那道守卫防的是把别人的成果记在自己名下。")},
             {"round_ref", property("string", "本轮批注的 round_id（取自唤醒载荷或 hook 注入）。同一轮内重试凭它幂等；"
                                              "跨轮的相同结果才不会被当成重复吞掉。不确定就留空，Lirvex "
                                              "按任务当前所处的轮兜底。")},
             {"annotation_ids", stringArray()},
             {"dispositions", std::move(dispositions)},
             {"note", property("string")}},
            {"task_id", "files"}));
}

// What the platform writer refuses: numbers that are not finite and text that is not UTF-8.
bool isWritable(const json& value) {
    // Only floats, strings, objects and arrays can hold something unwritable; null, booleans and
    // integers are always accepted. A float passes when it is finite, so NaN or infinity makes the
    // whole value unwritable.
    switch (value.type()) {
    case json::value_t::number_float:
        return std::isfinite(value.get<double>());
    case json::value_t::string:
    case json::value_t::object:
    case json::value_t::array:
        break;
    default:
        return true;
    }
    // Objects and arrays skip this and go on to the loop below, which checks each member in turn.
    if (value.is_string()) {
        try {
            (void)value.dump();  // the strict writer throws on text that is not UTF-8
            return true;
        } catch (const json::exception&) {
            return false;
        }
    }
    // Object keys are wrapped as JSON strings and checked too, so a key that is not UTF-8 rejects
    // the whole value. Array indices are skipped by the `is_object` test. Nesting depth sets the
    // recursion depth.
    for (const auto& [key, item] : value.items()) {
        if (value.is_object() && !isWritable(json(key))) return false;
        if (!isWritable(item)) return false;
    }
    return true;
}

}  // namespace

// Always exactly one text item; `afterDelivery` is not part of the encoded answer.
json MCPToolResult::jsonObject() const {
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

namespace MCPLocalTools {

// Leaves `afterDelivery` empty, so the server records nothing once such an answer is delivered.
MCPToolResult textResult(std::string text, bool isError) { return {std::move(text), isError, {}}; }

// An empty string is the failure signal. The value is screened before `JSONWriter` sees it, and
// any exception the writer still throws also ends as empty text.
std::string jsonText(const json& value) {
    if (!isWritable(value)) return {};
    try {
        return JSONWriter::write(value);
    } catch (const std::exception&) {
        return {};
    }
}

// A writable value always encodes to at least one character (even null is "null"), so empty text
// can only mean failure and becomes an error result.
MCPToolResult jsonResult(const json& value) {
    auto text = jsonText(value);
    if (text.empty()) return textResult(std::string(encodingFailedMessage), true);
    return textResult(std::move(text), false);
}

// Rebuilt on every call. The order here differs from the order in `names()`; both hold the same
// ten tools.
json tools() {
    json list = json::array();
    list.push_back(tool(
        "list_annotations", "列出用户在 Lirvex 里留下的批注（不要求 Lirvex 正在运行）",
        objectSchema({{"directory", property("string", "只列这个目录下的文档的批注（绝对路径）")},
                      {"agent", property("string", "只列指定发给该客户端种类的批注，如 claude-code / codex；给了它就不看目录")},
                      {"unread", property("boolean", "只列还没送到过的，默认 false")},
                      {"client", property("string", "投递账归属的客户端种类，如 claude-code / codex；不给则按对谁都投过判")}},
                     json::array())));
    list.push_back(tool("get_annotation", "按 ID 读一条批注的全文，并在投递账记一笔「已自取」",
                        objectSchema({{"id", property("string")},
                                      {"client", property("string")},
                                      {"session_id", property("string", "本会话 id，投递账据此记到会话")}},
                                     {"id"})));
    list.push_back(tool("register_output", "登记一份 AI 自己写下的产出文件（Lirvex 不代写，只记账）",
                        objectSchema({{"path", property("string", "产出文件的绝对路径")},
                                      {"summary", property("string", "一句话说明这份产出是什么")},
                                      {"annotation_ids", stringArray("这份产出对应的批注 ID，可以不给")},
                                      {"client", property("string")}},
                                     {"path", "summary"})));
    list.push_back(completeRoundTool());
    list.push_back(recordChangeTool());
    list.push_back(tool("declare_task",
                        "声明一个协作任务（#500 K1：交付前先立任务；不要求 Lirvex 正在运行）。返回 task_id，后续 "
                        "record_change 与批注轮都挂在它上",
                        objectSchema({{"title", property("string", "一句话标题")},
                                      {"parent_task_id", property("string", "可选；父任务（仅一层，不做树）")},
                                      {"session_id", property("string")}},
                                     {"title"})));
    list.push_back(tool(
        "post_thread_message",
        "在批注线程里以你自己的身份追加一条回执（#536 / C6）。处置结论 + 一句说明 + change_ref；「解释」这类只答复不改文件"
        "的批注就走这里。不得修改或删除人的文字，关闭权只在人",
        objectSchema({{"task_id", property("string")},
                      {"thread_id", property("string", threadIDDescription)},
                      {"body", property("string", replyBody)},
                      {"disposition", property("string", "处置结论：" + std::string(dispositionKinds))},
                      {"change_ref", property("string", "可选；对应的 record_change 返回的 change_id")},
                      {"reply_to", property("string", "可选；指着线程里的某条消息回（一层引用，消息 id 见线程上下文）")},
                      {"idempotency_key", property("string", "可选；重试时带同一个键，不会重复落一条回执")},
                      {"session_id", property("string")},
                      {"client", property("string")}},
                     {"task_id", "thread_id", "body"})));
    list.push_back(tool("ack_round",
                        "回执：这一轮我处理到哪了（#536 / K2）。断点续作的游标凭它推进——不回执的话，重连后 claim_task "
                        "会把整个任务从头再给你一遍",
                        objectSchema({{"task_id", property("string")},
                                      {"covers_seq", property("integer", "本次覆盖到的轮 seq（claim_task 返回的 pending 里有）")},
                                      {"session_id", property("string")}},
                                     {"task_id", "covers_seq"})));
    list.push_back(tool("release_task",
                        "干完就交还任务（#536 / #532），别人可以接手。不交还的话，lease 过期且你的进程已退出后才算无主，"
                        "主动放手更快",
                        objectSchema({{"task_id", property("string")}, {"session_id", property("string")}}, {"task_id"})));
    list.push_back(tool("claim_task", "认领无主任务并继承队列（#500 K2：断点续作——返回游标与未处置的轮，已处置的不重做）",
                        objectSchema({{"task_id", property("string")},
                                      {"session_id", property("string", "认领会话的自报标识")}},
                                     {"task_id"})));
    return list;
}

// Built once on first use. The transparent comparator lets callers look up a `string_view` without
// making a temporary string.
const std::set<std::string, std::less<>>& names() {
    static const std::set<std::string, std::less<>> set{
        "list_annotations", "get_annotation", "register_output", "record_change",       "declare_task",
        "claim_task",       "post_thread_message", "ack_round",  "release_task",        "complete_round"};
    return set;
}

// Collaboration tools are matched before the review switch is read, so they run whatever it says.
// The annotation tools, and any unknown name, come after the check. While review is off, an
// unknown name therefore gets the disabled message, not "unknown tool".
MCPToolResult call(const std::string& name, const json* arguments, const CommandEnvironment& environment) {
    using Handler = MCPToolResult (*)(const json*, const CommandEnvironment&);
    // The collaboration tools keep working while AI review is off: they carry the agent's own
    // bookkeeping, not what the person wrote.
    static constexpr std::array<std::pair<std::string_view, Handler>, 7> collaborationTools{{
        {"record_change", recordChange},
        {"complete_round", completeRound},
        {"declare_task", declareTask},
        {"claim_task", claimTask},
        {"post_thread_message", postThreadMessage},
        {"ack_round", ackRound},
        {"release_task", releaseTask},
    }};
    // A linear scan over seven entries; the first exact match takes the call.
    for (const auto& [tool, handler] : collaborationTools) {
        if (name == tool) return handler(arguments, environment);
    }
    // The switch is constructed on each call, so turning review on or off takes effect on the next
    // request.
    if (!ReviewSwitch().isEnabled()) {
        return textResult(std::string(ReviewSwitch::disabledMessage) + std::string(ReviewSwitch::disabledRecovery), true);
    }
    if (name == "list_annotations") return listAnnotations(arguments, environment);
    if (name == "get_annotation") return getAnnotation(arguments, environment);
    if (name == "register_output") return registerOutput(arguments, environment);
    // The name is echoed back so the agent sees which tool it asked for.
    return textResult("未知工具：" + name, true);
}

// One entry per name, in the set's byte order. Only list_annotations and get_annotation read
// content and carry `annotationConfirmation`. register_output also needs review but reads nothing.
// While review is off, those three are "unavailable" with the disabled message as their note.
// Every action except list_annotations reports a side effect.
json capabilityEntries() {
    bool reviewEnabled = ReviewSwitch().isEnabled();
    std::vector<std::string> sorted(names().begin(), names().end());  // the set keeps byte order
    json entries = json::array();
    for (const auto& name : sorted) {
        bool readsAnnotations = name == "list_annotations" || name == "get_annotation";
        bool needsReview = readsAnnotations || name == "register_output";
        bool available = !needsReview || reviewEnabled;
        json entry = {{"action", name},
                      {"contract_version", 2},
                      {"availability", available ? "available" : "unavailable"},
                      {"formats", json::array()},
                      {"reads_content", readsAnnotations},
                      {"has_side_effect", name != "list_annotations"},
                      {"confirmation", readsAnnotations ? annotationConfirmation : "none"},
                      {"requires_running_app", false}};
        if (!available) entry["note"] = ReviewSwitch::disabledMessage;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// `default_open` mirrors the presentation switch; the note explains why presentation is off and is
// present only then.
json presentationCapability() {
    bool enabled = PresentationSwitch().isEnabled();
    json presentation = {{"default_open", enabled}};
    if (!enabled) presentation["note"] = PresentationSwitch::disabledNote;
    return presentation;
}

// A reader answer that is not an object becomes an empty one. Its actions are kept only when they
// form an array of objects: `[{…}, 3]` is dropped entirely, while `[]` is kept. The local entries
// are always appended after the reader's, and "presentation" is always overwritten with the local
// value.
json mergeCapabilities(json readerResult) {
    if (!readerResult.is_object()) readerResult = json::object();
    json actions = json::array();
    auto found = readerResult.find("actions");
    if (found != readerResult.end() && found->is_array()) {
        bool allObjects = true;
        for (const auto& item : *found) allObjects = allObjects && item.is_object();
        if (allObjects) actions = *found;
    }
    for (auto& entry : capabilityEntries()) actions.push_back(std::move(entry));
    readerResult["actions"] = std::move(actions);
    readerResult["presentation"] = presentationCapability();
    return readerResult;
}

// Same shape as a merged answer, with only the local actions, `app_running` false and the reason
// the reader could not be reached.
json offlineCapabilities(const std::string& reason) {
    return {{"action", "get_capabilities"},
            {"contract_version", 2},
            {"app_running", false},
            {"app_unavailable_reason", reason},
            {"actions", capabilityEntries()},
            {"presentation", presentationCapability()}};
}

}  // namespace MCPLocalTools
}  // namespace lirvex
