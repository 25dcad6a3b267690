// The tool table of `lirvex mcp`: the published definitions, the params a forwarded call sends,
// how the reader's answers and failures become results, the capability completion, and the
// "present" opening after a finished round.
#include "LirvexCore/foundation/ReviewSwitch.h"
#include "LirvexCore/platform/UserDefaults.h"
#include "lirvex/mcp/MCPCommand.h"
#include "tests/lirvex-support/BridgeTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace lirvex {

// Google Test finds a PrintTo overload by argument-dependent lookup, so it sits in the result
// type's namespace rather than the anonymous one. Failure messages then show "error: " or
// "success: " followed by the result text instead of raw bytes.
void PrintTo(const MCPToolResult& result, std::ostream* out) {
    *out << (result.isError ? "error: " : "success: ") << result.text;
}

namespace {

using json = nlohmann::json;

// These are the tools that requestParams turns into reader requests. The order is exactly what
// listTools must yield before the local tools.
const std::vector<std::string> forwardedNames{
    "open", "reveal", "highlight", "get_visible_context", "list_open", "get_capabilities", "open_document",
    "review_document", "list_documents", "list_inbox_files", "read_inbox_files", "record_inbox_delivery",
    "get_context_packet", "get_selection", "get_outline", "revise_selection", "export_document"};
// The local tools in listing order, which is not alphabetical. It is appended to forwardedNames to
// give the full expected table.
const std::vector<std::string> localNames{
    "list_annotations", "get_annotation", "register_output", "complete_round", "record_change",
    "declare_task", "post_thread_message", "ack_round", "release_task", "claim_task"};
// The same ten local names sorted by name. The capability answers put the local entries in this
// order after whatever actions the reader reported.
const std::vector<std::string> sortedLocalNames{
    "ack_round", "claim_task", "complete_round", "declare_task", "get_annotation", "list_annotations",
    "post_thread_message", "record_change", "register_output", "release_task"};

// Does a linear search and returns a pointer into tools, or nullptr when no entry has that name.
// Callers use -> straight away, so they only ask for names the table is expected to hold.
const json* toolNamed(const json& tools, std::string_view name) {
    for (const auto& tool : tools) {
        if (tool["name"] == name) return &tool;
    }
    return nullptr;
}

// Checks the published order (forwarded, then local), the shape every definition shares, and the
// exact schemas of a few tools whose typing later tests rely on.
TEST(MCPToolTable, ListsTheForwardedToolsThenTheLocalOnesWithTheirSchemas) {
    test::CommandHarness harness;
    auto tools = MCPCommand::Tools().listTools();
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    auto expected = forwardedNames;
    expected.insert(expected.end(), localNames.begin(), localNames.end());
    EXPECT_EQ(names, expected);

    for (const auto& tool : tools) {
        SCOPED_TRACE(tool["name"].get<std::string>());
        // Exactly three keys per definition, so any extra member such as a title or annotations
        // fails here.
        EXPECT_EQ(tool.size(), 3u) << "name, description and input schema only";
        EXPECT_TRUE(tool["description"].is_string());
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
    }

    // end_line is optional, and only path and start_line are required.
    EXPECT_EQ(toolNamed(tools, "highlight")->at("inputSchema"), json::parse(R"({
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "文件绝对路径"},
            "start_line": {"type": "integer", "description": "起始行"},
            "end_line": {"type": "integer", "description": "结束行（省略则同起始行）"}},
        "required": ["path", "start_line"]})"));
    // The schema itself uses oneOf to make path and paths exclusive. maxItems 20 is published
    // here, but the last check of the params test shows requestParams does not enforce it.
    EXPECT_EQ(toolNamed(tools, "open_document")->at("inputSchema"), json::parse(R"({
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "单文件绝对路径，与 paths 互斥"},
            "paths": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 20,
                      "description": "同次交付的 1–20 个绝对路径，主文件在前，与 path 互斥"}},
        "oneOf": [{"required": ["path"], "not": {"required": ["paths"]}},
                  {"required": ["paths"], "not": {"required": ["path"]}}]})"));
    EXPECT_EQ(toolNamed(tools, "list_open")->at("inputSchema"), json::parse(R"({"type": "object", "properties": {}})"));
    EXPECT_EQ(toolNamed(tools, "record_inbox_delivery")->at("inputSchema")["properties"]["integration"],
              json::parse(R"({"type": "string", "enum": ["mcp", "skill"]})"));
    // An empty required array must be present explicitly; leaving the key out would not equal
    // json::array().
    EXPECT_EQ(toolNamed(tools, "list_annotations")->at("inputSchema")["required"], json::array());
    EXPECT_EQ(toolNamed(tools, "ack_round")->at("inputSchema"), json::parse(R"({
        "type": "object",
        "properties": {
            "task_id": {"type": "string"},
            "covers_seq": {"type": "integer", "description": "本次覆盖到的轮 seq（claim_task 返回的 pending 里有）"},
            "session_id": {"type": "string"}},
        "required": ["task_id", "covers_seq"]})"));
    // For each file of a round, after_hash and path are required, while before_hash and summary
    // may be left out.
    EXPECT_EQ(toolNamed(tools, "complete_round")->at("inputSchema")["properties"]["files"]["items"], json::parse(R"({
        "type": "object",
        "properties": {"path": {"type": "string", "description": "绝对路径"}, "before_hash": {"type": "string"},
                       "after_hash": {"type": "string"}, "summary": {"type": "string"}},
        "required": ["path", "after_hash"]})"));
    EXPECT_EQ(toolNamed(tools, "claim_task")->at("inputSchema")["required"], json::parse(R"(["task_id"])"));
}

// One row of the params table. Exactly one of params and refusal is set, and that decides whether
// the call is expected to be forwarded or refused.
struct ParamsCase {
    const char* name;
    std::string tool;
    // nullptr is distinct from "{}": the first passes a null pointer to requestParams, the second
    // an empty object. Both must give {} for list_open.
    const char* arguments;  // nullptr: the call has none
    const char* params;     // what goes to the reader, or nullptr when the call is refused
    // The exact error text of the refusal. It is read only when params is nullptr.
    const char* refusal;
};

// requestParams keeps only keys the tool declares, drops values of the wrong JSON type (a string
// "3" or a fractional 2.5 for an integer, 7 for a text), filters arrays down to their strings, and
// never checks enums. Only open_document's path/paths shapes and unknown tool names are refused
// outright.
TEST(MCPForwardedTools, TypesTheParamsAsTheReaderExpectsThem) {
    const std::vector<ParamsCase> cases{
        {"open goes out as open", "open", R"({"path":"/d/a.md","extra":1})", R"({"path":"/d/a.md"})", nullptr},
        {"no arguments", "list_open", nullptr, "{}", nullptr},
        {"a string where an integer belongs is left out", "highlight", R"({"path":"/a","start_line":"3","end_line":4})",
         R"({"path":"/a","end_line":4})", nullptr},
        {"a fractional line is no integer", "reveal", R"({"path":"/a","line":2.5,"heading":"H"})",
         R"({"path":"/a","heading":"H"})", nullptr},
        {"a number where a text belongs is left out", "review_document",
         R"({"path":7,"start_line":1,"note":"n","expected_version":"v1"})",
         R"({"start_line":1,"note":"n","expected_version":"v1"})", nullptr},
        {"the enum is not enforced", "list_documents", R"({"scope":"all"})", R"({"scope":"all"})", nullptr},
        {"inbox paths keep only their strings", "read_inbox_files", R"({"paths":["a",1,"b",null]})",
         R"({"paths":["a","b"]})", nullptr},
        {"inbox paths not an array are left out", "read_inbox_files", R"({"paths":"a"})", "{}", nullptr},
        {"reader reads take their four texts", "get_selection",
         R"({"path":"/p","annotation_id":"A","thread_id":"T","grant_token":"G","other":"x"})",
         R"({"path":"/p","annotation_id":"A","thread_id":"T","grant_token":"G"})", nullptr},
        {"open_document with one path", "open_document", R"({"path":"/a"})", R"({"path":"/a"})", nullptr},
        {"open_document with paths", "open_document", R"({"paths":["/a","/b"]})", R"({"paths":["/a","/b"]})", nullptr},
        {"open_document with an empty paths list", "open_document", R"({"paths":[]})", R"({"paths":[]})", nullptr},
        {"open_document with neither", "open_document", "{}", "{}", nullptr},
        {"open_document with a path and an empty paths list", "open_document", R"({"path":"/a","paths":[]})", nullptr,
         "path 必须是文件路径字符串，且不能同时传 paths"},
        {"open_document with a numeric path", "open_document", R"({"path":5})", nullptr,
         "path 必须是文件路径字符串，且不能同时传 paths"},
        {"open_document with a number among the paths", "open_document", R"({"paths":["/a",2]})", nullptr,
         "paths 必须是文件路径字符串数组"},
        {"open_document with paths not a list", "open_document", R"({"paths":"/a"})", nullptr,
         "paths 必须是文件路径字符串数组"},
        {"an unknown tool", "nope", "{}", nullptr, "未知工具：nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A default json is null; it is built only so a pointer can be taken when the row has
        // arguments.
        json arguments = c.arguments ? json::parse(c.arguments) : json();
        // The variant holds either the JSON params to send to the reader or an MCPToolResult that
        // ends the call before anything is sent.
        auto params = MCPAppTools::requestParams(c.tool, c.arguments ? &arguments : nullptr);
        if (c.params) {
            ASSERT_TRUE(std::holds_alternative<json>(params));
            EXPECT_EQ(std::get<json>(params), json::parse(c.params));
        } else {
            ASSERT_TRUE(std::holds_alternative<MCPToolResult>(params));
            // Refusals must be error results whose text matches exactly, built the same way the
            // local tools build theirs.
            EXPECT_EQ(std::get<MCPToolResult>(params), MCPLocalTools::textResult(c.refusal, true));
        }
    }

    // With 25 paths the params equal the input unchanged, since the 20 limit lives only in the
    // published schema.
    json many = json::object({{"paths", json::array()}});
    for (int i = 0; i < 25; ++i) many["paths"].push_back("/d/" + std::to_string(i));
    EXPECT_EQ(std::get<json>(MCPAppTools::requestParams("open_document", &many)), many) << "20 is only declared";
}

// Each test points the command at a reader socket through harness variables, then calls tools as
// `lirvex mcp` would, through MCPCommand::Tools.
class ReaderFixture : public ::testing::Test {
protected:
    // Besides the socket path, it sets the two variables named for no launching and a single retry
    // attempt. It can be called again mid-test, because call() rebuilds its environment from these
    // variables every time.
    void useSocket(const std::filesystem::path& socket) {
        harness.variables.set("LIRVEX_MCP_SOCKET_PATH", socket.string());
        harness.variables.set("LIRVEX_MCP_NO_LAUNCH", "1");
        harness.variables.set("LIRVEX_MCP_RETRY_ATTEMPTS", "1");
    }

    // A fresh environment per call means variable changes made between calls take effect on the
    // next one.
    MCPToolResult call(const std::string& name, const json& arguments) {
        auto environment = harness.environment({"mcp"});
        return MCPCommand::Tools().callTool(name, &arguments, environment);
    }

    // create_directories does nothing if the folder already exists, so repeated calls return the
    // same path.
    std::filesystem::path readerFolder() {
        auto folder = harness.dir / "reader";
        std::filesystem::create_directories(folder);
        return folder;
    }

    test::CommandHarness harness;
};

TEST_F(ReaderFixture, ForwardedAnswersBecomeSortedCompactJSONAndRefusalsPassThrough) {
    // The scripted reader answers each method with a result, an error text, or a raw line that is
    // not JSON.
    test::ReaderProcess reader(readerFolder(), {
        {"list_open", {{"result", json::parse(R"({"z":{"b":1,"a":[{"d":2,"c":"/x"}]},"paths":["/a/b.md"],"n":"名"})")}}},
        {"highlight", {{"error", "文档未打开"}}},
        {"get_outline", {{"raw", "not json\n"}}},
    });
    ASSERT_TRUE(reader.ready());
    useSocket(reader.socketPath());

    // Keys are sorted at every depth and written without spaces, slashes are escaped as \/, and
    // non-ASCII text stays as UTF-8. For example z, paths, n becomes n, paths, z, and the inner b,
    // a and d, c become a, b and c, d.
    EXPECT_EQ(call("list_open", json::object()),
              MCPLocalTools::textResult(R"({"n":"名","paths":["\/a\/b.md"],"z":{"a":[{"c":"\/x","d":2}],"b":1}})", false));
    // The reader's error text comes back unchanged as an error result. The string start_line "2"
    // is dropped before sending, which the request check below confirms.
    EXPECT_EQ(call("highlight", json::parse(R"({"path":"/a.md","start_line":"2"})")),
              MCPLocalTools::textResult("文档未打开", true));
    // An answer that is not JSON becomes an error carrying the bridge-failure prefix and the
    // invalid-JSON phrase, rather than being passed through.
    auto garbled = call("get_outline", json::object());
    EXPECT_TRUE(garbled.isError);
    EXPECT_TRUE(garbled.text.starts_with("桥接失败：")) << garbled.text;
    EXPECT_NE(garbled.text.find("响应不是合法 JSON"), std::string::npos) << garbled.text;

    // Requests are recorded in arrival order. Only the first two are compared here.
    auto requests = reader.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "list_open");
    EXPECT_EQ(requests[0]["params"], json::object());
    EXPECT_EQ(requests[1]["method"], "highlight");
    EXPECT_EQ(requests[1]["params"], json::parse(R"({"path":"/a.md"})"));
}

// get_capabilities takes the reader's answer when one comes, appends the local entries, and sets
// presentation from user defaults. With no reader it answers entirely locally instead of failing.
TEST_F(ReaderFixture, CapabilitiesAreCompletedLocallyAndAnsweredWithoutTheReader) {
    test::ReaderProcess reader(readerFolder(), {
        {"get_capabilities",
         {{"result", json::parse(R"({"contract_version":2,"presentation":{"default_open":"reader's"},
                                     "actions":[{"action":"open"},{"action":"highlight"},{"action":"reveal"}]})")}}},
    });
    ASSERT_TRUE(reader.ready());
    useSocket(reader.socketPath());
    UserDefaults defaults(std::string(ReviewSwitch::suiteName));
    // The default-open preference lives in the review switch's suite, and the merged presentation
    // is read from it on each call.
    ASSERT_TRUE(defaults.setBoolean("LirvexAgentDefaultOpenEnabled", false));

    auto merged = call("get_capabilities", json::object());
    ASSERT_FALSE(merged.isError);
    json answer = json::parse(merged.text);
    // Three reader actions plus ten local ones make 13. The reader's actions stay first and keep
    // their own order.
    ASSERT_EQ(answer["actions"].size(), 13u);
    EXPECT_EQ(answer["actions"][0], json::parse(R"({"action":"open"})"));
    EXPECT_EQ(answer["actions"][2], json::parse(R"({"action":"reveal"})"));
    for (std::size_t i = 0; i < sortedLocalNames.size(); ++i) EXPECT_EQ(answer["actions"][3 + i]["action"], sortedLocalNames[i]);
    // The reader's presentation value is replaced, not merged: with the preference off,
    // default_open is false and a note tells the agent when to open documents.
    EXPECT_EQ(answer["presentation"], json::parse(R"({"default_open":false,
        "note":"用户已关闭「agent 产物默认在 Lirvex 打开」：仅当用户要求时调 open_document。"})"));
    // contract_version is taken over from the reader's answer.
    EXPECT_EQ(answer["contract_version"], 2);

    // No process listens on this socket, so the same call now exercises the offline answer.
    useSocket(harness.dir / "nobody-listens.sock");
    ASSERT_TRUE(defaults.setBoolean("LirvexAgentDefaultOpenEnabled", true));
    auto offline = call("get_capabilities", json::object());
    ASSERT_FALSE(offline.isError);
    answer = json::parse(offline.text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // nlohmann::json objects iterate their keys in sorted order, so this list checks that these
    // six keys are the only ones.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "actions", "app_running", "app_unavailable_reason",
                                              "contract_version", "presentation"}));
    EXPECT_EQ(answer["action"], "get_capabilities");
    EXPECT_EQ(answer["app_running"], false);
    EXPECT_TRUE(answer["app_unavailable_reason"].get<std::string>().starts_with("连不上 Lirvex.app"));
    // With the preference on, presentation carries default_open true and no note.
    EXPECT_EQ(answer["presentation"], json::parse(R"({"default_open":true})"));
    // Only the ten local entries remain; with no reader there are no app actions.
    ASSERT_EQ(answer["actions"].size(), 10u);
    // Index 5 is list_annotations, the sixth entry of sortedLocalNames. This shows the full shape
    // of a local capability entry.
    EXPECT_EQ(answer["actions"][5], json::parse(R"({"action":"list_annotations","contract_version":2,
        "availability":"available","formats":[],"reads_content":true,"has_side_effect":false,
        "confirmation":"无弹窗确认：批注是用户主动写给 agent 的内容，送出即可见（人类闸门在送出那一步）。",
        "requires_running_app":false})"));

    // Unlike get_capabilities, an ordinary forwarded tool has no offline answer and reports the
    // connection failure as an error.
    auto unreachable = call("list_open", json::object());
    EXPECT_TRUE(unreachable.isError);
    EXPECT_TRUE(unreachable.text.starts_with("桥接失败：连不上 Lirvex.app")) << unreachable.text;
}

TEST_F(ReaderFixture, WithReviewOffTheAnnotationToolsAreUnavailable) {
    // The switch holds state that later calls read. The test turns it back on before ending so
    // that it can check the unknown-tool path.
    ReviewSwitch().set(false);
    auto entries = MCPLocalTools::capabilityEntries();
    // All ten entries are still listed. Only the three annotation tools turn unavailable, and only
    // they gain a note.
    ASSERT_EQ(entries.size(), 10u);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry["action"].get<std::string>());
        bool annotationTool = entry["action"] == "list_annotations" || entry["action"] == "get_annotation" ||
                              entry["action"] == "register_output";
        EXPECT_EQ(entry["availability"], annotationTool ? "unavailable" : "available");
        EXPECT_EQ(entry.contains("note"), annotationTool);
        if (annotationTool) {
            EXPECT_EQ(entry["note"], "AI 审阅已在 Lirvex 中关闭。");
        }
    }
    const std::string disabled = "AI 审阅已在 Lirvex 中关闭。在 Lirvex 的应用菜单中重新打开「AI 审阅」后重试。";
    EXPECT_EQ(call("list_annotations", json::object()), MCPLocalTools::textResult(disabled, true));
    // Even an unknown name gets the disabled text while review is off, so the switch is checked
    // before the tool name is looked up.
    EXPECT_EQ(MCPLocalTools::call("not_a_tool", nullptr, harness.environment()), MCPLocalTools::textResult(disabled, true));
    ReviewSwitch().set(true);
    EXPECT_EQ(MCPLocalTools::call("not_a_tool", nullptr, harness.environment()),
              MCPLocalTools::textResult("未知工具：not_a_tool", true));
    // Once review is back on, no entry carries a note.
    for (const auto& entry : MCPLocalTools::capabilityEntries()) EXPECT_FALSE(entry.contains("note"));
}

// With the reader transport and the local handler both replaced, this checks when complete_round
// opens its "present" list and how that list is cut into batches.
TEST(MCPCallRouting, AFinishedRoundOpensItsPresentedFilesInBatchesOfTwenty) {
    test::CommandHarness harness;
    auto environment = harness.environment({"mcp"});
    std::vector<std::pair<std::string, json>> sent;
    MCPCommand::Tools tools;
    // The first send throws, yet the two later batches are still sent and the call still returns
    // the local result. Failures while opening are swallowed.
    tools.send = [&](const std::string& method, const json& params, const CommandEnvironment&) {
        sent.emplace_back(method, params);
        if (sent.size() == 1) throw std::runtime_error("the reader is not running");  // later batches still go
        return json::object();
    };
    bool localFails = false;
    // The stub echoes the tool name, and localFails decides whether it reports an error.
    tools.local = [&](const std::string& name, const json*, const CommandEnvironment&) {
        return MCPLocalTools::textResult("本地：" + name, localFails);
    };

    // 45 paths plus a 7 after the eleventh make 46 items. The number is dropped, leaving 45 paths
    // sent as batches of 20, 20 and 5.
    json arguments = {{"round_id", "r"}, {"present", json::array()}};
    std::vector<std::string> paths;
    for (int i = 0; i < 45; ++i) {
        paths.push_back("/out/" + std::to_string(i) + ".md");
        arguments["present"].push_back(paths.back());
        if (i == 10) arguments["present"].push_back(7);  // not a path: dropped
    }
    // The caller sees only the local result; nothing from the opening sends reaches it.
    EXPECT_EQ(tools.callTool("complete_round", &arguments, environment), MCPLocalTools::textResult("本地：complete_round", false));
    ASSERT_EQ(sent.size(), 3u);
    // Builds the params expected for paths [from, to), in the same {"paths": [...]} form
    // open_document takes.
    auto slice = [&](std::size_t from, std::size_t to) {
        return json{{"paths", std::vector<std::string>(paths.begin() + from, paths.begin() + to)}};
    };
    EXPECT_EQ(sent[0], (std::pair<std::string, json>{"open_document", slice(0, 20)}));
    EXPECT_EQ(sent[1], (std::pair<std::string, json>{"open_document", slice(20, 40)}));
    EXPECT_EQ(sent[2], (std::pair<std::string, json>{"open_document", slice(40, 45)}));

    sent.clear();
    localFails = true;
    // A failed round opens nothing.
    EXPECT_TRUE(tools.callTool("complete_round", &arguments, environment).isError);
    localFails = false;
    // present given as a single string rather than an array also opens nothing.
    json noPaths = {{"present", "/out/a.md"}};
    tools.callTool("complete_round", &noPaths, environment);
    // record_change carries the same present list but is not complete_round, so nothing is opened.
    tools.callTool("record_change", &arguments, environment);
    EXPECT_TRUE(sent.empty()) << "no opening after a failed round, without a path list, or for other tools";

    // The refusal text differs from the stub's echo, so an unknown name is refused before the
    // local handler is reached, and nothing is sent.
    EXPECT_EQ(tools.callTool("nope", &arguments, environment), MCPLocalTools::textResult("未知工具：nope", true));
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace lirvex
