/*
 * Runs `open`, `review` and `export` against the reader app over the bridge. run handles --help
 * first, then calls the command's builder. The builder parses the arguments against that command's
 * value options, checks them, normalizes the paths and sends the bridge request; export first
 * sends open_document when no version is given. Exit codes follow from what escapes: 0 success, 2
 * ArgumentError, 4 bridge timeout, reader refusals 5, 3 or 1 by their code, and any other
 * std::exception 3. In machine mode (--json or --machine), results and failures are also printed
 * as JSON objects; otherwise a one-line summary is printed.
 */
#include "lirvex/commands/AtomicCLICommand.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/platform/JSONReader.h"
#include "lirvex/shared/BridgeClient.h"
#include "lirvex/shared/BridgeConnection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace lirvex::AtomicCLICommand {
namespace {

using json = nlohmann::json;

// Printed after every usage text, and alone for a command with no usage entry.
constexpr std::string_view exitCodeLine = "退出码：0 成功；1 动作失败；2 参数错误；3 App 不可用；4 超时；5 不支持。";

// A reader error reached through the bridge: the reader's text, usually a JSON error object.
struct ReaderError {
    // The reader's reply text, kept raw so reportReaderError can parse its code and message.
    std::string text;
};

// Options that consume the following argument, per command. Any other command gets the empty set,
// so every dash argument except --json and --machine is rejected for it.
const std::set<std::string>& valueOptions(const std::string& command) {
    static const std::map<std::string, std::set<std::string>> table = {
        {"open", {"--line", "--heading"}},
        {"review", {"--start-line", "--end-line", "--note", "--expected-version"}},
        {"export", {"--output", "--expected-version"}},
    };
    static const std::set<std::string> none;
    auto found = table.find(command);
    return found == table.end() ? none : found->second;
}

void printUsage(const std::string& command, const CommandEnvironment& environment) {
    static const std::map<std::string, std::vector<std::string_view>> usages = {
        {"open",
         {"用法：lirvex open <主文件> [附件...] [--json]", "单文件可用 --line N 或 --heading 标题定位，行号优先。",
          "文件写完后调用；每窗最多两份，不抢焦点。成功表示 App 已接纳文档或完成定位。"}},
        {"review",
         {"用法：lirvex review <Markdown> --start-line N [--end-line N] [--note 文本] [--expected-version V] [--json]",
          "创建只读审阅任务；不会改写、导出或发送文档。"}},
        {"export",
         {"用法：lirvex export <Markdown> --output <文件.pdf> [--expected-version V] [--json]",
          "由 App 的 PDF 服务导出；实际写入前会显示用户确认。"}},
    };
    if (auto found = usages.find(command); found != usages.end()) {
        for (auto line : found->second) environment.print(line);
    }
    environment.print(exitCodeLine);
}

void printJSON(const json& object, const CommandEnvironment& environment) {
    environment.print(JSONWriter::write(object));
}

std::optional<std::string> option(const ParsedArguments& parsed, const std::string& name) {
    auto found = parsed.options.find(name);
    if (found == parsed.options.end()) return std::nullopt;
    return found->second;
}

// The option's value as an integer of at least `minimum`, else the argument error.
std::int64_t integerOption(const std::string& value, std::int64_t minimum, const std::string& message) {
    auto number = BridgeClient::parseDecimalInteger(value);
    if (!number || *number < minimum) throw ArgumentError(message);
    return *number;
}

// Counts space and tab through carriage return as blank. An empty string is blank too, since
// all_of over nothing is true.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Reader refusals arrive as SemanticError; everything else the bridge raises passes through.
json request(const std::string& method, const json& params, const CommandEnvironment& environment) {
    // The configuration is rebuilt from the environment for each request.
    auto configuration = BridgeClient::Configuration::fromEnvironment(environment);
    try {
        return BridgeClient::send(method, params, configuration, environment);
    } catch (const BridgeClient::SemanticError& error) {
        // Only semantic refusals become ReaderError, whose text reportReaderError later parses for
        // a code; other bridge exceptions keep their own type.
        throw ReaderError{error.what()};
    }
}

json open(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    auto parsed = parseArguments(arguments, valueOptions("open"));
    const auto& paths = parsed.positional;
    // Takes 1 to 20 paths. One path goes out as "path", several as the "paths" array.
    if (paths.empty() || paths.size() > 20) {
        throw ArgumentError("需要 1–20 个文件路径；运行 lirvex open --help 查看用法。");
    }
    auto line = option(parsed, "--line");
    auto heading = option(parsed, "--heading");
    // Line and heading positioning apply only to a single file; both may be given together for one
    // file.
    if (paths.size() > 1 && (line || heading)) {
        throw ArgumentError("批量打开不接受 --line 或 --heading，请单独定位文件。");
    }
    json params = json::object();
    if (paths.size() == 1) {
        params["path"] = normalizedPath(paths.front(), environment);
    } else {
        json list = json::array();
        for (const auto& path : paths) list.push_back(normalizedPath(path, environment));
        params["paths"] = list;
    }
    if (line) params["line"] = integerOption(*line, 1, "--line 必须是正整数。");
    if (heading) {
        if (isBlank(*heading)) throw ArgumentError("--heading 不能为空。");
        params["heading"] = *heading;
    }
    return request("open_document", params, environment);
}

std::string singlePath(const ParsedArguments& parsed) {
    // Rejects zero paths and several paths alike.
    if (parsed.positional.size() != 1) throw ArgumentError("需要且只接受一个 Markdown 路径。");
    return parsed.positional.front();
}

json review(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    auto parsed = parseArguments(arguments, valueOptions("review"));
    auto path = singlePath(parsed);
    auto startText = option(parsed, "--start-line");
    constexpr std::string_view startMessage = "--start-line 是必填正整数。";
    if (!startText) throw ArgumentError(std::string(startMessage));
    // Checks that the required start line is present and at least 1; the end line, if given, must
    // not come before it.
    auto start = integerOption(*startText, 1, std::string(startMessage));
    json params = {{"path", normalizedPath(path, environment)}, {"start_line", start}};
    if (auto end = option(parsed, "--end-line")) {
        params["end_line"] = integerOption(*end, start, "--end-line 必须不早于 --start-line。");
    }
    // Note and expected version are passed on unchecked.
    if (auto note = option(parsed, "--note")) params["note"] = *note;
    if (auto version = option(parsed, "--expected-version")) params["expected_version"] = *version;
    return request("review_document", params, environment);
}

json exportDocument(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    auto parsed = parseArguments(arguments, valueOptions("export"));
    auto path = singlePath(parsed);
    auto output = option(parsed, "--output");
    if (!output) throw ArgumentError("缺少 --output <文件.pdf>。");
    auto source = normalizedPath(path, environment);
    auto outputPath = normalizedPath(*output, environment);
    // The check runs on the normalized path, lowered byte by byte, so "Out.PDF" passes.
    std::string lowered = outputPath;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lowered.ends_with(".pdf")) throw ArgumentError("--output 必须以 .pdf 结尾。");

    auto version = option(parsed, "--expected-version");
    // Without --expected-version, the app is asked to open the source and its document.version
    // string is used. If it is missing or not a string, the failure goes out as a
    // service_unavailable reader error, exit 3.
    if (!version) {
        auto opened = request("open_document", {{"path", source}}, environment);
        auto document = opened.find("document");
        const json* found = nullptr;
        if (document != opened.end() && document->is_object()) {
            auto text = document->find("version");
            if (text != document->end() && text->is_string()) found = &*text;
        }
        if (found == nullptr) {
            throw ReaderError{JSONWriter::write(failurePayload("service_unavailable", "App 未返回文档版本。"))};
        }
        version = found->get<std::string>();
    }
    json params = {{"path", source},
                   {"expected_version", *version},
                   {"output_path", outputPath},
                   {"idempotency_key", UUID::random()}};
    return request("export_document", params, environment);
}

// Reports the failure on standard error and, in machine mode, as an object; the exit code.
int reportFailure(const std::string& command, const std::string& text, const json& object, int exitCode,
                  bool machine, const CommandEnvironment& environment) {
    environment.report("lirvex " + command + ": ", text);
    if (machine) printJSON(object, environment);
    return exitCode;
}

int reportReaderError(const std::string& command, const std::string& text, bool machine,
                      const CommandEnvironment& environment) {
    // Unparsable text, or JSON that is not an object, is wrapped as action_failed. For example,
    // {"code":"service_unavailable","message":"m"} exits 3 and reports "m"; a bare "boom" exits 1
    // and reports "boom".
    auto parsed = JSONReader::parse(text);
    json object = parsed && parsed->is_object() ? std::move(*parsed) : failurePayload("action_failed", text);
    auto message = object.find("message");
    auto code = object.find("code");
    std::string codeText = code != object.end() && code->is_string() ? code->get<std::string>() : "action_failed";
    int exitCode = codeText == "unsupported_format" || codeText == "action_unavailable" ? 5
                   : codeText == "service_unavailable"                                   ? 3
                                                                                         : 1;
    return reportFailure(command, message != object.end() && message->is_string() ? message->get<std::string>() : text,
                         object, exitCode, machine, environment);
}

}  // namespace

// --json and --machine are skipped wherever they appear. Any other argument starting with "-" must
// be a value option and takes the next argument as its value, even one that starts with a dash. A
// repeated option, or one at the end with no value, is an error. For example,
// ["a.md","--line","3"] gives positional a.md and --line=3, while a positional "-5" is rejected as
// unknown.
ParsedArguments parseArguments(const std::vector<std::string>& arguments, const std::set<std::string>& valueOptions) {
    ParsedArguments parsed;
    for (std::size_t i = 0; i < arguments.size();) {
        const auto& argument = arguments[i];
        if (argument == "--json" || argument == "--machine") {
            ++i;
        } else if (argument.starts_with("-")) {
            if (!valueOptions.contains(argument)) throw ArgumentError("未知参数：" + argument);
            if (parsed.options.contains(argument) || i + 1 >= arguments.size()) {
                throw ArgumentError("参数缺值或重复：" + argument);
            }
            parsed.options[argument] = arguments[i + 1];
            i += 2;
        } else {
            parsed.positional.push_back(argument);
            ++i;
        }
    }
    return parsed;
}

std::string normalizedPath(const std::string& path, const CommandEnvironment& environment) {
    // Expands "~", resolves against the environment's working directory, then standardizes the
    // result.
    return standardizePath(environment.absolute(environment.expandingTilde(path)).string());
}

std::string summary(const json& result) {
    // Accepts any JSON value and yields a string only for a string member of an object.
    auto text = [](const json& object, const char* key) -> std::optional<std::string> {
        if (!object.is_object()) return std::nullopt;
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    std::string action = text(result, "action").value_or("action");
    // Checks in order: an artifact path, a list of two or more object documents, a single document
    // path, then a generic "done" line. A missing action reads as "action".
    if (auto artifact = result.find("artifact"); artifact != result.end()) {
        if (auto path = text(*artifact, "path")) return "已完成 " + action + "：" + *path;
    }
    if (auto documents = result.find("documents"); documents != result.end() && documents->is_array() &&
                                                   documents->size() >= 2 &&
                                                   std::all_of(documents->begin(), documents->end(),
                                                               [](const json& entry) { return entry.is_object(); })) {
        std::string line = "已打开 " + std::to_string(documents->size()) + " 份文档：";
        // Entries without a path are skipped, and the separator goes only between printed paths.
        bool first = true;
        for (const auto& entry : *documents) {
            auto path = text(entry, "path");
            if (!path) continue;
            if (!first) line += "、";
            first = false;
            line += *path;
        }
        return line;
    }
    if (auto document = result.find("document"); document != result.end()) {
        if (auto path = text(*document, "path")) return "已完成 " + action + "：" + *path;
    }
    return "已完成 " + action + "。";
}

json failurePayload(const std::string& code, const std::string& message) {
    // The failure object printed in machine mode, and the shape the export version fallback sends
    // as reader text.
    return {{"contract_version", 2}, {"status", "failed"}, {"code", code}, {"message", message}};
}

int run(const std::string& command, const std::vector<std::string>& arguments, CommandEnvironment& environment) {
    auto has = [&](std::string_view word) { return std::find(arguments.begin(), arguments.end(), word) != arguments.end(); };
    // --help or -h anywhere wins, even for an unknown command or invalid other arguments, with
    // exit 0.
    if (has("--help") || has("-h")) {
        printUsage(command, environment);
        return 0;
    }
    // Machine mode is read from the raw arguments so it still applies when parsing fails.
    bool machine = has("--json") || has("--machine");
    try {
        json result;
        if (command == "open") {
            result = open(arguments, environment);
        } else if (command == "review") {
            result = review(arguments, environment);
        } else if (command == "export") {
            result = exportDocument(arguments, environment);
        } else {
            throw ArgumentError("未知命令：" + command);
        }
        if (machine) {
            printJSON(result, environment);
        } else {
            environment.print(summary(result));
        }
        return 0;
    } catch (const ArgumentError& error) {
        return reportFailure(command, error.what(), failurePayload("invalid_request", error.what()), 2, machine,
                             environment);
    } catch (const BridgeConnection::TimeoutError& error) {
        return reportFailure(command, error.what(), failurePayload("timeout", error.what()), 4, machine, environment);
    } catch (const ReaderError& error) {
        return reportReaderError(command, error.text, machine, environment);
    } catch (const std::exception& error) {
        return reportFailure(command, error.what(), failurePayload("service_unavailable", error.what()), 3, machine,
                             environment);
    }
}

}  // namespace lirvex::AtomicCLICommand
