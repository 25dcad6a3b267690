/*
 * Describes the app-side MCP tools and forwards their calls to the running reader over a bridge.
 * One static table of definitions drives both sides. tools() turns each definition into a name,
 * description and JSON Schema. requestParams finds a tool by name and copies only arguments whose
 * JSON type fits the parameter's forwarding rule. forward sends those parameters through an
 * injected Sender, bridgeSender by default, and turns the reply or failure into a tool result. Of
 * these tools, get_capabilities is the one that still answers when the bridge fails.
 * openDocumentsInBatches opens long path lists twenty at a time.
 */
#include "lirvex/mcp/MCPAppTools.h"

#include "lirvex/mcp/MCPSupport.h"
#include "lirvex/shared/BridgeClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace lirvex::MCPAppTools {
namespace {

using json = nlohmann::json;

// How requestParams copies an argument: text only when it is a string, integer only when integral,
// texts through stringItems when it is an array.
enum class Forwarding { text, integer, texts };

struct Parameter {
    std::string_view name;
    // A type of "array" also gets string items in the schema.
    std::string_view type;  // the schema's type; "array" holds strings
    std::string_view description;
    Forwarding forwarding;
};

struct Definition {
    std::string_view name;
    std::string_view description;
    std::vector<Parameter> parameters;
    // These names only reach the schema's "required"; requestParams does not check them before
    // forwarding.
    std::vector<std::string_view> required;
};

constexpr std::string_view absolutePath = "文件绝对路径";
constexpr std::string_view optionalPath = "可选；已打开 Markdown 的绝对路径";
constexpr std::string_view optionalAnnotation = "可选；处理中的批注 id，用于把这次读取归入线程并匹配轮级预授权";
constexpr std::string_view optionalThread = "可选；线程 id，语义同 annotation_id";
constexpr std::string_view optionalGrant = "可选；随本轮唤醒载荷下发的读取授权凭证";

// Shared by the three reading tools so their parameters stay identical.
std::vector<Parameter> readerParameters() {
    return {{"path", "string", optionalPath, Forwarding::text},
            {"annotation_id", "string", optionalAnnotation, Forwarding::text},
            {"thread_id", "string", optionalThread, Forwarding::text},
            {"grant_token", "string", optionalGrant, Forwarding::text}};
}

// A function-local static, built once on first use, so the pointers definition() returns stay
// valid. Its order is the order tools() lists.
const std::vector<Definition>& definitions() {
    static const std::vector<Definition> table{
        {"open",
         "在 Lirvex 阅读器中打开一个本地文档（md/html/pdf/图片）。生成或更新产物后调用它，让用户当场看到，而不是只把路径告诉他。",
         {{"path", "string", absolutePath, Forwarding::text}},
         {"path"}},
        {"reveal",
         "把 Lirvex 中的文档滚动定位到指定标题或行（heading 与 line 二选一）。打开文档后要把用户带到你正在说的那一处时调用它。",
         {{"path", "string", absolutePath, Forwarding::text},
          {"heading", "string", "标题文本（精确或包含匹配）", Forwarding::text},
          {"line", "integer", "源码行号（1 起）", Forwarding::integer}},
         {"path"}},
        {"highlight",
         "在 Lirvex 中闪现高亮指定行区间，把用户视线引过去。指着某几行讲话时调用它，比让用户自己找行号可靠。",
         {{"path", "string", absolutePath, Forwarding::text},
          {"start_line", "integer", "起始行", Forwarding::integer},
          {"end_line", "integer", "结束行（省略则同起始行）", Forwarding::integer}},
         {"path", "start_line"}},
        {"get_visible_context", "用户此刻正在 Lirvex 里看什么：文档路径、视口顶部行号、当前节标题（共同注意力）", {}, {}},
        {"list_open", "Lirvex 当前打开的所有文档路径", {}, {}},
        {"get_capabilities",
         "查询 Lirvex MCP v2 当前动作、契约版本、格式限制、权限确认点与依赖未就绪状态；新客户端应先调用此工具",
         {},
         {}},
        {"open_document",
         "文件生成或更新完成后，在 Lirvex 中打开并返回文档描述。单文件用 path；同次交付用有序 paths，主文件在前、附件随后，每窗最多两份。不会抢走用户焦点。",
         {{"path", "string", "单文件绝对路径，与 paths 互斥", Forwarding::text},
          {"paths", "array", "同次交付的 1–20 个绝对路径，主文件在前，与 path 互斥", Forwarding::texts}},
         {}},
        {"review_document",
         "MCP v2：请用户在 Lirvex 中审阅指定 Markdown 源码行范围；只展示任务说明，不修改正文。",
         {{"path", "string", "已打开 Markdown 的绝对路径", Forwarding::text},
          {"start_line", "integer", "起始源码行（1 起）", Forwarding::integer},
          {"end_line", "integer", "可选；结束源码行，省略则同起始行", Forwarding::integer},
          {"note", "string", "可选；展示给用户的纯文本审阅说明", Forwarding::text},
          {"expected_version", "string", "可选；调用方已读取的文档版本", Forwarding::text}},
         {"path", "start_line"}},
        {"list_documents",
         "MCP v2：列出 Lirvex 已打开或最近打开的文档描述；不返回文档正文",
         {{"scope", "string", "open 为当前打开，recent 为最近打开", Forwarding::text}},
         {"scope"}},
        {"list_inbox_files",
         "MCP v2：请求列出 Lirvex AI 收件箱的文件元数据。Lirvex 会在本次请求中向用户确认；不返回正文。",
         {},
         {}},
        {"read_inbox_files",
         "MCP v2：请求读取用户指定的 Lirvex 收件箱文件。paths 必须来自 list_inbox_files 的 relative_path；每次都会向用户确认精确文件清单。",
         {{"paths", "array", "收件箱相对路径清单，最多 20 个", Forwarding::texts}},
         {"paths"}},
        {"record_inbox_delivery",
         "MCP v2：在已将最终交付物写入 Lirvex 收件箱后，记录该文件的 Agent 来源与接入方式。不会写入、移动或改名用户文件。",
         {{"relative_path", "string", "收件箱相对路径", Forwarding::text},
          {"agent", "string", "当前 Agent 的可读名称", Forwarding::text},
          {"integration", "string", "", Forwarding::text}},
         {"relative_path", "agent", "integration"}},
        {"get_context_packet",
         "MCP v2：读取当前或指定已打开 Markdown 的版本化 Context Packet（读即屏障：返回前先落盘，响应带 state.version/content_hash/dirty）。Lirvex 会针对本次内容读取向用户确认；带 annotation_id/thread_id 且在已送出轮范围内则免弹窗。",
         readerParameters(),
         {}},
        {"get_selection",
         "MCP v2：读取当前或指定已打开 Markdown 的选区（读即屏障；返回与批注同构的锚 {quote,prefix,suffix,line,location,length}）。无选区时明确返回 empty，绝不回退为全文；轮级预授权外每次读取均需用户确认。",
         readerParameters(),
         {}},
        {"get_outline",
         "MCP v2：读取当前或指定已打开 Markdown 的标题目录及源码行号（读即屏障）；轮级预授权外每次读取均需用户确认。",
         readerParameters(),
         {}},
        {"revise_selection",
         "MCP v2：对已在 Lirvex 编辑态打开的 Markdown 做应用内修订（CAS + 可 ⌘Z 的命名编辑事务 + 自动保存，乐观应用无阻塞确认）。expected_version 取读类响应的 state.version；过期返回 version_stale 并附最新上下文，重拟后重试一次即可。仅编辑态可用；其余场景直接改源文件并调 record_change。",
         {{"path", "string", "", Forwarding::text},
          {"expected_version", "string", "", Forwarding::text},
          {"start_line", "integer", "", Forwarding::integer},
          {"end_line", "integer", "", Forwarding::integer},
          {"replacement", "string", "", Forwarding::text},
          {"idempotency_key", "string", "", Forwarding::text},
          {"annotation_id", "string", "可选；本次修订响应的批注 id，回执与归因据此归入线程", Forwarding::text},
          {"thread_id", "string", optionalThread, Forwarding::text}},
         {"path", "expected_version", "start_line", "end_line", "replacement", "idempotency_key"}},
        {"export_document",
         "MCP v2：将指定版本的已打开 Markdown 导出为 PDF。每次都会向用户确认版本与绝对输出路径；不修改源文件。",
         {{"path", "string", "", Forwarding::text},
          {"expected_version", "string", "", Forwarding::text},
          {"output_path", "string", "", Forwarding::text},
          {"idempotency_key", "string", "", Forwarding::text}},
         {"path", "expected_version", "output_path", "idempotency_key"}},
    };
    return table;
}

// Linear search by exact name. Null means unknown: isForwardedTool answers false, and
// requestParams refuses.
const Definition* definition(std::string_view name) {
    for (const auto& entry : definitions()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

json propertySchema(const Definition& tool, const Parameter& parameter) {
    json schema = {{"type", parameter.type}};
    // Empty descriptions are left out rather than emitted as "".
    if (!parameter.description.empty()) schema["description"] = parameter.description;
    if (parameter.type == "array") {
        schema["items"] = {{"type", "string"}};
        // The 1–20 bounds are written into the schema only for open_document; read_inbox_files
        // states its limit only in its description.
        if (tool.name == "open_document") {
            schema["minItems"] = 1;
            schema["maxItems"] = 20;
        }
    }
    // Applies to every parameter of list_documents, which has only scope.
    if (tool.name == "list_documents") schema["enum"] = {"open", "recent"};
    // Restricts integration to mcp or skill.
    if (tool.name == "record_inbox_delivery" && parameter.name == "integration") schema["enum"] = {"mcp", "skill"};
    return schema;
}

json inputSchema(const Definition& tool) {
    json properties = json::object();
    for (const auto& parameter : tool.parameters) {
        properties[std::string(parameter.name)] = propertySchema(tool, parameter);
    }
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    // "required" is omitted when empty, as for get_visible_context.
    if (!tool.required.empty()) {
        json required = json::array();
        for (auto name : tool.required) required.push_back(name);
        schema["required"] = std::move(required);
    }
    if (tool.name == "open_document") {
        // Each branch requires one of path and paths and forbids the other, so passing both or
        // neither fails the schema.
        schema["oneOf"] = json::array({
            {{"required", json::array({"path"})}, {"not", {{"required", json::array({"paths"})}}}},
            {{"required", json::array({"paths"})}, {"not", {{"required", json::array({"path"})}}}},
        });
    }
    return schema;
}

std::variant<json, MCPToolResult> openDocumentParams(const json* arguments) {
    const json* path = argumentValue("path", arguments);
    const json* paths = argumentValue("paths", arguments);
    // Refuses a non-string path, or path and paths together; paths is checked below.
    if ((path && !path->is_string()) || (path && paths)) {
        return MCPLocalTools::textResult("path 必须是文件路径字符串，且不能同时传 paths", true);
    }
    // The path is forwarded as given; this tool is not checked for being absolute here.
    if (path) return json{{"path", *path}};
    if (paths) {
        bool allTexts = paths->is_array() && std::all_of(paths->begin(), paths->end(),
                                                         [](const json& item) { return item.is_string(); });
        if (!allTexts) return MCPLocalTools::textResult("paths 必须是文件路径字符串数组", true);
        // Forwarded whole, since every item was just checked to be a string; the count is left to
        // the bridge.
        return json{{"paths", *paths}};
    }
    // Neither given: empty parameters go to the bridge.
    return json::object();
}

}  // namespace

json tools() {
    json list = json::array();
    for (const auto& entry : definitions()) {
        // The schemas are rebuilt on each call.
        list.push_back({{"name", entry.name}, {"description", entry.description}, {"inputSchema", inputSchema(entry)}});
    }
    return list;
}

bool isForwardedTool(std::string_view name) { return definition(name) != nullptr; }

std::variant<json, MCPToolResult> requestParams(const std::string& name, const json* arguments) {
    const Definition* tool = definition(name);
    if (!tool) return MCPLocalTools::textResult("未知工具：" + name, true);
    // open_document has its own check because path and paths exclude each other.
    if (name == "open_document") return openDocumentParams(arguments);
    json params = json::object();
    for (const auto& parameter : tool->parameters) {
        const json* value = argumentValue(parameter.name, arguments);
        // Absent arguments are skipped, and arguments not in the table are never forwarded.
        if (!value) continue;
        std::string key(parameter.name);
        switch (parameter.forwarding) {
        case Forwarding::text:
            // A wrong type is dropped, not refused. For example, line given as the string "12" is
            // not forwarded.
            if (value->is_string()) params[key] = *value;
            break;
        case Forwarding::integer:
            if (value->is_number_integer()) params[key] = *value;
            break;
        case Forwarding::texts:
            if (value->is_array()) params[key] = stringItems(*value);
            break;
        }
    }
    return params;
}

Sender bridgeSender() {
    // The bridge configuration is read from the environment on every send.
    return [](const std::string& method, const json& params, const CommandEnvironment& environment) {
        return BridgeClient::send(method, params, BridgeClient::Configuration::fromEnvironment(environment),
                                  environment);
    };
}

MCPToolResult forward(const std::string& name, const json* arguments, const CommandEnvironment& environment,
                      const Sender& send) {
    auto params = requestParams(name, arguments);
    // A refusal from parameter building returns without contacting the bridge.
    if (auto* refusal = std::get_if<MCPToolResult>(&params)) return *refusal;
    bool capabilities = name == "get_capabilities";
    std::string failure;
    try {
        json result = send(name, std::get<json>(params), environment);
        // The reader's capabilities are merged with the local ones before encoding.
        if (capabilities) result = MCPLocalTools::mergeCapabilities(std::move(result));
        auto text = MCPLocalTools::jsonText(result);
        // Empty text means encoding failed; that falls through to the failure path.
        if (!text.empty()) return MCPLocalTools::textResult(std::move(text), false);
        failure = std::string(MCPLocalTools::encodingFailedMessage);
    } catch (const BridgeClient::SemanticError& refusal) {
        return MCPLocalTools::textResult(refusal.what(), true);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // get_capabilities still answers, with offline capabilities carrying the failure as a
    // non-error result; any other tool reports the bridge failure.
    if (capabilities) {
        auto text = MCPLocalTools::jsonText(MCPLocalTools::offlineCapabilities(failure));
        if (!text.empty()) return MCPLocalTools::textResult(std::move(text), false);
    }
    return MCPLocalTools::textResult("桥接失败：" + failure, true);
}

void openDocumentsInBatches(const std::vector<std::string>& paths, const CommandEnvironment& environment,
                            const Sender& send) {
    // Matches open_document's maxItems in its schema.
    constexpr std::size_t batchSize = 20;
    // For example, 45 paths go as 0–19, 20–39 and 40–44; an empty list sends nothing.
    for (std::size_t start = 0; start < paths.size(); start += batchSize) {
        auto end = std::min(paths.size(), start + batchSize);
        json batch = json::array();
        for (auto i = start; i < end; ++i) batch.push_back(paths[i]);
        // A failed batch does not stop the later ones.
        try {
            send("open_document", json{{"paths", std::move(batch)}}, environment);
        } catch (const std::exception&) {
            // The round is already recorded; opening is a courtesy.
        }
    }
}

}  // namespace lirvex::MCPAppTools
