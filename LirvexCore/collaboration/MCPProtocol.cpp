#include "LirvexCore/collaboration/MCPProtocol.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/JSONReader.h"

#include <cmath>

namespace lirvex::MCPProtocol {
namespace {

using json = nlohmann::json;

// A request nested deeper than any the system writes is refused like any other unreadable line,
// before it can cost more than its bytes.
std::optional<json> parseRequest(std::string_view line) { return JSONReader::parse(line); }

// Whether the platform serializer could write the value: every number finite, every text UTF-8.
bool isWritable(const json& value) {
    switch (value.type()) {
        case json::value_t::number_float: return std::isfinite(value.get<double>());
        case json::value_t::string: return Unicode::isValidUTF8(value.get_ref<const std::string&>());
        case json::value_t::array:
            for (const auto& element : value) {
                if (!isWritable(element)) return false;
            }
            return true;
        case json::value_t::object:
            for (const auto& [key, element] : value.items()) {
                if (!Unicode::isValidUTF8(key) || !isWritable(element)) return false;
            }
            return true;
        case json::value_t::binary:
        case json::value_t::discarded: return false;
        default: return true;
    }
}

// Numbers compare by value whatever their spelling (5 and 5.0 are one number); the long double
// of this platform holds every 64-bit integer and every double exactly.
long double numericValue(const json& value) {
    if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
    return static_cast<long double>(value.get<double>());
}

std::string plainText(const json& object, const char* key) {
    if (!object.is_object()) return "?";
    auto found = object.find(key);
    if (found == object.end()) return "?";
    if (found->is_string()) return found->get<std::string>();
    return JSONWriter::write(*found, {.escapeSlashes = false});
}

}  // namespace

DecodedRequest decode(std::string_view line) {
    auto parsed = parseRequest(line);
    if (!parsed || !parsed->is_object()) return Rejected{nullptr, std::string(rejectedRequestMessage)};
    auto method = parsed->find("method");
    if (method == parsed->end() || !method->is_string()) return Rejected{nullptr, std::string(rejectedRequestMessage)};
    auto idEntry = parsed->find("id");
    json id = idEntry == parsed->end() ? json(nullptr) : *idEntry;
    const auto& name = method->get_ref<const std::string&>();
    if (name.size() > maximumMethodBytes) return Rejected{std::move(id), std::string(methodTooLongMessage)};

    Call call{std::move(id), name, json::object(), std::nullopt};
    if (auto params = parsed->find("params"); params != parsed->end() && params->is_object()) {
        call.params = std::move(*params);
    }
    if (auto build = parsed->find("cli_build"); build != parsed->end() && build->is_object()) {
        call.clientBuild = std::move(*build);
    }
    return call;
}

json success(const json& id, const std::optional<json>& result, const std::vector<std::string>& warnings) {
    json reply = {{"id", id}, {"ok", true}, {"result", result ? *result : json::object()}};
    if (!warnings.empty()) reply["warnings"] = warnings;
    return reply;
}

json failure(const json& id, std::string_view error) {
    return {{"id", id}, {"ok", false}, {"error", std::string(error)}};
}

std::string unknownMethodMessage(std::string_view method) { return "未知方法：" + std::string(method); }

std::string handlerFailedMessage(std::string_view detail) {
    if (detail.empty()) return "方法处理失败";
    // An error's text may hold any bytes; a reply that is not UTF-8 would never be sent.
    std::string text = Unicode::isValidUTF8(detail) ? std::string(detail) : Unicode::toUTF8(Unicode::toUTF16(detail));
    return "方法处理失败：" + text;
}

std::optional<std::string> encode(const json& reply) {
    if (!isWritable(reply)) return std::nullopt;
    std::string line = JSONWriter::write(reply);
    line.push_back('\n');
    if (line.size() <= maximumFrameBytes) return line;

    json id = reply.is_object() && reply.contains("id") ? reply["id"] : json(nullptr);
    line = JSONWriter::write(failure(id, responseTooLargeMessage));
    line.push_back('\n');
    // An identifier so long that even the short failure would not fit is left out: the caller
    // gets the reason instead of a line it may not read.
    if (line.size() > maximumFrameBytes) line = JSONWriter::write(failure(nullptr, responseTooLargeMessage)) + "\n";
    return line;
}

bool sameBuild(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return numericValue(a) == numericValue(b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t index = 0; index < a.size(); ++index) {
            if (!sameBuild(a[index], b[index])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !sameBuild(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::string callerBuildKey(const json& callerBuild) {
    return plainText(callerBuild, "bundle_path") + "#" + plainText(callerBuild, "plist_modified");
}

std::string mismatchLogLine(const json& callerBuild, const json& ownBuild) {
    return "[Lirvex] MCP 调用方与本进程不是同一份构建：调用方 " + plainText(callerBuild, "bundle_path") + "，本进程 " +
           plainText(ownBuild, "bundle_path");
}

}  // namespace lirvex::MCPProtocol
