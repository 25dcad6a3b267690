#pragma once

#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lirvex {

// The market in which a client is listed; the catalog shows a person only the chosen region.
enum class ProviderRegion { global, cn };

// The product form in which a client runs.
enum class ProviderForm { cli, desktop, server };

// How an agent that waits for a delivery can be woken. The first three are waits the agent arms
// itself; `httpPush` is the system pushing into the running client.
enum class WakePrimitive { processExitArm, streamArm, pollArm, httpPush };

// How the content of a wake reaches the agent.
enum class WakePayloadDelivery { inline_, fetchRequired, hookInjectable };

// What keeps a Stop hook that refuses the end of a turn from refusing forever.
enum class StopLossSemantics { payloadFlag, none, engineCapped };

// Where agent-facing instructions can be placed.
enum class PromptSurface { skill, hookInject, serverInstructions, projectRules };

// The shape of the hook handler's JSON answer; `claude` and `generic` share one.
enum class HookDialect { claude, codex, kimiCode, generic };

template <>
struct RawValueTable<ProviderRegion> {
    static constexpr std::array cases{
        std::pair{ProviderRegion::global, std::string_view("global")},
        std::pair{ProviderRegion::cn, std::string_view("cn")},
    };
};

template <>
struct RawValueTable<ProviderForm> {
    static constexpr std::array cases{
        std::pair{ProviderForm::cli, std::string_view("cli")},
        std::pair{ProviderForm::desktop, std::string_view("desktop")},
        std::pair{ProviderForm::server, std::string_view("server")},
    };
};

template <>
struct RawValueTable<WakePrimitive> {
    static constexpr std::array cases{
        std::pair{WakePrimitive::processExitArm, std::string_view("process_exit")},
        std::pair{WakePrimitive::streamArm, std::string_view("stream")},
        std::pair{WakePrimitive::pollArm, std::string_view("poll")},
        std::pair{WakePrimitive::httpPush, std::string_view("http_push")},
    };
};

template <>
struct RawValueTable<WakePayloadDelivery> {
    static constexpr std::array cases{
        std::pair{WakePayloadDelivery::inline_, std::string_view("inline")},
        std::pair{WakePayloadDelivery::fetchRequired, std::string_view("fetchRequired")},
        std::pair{WakePayloadDelivery::hookInjectable, std::string_view("hookInjectable")},
    };
};

template <>
struct RawValueTable<StopLossSemantics> {
    static constexpr std::array cases{
        std::pair{StopLossSemantics::payloadFlag, std::string_view("payloadFlag")},
        std::pair{StopLossSemantics::none, std::string_view("none")},
        std::pair{StopLossSemantics::engineCapped, std::string_view("engineCapped")},
    };
};

template <>
struct RawValueTable<PromptSurface> {
    static constexpr std::array cases{
        std::pair{PromptSurface::skill, std::string_view("skill")},
        std::pair{PromptSurface::hookInject, std::string_view("hook_inject")},
        std::pair{PromptSurface::serverInstructions, std::string_view("server_instructions")},
        std::pair{PromptSurface::projectRules, std::string_view("project_rules")},
    };
};

template <>
struct RawValueTable<HookDialect> {
    static constexpr std::array cases{
        std::pair{HookDialect::claude, std::string_view("claude")},
        std::pair{HookDialect::codex, std::string_view("codex")},
        std::pair{HookDialect::kimiCode, std::string_view("kimi-code")},
        std::pair{HookDialect::generic, std::string_view("generic")},
    };
};

// True for the waits an agent arms itself, false for the system's direct push.
constexpr bool isArmBased(WakePrimitive primitive) { return primitive != WakePrimitive::httpPush; }

// What a client's hooks can do.
struct HookSurfaceCapability {
    enum class FailMode { failOpen, failClosed };

    std::int64_t eventCount = 0;
    bool canInjectContext = false;
    bool canBlockTurnEnd = false;
    FailMode failMode = FailMode::failOpen;

    friend bool operator==(const HookSurfaceCapability&, const HookSurfaceCapability&) = default;
};

template <>
struct RawValueTable<HookSurfaceCapability::FailMode> {
    static constexpr std::array cases{
        std::pair{HookSurfaceCapability::FailMode::failOpen, std::string_view("failOpen")},
        std::pair{HookSurfaceCapability::FailMode::failClosed, std::string_view("failClosed")},
    };
};

// A configuration file and the keys, outermost first, of the object or table holding the entries.
struct ConfigLocation {
    enum class Format { json, jsonc, toml, yaml };

    Format format = Format::json;
    std::string path{};
    std::vector<std::string> keyPath{};

    friend bool operator==(const ConfigLocation&, const ConfigLocation&) = default;
};

template <>
struct RawValueTable<ConfigLocation::Format> {
    static constexpr std::array cases{
        std::pair{ConfigLocation::Format::json, std::string_view("json")},
        std::pair{ConfigLocation::Format::jsonc, std::string_view("jsonc")},
        std::pair{ConfigLocation::Format::toml, std::string_view("toml")},
        std::pair{ConfigLocation::Format::yaml, std::string_view("yaml")},
    };
};

// How the system's MCP server entry gets into a client: the client's own program run with
// arguments ("{name}" and "{command}" are filled in by the installer), or an entry written into
// one of its configuration files.
struct MCPRegistration {
    struct CLICommand {
        static constexpr std::string_view caseName = "cliCommand";
        std::vector<std::string> add;
        std::vector<std::string> remove;
        friend bool operator==(const CLICommand&, const CLICommand&) = default;
    };
    struct JSONFile {
        static constexpr std::string_view caseName = "jsonFile";
        std::string path;
        std::vector<std::string> keyPath;
        friend bool operator==(const JSONFile&, const JSONFile&) = default;
    };
    struct JSONCFile {
        static constexpr std::string_view caseName = "jsoncFile";
        std::string path;
        std::vector<std::string> keyPath;
        friend bool operator==(const JSONCFile&, const JSONCFile&) = default;
    };
    struct TOMLFile {
        static constexpr std::string_view caseName = "tomlFile";
        std::string path;
        std::vector<std::string> table;
        friend bool operator==(const TOMLFile&, const TOMLFile&) = default;
    };
    struct YAMLFile {
        static constexpr std::string_view caseName = "yamlFile";
        std::string path;
        std::vector<std::string> keyPath;
        friend bool operator==(const YAMLFile&, const YAMLFile&) = default;
    };
    using Case = std::variant<CLICommand, JSONFile, JSONCFile, TOMLFile, YAMLFile>;

    Case value{};

    MCPRegistration() = default;
    template <class C>
        requires std::is_constructible_v<Case, C&&>
    MCPRegistration(C&& c) : value(std::forward<C>(c)) {}

    // The file the entry goes into; none for a registration made by the client's own program.
    std::optional<ConfigLocation> location() const;

    friend bool operator==(const MCPRegistration&, const MCPRegistration&) = default;
};

// Where a client's hook entries are installed.
struct HookSurface {
    enum class Kind {
        jsonSettings,   // the client's general JSON settings, whose "hooks" object holds the entries
        jsonHooksFile,  // a JSON file of hooks only, in the same shape
        tomlBlock,      // a TOML configuration file that takes marked hook blocks
    };

    Kind kind = Kind::jsonSettings;
    std::string path{};

    friend bool operator==(const HookSurface&, const HookSurface&) = default;
};

template <>
struct RawValueTable<HookSurface::Kind> {
    static constexpr std::array cases{
        std::pair{HookSurface::Kind::jsonSettings, std::string_view("jsonSettings")},
        std::pair{HookSurface::Kind::jsonHooksFile, std::string_view("jsonHooksFile")},
        std::pair{HookSurface::Kind::tomlBlock, std::string_view("tomlBlock")},
    };
};

// Tells apart clients that install an executable of the same name, by a plain, case-sensitive
// test on the executable's path with every symbolic link resolved.
struct BinaryIdentity {
    enum class Kind { resolvedPathContains, resolvedPathExcludes };

    Kind kind = Kind::resolvedPathContains;
    std::string text{};

    bool accepts(std::string_view resolvedPath) const;

    friend bool operator==(const BinaryIdentity&, const BinaryIdentity&) = default;
};

template <>
struct RawValueTable<BinaryIdentity::Kind> {
    static constexpr std::array cases{
        std::pair{BinaryIdentity::Kind::resolvedPathContains, std::string_view("resolvedPathContains")},
        std::pair{BinaryIdentity::Kind::resolvedPathExcludes, std::string_view("resolvedPathExcludes")},
    };
};

// Everything the system knows about one agent client, as plain data. Paths are absolute or start
// with "~"/"~/" (the home folder of the environment in use); `configDirectories` are relative to
// that home folder. The defaults are those a manifest read from JSON takes for absent members.
struct AgentProviderManifest {
    std::string id{};
    std::string displayName{};
    std::set<ProviderRegion> regions{ProviderRegion::global, ProviderRegion::cn};
    std::set<ProviderForm> forms{ProviderForm::cli};
    std::map<ProviderForm, std::set<WakePrimitive>> wakePrimitives{};
    std::optional<WakePayloadDelivery> wakePayload{};
    bool armInterruptedByPermissionPrompt = false;
    std::optional<HookSurfaceCapability> hooks{};
    std::optional<StopLossSemantics> stopLoss{};
    std::set<PromptSurface> promptSurfaces{};
    std::vector<std::string> skillRoots{};
    std::optional<std::string> configFormat{};
    bool requiresTrustStep = false;
    std::optional<std::int64_t> armMaxSeconds{};
    std::optional<std::string> binaryName{};
    std::vector<std::string> binaryCandidates{};
    std::optional<BinaryIdentity> binaryIdentity{};
    std::vector<std::string> appBundles{};
    std::vector<std::string> configDirectories{};
    std::optional<MCPRegistration> mcpRegistration{};
    std::optional<ConfigLocation> mcpRegistry{};
    std::optional<HookSurface> hookSurface{};
    HookDialect hookDialect = HookDialect::generic;
    std::vector<std::string> hookEvents{};
    std::vector<std::string> residualSteps{};
    std::optional<std::vector<std::string>> verifyCommand{};
    bool sessionStartOutputIgnored = false;
    std::string evidence{};

    // Some form, listed or not, can be woken by the system pushing over HTTP.
    bool supportsDirectPush() const;
    // The installer has something to put in place: an MCP entry, hooks or a Skill file.
    bool hasAssemblySurface() const;
    // An MCP entry and nothing else.
    bool isMCPOnly() const;

    friend bool operator==(const AgentProviderManifest&, const AgentProviderManifest&) = default;
};

// The JSON form: enumerations as their raw texts; tagged unions as an object with exactly one
// member named after the case, holding the payload members ("_0" for an unnamed text); a manifest
// as an object of its field names, absent optionals left out. Reading fails with a
// `ManifestDecodingError`; a manifest needs only "id" and "displayName", every other member
// absent or null takes the default of a default-constructed manifest.
void to_json(nlohmann::json& out, ProviderRegion value);
void from_json(const nlohmann::json& in, ProviderRegion& value);
void to_json(nlohmann::json& out, ProviderForm value);
void from_json(const nlohmann::json& in, ProviderForm& value);
void to_json(nlohmann::json& out, WakePrimitive value);
void from_json(const nlohmann::json& in, WakePrimitive& value);
void to_json(nlohmann::json& out, WakePayloadDelivery value);
void from_json(const nlohmann::json& in, WakePayloadDelivery& value);
void to_json(nlohmann::json& out, StopLossSemantics value);
void from_json(const nlohmann::json& in, StopLossSemantics& value);
void to_json(nlohmann::json& out, PromptSurface value);
void from_json(const nlohmann::json& in, PromptSurface& value);
void to_json(nlohmann::json& out, HookDialect value);
void from_json(const nlohmann::json& in, HookDialect& value);
void to_json(nlohmann::json& out, HookSurfaceCapability::FailMode value);
void from_json(const nlohmann::json& in, HookSurfaceCapability::FailMode& value);
void to_json(nlohmann::json& out, ConfigLocation::Format value);
void from_json(const nlohmann::json& in, ConfigLocation::Format& value);

void to_json(nlohmann::json& out, const HookSurfaceCapability& value);
void from_json(const nlohmann::json& in, HookSurfaceCapability& value);
void to_json(nlohmann::json& out, const ConfigLocation& value);
void from_json(const nlohmann::json& in, ConfigLocation& value);
void to_json(nlohmann::json& out, const MCPRegistration& value);
void from_json(const nlohmann::json& in, MCPRegistration& value);
void to_json(nlohmann::json& out, const HookSurface& value);
void from_json(const nlohmann::json& in, HookSurface& value);
void to_json(nlohmann::json& out, const BinaryIdentity& value);
void from_json(const nlohmann::json& in, BinaryIdentity& value);
void to_json(nlohmann::json& out, const AgentProviderManifest& value);
void from_json(const nlohmann::json& in, AgentProviderManifest& value);

// Parses JSON text (nesting at most 512 levels) and reads one manifest from it; text that is not
// JSON fails with a `ManifestDecodingError` too.
AgentProviderManifest parseAgentProviderManifest(std::string_view jsonText);

}  // namespace lirvex
