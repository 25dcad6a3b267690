/*
 * Dispatches the `outputs` subcommands. `register` checks a file path, a non-empty summary and
 * canonical annotation UUIDs, then hands them to `AnnotationAnswers::registerOutput`. `list` opens
 * the annotation store only if it already exists and queries it either by one annotation or by a
 * directory. Both end either in readable lines, where paths and summaries taken from records pass
 * through a `CollabDataFence`, or in a compact JSON array built by `printPayloads`. Every failure
 * goes through `fail`, which prefixes the message and returns 1, and error values are turned into
 * text by `describe`.
 */
#include "lirvex/commands/OutputsCommand.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/foundation/CollabDataFence.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/foundation/UUID.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/shared/CommandOptions.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace lirvex::OutputsCommand {
namespace {

// Written to standard error by `run` when the subcommand is missing or unknown.
constexpr std::string_view usage =
    "用法：\n"
    "  lirvex outputs register <文件> --summary <一句话> [--annotation <id>]... [--client <种类>] [--json]\n"
    "  lirvex outputs list [--cwd <目录>] [--annotation <id>] [--json]\n";
constexpr std::string_view nothingRegistered = "没有登记过的产出。";
// Caps the rows of the directory query in `list`; the query by annotation passes no limit.
constexpr std::int64_t listLimit = 200;

// Shows an ID in canonical UUID form when it parses, otherwise verbatim, so a malformed stored ID
// still prints.
std::string uuidText(const std::string& id) { return UUID::canonical(id).value_or(id); }

std::string invalidAnnotation(const std::string& value) { return "--annotation 不是合法的批注 ID：" + value; }

int printRegistered(const AnnotationOutput& output, const CommandEnvironment& environment) {
    // The fence's declaration line opens the block, and each field taken from the record (path,
    // summary) is wrapped by the fence; IDs and the fixed labels are not.
    const CollabDataFence fence;
    std::string linked;
    // Linked IDs are joined with the ideographic enumeration comma; with no links the line reads
    // "无" instead of staying blank.
    for (const auto& id : output.annotationIDs) {
        if (!linked.empty()) linked += "、";
        linked += uuidText(id);
    }
    std::vector<std::string> lines{
        fence.declaration(),
        "已登记：" + fence.wrapInline(output.document.path),
        "ID：" + uuidText(output.id),
        "摘要：" + fence.wrapInline(output.summary),
        "关联批注：" + (linked.empty() ? std::string("无") : linked),
    };
    // An unreachable file only adds a notice; the registration still succeeds with status 0.
    if (!output.isReachable) lines.emplace_back("提示：这个路径现在读不到文件。记录照留，不做清除。");
    environment.print(joinedLines(lines));
    return 0;
}

int printListed(const std::vector<AnnotationOutput>& outputs, const CommandEnvironment& environment) {
    // An empty result prints the fixed message alone, with no count header or fence declaration.
    if (outputs.empty()) {
        environment.print(nothingRegistered);
        return 0;
    }
    const CollabDataFence fence;
    // The count header comes before the declaration; each entry shows only how many annotations it
    // links, not their IDs.
    std::vector<std::string> lines{"登记过的产出 " + std::to_string(outputs.size()) + " 份：", fence.declaration()};
    for (const auto& output : outputs) {
        std::string line =
            "- " + fence.wrapInline(output.document.path) + "｜" + fence.wrapInline(output.summary);
        if (!output.annotationIDs.empty()) line += "｜来自 " + std::to_string(output.annotationIDs.size()) + " 条批注";
        if (!output.isReachable) line += "｜已不可达";
        lines.push_back(std::move(line));
    }
    environment.print(joinedLines(lines));
    return 0;
}

// Converts each record to its payload type, in the same order, for JSON output.
std::vector<AnnotationOutputPayload> payloadsOf(const std::vector<AnnotationOutput>& outputs) {
    std::vector<AnnotationOutputPayload> payloads;
    payloads.reserve(outputs.size());
    for (const auto& output : outputs) payloads.emplace_back(output);
    return payloads;
}

}  // namespace

int run(const Arguments& arguments, CommandEnvironment& environment) {
    // `rest` drops the subcommand word; the guard keeps `begin() + 1` from passing the end when
    // there are no arguments.
    const Arguments rest(arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
    if (!arguments.empty() && arguments.front() == "register") return register_(rest, environment);
    if (!arguments.empty() && arguments.front() == "list") return list(rest, environment);
    environment.error->write(usage);
    return 1;
}

int register_(const Arguments& arguments, CommandEnvironment& environment) {
    // The file is the first positional argument; a missing path fails before the summary is
    // checked.
    auto path = firstPositional(arguments);
    if (!path) return fail("需要产出文件的路径", environment);
    auto summary = optionValue("--summary", arguments);
    if (!summary || summary->empty()) return fail("需要 --summary，一句话说明这份产出是什么", environment);
    std::vector<std::string> annotationIDs;
    // `--annotation` may repeat; one invalid value aborts before anything is registered, and valid
    // ones are kept in canonical form.
    for (const auto& value : optionValues("--annotation", arguments)) {
        auto id = UUID::canonical(value);
        if (!id) return fail(invalidAnnotation(value), environment);
        annotationIDs.push_back(*id);
    }

    // A relative path is resolved against the environment's working directory and then
    // standardized, so the same file named from different folders gives the same stored path.
    const std::string file = standardizePath(environment.absolute(*path).string());
    // Without `--client`, the output is attributed to the catalog's default client id.
    auto registered = AnnotationAnswers::registerOutput(file, optionValue("--client", arguments).value_or(ProviderCatalog::claudeCode().id),
                                     *summary, std::move(annotationIDs), environment);
    if (!registered) return fail(describe(registered.error()), environment);
    // Even one registration prints as a one-element JSON array, the same shape `list --json`
    // prints.
    if (hasFlag("--json", arguments)) return printPayloads({AnnotationOutputPayload(registered.value())}, environment);
    return printRegistered(registered.value(), environment);
}

int list(const Arguments& arguments, CommandEnvironment& environment) {
    // A store that cannot be opened is a failure, but a store that does not exist yet just means
    // nothing was registered: "[]" or the empty message, status 0.
    auto opened = openAnnotationStoreIfPresent(environment);
    if (!opened) return fail(describe(AnnotationOutputError::store(opened.error())), environment);
    auto store = std::move(opened.value());
    if (!store) {
        environment.print(hasFlag("--json", arguments) ? "[]" : nothingRegistered);
        return 0;
    }
    // Starts as an empty success so that either branch below can assign its query result.
    Result<std::vector<AnnotationOutput>, AnnotationOutputError> outputs = std::vector<AnnotationOutput>{};
    // `--annotation` takes priority: when it is given, `--cwd` is ignored.
    if (auto annotation = optionValue("--annotation", arguments)) {
        auto id = UUID::canonical(*annotation);
        if (!id) return fail(invalidAnnotation(*annotation), environment);
        outputs = store->outputsForAnnotationSync(*id);
    } else {
        // Without `--cwd`, outputs under the current working directory are listed, at most
        // `listLimit` of them.
        const std::string folder = optionValue("--cwd", arguments).value_or(environment.workingDirectory.string());
        outputs = store->outputsUnderDirectorySync(folder, listLimit);
    }
    if (!outputs) return fail(describe(outputs.error()), environment);
    if (hasFlag("--json", arguments)) return printPayloads(payloadsOf(outputs.value()), environment);
    return printListed(outputs.value(), environment);
}

int fail(std::string_view message, const CommandEnvironment& environment) {
    environment.report("lirvex outputs: ", message);
    return 1;
}

// A JSON exception and encoded text that is not valid UTF-8 both end in the same failure, and
// nothing is printed to standard output.
int printPayloads(const std::vector<AnnotationOutputPayload>& payloads, const CommandEnvironment& environment) {
    std::string encoded;
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& payload : payloads) list.push_back(payload);
        encoded = JSONWriter::write(list);
    } catch (const nlohmann::json::exception&) {
        return fail("产出编码失败", environment);
    }
    if (!Unicode::isValidUTF8(encoded)) return fail("产出编码失败", environment);
    environment.print(encoded);
    return 0;
}

// `notFound` breaks out of the switch to the shared "记录不存在" message, which also answers any kind
// value outside the three listed.
std::string describe(const AnnotationOutputError& error) {
    struct Describe {
        std::string operator()(const AnnotationOutputError::Store& store) const {
            switch (store.error.kind) {
                case AnnotationStoreError::Kind::unavailable: return "批注库打不开：" + store.error.message;
                case AnnotationStoreError::Kind::writeFailed: return "写入失败：" + store.error.message;
                case AnnotationStoreError::Kind::notFound: break;
            }
            return "记录不存在";
        }
        std::string operator()(const AnnotationOutputError::UnidentifiableDocument& document) const {
            return "定不下这个文件的身份：" + document.path;
        }
        std::string operator()(const AnnotationOutputError::UnknownAnnotation& annotation) const {
            return "要关联的批注不在库里：" + uuidText(annotation.id);
        }
    };
    return std::visit(Describe{}, error.value);
}

}  // namespace lirvex::OutputsCommand
