#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What travels on the bridge socket between the command line and the reader, for both ends:
// one JSON object per line, requests one way, replies the other.
namespace lirvex::MCPProtocol {

// The most bytes of a reply line, its line feed included; also the most a server holds for one
// connection while it waits for a line feed.
inline constexpr std::size_t maximumFrameBytes = 1'048'576;
// The longest method name, in UTF-8 bytes.
inline constexpr std::size_t maximumMethodBytes = 256;

inline constexpr std::string_view versionMismatchWarning = "version_mismatch";
inline constexpr std::string_view responseTooLargeMessage =
    "响应超过 1 MiB 传输上限；请缩小文件清单或请求范围后重试。";
inline constexpr std::string_view rejectedRequestMessage = "请求不是合法 JSON 或缺 method";
inline constexpr std::string_view methodTooLongMessage = "method 过长";

// One decoded request.
struct Call {
    nlohmann::json id;                             // any JSON value; null when absent
    std::string method;
    nlohmann::json params = nlohmann::json::object();  // always an object
    std::optional<nlohmann::json> clientBuild;     // an object when present

    friend bool operator==(const Call&, const Call&) = default;
};

// A request answered at once with a failure reply.
struct Rejected {
    nlohmann::json id;
    std::string message;

    friend bool operator==(const Rejected&, const Rejected&) = default;
};

using DecodedRequest = std::variant<Call, Rejected>;

// The bytes of one frame (line feed excluded); never fails.
DecodedRequest decode(std::string_view line);

// {"id", "ok": true, "result": result or {}}, plus "warnings" only when there is one.
nlohmann::json success(const nlohmann::json& id, const std::optional<nlohmann::json>& result,
                       const std::vector<std::string>& warnings);
// {"id", "ok": false, "error"}.
nlohmann::json failure(const nlohmann::json& id, std::string_view error);

std::string unknownMethodMessage(std::string_view method);
// The failure a request gets when its method's handler threw instead of answering: "方法处理失败"
// followed by "：" and the error's text when it has one.
std::string handlerFailedMessage(std::string_view detail);

// The reply line with its line feed. A line over `maximumFrameBytes` is replaced by the failure
// with `responseTooLargeMessage` and the same "id"; none when the object cannot be written as
// JSON (a number that is not finite, text that is not UTF-8).
std::optional<std::string> encode(const nlohmann::json& reply);

// Build stamps compared as JSON values: same keys, strings exactly, numbers by value.
bool sameBuild(const nlohmann::json& a, const nlohmann::json& b);
// The key under which a mismatching caller's build is logged once: its "bundle_path", "#" and
// its "plist_modified", "?" for a missing one.
std::string callerBuildKey(const nlohmann::json& callerBuild);
// The diagnostic line for a caller of another build.
std::string mismatchLogLine(const nlohmann::json& callerBuild, const nlohmann::json& ownBuild);

}  // namespace lirvex::MCPProtocol
